// Giving buffers back and dropping references from cleanup blocks, where an exception may be
// pending. Shared by the package's extension modules.
#include "release.h"

void release_aside(Py_buffer *buffer, PyObject **ref)
{
    bool give_back = buffer && buffer->obj, drop = ref && *ref;
    if (!give_back && !drop)
        return;
    PyObject *pending = PyErr_GetRaisedException();
    if (give_back)
        PyBuffer_Release(buffer);
    if (drop)
        Py_CLEAR(*ref);
    if (PyErr_Occurred())
        PyErr_FormatUnraisable("Exception ignored while %s %s", RELEASING_MODULE,
                               give_back ? "gave a buffer back to its exporter" : "dropped a reference");
    PyErr_SetRaisedException(pending);
}
