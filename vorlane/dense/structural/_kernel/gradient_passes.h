// The passes of the gradient kernel, written once over a column step of N reals: N = 1 is the
// scalar definition (gradient.cpp), N > 1 a vector path's step in the compiler's generic
// vector types (gradient_vectors.cpp). Every output element sees the same operations in the
// same order in either, and the columns left over after the last whole vector take the scalar
// step, so every path gives the scalar definition's bits.
//
// Three passes a plane, each over rows that one thread forms whole:
//   horizontal: the five moment rows (x, y, x·x, y·y, x·y) of every image row, filtered
//     horizontally into hsum, as the plane loop filters them;
//   vertical: the moments of every output row, its lum·cs and cs (into the map and the row
//     sums) and the derivative maps A, B, C (gradient.h);
//   adjoint: for every image row, the vertical adjoint of A, B and C into the thread's rows,
//     each with taps - 1 zeros either side, then the horizontal adjoint over those rows and
//     the gradient from them and the row's samples.
#ifndef VORLANE_SSIM_KERNELS_GRADIENT_PASSES_H
#define VORLANE_SSIM_KERNELS_GRADIENT_PASSES_H

#include "gradient.h"
#include "vector_passes.h"  // ALWAYS_INLINE, load, store, MOMENTS, the processor tests

#include <algorithm>
#include <cstdint>

// Where one plane's passes read and write: its planes and outputs, and the call's work.
struct gradient_plane {
    const void *x, *y;
    void *grad, *map;        // map: NULL where not asked for
    void *hsum;              // (height, MOMENTS, out_w) reals
    void *derivs;            // (DERIVATIVES, out_h, out_w) reals
    void *rows;              // a slot of row_reals reals a thread
    int64_t row_reals;
    double *row_l_cs, *row_cs;  // (out_h)
};

// The reals of a thread's slot: the three padded rows of the adjoint pass (the vertical pass
// takes two rows of out_w in it).
inline int64_t gradient_row_reals(const gradient_args *a)
{
    return DERIVATIVES * (a->width + a->taps - 1);
}

// A pass over rows [begin, end) of one plane on thread slot t.
typedef void gradient_rows_fn(const gradient_args *a, const gradient_plane *p, int64_t begin, int64_t end, int t);

enum { GRADIENT_HORIZONTAL, GRADIENT_VERTICAL, GRADIENT_ADJOINT, GRADIENT_PASSES };

// A row of the gradient path table: the passes for float reals and for double reals.
struct gradient_path {
    const char *name;
    bool (*supported)(void);  // NULL for the scalar path
    gradient_rows_fn *passes[2][GRADIENT_PASSES];
};

// The columns [0, count) in steps of N (W: N reals as one vector) and then one at a time (R):
// step(W or R, column).
#define GRADIENT_COLUMNS(N, R, count, step)                                                        \
    do {                                                                                           \
        int64_t col_ = 0;                                                                          \
        if constexpr (N > 1) {                                                                     \
            typedef R W __attribute__((vector_size(sizeof(R) * N)));                               \
            for (; col_ + N <= (count); col_ += N)                                                 \
                step(W, col_);                                                                     \
        }                                                                                          \
        for (; col_ < (count); col_++)                                                             \
            step(R, col_);                                                                         \
    } while (0)

// The five moments of output column wo of an image row, filtered horizontally:
// m = ((s[wo]·k0 + s[wo+1]·k1) + ...) + s[wo+taps-1]·k(taps-1) for s = x, y, x·x, y·y, x·y.
template <class W, class R>
ALWAYS_INLINE void moments_at(const R *x, const R *y, const R *k, int64_t taps, R *out, int64_t out_w, int64_t wo)
{
    W xs = load<W>(x + wo), ys = load<W>(y + wo);
    const R k0 = k[0];
    W m0 = xs * k0, m1 = ys * k0, m2 = (xs * xs) * k0, m3 = (ys * ys) * k0, m4 = (xs * ys) * k0;
    for (int64_t j = 1; j < taps; j++) {
        const R kj = k[j];
        xs = load<W>(x + wo + j);
        ys = load<W>(y + wo + j);
        m0 = xs * kj + m0;
        m1 = ys * kj + m1;
        m2 = (xs * xs) * kj + m2;
        m3 = (ys * ys) * kj + m3;
        m4 = (xs * ys) * kj + m4;
    }
    store(out + wo, m0);
    store(out + out_w + wo, m1);
    store(out + 2 * out_w + wo, m2);
    store(out + 3 * out_w + wo, m3);
    store(out + 4 * out_w + wo, m4);
}

