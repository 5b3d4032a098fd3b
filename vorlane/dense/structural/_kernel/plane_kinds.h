// The sample types of the package's entries (plane_sums, volume_sums) by the format letter of
// the samples' buffer, and the view each is bound through.
#ifndef VORLANE_SSIM_KERNELS_PLANE_KINDS_H
#define VORLANE_SSIM_KERNELS_PLANE_KINDS_H

#include "array_view.h"
#include "kernel.h"

// The plane kinds that the samples' format letters select. A format of any other kind is bound
// as float32, so that it is refused in the words of ssim_plane_sums.
static const struct {
    char letter;
    const view_kind *kind;
    int32_t samples;
} PLANE_KINDS[] = {
    {'f', &READONLY_FLOAT32_3D, SAMPLES_FLOAT32}, {'B', &READONLY_UINT8_3D, SAMPLES_UINT8},
    {'H', &READONLY_UINT16_3D, SAMPLES_UINT16},   {'h', &READONLY_INT16_3D, SAMPLES_INT16},
    {'d', &READONLY_FLOAT64_3D, SAMPLES_FLOAT64},
};

// The entry of PLANE_KINDS for obj's buffer: the one whose letter its format is (after an
// optional native or little-endian mark), else the first. -1 with an exception set where obj
// has no buffer.
static inline int plane_kind(PyObject *obj)
{
    Py_buffer probe;
    if (PyObject_GetBuffer(obj, &probe, PyBUF_FULL_RO) < 0)
        return -1;
    const char *format = probe.format ? probe.format : "B";
    if (*format == '@' || *format == '=' || *format == '<')
        format++;
    int found = 0;
    for (int k = 0; k < (int)(sizeof PLANE_KINDS / sizeof PLANE_KINDS[0]); k++) {
        if (format[0] == PLANE_KINDS[k].letter && format[1] == '\0')
            found = k;
    }
    release_aside(&probe, NULL);
    return found;
}

#endif
