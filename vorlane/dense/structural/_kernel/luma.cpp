// luma: the BT.601 Y plane of a colour image, as the command compares it, without the
// interpreter lock.
//
// Every pixel is (float)((wr·r + wg·g) + wb·b), each operation one double-precision rounding in
// that order (the build forbids contraction), then one rounding to float32: the bits of the
// same expression in NumPy on the samples converted to float64.
#include "batches.h"

#include <cstdint>

// Pixels [0, pixels) of `out` from the interleaved r, g, b samples of type T.
template <class T>
static void luma_rows(const void *samples, float *out, Py_ssize_t pixels, const double weights[3])
{
    const T *s = (const T *)samples;
    const double wr = weights[0], wg = weights[1], wb = weights[2];
    for (Py_ssize_t i = 0; i < pixels; i++)
        out[i] = (float)((wr * (double)s[3 * i] + wg * (double)s[3 * i + 1]) + wb * (double)s[3 * i + 2]);
}

// The sample types of the images, by their buffers' formats.
static const struct {
    const char *format;
    void (*rows)(const void *, float *, Py_ssize_t, const double[3]);
} LUMA_SAMPLES[] = {{"B", luma_rows<uint8_t>}, {"H", luma_rows<uint16_t>}};

static PyObject *luma(PyObject *, PyObject *const *args, Py_ssize_t nargs)
{
    Py_buffer samples = {}, out = {};
    double weights[3];
    PyObject *result = NULL;
    int kind = -1;

    if (nargs != 3) {
        PyErr_Format(PyExc_TypeError, "luma() takes exactly 3 positional arguments (%zd given)", nargs);
        return NULL;
    }
    if (!PyTuple_Check(args[2]) || !PyArg_ParseTuple(args[2], "ddd", &weights[0], &weights[1], &weights[2])) {
        PyErr_SetString(PyExc_TypeError, "weights must be a tuple (wr, wg, wb) of numbers");
        return NULL;
    }
    if (PyObject_GetBuffer(args[0], &samples, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT) < 0)
        return NULL;
    // The rows read samples through pointers of their type, which must be aligned.
    kind = format_row(samples, LUMA_SAMPLES);
    if (kind < 0 || samples.ndim != 3 || samples.shape[2] != 3 || (uintptr_t)samples.buf % samples.itemsize != 0) {
        PyErr_SetString(PyExc_ValueError, "samples must be an aligned C-contiguous (H, W, 3) array of uint8 or uint16");
        goto error;
    }
    if (bind_array(args[1], &out, 2, "f", true, "out") < 0)
        goto error;
    if (out.shape[0] != samples.shape[0] || out.shape[1] != samples.shape[1]) {
        PyErr_Format(PyExc_ValueError, "out must have the shape (%zd, %zd), got (%zd, %zd)", samples.shape[0],
                     samples.shape[1], out.shape[0], out.shape[1]);
        goto error;
    }
    Py_BEGIN_ALLOW_THREADS
    LUMA_SAMPLES[kind].rows(samples.buf, (float *)out.buf, samples.shape[0] * samples.shape[1], weights);
    Py_END_ALLOW_THREADS
    result = Py_NewRef(Py_None);
    goto done;

error:
    assert(PyErr_Occurred());
done:
    release_array(&out);
    release_array(&samples);
    return result;
}

PyMethodDef luma_def = {
    "luma",
    (PyCFunction)(void (*)(void))luma,
    METH_FASTCALL,
    "luma(samples, out, weights)\n"
    "--\n\n"
    "Writes into the float32 (H, W) array `out` the luma of the aligned C-contiguous (H, W, 3)\n"
    "uint8 or uint16 array `samples` for weights (wr, wg, wb): every pixel (wr * r + wg * g) + wb * b\n"
    "in float64, rounded once to float32. Releases the interpreter lock while it computes.",
};
