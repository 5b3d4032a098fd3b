// Module shell of _ssim_kernels: the module definition, its create and exec steps, and the
// process-wide bookkeeping that binds the module to the one interpreter that first imports it.
#include "module.h"

#include <frameobject.h>

// Sets up the extension module in two phases: PyInit__ssim_kernels hands the definition to the
// import system, which then runs module_create and module_exec. The create step ties the process
// to one interpreter and builds a bare module from the import spec, or returns the one already set
// up. The exec step fills its namespace with numpy and the plane-sums function and keeps what
// later calls need in process globals. If it fails, it releases the module globals but leaves the
// interpreter claim and the constants, so a later import can start afresh.
const char RELEASING_MODULE[] = SSIM_MODULE_NAME;
module_constants constants;
// Owned references that module_exec sets and its failure path releases; between those points they
// stay alive for the process.
PyObject *module_namespace;
PyObject *builtins_module;

// The interpreter that first ran the create step; the claim is never handed over.
static int64_t claiming_interpreter = -1;
// The one initialised module object; set by a successful exec step and never released.
static PyObject *module_handle;

#define INIT_FUNCNAME "init " SSIM_MODULE_NAME

// Makes an empty code object carrying funcname and lineno, wraps it in a frame and lets
// PyTraceBack_Here append that frame to the current exception. If any of these objects cannot be
// made, the entry is left out and the exception stays as it was.
void add_traceback(const char *funcname, int lineno)
{
    // PyTraceBack_Here needs an exception to add the entry to.
    if (!PyErr_Occurred())
        PyErr_Format(PyExc_SystemError, "%s failed, but its exception was lost", funcname);
    // Taken off the thread state so that the object creation below runs with no exception pending.
    PyObject *exc = PyErr_GetRaisedException();
    // Before the exec step has set the namespace, or after its failure has cleared it, an empty
    // dict serves as the frame's globals.
    PyObject *globals = module_namespace ? Py_NewRef(module_namespace) : PyDict_New();
    PyCodeObject *code = globals ? PyCode_NewEmpty(SSIM_SOURCE_FILE, funcname, lineno) : NULL;
    PyFrameObject *frame = code ? PyFrame_New(PyThreadState_Get(), code, globals, NULL) : NULL;
    // A failure here must not replace the error being reported.
    PyErr_Clear();
    // This takes over the reference to exc, so exc is not released below and is afterwards only
    // tested for NULL.
    PyErr_SetRaisedException(exc);
    if (frame && exc)
        PyTraceBack_Here(frame);
    Py_XDECREF(frame);
    Py_XDECREF(code);
    Py_XDECREF(globals);
}

static PyObject *module_create(PyObject *spec, PyModuleDef *)
{
    static const struct {
        const char *spec_attr;
        const char *module_attr;
        // A spec that is no package has None for submodule_search_locations. Copying that would
        // give the module a __path__, whose mere presence marks a package, so None is skipped for
        // that row.
        bool copy_none;
    } copied[] = {
        {"loader", "__loader__", true},
        {"origin", "__file__", true},
        {"parent", "__package__", true},
        {"submodule_search_locations", "__path__", false},
    };
    // Declared ahead of the first goto, since C++ forbids jumping over an initialisation; the
    // NULLs let the error path run from any point.
    PyObject *name = NULL, *module = NULL, *ns;

    int64_t id = PyInterpreterState_GetID(PyInterpreterState_Get());
    // An id of -1 is an error only with an exception set. Valid ids start at 0, which leaves -1
    // free to mean unclaimed.
    if (id == -1 && PyErr_Occurred())
        return NULL;
    if (claiming_interpreter == -1) {
        claiming_interpreter = id;
    } else if (id != claiming_interpreter) {
        PyErr_SetString(PyExc_ImportError,
                        "Interpreter change detected - this module can only be loaded into one "
                        "interpreter per process.");
        return NULL;
    }
    // A repeated import gets the same object back, and module_exec then returns 0 for it without
    // setting it up again.
    if (module_handle)
        return Py_NewRef(module_handle);

    name = PyObject_GetAttrString(spec, "name");
    if (!name)
        goto error;
    module = PyModule_NewObject(name);
    if (!module)
        goto error;
    ns = PyModule_GetDict(module);  // borrowed
    for (const auto &c : copied) {
        PyObject *value;
        // Returns 1 with a new reference, 0 with no exception when the attribute is missing, or -1
        // on error; a missing attribute is simply not copied.
        int found = PyObject_GetOptionalAttrString(spec, c.spec_attr, &value);
        if (found < 0)
            goto error;
        if (found == 0)
            continue;
        int rc = (value != Py_None || c.copy_none) ? PyDict_SetItemString(ns, c.module_attr, value) : 0;
        // Released before rc is tested, so the success and error paths both drop the reference.
        release_aside(NULL, &value);
        if (rc < 0)
            goto error;
    }
    Py_DECREF(name);
    return module;

error:
    release_aside(NULL, &module);
    release_aside(NULL, &name);
    return NULL;
}

