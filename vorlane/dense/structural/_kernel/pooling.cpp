// downsample: the coarser scales of MS-SSIM, each the 2x2 average pooling of the one before,
// on a team of threads.
//
// Every output pixel is ((a + b) + (c + d)) * 0.25 in float32, a and b being the top left and
// right, c and d the bottom left and right pixels of its block; an odd last row or column
// belongs to no block. Each output pixel is computed on its own by those three adds and one
// multiply, so neither the vector width nor the split over threads changes a bit.
//
// All scales are made in one pass over the batch, a band of rows at a time: a band of 2**L
// rows of the planes (L coarser scales) gives 2**(L - 1) rows of the first coarser scale, which
// give 2**(L - 2) rows of the next while they are still in the cache, and so on. Every scale
// is written once; only the kernel reads it back from memory.
#include "batches.h"
#include "fp_mode.h"
#include "vector_passes.h"  // pooled_pixel, the pixel the passes pool too

#include <omp.h>

#include <algorithm>
#include <cstdint>
#include <cstring>


// Each thread of a team gets at least this many output pixels of the first coarser scale:
// below that, starting the thread costs more than its share of the pooling.
enum { MIN_PIXELS_PER_THREAD = 1 << 15 };

enum { MAX_SCALES = 32 };  // more halvings than any side of a buffer survives

// One scale: `n` planes of height x width, row-major; float32 but for the planes themselves,
// which may be of integer samples (each converted to float32 exactly).
struct scale_view {
    void *data;
    int64_t height, width;
};

// Rows [begin, end) of `out` from the scale `in` of the same plane, of samples T.
template <class T>
static void pool_rows(const scale_view *in, const scale_view *out, int64_t plane, int64_t begin, int64_t end)
{
    for (int64_t r = begin; r < end; r++) {
        const T *top = (const T *)in->data + (plane * in->height + 2 * r) * in->width;
        const T *bottom = top + in->width;
        float *dst = (float *)out->data + (plane * out->height + r) * out->width;
        for (int64_t j = 0; j < out->width; j++)
            dst[j] = pooled_pixel(top, bottom, j);
    }
}

typedef void pool_fn(const scale_view *in, const scale_view *out, int64_t plane, int64_t begin, int64_t end);

// The planes' sample types, by their buffers' formats: float32, and integers pooled in float32.
static const struct {
    const char *format;
    pool_fn *pool;
} PLANE_SAMPLES[] = {
    {"f", pool_rows<float>}, {"B", pool_rows<uint8_t>}, {"H", pool_rows<uint16_t>}, {"h", pool_rows<int16_t>},
};

// The entry of PLANE_SAMPLES for the format of obj's buffer; float32 for any other, so that
// it is refused in float32's words.
static int plane_samples(PyObject *obj)
{
    Py_buffer probe;
    int found = 0;
    if (PyObject_GetBuffer(obj, &probe, PyBUF_FORMAT) < 0) {
        PyErr_Clear();  // bind_array reports it
        return 0;
    }
    for (int k = 0; k < (int)(sizeof PLANE_SAMPLES / sizeof PLANE_SAMPLES[0]); k++) {
        if (probe.format && std::strcmp(probe.format, PLANE_SAMPLES[k].format) == 0)
            found = k;
    }
    PyBuffer_Release(&probe);
    return found;
}

// scale[1 .. levels] from scale[0], band after band; band b of a plane holds rows
// [b * 2**(levels - j), (b + 1) * 2**(levels - j)) of scale j, as far as the scale has rows.
static void pool_scales(const scale_view *scale, int levels, int64_t n, int threads, pool_fn *first)
{
    const int64_t band_rows = int64_t{1} << levels;
    const int64_t bands = (scale[0].height + band_rows - 1) / band_rows;
    const int64_t units = n * bands;
    const int64_t by_work = std::max<int64_t>(1, n * scale[1].height * scale[1].width / MIN_PIXELS_PER_THREAD);
    const int team = (int)std::max<int64_t>(1, std::min<int64_t>({threads, units, by_work}));
#pragma omp parallel num_threads(team) if (team > 1)
    {
        int t = omp_get_thread_num(), size = omp_get_num_threads();
        fp_mode caller = enter_default_fp();
        for (int64_t u = units * t / size; u < units * (t + 1) / size; u++) {
            const int64_t plane = u / bands, band = u % bands;
            for (int j = 1; j <= levels; j++) {
                const int64_t rows = band_rows >> j;
                (j == 1 ? first : pool_rows<float>)(&scale[j - 1], &scale[j], plane, std::min(band * rows, scale[j].height),
                          std::min((band + 1) * rows, scale[j].height));
            }
        }
        leave_default_fp(caller);
    }
}

