// What the parts of _ssim_batches share: the method records of luma and squared_errors for the
// module shell, and the binding of buffers (buffers.cpp) for the helpers.
#ifndef VORLANE_SSIM_BATCHES_H
#define VORLANE_SSIM_BATCHES_H

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstring>

extern PyMethodDef luma_def;
extern PyMethodDef squared_errors_def;

// Binds `obj`'s buffer as a C-contiguous, aligned array of `ndim` dimensions of the one-letter
// struct format `format`, writable if asked; `name` is the argument's name in messages.
// Returns 0, or -1 with an exception set and nothing held.
int bind_array(PyObject *obj, Py_buffer *view, int ndim, const char *format, bool writable, const char *name);

// Gives a bound buffer back, any pending exception set aside meanwhile (release_aside); does
// nothing for one never bound (a zero-initialised record).
void release_array(Py_buffer *view);

// The index of the row of `table` (records with a `format` field, one per sample type) whose
// format is the buffer's, or -1.
template <class Row, size_t N>
static int format_row(const Py_buffer &view, const Row (&table)[N])
{
    for (size_t k = 0; k < N; k++) {
        if (view.format && std::strcmp(view.format, table[k].format) == 0)
            return (int)k;
    }
    return -1;
}

#endif
