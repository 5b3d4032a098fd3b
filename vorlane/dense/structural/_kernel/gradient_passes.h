// The passes of the gradient kernel, written once over a column step of N reals: N = 1 is the
// scalar definition (gradient.cpp), N > 1 a vector path's step in the compiler's generic
// vector types (gradient_vectors.cpp). Every output element sees the same operations in the
// same order in either (a row's last step overlaps the one before where its columns are no
// multiple of N), so every path gives the scalar definition's bits.
//
// A thread takes a chunk of image rows of the gradient at a time and streams through three
// steps a row, each feeding a small ring of its own:
//   horizontal: the five moment rows (x, y, x·x, y·y, x·y) of an image row, filtered
//     horizontally, as the plane loop filters them;
//   vertical: the moments of an output row, its lum·cs and cs (into the map and the row sums)
//     and the derivatives A, B, C there (gradient.h);
//   adjoint: for an image row, the vertical adjoint of A, B and C into rows with taps - 1
//     zeros either side, then the horizontal adjoint over those rows and the gradient from
//     them and the row's samples.
// A chunk forms again the taps - 1 output rows before its first row, which the chunk before
// forms too: every value is still formed by the same operations, whichever thread forms it.
#ifndef VORLANE_SSIM_KERNELS_GRADIENT_PASSES_H
#define VORLANE_SSIM_KERNELS_GRADIENT_PASSES_H

#include "gradient.h"
#include "vector_passes.h"  // ALWAYS_INLINE, load, store, MOMENTS, VECTOR_PATH_NAMES

#include <algorithm>
#include <cstdint>

// Where one plane's passes read and write: its planes and outputs, and its row sums.
struct gradient_plane {
    const void *x, *y;
    void *grad, *map;           // map: NULL where not asked for
    double *row_l_cs, *row_cs;  // (out_h)
    int8_t *seen_outside;       // (slots): thread t's note that a sample of its rows is outside
};

// A thread's work: a ring of the horizontal moments of `taps` image rows, each of `blocks`
// blocks of MOMENTS vectors of N columns; a ring of the derivatives of `taps` output rows, each
// of `blocks` blocks of DERIVATIVES vectors; the three rows of the adjoint, each with taps - 1
// zeros either side; and an output row's lum·cs and cs. Block k holds the N columns from
// min(k·N, out_w - N): the last block overlaps the one before where out_w is no multiple of N,
// and its columns are formed by the same operations either way. A slot's row of the ring is
// then one run of memory, a few runs for the vertical filters' loads, where a row a moment
// would make five times as many.
inline int64_t gradient_blocks(int64_t out_w, int lanes)
{
    return (out_w + lanes - 1) / lanes;
}

inline int64_t gradient_slot_reals(const gradient_args *a, int lanes)
{
    const int64_t ring_row = gradient_blocks(a->out_w, lanes) * lanes;
    const int64_t rings = a->taps * ring_row * ((int64_t)MOMENTS + DERIVATIVES);
    return rings + DERIVATIVES * (a->width + a->taps - 1) + 2 * a->out_w;
}

// The image rows [begin, end) of one plane's gradient, on thread slot t, whose work is `slot`.
typedef void gradient_chunk_fn(const gradient_args *a, const gradient_plane *p, int64_t begin, int64_t end,
                               int t, void *slot);

// A row of the gradient path table: the chunk's passes for float reals and for double reals, and
// the columns of their steps.
struct gradient_path {
    gradient_chunk_fn *chunk[2];
    int lanes[2];
};

// N reals as one step: a vector of the compiler's generic types, or the real itself for N = 1.
template <class R, int N>
struct step_of {
    typedef R W __attribute__((vector_size(sizeof(R) * N)));
};
template <class R>
struct step_of<R, 1> {
    typedef R W;
};

// The first column of block k of a row of `count` columns in steps of N.
template <int N>
ALWAYS_INLINE int64_t block_column(int64_t k, int64_t count)
{
    return std::min<int64_t>(k * N, count - N);
}

// Whether a sample of the image row (x, y: its samples) is NaN or outside [low, high].
template <class R, int N>
ALWAYS_INLINE bool row_outside(const gradient_args *a, const R *x, const R *y)
{
    const R low = (R)a->low, high = (R)a->high;
    if constexpr (N == 1) {
        bool outside = false;
        for (int64_t w = 0; w < a->width; w++)
            outside |= !(x[w] >= low && x[w] <= high && y[w] >= low && y[w] <= high);
        return outside;
    } else {
        typedef typename step_of<R, N>::W W;
        const W lo = W{} + low, hi = W{} + high;
        typedef decltype(lo == hi) M;  // the comparisons' lanes: -1 true, 0 false
        M inside = M{} - 1;
        for (int64_t b = 0, blocks = gradient_blocks(a->width, N); b < blocks; b++) {
            const int64_t w = block_column<N>(b, a->width);
            const W xs = load<W>(x + w), ys = load<W>(y + w);
            inside &= (xs >= lo) & (xs <= hi) & (ys >= lo) & (ys <= hi);
        }
        bool outside = false;
        for (int i = 0; i < N; i++)
            outside |= inside[i] == 0;
        return outside;
    }
}

