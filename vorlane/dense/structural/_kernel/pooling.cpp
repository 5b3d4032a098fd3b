// downsample: the 2x2 average pooling between the scales of MS-SSIM, on a team of threads.
//
// Every output pixel is ((a + b) + (c + d)) * 0.25 in float32, a and b being the top left and
// right, c and d the bottom left and right pixels of its block; an odd last row or column
// belongs to no block. Each output pixel is computed on its own by those three adds and one
// multiply, so neither the vector width nor the split over threads changes a bit.
#include "batches.h"

#include <omp.h>

#include <algorithm>
#include <cstdint>

#if defined(__x86_64__)
#include <immintrin.h>
#else
#include <cfenv>
#endif

// Each thread of a team gets at least this many output pixels: below that, starting the
// thread costs more than its share of the pooling.
enum { MIN_PIXELS_PER_THREAD = 1 << 15 };

// The pooling runs in the default floating-point mode (round to nearest, subnormals kept) on
// every thread, whatever mode its caller left it in, as the plane sums do: a thread that
// flushed subnormals to zero would give other bits than the others.
#if defined(__x86_64__)
typedef unsigned fp_mode;  // MXCSR: all float arithmetic here is SSE/AVX
static fp_mode enter_default_fp(void)
{
    fp_mode caller = _mm_getcsr();
    _mm_setcsr(0x1F80);  // every exception masked, round to nearest, no flush, no DAZ
    return caller;
}
static void leave_default_fp(fp_mode caller)
{
    _mm_setcsr(caller);
}
#else
typedef fenv_t fp_mode;
static fp_mode enter_default_fp(void)
{
    fp_mode caller;
    fegetenv(&caller);
    fesetenv(FE_DFL_ENV);
    return caller;
}
static void leave_default_fp(fp_mode caller)
{
    fesetenv(&caller);
}
#endif

// The geometry of one call: `n` planes of height x width in, out_h x out_w out.
struct pool_geometry {
    int64_t n, height, width, out_h, out_w;
};

// Output rows [begin, end) of the whole batch, counted over all planes in order.
static void pool_rows(const pool_geometry *g, const float *planes, float *out, int64_t begin, int64_t end)
{
    for (int64_t r = begin; r < end; r++) {
        const float *top = planes + ((r / g->out_h) * g->height + 2 * (r % g->out_h)) * g->width;
        const float *bottom = top + g->width;
        float *dst = out + r * g->out_w;
        for (int64_t j = 0; j < g->out_w; j++)
            dst[j] = ((top[2 * j] + top[2 * j + 1]) + (bottom[2 * j] + bottom[2 * j + 1])) * 0.25f;
    }
}

static void pool_batch(const pool_geometry *g, const float *planes, float *out, int threads)
{
    const int64_t rows = g->n * g->out_h;
    const int64_t by_work = std::max<int64_t>(1, rows * g->out_w / MIN_PIXELS_PER_THREAD);
    const int team = (int)std::min<int64_t>({threads, rows, by_work});
#pragma omp parallel num_threads(team) if (team > 1)
    {
        int t = omp_get_thread_num(), size = omp_get_num_threads();
        fp_mode caller = enter_default_fp();
        pool_rows(g, planes, out, rows * t / size, rows * (t + 1) / size);
        leave_default_fp(caller);
    }
}

static PyObject *downsample(PyObject *, PyObject *const *args, Py_ssize_t nargs)
{
    Py_buffer in = {}, out = {};
    pool_geometry g;
    int threads;
    PyObject *result = NULL;

    if (nargs != 3) {
        PyErr_Format(PyExc_TypeError, "downsample() takes exactly 3 positional arguments (%zd given)", nargs);
        return NULL;
    }
    if (read_count(args[2], "num_threads", &threads) < 0)
        return NULL;
    if (bind_array(args[0], &in, 3, "f", false, "planes") < 0 || bind_array(args[1], &out, 3, "f", true, "out") < 0)
        goto error;
    g = {in.shape[0], in.shape[1], in.shape[2], in.shape[1] / 2, in.shape[2] / 2};
    if (out.shape[0] != g.n || out.shape[1] != g.out_h || out.shape[2] != g.out_w) {
        PyErr_Format(PyExc_ValueError, "out must have the shape (%zd, %zd, %zd) for planes of shape (%zd, %zd, %zd), "
                     "got (%zd, %zd, %zd)", (Py_ssize_t)g.n, (Py_ssize_t)g.out_h, (Py_ssize_t)g.out_w,
                     in.shape[0], in.shape[1], in.shape[2], out.shape[0], out.shape[1], out.shape[2]);
        goto error;
    }
    Py_BEGIN_ALLOW_THREADS
    pool_batch(&g, (const float *)in.buf, (float *)out.buf, threads);
    Py_END_ALLOW_THREADS
    result = Py_NewRef(Py_None);
    goto done;

error:
    assert(PyErr_Occurred());
done:
    release_array(&out);
    release_array(&in);
    return result;
}

PyMethodDef downsample_def = {
    "downsample",
    (PyCFunction)(void (*)(void))downsample,
    METH_FASTCALL,
    "downsample(planes, out, num_threads)\n"
    "--\n\n"
    "Writes the 2x2 average pooling of the float32 (N, H, W) batch `planes` into the float32\n"
    "(N, H // 2, W // 2) array `out`, on up to `num_threads` threads: every output pixel is\n"
    "((a + b) + (c + d)) * 0.25 in float32, a and b the top left and right, c and d the\n"
    "bottom left and right pixels of its block. An odd last row or column is dropped.",
};
