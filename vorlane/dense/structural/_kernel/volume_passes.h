// The passes of the volume loop, written once over a vector of N reals with the compiler's
// generic vector types: N = 1 (the real type itself) is the scalar definition, compiled in
// volume.cpp; each vector path instantiates them for its instruction set in
// volume_vectors.cpp through VOLUME_PATH. Every value is formed by the same IEEE operations in
// the same order whatever N is (the build forbids contraction and reassociation), and columns
// past the last whole vector go one at a time through the same steps, so every path gives the
// scalar definition's bits.
//
// Output slice d of volume n, image row after image row: the five moments (x1, x2, x1·x1,
// x2·x2, x1·x2) of row h of input slices d .. d + taps - 1 are filtered along depth, tap by tap
// (the products formed again for each output slice: that is a few multiplications, where
// keeping filtered slices for the next output slices would stream them through memory); the
// row is filtered along width into a ring of `taps` rows; once the ring holds the rows of an
// output row, they are filtered along height and turned into lum * cs and cs, summed left to
// right in float64, and the rows' sums added in row order. Output slices need nothing of each
// other, so a thread's chunk of them repeats no work.
#ifndef VORLANE_SSIM_KERNELS_VOLUME_PASSES_H
#define VORLANE_SSIM_KERNELS_VOLUME_PASSES_H

#include "vector_passes.h"
#include "volume.h"

#include <cstdint>
#include <type_traits>

// A thread's work block, laid out by volume_block_of: the ring of `taps` rows of width-filtered
// moments, each (MOMENTS, out_w); the depth-filtered moments of one image row, (MOMENTS,
// width); the row's samples of the input slices side by side, (taps, 2, width) samples of up to
// 8 bytes (depth_row); the ring's rows in row order for one output row (taps pointers); and the
// range notes, (n_volumes) bytes.
struct volume_block_layout {
    int64_t ring, moments, staged, order, seen, bytes;
};

static inline int64_t volume_line_up(int64_t bytes)
{
    return (bytes + 63) / 64 * 64;
}

static inline volume_block_layout volume_block_of(const volume_args *a, int64_t real_bytes)
{
    volume_block_layout l;
    l.ring = 0;
    l.moments = volume_line_up(a->taps * MOMENTS * a->out_w * real_bytes);
    l.staged = l.moments + volume_line_up(MOMENTS * a->width * real_bytes);
    l.order = l.staged + volume_line_up(a->taps * 2 * a->width * 8);
    l.seen = l.order + volume_line_up(a->taps * (int64_t)sizeof(void *));
    l.bytes = l.seen + volume_line_up(a->n_volumes);
    return l;
}

// The vector of N reals R: R itself for N = 1.
template <class R, int N>
struct volume_vector {
    typedef R V __attribute__((vector_size(sizeof(R) * N)));
};
template <class R>
struct volume_vector<R, 1> {
    typedef R V;
};

// Lane k of v (v itself for a real).
template <class R, class V>
ALWAYS_INLINE R lane_of(V v, int k)
{
    if constexpr (std::is_same_v<V, R>)
        return (void)k, v;
    else
        return v[k];
}

// Samples p[0 .. N-1] converted to reals.
template <class R, class V, class T, int N>
ALWAYS_INLINE V samples_at(const T *p)
{
    if constexpr (N == 1) {
        return (R)*p;
    } else if constexpr (std::is_same_v<R, T>) {
        return load<V>(p);
    } else {
        typedef T VT __attribute__((vector_size(sizeof(T) * N)));
        return __builtin_convertvector(load<VT>(p), V);
    }
}

// B adjacent vectors of N outputs from p: ((p[0]·k0 + p[s]·k1) + ...) + p[(taps-1)·s]·k(taps-1),
// each tap j read `stride` reals after tap j - 1.
template <int B, int N, class R, class V>
ALWAYS_INLINE void strided_sums(V acc[B], const R *p, int64_t stride, const R *kernel, int64_t taps)
{
    const R k0 = kernel[0];
    for (int b = 0; b < B; b++)
        acc[b] = load<V>(p + b * N) * k0;
    for (int64_t j = 1; j < taps; j++) {
        const R kj = kernel[j];
        const R *pj = p + j * stride;
        for (int b = 0; b < B; b++)
            acc[b] = load<V>(pj + b * N) * kj + acc[b];
    }
}