// Creates the constant objects a call uses. Those made by an earlier, failed import are kept.
static int create_constants(void)
{
    // In the order of the constants.param_names indices. A further parameter also needs its own
    // row in strings below, which lists the indices one by one.
    static const char *const param_names[PARAM_COUNT] = {
        "planes1", "planes2", "kernel", "c1", "c2", "num_threads",
    };
    struct {
        PyObject **slot;
        const char *text;
    } strings[] = {
        {&constants.np, "np"},
        {&constants.empty, "empty"},
        {&constants.float32, "float32"},
        {&constants.float64, "float64"},
        {&constants.param_names[0], param_names[0]},
        {&constants.param_names[1], param_names[1]},
        {&constants.param_names[2], param_names[2]},
        {&constants.param_names[3], param_names[3]},
        {&constants.param_names[4], param_names[4]},
        {&constants.param_names[5], param_names[5]},
    };
    for (const auto &s : strings) {
        // A filled slot is skipped, so a retry after a failed import neither leaks nor replaces a
        // constant.
        if (!*s.slot && !(*s.slot = PyUnicode_InternFromString(s.text)))
            return -1;
    }
    if (!constants.dtype_kwnames && !(constants.dtype_kwnames = Py_BuildValue("(s)", "dtype")))
        return -1;
    if (!constants.three && !(constants.three = PyLong_FromLong(3)))
        return -1;
    if (!constants.five && !(constants.five = PyLong_FromLong(5)))
        return -1;
    return 0;
}

