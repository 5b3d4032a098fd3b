// The package's entry to the gradient kernel (gradient_entry.cpp), a method of _ssim_variants.
#ifndef VORLANE_SSIM_KERNELS_GRADIENT_ENTRY_H
#define VORLANE_SSIM_KERNELS_GRADIENT_ENTRY_H

#define PY_SSIZE_T_CLEAN
#include <Python.h>

PyObject *plane_gradients(PyObject *, PyObject *args, PyObject *kwargs);
extern const char plane_gradients_doc[];

#endif
