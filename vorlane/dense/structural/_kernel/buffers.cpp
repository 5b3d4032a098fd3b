// The buffers of the helpers of _ssim_batches: bound with the layout a helper needs, and given
// back on its one exit path, with the call's exception, if any, set aside for the exporter.
#include "batches.h"
#include "release.h"

#include <cstdint>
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
    release_aside(view, NULL);
    return -1;
}

void release_array(Py_buffer *view)
{
    release_aside(view, NULL);
}