static int module_exec(PyObject *module)
{
    // NULL from the start, because the cleanup at the end releases these whichever step failed.
    PyObject *registry = NULL, *entry, *numpy = NULL, *func = NULL, *test = NULL, *module_name = NULL;
    bool registered = false;  // this step inserted the registry entry under the full name

    if (module_handle) {
        if (module_handle == module)
            return 0;
        PyErr_SetString(PyExc_RuntimeError,
                        "Module '_ssim_kernels' has already been imported. "
                        "Re-initialisation is not supported.");
        return -1;
    }
    // Set before the numpy import and other steps that can run Python code: a nested import of
    // this module then finds this object instead of starting a second initialisation. The failure
    // path clears it again.
    module_handle = Py_NewRef(module);
    Py_XSETREF(module_namespace, Py_NewRef(PyModule_GetDict(module)));

    Py_XSETREF(builtins_module, PyImport_ImportModule("builtins"));
    if (!builtins_module || PyDict_SetItemString(module_namespace, "__builtins__", builtins_module) < 0)
        goto fail;

    {
        // Py_Version packs the major version in its top byte and the minor in the next: 0x030D01F0
        // gives 3 and 0x0D = 13. The patch level is not compared. The enclosing braces keep these
        // initialised variables out of the way of the gotos above.
        unsigned long running_major = (Py_Version >> 24) & 0xFF;
        unsigned long running_minor = (Py_Version >> 16) & 0xFF;
        if (running_major != PY_MAJOR_VERSION || running_minor != PY_MINOR_VERSION) {
            char message[200];
            PyOS_snprintf(message, sizeof message,
                          "compile time Python version %d.%d of module '%.100s' %s runtime version %d.%d",
                          PY_MAJOR_VERSION, PY_MINOR_VERSION, SSIM_MODULE_NAME, "does not match",
                          (int)running_major, (int)running_minor);
            // Negative when the warning filters turn the warning into an exception; the import
            // then fails with it.
            if (PyErr_WarnEx(PyExc_RuntimeWarning, message, 1) < 0)
                goto fail;
        }
    }

    if (create_constants() < 0)
        goto fail;

    registry = PyImport_GetModuleDict();  // borrowed
    // Only the presence of an entry matters: one that is already there is left alone, and
    // registered stays false so that the error path does not delete it.
    switch (PyDict_GetItemStringRef(registry, SSIM_MODULE_NAME, &entry)) {
    case -1:
        goto error;
    case 0:
        if (PyDict_SetItemString(registry, SSIM_MODULE_NAME, module) < 0)
            goto error;
        registered = true;
        break;
    default:
        Py_DECREF(entry);
    }

    // An already imported numpy is taken straight from sys.modules; either way numpy ends up as an
    // owned reference.
    if (PyDict_GetItemStringRef(registry, "numpy", &numpy) < 0)
        goto error;
    if (!numpy) {
        PyObject *locals = PyDict_New();
        if (!locals)
            goto error;
        PyObject *numpy_name = PyUnicode_FromString("numpy");
        if (numpy_name)
            numpy = PyImport_ImportModuleLevelObject(numpy_name, module_namespace, locals, NULL, 0);
        Py_XDECREF(numpy_name);
        release_aside(NULL, &locals);  // the import's code may have stored its own objects there
        if (!numpy)
            goto error;
    }
    if (PyDict_SetItem(module_namespace, constants.np, numpy) < 0)
        goto error;

    module_name = PyUnicode_FromString(SSIM_MODULE_NAME);
    if (!module_name)
        goto error;
    // The module is passed as the function's self, and module_name becomes its __module__.
    func = PyCMethod_New(&ssim_plane_sums_def, module, module_name, NULL);
    if (!func || PyDict_SetItemString(module_namespace, "ssim_plane_sums", func) < 0)
        goto error;

    // doctest looks up __test__ for extra tests; an empty dict adds none.
    test = PyDict_New();
    if (!test || PyDict_SetItemString(module_namespace, "__test__", test) < 0)
        goto error;

    // The namespace holds its own references by now, so only the local ones are dropped.
    Py_DECREF(test);
    Py_DECREF(func);
    Py_DECREF(module_name);
    Py_DECREF(numpy);
    return 0;

error:
    // Must come before the releases under fail, as the traceback entry takes module_namespace for
    // its globals.
    add_traceback(INIT_FUNCNAME, __LINE__);
    // An entry this step made would hand a half-initialised module to later imports.
    if (registered) {
        // The import's own error is set aside during the deletion, and a failure to delete is
        // dropped so that the caller sees the original cause.
        PyObject *exc = PyErr_GetRaisedException();
        if (PyDict_DelItemString(registry, SSIM_MODULE_NAME) < 0)
            PyErr_Clear();
        PyErr_SetRaisedException(exc);
    }
fail:
    // No check that the exception is set: should it be lost anyway, the interpreter reports the
    // failure of this step with a SystemError of its own.
    release_aside(NULL, &test);
    release_aside(NULL, &func);
    release_aside(NULL, &module_name);
    release_aside(NULL, &numpy);
    release_aside(NULL, &builtins_module);
    release_aside(NULL, &module_namespace);
    release_aside(NULL, &module_handle);
    return -1;
}

// Empty because module_exec creates ssim_plane_sums itself and stores it in the namespace.
static PyMethodDef module_methods[] = {
    {NULL, NULL, 0, NULL},
};

static PyModuleDef_Slot module_slots[] = {
    {Py_mod_create, (void *)module_create},
    {Py_mod_exec, (void *)module_exec},
    {0, NULL},
};

// The size of 0 means no per-module state, as the state lives in process globals. With no
// traverse, clear or free function, the module's destruction releases none of those globals.
static PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "_ssim_kernels",
    "Compiled kernels for the structural similarity metrics.",
    0,
    module_methods,
    module_slots,
    NULL,
    NULL,
    NULL,
};

// Returning the definition rather than a module selects multi-phase initialisation; no module
// exists until the create slot runs.
PyMODINIT_FUNC PyInit__ssim_kernels(void)
{
    return PyModuleDef_Init(&module_def);
}