template <class R, int N>
ALWAYS_INLINE void gradient_horizontal_rows(const gradient_args *a, const gradient_plane *p, int64_t begin,
                                            int64_t end, int)
{
    const int64_t width = a->width, out_w = a->out_w, taps = a->taps;
    const R *k = (const R *)a->kernel;
    for (int64_t h = begin; h < end; h++) {
        const R *x = (const R *)p->x + h * width, *y = (const R *)p->y + h * width;
        R *out = (R *)p->hsum + h * MOMENTS * out_w;
#define MOMENTS_STEP(W, wo) moments_at<W, R>(x, y, k, taps, out, out_w, wo)
        GRADIENT_COLUMNS(N, R, out_w, MOMENTS_STEP);
#undef MOMENTS_STEP
    }
}

// Output column wo of row ho: the moments filtered vertically (hs: hsum at row ho), lum·cs and
// cs as the plane loop forms them, and the derivatives of lum·cs (A, B, C of the row, a map's
// `plane` reals apart):
//   B = -lum·cs / d2, C = 2 lum / d2, A = 2 cs (μx - lum μy) / d1 - 2 μy B - μx C,
// d1 and d2 the denominators of lum and cs.
template <class W, class R>
ALWAYS_INLINE void derivatives_at(const R *hs, const R *k, int64_t taps, int64_t out_w, R c1, R c2, R *l_cs_row,
                                  R *cs_row, R *deriv_row, int64_t plane, int64_t wo)
{
    const int64_t row = MOMENTS * out_w;
    const R two = 2, k0 = k[0];
    W v[MOMENTS];
    for (int r = 0; r < MOMENTS; r++)
        v[r] = load<W>(hs + r * out_w + wo) * k0;
    for (int64_t j = 1; j < taps; j++) {
        const R kj = k[j];
        for (int r = 0; r < MOMENTS; r++)
            v[r] = load<W>(hs + j * row + r * out_w + wo) * kj + v[r];
    }
    const W mu1 = v[0], mu2 = v[1], e11 = v[2], e22 = v[3], e12 = v[4];
    const W mu11 = mu1 * mu1, mu22 = mu2 * mu2, mu12 = mu1 * mu2;
    const W d1 = (mu11 + mu22) + c1;
    const W d2 = ((e11 - mu11) + (e22 - mu22)) + c2;
    const W lum = (two * mu12 + c1) / d1;
    const W cs = (two * (e12 - mu12) + c2) / d2;
    const W l_cs = lum * cs;
    const W b = -(l_cs / d2);
    const W c = (two * lum) / d2;
    const W a = ((two * cs) * (mu1 - lum * mu2)) / d1 - (two * mu2) * b - mu1 * c;
    store(l_cs_row + wo, l_cs);
    store(cs_row + wo, cs);
    store(deriv_row + wo, a);
    store(deriv_row + plane + wo, b);
    store(deriv_row + 2 * plane + wo, c);
}

template <class R, int N>
ALWAYS_INLINE void gradient_vertical_rows(const gradient_args *a, const gradient_plane *p, int64_t begin,
                                          int64_t end, int t)
{
    const int64_t out_w = a->out_w, taps = a->taps, plane = a->out_h * out_w;
    const R *k = (const R *)a->kernel;
    const R c1 = (R)a->c1, c2 = (R)a->c2;
    R *slot = (R *)p->rows + t * p->row_reals;
    for (int64_t ho = begin; ho < end; ho++) {
        const R *hs = (const R *)p->hsum + ho * MOMENTS * out_w;
        R *l_cs = p->map ? (R *)p->map + ho * out_w : slot, *cs = slot + out_w;
        R *d = (R *)p->derivs + ho * out_w;
#define DERIVATIVES_STEP(W, wo) derivatives_at<W, R>(hs, k, taps, out_w, c1, c2, l_cs, cs, d, plane, wo)
        GRADIENT_COLUMNS(N, R, out_w, DERIVATIVES_STEP);
#undef DERIVATIVES_STEP
        // The row's sums left to right, as the plane loop adds them.
        double acc_l_cs = 0.0, acc_cs = 0.0;
        for (int64_t wo = 0; wo < out_w; wo++) {
            acc_cs = acc_cs + (double)cs[wo];
            acc_l_cs = acc_l_cs + (double)l_cs[wo];
        }
        p->row_l_cs[ho] = acc_l_cs;
        p->row_cs[ho] = acc_cs;
    }
}

// The vertical adjoint of column wo of derivative map `from` at image row h: the map's rows
// ho = h - j of the valid range, j from first to last, in that order, weighted by tap j.
template <class W, class R>
ALWAYS_INLINE void spread_down_at(const R *from, const R *k, int64_t out_w, int64_t h, int64_t first, int64_t last,
                                  R *to, int64_t wo)
{
    W u = load<W>(from + (h - first) * out_w + wo) * k[first];
    for (int64_t j = first + 1; j <= last; j++)
        u = load<W>(from + (h - j) * out_w + wo) * k[j] + u;
    store(to + wo, u);
}