// The five moments of image row h (x, y: its samples) into the ring row `out`:
// m = ((s[wo]·k0 + s[wo+1]·k1) + ...) + s[wo+taps-1]·k(taps-1) for s = x, y, x·x, y·y, x·y.
template <class R, int N>
ALWAYS_INLINE void moments_row(const gradient_args *a, const R *x, const R *y, R *out)
{
    typedef typename step_of<R, N>::W W;
    const int64_t taps = a->taps, blocks = gradient_blocks(a->out_w, N);
    const R *k = (const R *)a->kernel;
    const R k0 = k[0];
    for (int64_t b = 0; b < blocks; b++) {
        const int64_t wo = block_column<N>(b, a->out_w);
        W xs = load<W>(x + wo), ys = load<W>(y + wo);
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
        R *o = out + b * MOMENTS * N;
        store(o, m0);
        store(o + N, m1);
        store(o + 2 * N, m2);
        store(o + 3 * N, m3);
        store(o + 4 * N, m4);
    }
}

// Output row ho from the ring of moments (`ring`, row h in slot h % taps): the moments filtered
// vertically, lum·cs and cs as the plane loop forms them (into l_cs_row and cs_row) and the
// derivatives of lum·cs into the ring row `deriv`:
//   B = -lum·cs / d2, C = 2 lum / d2, A = 2 cs (μx - lum μy) / d1 - 2 μy B - μx C,
// d1 and d2 the denominators of lum and cs.
template <class R, int N>
ALWAYS_INLINE void derivatives_row(const gradient_args *a, const R *ring, int64_t ring_row, int64_t ho,
                                   R *l_cs_row, R *cs_row, R *deriv)
{
    typedef typename step_of<R, N>::W W;
    const int64_t taps = a->taps, blocks = gradient_blocks(a->out_w, N);
    const R *k = (const R *)a->kernel;
    const R two = 2, c1 = (R)a->c1, c2 = (R)a->c2, k0 = k[0];
    for (int64_t b = 0; b < blocks; b++) {
        W v[MOMENTS];
        const R *first = ring + (ho % taps) * ring_row + b * MOMENTS * N;
        for (int r = 0; r < MOMENTS; r++)
            v[r] = load<W>(first + r * N) * k0;
        for (int64_t j = 1; j < taps; j++) {
            const R kj = k[j];
            const R *row = ring + ((ho + j) % taps) * ring_row + b * MOMENTS * N;
            for (int r = 0; r < MOMENTS; r++)
                v[r] = load<W>(row + r * N) * kj + v[r];
        }
        const W mu1 = v[0], mu2 = v[1], e11 = v[2], e22 = v[3], e12 = v[4];
        const W mu11 = mu1 * mu1, mu22 = mu2 * mu2, mu12 = mu1 * mu2;
        const W d1 = (mu11 + mu22) + c1;
        const W d2 = ((e11 - mu11) + (e22 - mu22)) + c2;
        const W lum = (two * mu12 + c1) / d1;
        const W cs = (two * (e12 - mu12) + c2) / d2;
        const W l_cs = lum * cs;
        const W db = -(l_cs / d2);
        const W dc = (two * lum) / d2;
        const W da = ((two * cs) * (mu1 - lum * mu2)) / d1 - (two * mu2) * db - mu1 * dc;
        const int64_t wo = block_column<N>(b, a->out_w);
        store(l_cs_row + wo, l_cs);
        store(cs_row + wo, cs);
        R *d = deriv + b * DERIVATIVES * N;
        store(d, da);
        store(d + N, db);
        store(d + 2 * N, dc);
    }
}

