// What the module shell of _ssim_batches takes from its parts: the method record of luma.
#ifndef VORLANE_SSIM_BATCHES_H
#define VORLANE_SSIM_BATCHES_H

#define PY_SSIZE_T_CLEAN
#include <Python.h>

extern PyMethodDef luma_def;

#endif
