// The masked plane sums, the entry of _ssim_variants to the masked plane loop (masked.h), and
// what it takes of variants.cpp: the plane kind of a buffer, as plane_sums binds its planes.
#ifndef VORLANE_SSIM_KERNELS_MASKED_ENTRY_H
#define VORLANE_SSIM_KERNELS_MASKED_ENTRY_H

#include "array_view.h"

#include <cstdint>

// The view kind and sample type that plane_sums binds obj's buffer as: 0, or -1 with an
// exception set where obj has no buffer (variants.cpp).
int plane_kind_of(PyObject *obj, const view_kind **kind, int32_t *samples);

PyObject *masked_plane_sums(PyObject *, PyObject *args, PyObject *kwargs);
extern const char masked_plane_sums_doc[];

#endif