// Image row h of the gradient (x, y: its samples) from the ring of derivatives (`ring`, output
// row ho in slot ho % taps): the vertical adjoint of each derivative (its rows ho = h - j of
// the map, j from the first in range to the last, weighted by tap j) into the padded rows, then
// their horizontal adjoint (column w + taps - 1 - j of the padded row weighted by tap j, j from
// 0 on) combined with the samples: ((A' + 2y·B') + x·C') / P.
template <class R, int N>
ALWAYS_INLINE void gradient_row(const gradient_args *a, const R *ring, int64_t ring_row, int64_t h, R *padded,
                                const R *x, const R *y, R *out)
{
    typedef typename step_of<R, N>::W W;
    const int64_t taps = a->taps, width = a->width, out_w = a->out_w, padded_w = width + taps - 1;
    const int64_t first = std::max<int64_t>(0, h - a->out_h + 1), last = std::min(taps - 1, h);
    const R *k = (const R *)a->kernel;
    const R two = 2, k0 = k[0], area = (R)(a->out_h * out_w);
    for (int64_t b = 0, blocks = gradient_blocks(out_w, N); b < blocks; b++) {
        W u[DERIVATIVES];
        const R *row = ring + ((h - first) % taps) * ring_row + b * DERIVATIVES * N;
        for (int d = 0; d < DERIVATIVES; d++)
            u[d] = load<W>(row + d * N) * k[first];
        for (int64_t j = first + 1; j <= last; j++) {
            const R kj = k[j];
            row = ring + ((h - j) % taps) * ring_row + b * DERIVATIVES * N;
            for (int d = 0; d < DERIVATIVES; d++)
                u[d] = load<W>(row + d * N) * kj + u[d];
        }
        const int64_t wo = block_column<N>(b, out_w);
        for (int d = 0; d < DERIVATIVES; d++)
            store(padded + d * padded_w + taps - 1 + wo, u[d]);
    }
    for (int64_t b = 0, blocks = gradient_blocks(width, N); b < blocks; b++) {
        const int64_t w = block_column<N>(b, width);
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
}

// The image rows [begin, end) of a plane's gradient, with the output rows they need: output
// rows from begin - taps + 1 on (those before `begin` are the chunk before's too, and only it
// writes their map row and row sums), each once its image rows are in the ring of moments,
// and each image row of the gradient once its last output row is in the ring of derivatives.
template <class R, int N>
ALWAYS_INLINE void gradient_chunk_rows(const gradient_args *a, const gradient_plane *p, int64_t begin, int64_t end,
                                       int t, void *slot)
{
    const int64_t taps = a->taps, width = a->width, out_w = a->out_w, padded_w = width + taps - 1;
    const int64_t ring_row = gradient_blocks(out_w, N) * N;
    R *moments = (R *)slot, *derivs = moments + taps * ring_row * MOMENTS;
    R *padded = derivs + taps * ring_row * DERIVATIVES, *l_cs = padded + DERIVATIVES * padded_w;
    R *cs = l_cs + out_w;
    for (int d = 0; d < DERIVATIVES; d++) {
        std::fill(padded + d * padded_w, padded + d * padded_w + taps - 1, (R)0);
        std::fill(padded + d * padded_w + taps - 1 + out_w, padded + (d + 1) * padded_w, (R)0);
    }
    const R *x = (const R *)p->x, *y = (const R *)p->y;
    R *grad = (R *)p->grad;
    const int64_t ho_end = std::min(a->out_h, end);
    int64_t h_next = std::max<int64_t>(0, begin - taps + 1);
    bool outside = false;
    for (int64_t ho = h_next; ho < ho_end; ho++) {
        for (; h_next < ho + taps; h_next++) {
            const R *xh = x + h_next * width, *yh = y + h_next * width;
            // Each row of the chunk is checked as its moments are formed, and only by its chunk.
            if (a->outside && h_next >= begin && h_next < end)
                outside |= row_outside<R, N>(a, xh, yh);
            moments_row<R, N>(a, xh, yh, moments + (h_next % taps) * ring_row * MOMENTS);
        }
        derivatives_row<R, N>(a, moments, ring_row * MOMENTS, ho, l_cs, cs,
                              derivs + (ho % taps) * ring_row * DERIVATIVES);
        if (ho < begin)
            continue;
        // The row's sums left to right, as the plane loop adds them.
        double acc_l_cs = 0.0, acc_cs = 0.0;
        for (int64_t wo = 0; wo < out_w; wo++) {
            acc_cs = acc_cs + (double)cs[wo];
            acc_l_cs = acc_l_cs + (double)l_cs[wo];
        }
        p->row_l_cs[ho] = acc_l_cs;
        p->row_cs[ho] = acc_cs;
        if (p->map)
            std::copy(l_cs, l_cs + out_w, (R *)p->map + ho * out_w);
        gradient_row<R, N>(a, derivs, ring_row * DERIVATIVES, ho, padded, x + ho * width, y + ho * width,
                           grad + ho * width);
    }
    for (int64_t h = std::max(begin, ho_end); h < end; h++)
        gradient_row<R, N>(a, derivs, ring_row * DERIVATIVES, h, padded, x + h * width, y + h * width,
                           grad + h * width);
    if (outside)  // the notes are cleared for the plane, and a thread may take several chunks
        p->seen_outside[t] = 1;
}

// A vector path of the gradient kernel: its passes compiled for instruction set `isa`, with
// float_lanes and double_lanes reals per column step. It runs where the plane loop's path of the
// same name runs, which asks the processor for the same feature.
#define GRADIENT_PATH(path, isa, float_lanes, double_lanes)                                                 \
    template <class R, int N>                                                                               \
    [[gnu::target(isa)]] static void gradient_chunk_##path(const gradient_args *a, const gradient_plane *p, \
                                                           int64_t begin, int64_t end, int t, void *slot)   \
    {                                                                                                       \
        gradient_chunk_rows<R, N>(a, p, begin, end, t, slot);                                               \
    }                                                                                                       \
    extern const gradient_path path##_gradient_path = {                                                     \
        {gradient_chunk_##path<float, float_lanes>, gradient_chunk_##path<double, double_lanes>},           \
        {float_lanes, double_lanes},                                                                        \
    };

#define DECLARE_GRADIENT_ROW(name) extern const gradient_path name##_gradient_path;
VECTOR_PATH_NAMES(DECLARE_GRADIENT_ROW)

#endif
