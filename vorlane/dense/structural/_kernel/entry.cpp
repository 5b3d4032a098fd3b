// Entry point of ssim_plane_sums: binds and converts the six arguments, checks the geometry,
// allocates the result and work arrays through NumPy, runs the plane loop and builds the result.
#include "module.h"
#include "array_view.h"
#include "geometry.h"
#include "kernel.h"

#include <cstdint>

#define FUNCNAME "ssim_plane_sums"
#define CALL_FUNCNAME SSIM_MODULE_NAME "." FUNCNAME

enum { PLANES1, PLANES2, KERNEL, C1, C2, NUM_THREADS };

// The result arrays and work arrays, in allocation order.
enum { SUM_L_CS, SUM_CS, HSUM, PROD, VROW, ROW_L_CS, ROW_CS, WORK_ARRAY_COUNT };

static void count_error(Py_ssize_t reported)
{
    PyErr_Format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)", FUNCNAME,
                 "exactly", (Py_ssize_t)PARAM_COUNT, "s", reported);
}

// The position, among positions [from, to), of the parameter named `key`, or -1.
static int find_param(PyObject *key, int from, int to)
{
    for (int p = from; p < to; p++) {
        PyObject *name = constants.param_names[p];
        if (key == name || (PyUnicode_Check(key) && PyUnicode_Compare(key, name) == 0))
            return p;
    }
    return -1;
}