// out[i] for i in [0, count): the strided sum from in + i. Eight vectors at a time while they
// fit (enough sums in flight to keep the adders busy), then one, then single reals.
template <int N, class R>
ALWAYS_INLINE void filter_run(R *out, const R *in, int64_t stride, const R *kernel, int64_t taps, int64_t count)
{
    typedef typename volume_vector<R, N>::V V;
    int64_t i = 0;
    for (; i + 8 * N <= count; i += 8 * N) {
        V acc[8];
        strided_sums<8, N>(acc, in + i, stride, kernel, taps);
        for (int b = 0; b < 8; b++)
            store(out + i + b * N, acc[b]);
    }
    for (; i + N <= count; i += N) {
        V acc[1];
        strided_sums<1, N>(acc, in + i, stride, kernel, taps);
        store(out + i, acc[0]);
    }
    for (; i < count; i++) {
        R acc[1];
        strided_sums<1, 1>(acc, in + i, stride, kernel, taps);
        out[i] = acc[0];
    }
}

// The five moments at columns w .. w + W - 1 (a vector of them, or one) of image row h of
// input slices s .. s + taps - 1 of pair n, filtered along depth: with the weighted samples
// u_j = x1_(s+j)·kj and v_j = x2_(s+j)·kj, the five moments are ((t_0 + t_1) + ...) + t_(taps-1)
// of t_j = u_j, v_j, u_j·x1_(s+j), v_j·x2_(s+j) and u_j·x2_(s+j). Slice s + j of the row is read from
// x1 and x2 j·stride samples on. The samples of the first `checked` slices are noted in *notes
// (the range check).
template <class R, class V, class T, int W, class S>
ALWAYS_INLINE void depth_columns(const volume_args *a, const T *x1, const T *x2, int64_t stride, int64_t checked,
                                 R *moments, int64_t w, S *notes)
{
    const R *kernel = (const R *)a->kernel;
    const int64_t width = a->width;
    V m[MOMENTS];
    for (int64_t j = 0; j < a->taps; j++) {
        const V s1 = samples_at<R, V, T, W>(x1 + j * stride + w), s2 = samples_at<R, V, T, W>(x2 + j * stride + w);
        // The weighted samples, and the weighted products from them: five multiplications a
        // tap, where the products first and then their weights would take eight.
        const V w1 = s1 * kernel[j], w2 = s2 * kernel[j];
        const V p[MOMENTS] = {w1, w2, w1 * s1, w2 * s2, w1 * s2};
        for (int r = 0; r < MOMENTS; r++)
            m[r] = j == 0 ? p[r] : p[r] + m[r];
        if (j < checked) {
            if constexpr (W == 1)
                *notes = *notes || !(s1 >= (R)a->low && s1 <= (R)a->high && s2 >= (R)a->low && s2 <= (R)a->high);
            else
                note_samples(notes, s1, s2, (R)a->low, (R)a->high);
        }
    }
    for (int r = 0; r < MOMENTS; r++)
        store(moments + r * width + w, m[r]);
}

// Image row h of output slice d of pair n filtered along depth into `moments` (MOMENTS rows
// of width reals), with the range check of the first `checked` input slices noted in
// *outside.
//
// The row's samples of the 2·taps input slices are first copied next to each other into
// `staged` (taps, 2, width): in the volumes they lie a plane apart, which for planes of a
// power of two bytes puts them all in one set of the caches, more than its ways hold.
template <int N, class R, class T>
ALWAYS_INLINE void depth_row(const volume_args *a, int64_t n, int64_t d, int64_t h, int64_t checked, R *moments,
                             T *staged, bool *outside)
{
    typedef typename volume_vector<R, N>::V V;
    const int64_t width = a->width, plane = a->height * width, at = (n * a->depth + d) * plane + h * width;
    for (int64_t j = 0; j < a->taps; j++) {
        std::memcpy(staged + 2 * j * width, (const T *)a->volumes1 + at + j * plane, (size_t)width * sizeof(T));
        std::memcpy(staged + (2 * j + 1) * width, (const T *)a->volumes2 + at + j * plane, (size_t)width * sizeof(T));
    }
    const T *x1 = staged, *x2 = staged + width;
    if (!a->outside)
        checked = 0;
    bool seen = false;
    int64_t w = 0;
    if constexpr (N > 1) {
        typedef decltype(V{} < V{}) M;
        samples_seen<V, M> notes = {M{}, V{}};
        for (; w + N <= width; w += N)
            depth_columns<R, V, T, N>(a, x1, x2, 2 * width, checked, moments, w, &notes);
        seen = checked > 0 && seen_any<N>(&notes);
    }
    for (; w < width; w++)
        depth_columns<R, R, T, 1>(a, x1, x2, 2 * width, checked, moments, w, &seen);
    *outside = *outside || seen;
}

