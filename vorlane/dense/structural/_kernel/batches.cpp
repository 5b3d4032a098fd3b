// Module shell of _ssim_batches: helpers that share the work of a batch of planes out over
// threads, outside the one function of _ssim_kernels: the plane sums of many small planes, a
// plane to a thread (dealt_out.cpp); and the luma of colour images, without the interpreter
// lock (luma.cpp).
#include "batches.h"

#include <cstring>

int bind_array(PyObject *obj, Py_buffer *view, int ndim, const char *format, bool writable, const char *name)
{
    int flags = PyBUF_C_CONTIGUOUS | PyBUF_FORMAT | (writable ? PyBUF_WRITABLE : 0);
    if (PyObject_GetBuffer(obj, view, flags) < 0)
        return -1;
    if (view->ndim != ndim || std::strcmp(view->format, format) != 0) {
        PyErr_Format(PyExc_ValueError, "%s must be a %d-d array of format '%s', got %d dimensions of format '%s'",
                     name, ndim, format, view->ndim, view->format);
        goto error;
    }
    if ((uintptr_t)view->buf % view->itemsize != 0) {
        PyErr_Format(PyExc_ValueError, "%s must be aligned to its item size of %zd bytes", name, view->itemsize);
        goto error;
    }
    return 0;

error:
    PyBuffer_Release(view);
    return -1;
}

int read_count(PyObject *obj, const char *name, int *out)
{
    long value = PyLong_AsLong(obj);
    if (value == -1 && PyErr_Occurred())
        return -1;
    if (value < 1 || value > INT32_MAX) {
        PyErr_Format(PyExc_ValueError, "%s must be from 1 to %d, got %ld", name, INT32_MAX, value);
        return -1;
    }
    *out = (int)value;
    return 0;
}

void release_array(Py_buffer *view)
{
    if (view->obj)
        PyBuffer_Release(view);
}

static PyMethodDef module_methods[] = {
    plane_sums_dealt_out_def,
    luma_def,
    {NULL, NULL, 0, NULL},
};

static PyModuleDef_Slot module_slots[] = {
    {Py_mod_multiple_interpreters, Py_MOD_PER_INTERPRETER_GIL_SUPPORTED},
    {0, NULL},
};

static PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "_ssim_batches",
    "Helpers that share the work of a batch of planes out over threads.",
    0,
    module_methods,
    module_slots,
    NULL,
    NULL,
    NULL,
};

PyMODINIT_FUNC PyInit__ssim_batches(void)
{
    return PyModuleDef_Init(&module_def);
}
