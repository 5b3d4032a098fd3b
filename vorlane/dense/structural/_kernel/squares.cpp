// squared_errors: the sum of squared differences of each pair of planes, as PSNR needs them,
// without the interpreter lock.
//
// Each difference and its square are taken in double precision and added into eight partial
// sums in a fixed order (pixel i into sum i % 8), then the eight added in order: the same bits
// on every run and thread, and, for integer samples (also as float32), the exact integer sum
// while it stays below 2^53. The eight sums let the additions overlap instead of each waiting
// for the one before, and are held as vectors of two doubles (the width every target has,
// SSE2's on x86-64), so that the compiler need not find the vectors itself (it does not).
#include "batches.h"

#include <cstdint>
#include <cstring>

enum { PARTIAL_SUMS = 8, LANES = 2, VECTORS = PARTIAL_SUMS / LANES };

typedef double doubles __attribute__((vector_size(LANES * sizeof(double))));

// Samples p[0] and p[1] as doubles, each converted exactly.
template <class T>
static inline doubles two_samples(const T *p)
{
    typedef T samples __attribute__((vector_size(LANES * sizeof(T))));
    samples v;
    std::memcpy(&v, p, sizeof v);
    return __builtin_convertvector(v, doubles);
}

// out[p] for each of `planes` planes of `pixels` samples of type T, one after the other.
template <class T>
static void squared_rows(const void *a, const void *b, double *out, Py_ssize_t planes, Py_ssize_t pixels)
{
    const T *x = (const T *)a, *y = (const T *)b;
    for (Py_ssize_t p = 0; p < planes; p++, x += pixels, y += pixels) {
        // Lane l of vector k holds partial sum LANES * k + l.
        doubles vectors[VECTORS] = {};
        Py_ssize_t i = 0;
        for (; i + PARTIAL_SUMS <= pixels; i += PARTIAL_SUMS) {
            for (int k = 0; k < VECTORS; k++) {
                doubles d = two_samples(x + i + LANES * k) - two_samples(y + i + LANES * k);
                vectors[k] += d * d;
            }
        }
        double sums[PARTIAL_SUMS];
        std::memcpy(sums, vectors, sizeof sums);
        for (int k = 0; i < pixels; i++, k++) {
            double d = (double)x[i] - (double)y[i];
            sums[k] += d * d;
        }
        double total = 0.0;
        for (int k = 0; k < PARTIAL_SUMS; k++)
            total += sums[k];
        out[p] = total;
    }
}

// The sample types taken, by their buffers' formats.
static const struct {
    const char *format;
    void (*rows)(const void *, const void *, double *, Py_ssize_t, Py_ssize_t);
} SQUARED_SAMPLES[] = {
    {"B", squared_rows<uint8_t>},
    {"H", squared_rows<uint16_t>},
    {"f", squared_rows<float>},
    {"d", squared_rows<double>},
};

static PyObject *squared_errors(PyObject *, PyObject *const *args, Py_ssize_t nargs)
{
    Py_buffer x = {}, y = {}, out = {};
    PyObject *result = NULL;
    int kind = -1;

    if (nargs != 3) {
        PyErr_Format(PyExc_TypeError, "squared_errors() takes exactly 3 positional arguments (%zd given)", nargs);
        return NULL;
    }
    if (PyObject_GetBuffer(args[0], &x, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT) < 0)
        return NULL;
    kind = format_row(x, SQUARED_SAMPLES);
    if (kind < 0 || x.ndim != 2 || (uintptr_t)x.buf % x.itemsize != 0) {
        PyErr_SetString(PyExc_ValueError,
                        "x must be an aligned C-contiguous (planes, pixels) array of uint8, uint16, float32 or float64");
        goto error;
    }
    // y: the same layout and type as x.
    if (bind_array(args[1], &y, 2, x.format, false, "y") < 0)
        goto error;
    if (y.shape[0] != x.shape[0] || y.shape[1] != x.shape[1]) {
        PyErr_Format(PyExc_ValueError, "y must have the shape (%zd, %zd), got (%zd, %zd)", x.shape[0], x.shape[1],
                     y.shape[0], y.shape[1]);
        goto error;
    }
    if (bind_array(args[2], &out, 1, "d", true, "out") < 0)
        goto error;
    if (out.shape[0] != x.shape[0]) {
        PyErr_Format(PyExc_ValueError, "out must have %zd items, got %zd", x.shape[0], out.shape[0]);
        goto error;
    }
    Py_BEGIN_ALLOW_THREADS
    SQUARED_SAMPLES[kind].rows(x.buf, y.buf, (double *)out.buf, x.shape[0], x.shape[1]);
    Py_END_ALLOW_THREADS
    result = Py_NewRef(Py_None);
    goto done;

error:
    assert(PyErr_Occurred());
done:
    release_array(&out);
    release_array(&y);
    release_array(&x);
    return result;
}

PyMethodDef squared_errors_def = {
    "squared_errors",
    (PyCFunction)(void (*)(void))squared_errors,
    METH_FASTCALL,
    "squared_errors(x, y, out)\n"
    "--\n\n"
    "Writes into the float64 1-d array `out` the sum of squared differences of each row of the\n"
    "C-contiguous (planes, pixels) arrays `x` and `y`, of one type (uint8, uint16, float32 or\n"
    "float64), in float64. Releases the interpreter lock while it computes.",
};