// lum * cs and cs from the local moments, as the plane loop forms them.
template <class V, class R>
ALWAYS_INLINE void ssim_terms(V mu1, V mu2, V e11, V e22, V e12, R c1, R c2, V *l_cs, V *cs)
{
    const R two = 2;
    const V mu11 = mu1 * mu1, mu22 = mu2 * mu2, mu12 = mu1 * mu2;
    const V lum = (two * mu12 + c1) / ((mu11 + mu22) + c1);
    *cs = (two * (e12 - mu12) + c2) / (((e11 - mu11) + (e22 - mu22)) + c2);
    *l_cs = lum * *cs;
}

// The terms of B vectors of W adjacent columns (or of one column, W = 1) from column wo of an
// output row: each moment filtered along height through the ring's rows in row order
// (`order`), tap by tap; added to the row's sums column by column, and written to the map rows
// asked for. Two vectors at a time keep ten sums in flight, enough to keep the adders busy.
template <class R, class V, int W, int B>
ALWAYS_INLINE void height_columns(const volume_args *a, R *const *order, R c1, R c2, R *map_l_cs, R *map_cs,
                                  int64_t wo, double *acc_l_cs, double *acc_cs)
{
    const R *kernel = (const R *)a->kernel;
    const int64_t out_w = a->out_w;
    V m[B][MOMENTS];
    for (int b = 0; b < B; b++) {
        for (int r = 0; r < MOMENTS; r++)
            m[b][r] = load<V>(order[0] + r * out_w + wo + b * W) * kernel[0];
    }
    for (int64_t j = 1; j < a->taps; j++) {
        const R kj = kernel[j];
        for (int b = 0; b < B; b++) {
            for (int r = 0; r < MOMENTS; r++)
                m[b][r] = load<V>(order[j] + r * out_w + wo + b * W) * kj + m[b][r];
        }
    }
    for (int b = 0; b < B; b++) {
        V l_cs, cs;
        ssim_terms<V, R>(m[b][0], m[b][1], m[b][2], m[b][3], m[b][4], c1, c2, &l_cs, &cs);
        if (map_l_cs)
            store(map_l_cs + wo + b * W, l_cs);
        if (map_cs)
            store(map_cs + wo + b * W, cs);
        for (int k = 0; k < W; k++) {
            *acc_l_cs = *acc_l_cs + (double)lane_of<R>(l_cs, k);
            *acc_cs = *acc_cs + (double)lane_of<R>(cs, k);
        }
    }
}

// Output row ho of output slice d of pair n from the ring, which holds the width-filtered
// rows ho .. ho + taps - 1: its sums, and its map rows where asked.
template <int N, class R>
ALWAYS_INLINE void output_row(const volume_args *a, int64_t n, int64_t d, int64_t ho, R *ring, R **order,
                              double *row_l_cs, double *row_cs)
{
    typedef typename volume_vector<R, N>::V V;
    const int64_t out_w = a->out_w, at = ((n * a->out_d + d) * a->out_h + ho) * out_w;
    const R c1 = (R)a->c1, c2 = (R)a->c2;
    R *map_l_cs = a->map_l_cs ? (R *)a->map_l_cs + at : NULL, *map_cs = a->map_cs ? (R *)a->map_cs + at : NULL;
    for (int64_t j = 0; j < a->taps; j++)
        order[j] = ring + ((ho + j) % a->taps) * MOMENTS * out_w;
    double acc_l_cs = 0.0, acc_cs = 0.0;
    int64_t wo = 0;
    for (; wo + 2 * N <= out_w; wo += 2 * N)
        height_columns<R, V, N, 2>(a, order, c1, c2, map_l_cs, map_cs, wo, &acc_l_cs, &acc_cs);
    for (; wo + N <= out_w; wo += N)
        height_columns<R, V, N, 1>(a, order, c1, c2, map_l_cs, map_cs, wo, &acc_l_cs, &acc_cs);
    for (; wo < out_w; wo++)
        height_columns<R, R, 1, 1>(a, order, c1, c2, map_l_cs, map_cs, wo, &acc_l_cs, &acc_cs);
    *row_l_cs = acc_l_cs;
    *row_cs = acc_cs;
}