static PyObject *downsample(PyObject *, PyObject *const *args, Py_ssize_t nargs)
{
    Py_buffer view[MAX_SCALES] = {};  // the planes, then the coarser scales
    scale_view scale[MAX_SCALES];
    PyObject *coarser;  // a list or tuple
    Py_ssize_t levels;
    int threads, samples;
    PyObject *result = NULL;

    if (nargs != 3) {
        PyErr_Format(PyExc_TypeError, "downsample() takes exactly 3 positional arguments (%zd given)", nargs);
        return NULL;
    }
    if (read_count(args[2], "num_threads", &threads) < 0)
        return NULL;
    samples = plane_samples(args[0]);
    coarser = PySequence_Fast(args[1], "coarser must be a sequence of arrays");
    if (!coarser)
        return NULL;
    levels = PySequence_Fast_GET_SIZE(coarser);
    if (levels < 1 || levels >= MAX_SCALES) {
        PyErr_Format(PyExc_ValueError, "coarser must hold from 1 to %d arrays, got %zd", MAX_SCALES - 1, levels);
        goto error;
    }
    for (Py_ssize_t j = 0; j <= levels; j++) {
        PyObject *obj = j ? PySequence_Fast_GET_ITEM(coarser, j - 1) : args[0];  // borrowed
        if (bind_array(obj, &view[j], 3, j ? "f" : PLANE_SAMPLES[samples].format, j > 0,
                       j ? "every array of coarser" : "planes") < 0)
            goto error;
        scale[j] = {view[j].buf, view[j].shape[1], view[j].shape[2]};
        if (j && (view[j].shape[0] != view[0].shape[0] || scale[j].height != scale[j - 1].height / 2 ||
                  scale[j].width != scale[j - 1].width / 2)) {
            PyErr_Format(PyExc_ValueError, "coarser[%zd] must have the shape (%zd, %zd, %zd), half the one before, "
                         "got (%zd, %zd, %zd)", j - 1, view[0].shape[0], (Py_ssize_t)(scale[j - 1].height / 2),
                         (Py_ssize_t)(scale[j - 1].width / 2), view[j].shape[0], view[j].shape[1], view[j].shape[2]);
            goto error;
        }
    }
    Py_BEGIN_ALLOW_THREADS
    pool_scales(scale, (int)levels, view[0].shape[0], threads, PLANE_SAMPLES[samples].pool);
    Py_END_ALLOW_THREADS
    result = Py_NewRef(Py_None);
    goto done;

error:
    assert(PyErr_Occurred());
done:
    for (auto &v : view)
        release_array(&v);
    Py_DECREF(coarser);
    return result;
}

PyMethodDef downsample_def = {
    "downsample",
    (PyCFunction)(void (*)(void))downsample,
    METH_FASTCALL,
    "downsample(planes, coarser, num_threads)\n"
    "--\n\n"
    "Writes the coarser scales of the (N, H, W) batch `planes` (float32, or uint8, uint16 or\n"
    "int16 samples, each converted to float32 exactly) into the float32 arrays\n"
    "of the sequence `coarser`, on up to `num_threads` threads: coarser[0], of shape\n"
    "(N, H // 2, W // 2), is the 2x2 average pooling of `planes`, coarser[1] that of\n"
    "coarser[0], and so on. Every output pixel is ((a + b) + (c + d)) * 0.25 in float32, a and\n"
    "b the top left and right, c and d the bottom left and right pixels of its block. An odd\n"
    "last row or column is dropped.",
};
