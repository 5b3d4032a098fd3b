// What the parts of _ssim_batches share: the binding of array arguments and the method
// records of its functions.
#ifndef VORLANE_SSIM_BATCHES_H
#define VORLANE_SSIM_BATCHES_H

#define PY_SSIZE_T_CLEAN
#include <Python.h>

// Binds `obj`'s buffer as a C-contiguous, aligned array of `ndim` dimensions of the one-letter
// struct format `format` (native "f" or "d"), writable if asked; `name` is the argument's name
// in messages. Returns 0, or -1 with an exception set and nothing held.
int bind_array(PyObject *obj, Py_buffer *view, int ndim, const char *format, bool writable, const char *name);

// Reads a thread count, from 1 to INT32_MAX, into `*out`; `name` is the argument's
// name in messages. Returns 0, or -1 with an exception set.
int read_count(PyObject *obj, const char *name, int *out);

// Gives a bound buffer back; does nothing for one never bound (a zero-initialised record).
void release_array(Py_buffer *view);

extern PyMethodDef plane_sums_dealt_out_def;
extern PyMethodDef luma_def;

#endif
