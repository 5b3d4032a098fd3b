// The geometry check shared by the entries to the plane loop (geometry.h).
#include "geometry.h"

// Compares the two batches axis by axis, then the window's length with both sides of a plane, and
// sets the ValueError itself, so that a caller only has to return on -1.
int check_plane_geometry(const array_view *planes1, const array_view *planes2, const array_view *kernel)
{
    const Py_ssize_t *s1 = planes1->extent, *s2 = planes2->extent;
    const Py_ssize_t height = s1[1], width = s1[2], taps = kernel->extent[0];
    if (s1[0] != s2[0] || s1[1] != s2[1] || s1[2] != s2[2]) {
        PyErr_Format(PyExc_ValueError,
                     "planes1 and planes2 must have the same shape, got (%zd, %zd, %zd) vs (%zd, %zd, %zd).", s1[0],
                     s1[1], s1[2], s2[0], s2[1], s2[2]);
        return -1;
    }
    // A side equal to taps passes: 11 rows under 11 taps leave one valid row, 10 are refused.
    if (taps <= 0 || height < taps || width < taps) {
        PyErr_Format(PyExc_ValueError, "Planes of size %zdx%zd are smaller than the %zdx%zd window.", height, width,
                     taps, taps);
        return -1;
    }
    return 0;
}