// Column w of the gradient row: the horizontal adjoint of the three padded rows (row d's
// column w + taps - 1 - j weighted by tap j, j from 0 on) combined with the samples.
template <class W, class R>
ALWAYS_INLINE void gradient_at(const R *padded, int64_t padded_w, const R *k, int64_t taps, const R *x, const R *y,
                               R area, R *out, int64_t w)
{
    const R two = 2, k0 = k[0];
    const R *at = padded + w + taps - 1;
    W g[DERIVATIVES];
    for (int d = 0; d < DERIVATIVES; d++)
        g[d] = load<W>(at + d * padded_w) * k0;
    for (int64_t j = 1; j < taps; j++) {
        const R kj = k[j];
        for (int d = 0; d < DERIVATIVES; d++)
            g[d] = load<W>(at + d * padded_w - j) * kj + g[d];
    }
    const W sum = (g[0] + (two * load<W>(y + w)) * g[1]) + load<W>(x + w) * g[2];
    store(out + w, sum / area);
}

template <class R, int N>
ALWAYS_INLINE void gradient_adjoint_rows(const gradient_args *a, const gradient_plane *p, int64_t begin,
                                         int64_t end, int t)
{
    const int64_t width = a->width, out_w = a->out_w, out_h = a->out_h, taps = a->taps;
    const int64_t padded_w = width + taps - 1, plane = out_h * out_w;
    const R *k = (const R *)a->kernel;
    const R area = (R)plane;
    R *padded = (R *)p->rows + t * p->row_reals;
    for (int d = 0; d < DERIVATIVES; d++) {
        std::fill(padded + d * padded_w, padded + d * padded_w + taps - 1, (R)0);
        std::fill(padded + d * padded_w + taps - 1 + out_w, padded + (d + 1) * padded_w, (R)0);
    }
    for (int64_t h = begin; h < end; h++) {
        const int64_t first = std::max<int64_t>(0, h - out_h + 1), last = std::min(taps - 1, h);
        for (int d = 0; d < DERIVATIVES; d++) {
            const R *from = (const R *)p->derivs + d * plane;
            R *to = padded + d * padded_w + taps - 1;
#define SPREAD_STEP(W, wo) spread_down_at<W, R>(from, k, out_w, h, first, last, to, wo)
            GRADIENT_COLUMNS(N, R, out_w, SPREAD_STEP);
#undef SPREAD_STEP
        }
        const R *x = (const R *)p->x + h * width, *y = (const R *)p->y + h * width;
        R *out = (R *)p->grad + h * width;
#define GRADIENT_STEP(W, w) gradient_at<W, R>(padded, padded_w, k, taps, x, y, area, out, w)
        GRADIENT_COLUMNS(N, R, width, GRADIENT_STEP);
#undef GRADIENT_STEP
    }
}

// The passes of one real type and step, in the order of GRADIENT_HORIZONTAL ... ADJOINT, as
// functions of the wrapper `name` (a template of R and N that forwards to the pass).
#define GRADIENT_PASS_ROW(wrapper, R, N) {wrapper<R, N, GRADIENT_HORIZONTAL>, wrapper<R, N, GRADIENT_VERTICAL>, \
                                          wrapper<R, N, GRADIENT_ADJOINT>}

// The pass `pass` of reals R in steps of N, forced inline into its caller.
template <class R, int N, int pass>
ALWAYS_INLINE void gradient_pass(const gradient_args *a, const gradient_plane *p, int64_t begin, int64_t end, int t)
{
    if constexpr (pass == GRADIENT_HORIZONTAL)
        gradient_horizontal_rows<R, N>(a, p, begin, end, t);
    else if constexpr (pass == GRADIENT_VERTICAL)
        gradient_vertical_rows<R, N>(a, p, begin, end, t);
    else
        gradient_adjoint_rows<R, N>(a, p, begin, end, t);
}

// A vector path of the gradient kernel: its passes compiled for instruction set `isa` (also the
// processor feature it needs), with float_lanes and double_lanes reals per column step.
#define GRADIENT_PATH(path, isa, float_lanes, double_lanes)                                                 \
    template <class R, int N, int pass>                                                                     \
    [[gnu::target(isa)]] static void gradient_rows_##path(const gradient_args *a, const gradient_plane *p,  \
                                                          int64_t begin, int64_t end, int t)                \
    {                                                                                                       \
        gradient_pass<R, N, pass>(a, p, begin, end, t);                                                     \
    }                                                                                                       \
    static bool gradient_supported_##path(void)                                                             \
    {                                                                                                       \
        return PROCESSOR_HAS(isa);                                                                          \
    }                                                                                                       \
    extern const gradient_path path##_gradient_path = {                                                     \
        #path,                                                                                              \
        gradient_supported_##path,                                                                          \
        {GRADIENT_PASS_ROW(gradient_rows_##path, float, float_lanes),                                       \
         GRADIENT_PASS_ROW(gradient_rows_##path, double, double_lanes)},                                    \
    };

#define DECLARE_GRADIENT_ROW(name) extern const gradient_path name##_gradient_path;
VECTOR_PATH_NAMES(DECLARE_GRADIENT_ROW)

#endif