// Output slices [begin, end) of pair n on the thread of work block t. Each input slice's
// samples are checked once: by the output slice whose first slice it is, and for the last
// taps - 1 slices by the last output slice.
template <int N, class R, class T>
ALWAYS_INLINE void volume_chunk(const volume_args *a, int64_t n, int64_t begin, int64_t end, int t)
{
    const volume_block_layout l = volume_block_of(a, sizeof(R));
    char *block = a->work + t * l.bytes;
    R *ring = (R *)(block + l.ring), *moments = (R *)(block + l.moments), **order = (R **)(block + l.order);
    T *staged = (T *)(block + l.staged);
    const int64_t width = a->width, out_w = a->out_w, taps = a->taps;
    const R *kernel = (const R *)a->kernel;
    bool outside = false;
    for (int64_t d = begin; d < end; d++) {
        const int64_t checked = d + 1 < a->out_d ? 1 : taps;
        double slice_l_cs = 0.0, slice_cs = 0.0;
        for (int64_t h = 0; h < a->height; h++) {
            depth_row<N, R, T>(a, n, d, h, checked, moments, staged, &outside);
            R *slot = ring + (h % taps) * MOMENTS * out_w;
            for (int r = 0; r < MOMENTS; r++)
                filter_run<N>(slot + r * out_w, moments + r * width, 1, kernel, taps, out_w);
            if (h >= taps - 1) {
                double row_l_cs, row_cs;
                output_row<N, R>(a, n, d, h - taps + 1, ring, order, &row_l_cs, &row_cs);
                slice_l_cs = slice_l_cs + row_l_cs;
                slice_cs = slice_cs + row_cs;
            }
        }
        a->slice_l_cs[n * a->out_d + d] = slice_l_cs;
        a->slice_cs[n * a->out_d + d] = slice_cs;
    }
    if (outside)  // the notes are cleared for the call, and a thread may take several chunks
        block[l.seen + n] = 1;
}

typedef void volume_chunk_fn(const volume_args *, int64_t n, int64_t begin, int64_t end, int t);

// A path's chunk function, by sample type.
struct volume_table {
    volume_chunk_fn *by[SAMPLE_TYPES];
};

// A vector path of the volume loop (each in volume_vectors.cpp):
//
//     VOLUME_PATH(path, "isa", float lanes)
//
// with the path's name (one of VECTOR_PATH_NAMES, whose processor test the plane loop's path
// table holds), the instruction set it is compiled for and the float32 reals per vector (a
// vector of float64 reals is as wide).
#define VOLUME_PATH(path, isa, float_lanes)                                                            \
    template <int S>                                                                                   \
    [[gnu::target(isa)]] static void volume_chunk_##path(const volume_args *a, int64_t n, int64_t begin, \
                                                         int64_t end, int t)                           \
    {                                                                                                  \
        typedef typename samples_of<S>::real R;                                                        \
        constexpr int lanes = std::is_same_v<R, float> ? (float_lanes) : (float_lanes) / 2;            \
        volume_chunk<lanes, R, typename samples_of<S>::sample>(a, n, begin, end, t);                   \
    }                                                                                                  \
    template <int... S>                                                                                \
    static constexpr volume_table volume_table_of_##path(std::integer_sequence<int, S...>)             \
    {                                                                                                  \
        return {{volume_chunk_##path<S>...}};                                                          \
    }                                                                                                  \
    extern const volume_table path##_volume = volume_table_of_##path(std::make_integer_sequence<int, SAMPLE_TYPES>());

#define DECLARE_VOLUME_ROW(name) extern const volume_table name##_volume;
VECTOR_PATH_NAMES(DECLARE_VOLUME_ROW)

#endif
