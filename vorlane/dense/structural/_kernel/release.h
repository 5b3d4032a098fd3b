// Releasing what a call holds while its exception, if any, is pending: shared by the
// package's extension modules, each of which names itself in RELEASING_MODULE.
#ifndef VORLANE_SSIM_KERNELS_RELEASE_H
#define VORLANE_SSIM_KERNELS_RELEASE_H

#define PY_SSIZE_T_CLEAN
#include <Python.h>

// The full name of the module that the messages of release_aside name.
extern const char RELEASING_MODULE[];

// Gives `buffer` back to its exporter, if it holds one, and drops the reference in `*ref`, if
// set, emptying it; either argument may be NULL. Both run foreign code (an exporter's release
// slot, a deallocator), which cannot run while an exception is set, so the pending exception,
// if any, is set aside for them and set again afterwards. Anything that they raise goes to
// sys.unraisablehook and changes nothing of the caller's outcome.
void release_aside(Py_buffer *buffer, PyObject **ref);

#endif