// Binds a vectorcall's arguments to the six parameters, storing new references in `bound`.
// Keywords are examined in the caller's order before any parameter is found missing.
static int bind_arguments(PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames, PyObject *bound[PARAM_COUNT])
{
    Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    if (nkw == 0 ? nargs != PARAM_COUNT : nargs > PARAM_COUNT) {
        count_error(nargs);
        return -1;
    }
    for (Py_ssize_t p = 0; p < nargs; p++)
        bound[p] = Py_NewRef(args[p]);
    for (Py_ssize_t i = 0; i < nkw; i++) {
        PyObject *key = PyTuple_GET_ITEM(kwnames, i);
        int p = find_param(key, (int)nargs, PARAM_COUNT);
        if (p >= 0) {
            Py_XSETREF(bound[p], Py_NewRef(args[nargs + i]));
        } else if (!PyUnicode_Check(key)) {
            PyErr_Format(PyExc_TypeError, "%.200s() keywords must be strings", FUNCNAME);
            return -1;
        } else if (find_param(key, 0, (int)nargs) >= 0) {
            PyErr_Format(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'", FUNCNAME, key);
            return -1;
        } else {
            PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", FUNCNAME, key);
            return -1;
        }
    }
    for (int p = (int)nargs; p < PARAM_COUNT; p++) {
        if (!bound[p]) {
            count_error(p);
            return -1;
        }
    }
    return 0;
}

// A stabilisation constant, narrowed to single precision with IEEE rounding (never raising
// for range: too large a value becomes an infinity).
static int convert_constant(PyObject *obj, float *out)
{
    double value = PyFloat_CheckExact(obj) ? PyFloat_AS_DOUBLE(obj) : PyFloat_AsDouble(obj);
    float narrowed = (float)value;
    if (narrowed == -1.0f && PyErr_Occurred())
        return -1;
    *out = narrowed;
    return 0;
}

// The thread count: an int is read directly; anything else goes through its type's __int__
// (never __index__). The value must fit a signed 32-bit integer.
static int convert_thread_count(PyObject *obj, int32_t *out)
{
    PyObject *value;
    long long v;
    int overflow;

    if (PyLong_Check(obj)) {
        value = Py_NewRef(obj);
    } else {
        PyNumberMethods *nb = Py_TYPE(obj)->tp_as_number;
        value = nb && nb->nb_int ? nb->nb_int(obj) : NULL;
        if (!value) {
            if (!PyErr_Occurred())
                PyErr_SetString(PyExc_TypeError, "an integer is required");
            return -1;
        }
        if (!PyLong_Check(value)) {
            PyErr_Format(PyExc_TypeError, "__int__ returned non-int (type %.200s)", Py_TYPE(value)->tp_name);
            goto error;
        }
        if (!PyLong_CheckExact(value) &&
            PyErr_WarnFormat(PyExc_DeprecationWarning, 1,
                             "__int__ returned non-int (type %.200s).  The ability to return an instance of a "
                             "strict subclass of int is deprecated, and may be removed in a future version of "
                             "Python.",
                             Py_TYPE(value)->tp_name) < 0)
            goto error;
    }

    v = PyLong_AsLongLongAndOverflow(value, &overflow);
    if (v == -1 && PyErr_Occurred())
        goto error;
    if (!overflow && v >= INT32_MIN && v <= INT32_MAX) {
        *out = (int32_t)v;
    } else if (!overflow && v > -(1LL << 60) && v < (1LL << 60)) {
        PyErr_Format(PyExc_OverflowError, "value too large to convert to %.200s", "int");
        goto error;
    } else {
        // Out of range: the interpreter's conversion reports it in its own words.
        int r = PyLong_AsInt(value);
        if (r == -1 && PyErr_Occurred())
            goto error;
        *out = r;
    }
    Py_DECREF(value);
    return 0;

error:
    release_aside(NULL, &value);
    return -1;
}

// `np` as the function sees it: the module namespace first, then the builtins.
static PyObject *lookup_np(void)
{
    PyObject *np;
    if (PyDict_GetItemRef(module_namespace, constants.np, &np) != 0)
        return np;
    if (PyDict_GetItemRef(PyModule_GetDict(builtins_module), constants.np, &np) != 0)
        return np;
    PyErr_Format(PyExc_NameError, "name '%U' is not defined", constants.np);
    return NULL;
}

// np.empty(shape, dtype=np.<dtype_name>), with `np` looked up afresh for each attribute. What
// `np` hands out is foreign, so it is dropped with any failure set aside (release_aside).
static PyObject *allocate(PyObject *shape, PyObject *dtype_name)
{
    PyObject *np, *empty = NULL, *dtype = NULL, *result = NULL;

    if (!(np = lookup_np()))
        return NULL;
    empty = PyObject_GetAttr(np, constants.empty);
    release_aside(NULL, &np);
    if (!empty)
        return NULL;
    if ((np = lookup_np())) {
        dtype = PyObject_GetAttr(np, dtype_name);
        release_aside(NULL, &np);
    }
    if (dtype) {
        PyObject *call_args[] = {shape, dtype};
        result = PyObject_Vectorcall(empty, call_args, 1, constants.dtype_kwnames);
    }
    release_aside(NULL, &dtype);
    release_aside(NULL, &empty);
    return result;
}

static const char *const WORK_ARRAY_NAMES[WORK_ARRAY_COUNT] = {
    "sum_l_cs_arr", "sum_cs_arr", "hsum_arr", "prod_arr", "vrow_arr", "row_l_cs_arr", "row_cs_arr",
};

// 0 where the bound array `name` has the `rank` extents `want`, else -1 with a ValueError that
// names the array and both shapes.
static int check_work_shape(const array_view *v, int rank, const int64_t want[3], const char *name)
{
    bool same = true;
    for (int d = 0; d < rank; d++)
        same = same && v->extent[d] == want[d];
    if (same)
        return 0;
    PyObject *got = rank == 1 ? Py_BuildValue("(n)", v->extent[0])
                              : Py_BuildValue("(nnn)", v->extent[0], v->extent[1], v->extent[2]);
    PyObject *need = rank == 1 ? Py_BuildValue("(L)", (long long)want[0])
                               : Py_BuildValue("(LLL)", (long long)want[0], (long long)want[1], (long long)want[2]);
    if (got && need)
        PyErr_Format(PyExc_ValueError, "np.empty returned an array of shape %R for %s, which needs shape %R", got,
                     name, need);
    Py_XDECREF(need);
    Py_XDECREF(got);
    return -1;
}

// The shape of one array: a plain int for one dimension, a tuple of three ints for three.
static PyObject *make_shape(int64_t outer, PyObject *middle, int64_t inner)
{
    if (!middle)
        return PyLong_FromLongLong(outer);
    PyObject *first = PyLong_FromLongLong(outer);
    PyObject *last = first ? PyLong_FromLongLong(inner) : NULL;
    PyObject *shape = last ? PyTuple_Pack(3, first, middle, last) : NULL;
    Py_XDECREF(last);
    Py_XDECREF(first);
    return shape;
}

static PyObject *ssim_plane_sums(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames)
{
    PyObject *arg[PARAM_COUNT] = {};
    array_view planes1 = {}, planes2 = {}, kernel = {};
    PyObject *array[WORK_ARRAY_COUNT] = {};
    array_view view[WORK_ARRAY_COUNT] = {};
    PyObject *result = NULL;
    float c1, c2;
    int32_t num_threads, slots;
    int64_t n_planes, height, width, taps, out_h, out_w;

    if (bind_arguments(args, nargs, kwnames, arg) < 0)
        goto error;
    if (view_bind(&planes1, &READONLY_FLOAT32_3D, arg[PLANES1]) < 0 ||
        view_bind(&planes2, &READONLY_FLOAT32_3D, arg[PLANES2]) < 0 ||
        view_bind(&kernel, &READONLY_FLOAT32_1D, arg[KERNEL]) < 0 ||
        convert_constant(arg[C1], &c1) < 0 || convert_constant(arg[C2], &c2) < 0 ||
        convert_thread_count(arg[NUM_THREADS], &num_threads) < 0)
        goto error;

    n_planes = planes1.extent[0];
    height = planes1.extent[1];
    width = planes1.extent[2];
    taps = kernel.extent[0];
    if (check_plane_geometry(&planes1, &planes2, &kernel) < 0)
        goto error;
    out_h = height - taps + 1;
    out_w = width - taps + 1;

    // A count of 0 runs every team with the runtime's default size; the per-thread arrays get
    // that many slots. A negative count is refused by np.empty when prod_arr is allocated.
    slots = num_threads == 0 ? plane_loop_default_threads() : num_threads;
    {
        const struct {
            const view_kind *kind;
            PyObject *dtype_name;
            int64_t outer;
            PyObject *middle;  // NULL for one-dimensional arrays
            int64_t inner;
        } plan[WORK_ARRAY_COUNT] = {  // in the order of the SUM_L_CS ... ROW_CS indices
            {&WRITABLE_FLOAT64_1D, constants.float64, n_planes, NULL, 0},
            {&WRITABLE_FLOAT64_1D, constants.float64, n_planes, NULL, 0},
            {&WRITABLE_FLOAT32_3D, constants.float32, height, constants.five, out_w},
            {&WRITABLE_FLOAT32_3D, constants.float32, slots, constants.three, width},
            {&WRITABLE_FLOAT32_3D, constants.float32, slots, constants.five, out_w},
            {&WRITABLE_FLOAT64_1D, constants.float64, out_h, NULL, 0},
            {&WRITABLE_FLOAT64_1D, constants.float64, out_h, NULL, 0},
        };
        for (int i = 0; i < WORK_ARRAY_COUNT; i++) {
            PyObject *shape = make_shape(plan[i].outer, plan[i].middle, plan[i].inner);
            if (!shape)
                goto error;
            array[i] = allocate(shape, plan[i].dtype_name);
            Py_DECREF(shape);
            if (!array[i])
                goto error;
        }
        for (int i = 0; i < WORK_ARRAY_COUNT; i++) {
            if (view_bind(&view[i], plan[i].kind, array[i]) < 0)
                goto error;
        }
        // np.empty is looked up in the module's namespace, which any code may rebind: the
        // loop writes only into arrays of the shapes the call asked for.
        for (int i = 0; i < WORK_ARRAY_COUNT; i++) {
            const int64_t want[3] = {plan[i].outer, plan[i].middle ? PyLong_AsLongLong(plan[i].middle) : 0,
                                     plan[i].inner};
            if (check_work_shape(&view[i], plan[i].kind->rank, want, WORK_ARRAY_NAMES[i]) < 0)
                goto error;
        }
    }

    {
        plane_loop_args loop = {
            .n_planes = n_planes, .height = height, .width = width, .taps = taps,
            .out_h = out_h, .out_w = out_w, .c1 = c1, .c2 = c2, .slots = slots,
            .planes1 = (const float *)planes1.data,
            .planes2 = (const float *)planes2.data,
            .kernel = (const float *)kernel.data,
            .hsum = (float *)view[HSUM].data,
            .prod = (float *)view[PROD].data,
            .vrow = (float *)view[VROW].data,
            .row_l_cs = (double *)view[ROW_L_CS].data,
            .row_cs = (double *)view[ROW_CS].data,
            .sum_l_cs = (double *)view[SUM_L_CS].data,
            .sum_cs = (double *)view[SUM_CS].data,
        };
        (void)plane_loop(&loop);  // on OpenMP teams the loop runs to its end
    }

    result = PyTuple_Pack(2, array[SUM_L_CS], array[SUM_CS]);
    if (!result)
        goto error;
    goto done;

error:
    add_traceback(CALL_FUNCNAME, __LINE__);
done:
    // Every release and drop runs foreign code; release_aside keeps the call's exception, if
    // any, out of its way and the result, if any, safe from what it raises.
    for (auto &a : array)
        release_aside(NULL, &a);
    for (auto &v : view)
        view_release(&v);
    for (auto &a : arg)
        release_aside(NULL, &a);
    view_release(&planes1);
    view_release(&planes2);
    view_release(&kernel);
    return result;
}

static const char ssim_plane_sums_doc[] =
    FUNCNAME "(planes1, planes2, kernel, c1, c2, num_threads)\n--\n\n"
    "\n"
    "    Reduce the SSIM component maps of aligned image planes to per-plane sums.\n"
    "\n"
    "    For every plane pair the five local moments are estimated under the\n"
    "    separable window ``kernel x kernel`` in \"valid\" mode, the luminance and\n"
    "    contrast-structure values are formed per output pixel, and their products\n"
    "    and the contrast-structure values are summed over the whole map. Dividing\n"
    "    the sums by ``(H - k + 1) * (W - k + 1)`` yields the map means used by\n"
    "    SSIM (``luminance * contrast_structure``) and MS-SSIM\n"
    "    (``contrast_structure`` at intermediate scales).\n"
    "\n"
    "    :param planes1: ``(N, H, W)`` C-contiguous ``float32`` image planes.\n"
    "    :param planes2: ``(N, H, W)`` planes aligned with ``planes1``.\n"
    "    :param kernel: One-dimensional, symmetric window kernel of length ``k``.\n"
    "    :param c1: Luminance stabilization constant ``(k1 * L) ** 2``.\n"
    "    :param c2: Contrast stabilization constant ``(k2 * L) ** 2``.\n"
    "    :return: A ``(sum_l_cs, sum_cs)`` tuple of ``(N,)`` ``float64`` arrays\n"
    "        holding the map sums of ``luminance * contrast_structure`` and of\n"
    "        ``contrast_structure``.\n"
    "    :raises ValueError: If the plane batches differ in shape or a plane is\n"
    "        smaller than the window.\n"
    "    ";

PyMethodDef ssim_plane_sums_def = {
    FUNCNAME,
    (PyCFunction)(void (*)(void))ssim_plane_sums,
    METH_FASTCALL | METH_KEYWORDS,
    ssim_plane_sums_doc,
};
