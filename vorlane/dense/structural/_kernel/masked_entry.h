// The masked plane sums, the entry of _ssim_variants to the masked plane loop (masked.h), and
// what it takes of variants.cpp: the binding of the planes and window, as plane_sums binds them.
#ifndef VORLANE_SSIM_KERNELS_MASKED_ENTRY_H
#define VORLANE_SSIM_KERNELS_MASKED_ENTRY_H

#include "array_view.h"

#include <cstdint>

// Binds two plane batches and their window as plane_sums binds them (the sample type from
// planes1's format, the window in its reals), and checks that they are arrays of one geometry:
// 0, or -1 with an exception set; the caller releases the views either way (variants.cpp).
int bind_plane_pair(PyObject *planes1_obj, PyObject *planes2_obj, PyObject *kernel_obj, array_view *planes1,
                    array_view *planes2, array_view *kernel, int32_t *samples);

PyObject *masked_plane_sums(PyObject *, PyObject *args, PyObject *kwargs);
extern const char masked_plane_sums_doc[];

#endif
