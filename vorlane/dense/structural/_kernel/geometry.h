// The geometry check of every entry to the plane loop: one place for its refusals and their
// messages, so that ssim_plane_sums and the package's plane_sums refuse alike.
#ifndef VORLANE_SSIM_KERNELS_GEOMETRY_H
#define VORLANE_SSIM_KERNELS_GEOMETRY_H

#include "array_view.h"

// 0 where the bound (N, H, W) plane batches have the same shape and each plane holds one
// whole window of the bound (k) kernel; else -1 with a ValueError that gives the shapes, or
// the plane size and the window. A None view has every extent 0, so fails one of them.
int check_plane_geometry(const array_view *planes1, const array_view *planes2, const array_view *kernel);

#endif
