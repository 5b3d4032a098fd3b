// The package's entry to the volume loop (volume_door.cpp), one line of _ssim_variants's
// method table.
#ifndef VORLANE_SSIM_KERNELS_VOLUME_DOOR_H
#define VORLANE_SSIM_KERNELS_VOLUME_DOOR_H

#define PY_SSIZE_T_CLEAN
#include <Python.h>

PyObject *volume_sums(PyObject *, PyObject *args, PyObject *kwargs);
extern const char volume_sums_doc[];

#endif
