// The passes of the volume loop, written once over a vector of N reals with the compiler's
// generic vector types: N = 1 (the real type itself) is the scalar definition, compiled in
// volume.cpp; each vector path instantiates them for its instruction set in
// volume_<path>.cpp through VOLUME_PATH. Every value is formed by the same IEEE operations in
// the same order whatever N is (the build forbids contraction and reassociation), and columns
// past the last whole vector go one at a time through the same steps, so every path gives the
// scalar definition's bits.
//
// A chunk of output slices [begin, end) of volume n on one thread: each input slice from
// begin to end + taps - 2 is filtered horizontally and vertically into the five moment slices
// of its valid region (x1, x2, x1·x1, x2·x2, x1·x2), kept in a ring of `taps` slices in the
// thread's work block; once the ring holds the taps slices of an output slice, that slice's
// moments are filtered along depth and turned into lum * cs and cs, its rows summed left to
// right in float64 and the rows in order. A chunk filters the taps - 1 slices at its start
// again, which the chunk before filtered too: the same values, formed the same way.
#ifndef VORLANE_SSIM_KERNELS_VOLUME_PASSES_H
#define VORLANE_SSIM_KERNELS_VOLUME_PASSES_H

#include "vector_passes.h"
#include "volume.h"

#include <cstdint>
#include <type_traits>

// A thread's work block, laid out by volume_block_of: the ring of `taps` moment slices, each
// (out_h, MOMENTS, out_w); the horizontal sums of one slice, (height, MOMENTS, out_w); the
// five moment rows of one image row, (MOMENTS, width); the ring's slices in depth order for one
// output slice (taps pointers); and the range notes, (n_volumes) bytes.
struct volume_block_layout {
    int64_t ring, hsum, moments, order, seen, bytes;
};

static inline int64_t volume_line_up(int64_t bytes)
{
    return (bytes + 63) / 64 * 64;
}

static inline volume_block_layout volume_block_of(const volume_args *a, int64_t real_bytes)
{
    const int64_t slice = a->out_h * MOMENTS * a->out_w;
    volume_block_layout l;
    l.ring = 0;
    l.hsum = volume_line_up(a->taps * slice * real_bytes);
    l.moments = l.hsum + volume_line_up(a->height * MOMENTS * a->out_w * real_bytes);
    l.order = l.moments + volume_line_up(MOMENTS * a->width * real_bytes);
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

// out[i] for i in [0, count): the strided sum from in + i. Four vectors at a time while they
// fit (four sums in flight), then one, then single reals.
template <int N, class R>
ALWAYS_INLINE void filter_run(R *out, const R *in, int64_t stride, const R *kernel, int64_t taps, int64_t count)
{
    typedef typename volume_vector<R, N>::V V;
    int64_t i = 0;
    for (; i + 4 * N <= count; i += 4 * N) {
        V acc[4];
        strided_sums<4, N>(acc, in + i, stride, kernel, taps);
        for (int b = 0; b < 4; b++)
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

// The five moment rows of image row h of slice s of pair n into `moments` (MOMENTS rows of
// width reals), noting in *outside whether a sample lies outside [low, high] or is NaN.
template <int N, class R, class T>
ALWAYS_INLINE void moment_rows(const volume_args *a, int64_t n, int64_t s, int64_t h, R *moments, bool *outside)
{
    typedef typename volume_vector<R, N>::V V;
    const int64_t width = a->width, at = ((n * a->depth + s) * a->height + h) * width;
    const T *x1 = (const T *)a->volumes1 + at, *x2 = (const T *)a->volumes2 + at;
    const R low = (R)a->low, high = (R)a->high;
    bool seen = false;
    int64_t w = 0;
    if constexpr (N > 1) {
        typedef decltype(V{} < V{}) M;
        samples_seen<V, M> notes = {M{}, V{}};
        for (; w + N <= width; w += N) {
            const V s1 = samples_at<R, V, T, N>(x1 + w), s2 = samples_at<R, V, T, N>(x2 + w);
            store(moments + w, s1);
            store(moments + width + w, s2);
            store(moments + 2 * width + w, s1 * s1);
            store(moments + 3 * width + w, s2 * s2);
            store(moments + 4 * width + w, s1 * s2);
            if (a->outside)
                note_samples(&notes, s1, s2, low, high);
        }
        seen = a->outside && seen_any<N>(&notes);
    }
    for (; w < width; w++) {
        const R s1 = (R)x1[w], s2 = (R)x2[w];
        moments[w] = s1;
        moments[width + w] = s2;
        moments[2 * width + w] = s1 * s1;
        moments[3 * width + w] = s2 * s2;
        moments[4 * width + w] = s1 * s2;
        seen = seen || (a->outside && !(s1 >= low && s1 <= high && s2 >= low && s2 <= high));
    }
    *outside = *outside || seen;
}

// Slice s of pair n filtered along width, then height, into `slice` (out_h, MOMENTS, out_w):
// hsum[h, r, wo] is the window's sum of moment r along row h from column wo, and slice[ho, r,
// wo] that of hsum[., r, wo] down the rows from row ho.
template <int N, class R, class T>
ALWAYS_INLINE void filter_slice(const volume_args *a, int64_t n, int64_t s, R *slice, R *hsum, R *moments,
                                bool *outside)
{
    const int64_t width = a->width, out_w = a->out_w, taps = a->taps, row = MOMENTS * out_w;
    const R *kernel = (const R *)a->kernel;
    for (int64_t h = 0; h < a->height; h++) {
        moment_rows<N, R, T>(a, n, s, h, moments, outside);
        for (int r = 0; r < MOMENTS; r++)
            filter_run<N>(hsum + h * row + r * out_w, moments + r * width, 1, kernel, taps, out_w);
    }
    // An hsum row holds its five moment rows back to back, so all five filter as one run.
    for (int64_t ho = 0; ho < a->out_h; ho++)
        filter_run<N>(slice + ho * row, hsum + ho * row, row, kernel, taps, row);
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

// The terms of W adjacent columns (a vector of them, or one) from column wo of output row ho:
// each moment filtered along depth through the ring's slices in depth order (`order`), tap by
// tap; added to the row's sums column by column, and written to the map rows asked for.
template <class R, class V, int W>
ALWAYS_INLINE void depth_columns(const volume_args *a, R *const *order, int64_t at, R c1, R c2, R *map_l_cs,
                                 R *map_cs, int64_t wo, double *acc_l_cs, double *acc_cs)
{
    const R *kernel = (const R *)a->kernel;
    const int64_t out_w = a->out_w;
    V m[MOMENTS];
    for (int r = 0; r < MOMENTS; r++)
        m[r] = load<V>(order[0] + at + r * out_w + wo) * kernel[0];
    for (int64_t j = 1; j < a->taps; j++) {
        const R kj = kernel[j];
        for (int r = 0; r < MOMENTS; r++)
            m[r] = load<V>(order[j] + at + r * out_w + wo) * kj + m[r];
    }
    V l_cs, cs;
    ssim_terms<V, R>(m[0], m[1], m[2], m[3], m[4], c1, c2, &l_cs, &cs);
    if (map_l_cs)
        store(map_l_cs + wo, l_cs);
    if (map_cs)
        store(map_cs + wo, cs);
    for (int k = 0; k < W; k++) {
        *acc_l_cs = *acc_l_cs + (double)lane_of<R>(l_cs, k);
        *acc_cs = *acc_cs + (double)lane_of<R>(cs, k);
    }
}

// Output slice d of pair n, from the ring slices of input slices d .. d + taps - 1: its rows'
// sums added in row order into slice_l_cs and slice_cs, its maps where asked.
template <int N, class R>
ALWAYS_INLINE void output_slice(const volume_args *a, int64_t n, int64_t d, R *ring, R **order)
{
    typedef typename volume_vector<R, N>::V V;
    const int64_t out_w = a->out_w, row = MOMENTS * out_w, slice = a->out_h * row;
    const R c1 = (R)a->c1, c2 = (R)a->c2;
    for (int64_t j = 0; j < a->taps; j++)
        order[j] = ring + ((d + j) % a->taps) * slice;
    double slice_l_cs = 0.0, slice_cs = 0.0;
    for (int64_t ho = 0; ho < a->out_h; ho++) {
        const int64_t at = ((n * a->out_d + d) * a->out_h + ho) * out_w;
        R *map_l_cs = a->map_l_cs ? (R *)a->map_l_cs + at : NULL, *map_cs = a->map_cs ? (R *)a->map_cs + at : NULL;
        double acc_l_cs = 0.0, acc_cs = 0.0;
        int64_t wo = 0;
        for (; wo + N <= out_w; wo += N)
            depth_columns<R, V, N>(a, order, ho * row, c1, c2, map_l_cs, map_cs, wo, &acc_l_cs, &acc_cs);
        for (; wo < out_w; wo++)
            depth_columns<R, R, 1>(a, order, ho * row, c1, c2, map_l_cs, map_cs, wo, &acc_l_cs, &acc_cs);
        slice_l_cs = slice_l_cs + acc_l_cs;
        slice_cs = slice_cs + acc_cs;
    }
    a->slice_l_cs[n * a->out_d + d] = slice_l_cs;
    a->slice_cs[n * a->out_d + d] = slice_cs;
}

// Output slices [begin, end) of pair n on the thread of work block t.
template <int N, class R, class T>
ALWAYS_INLINE void volume_chunk(const volume_args *a, int64_t n, int64_t begin, int64_t end, int t)
{
    const volume_block_layout l = volume_block_of(a, sizeof(R));
    char *block = a->work + t * l.bytes;
    R *ring = (R *)(block + l.ring), *hsum = (R *)(block + l.hsum), *moments = (R *)(block + l.moments);
    R **order = (R **)(block + l.order);
    const int64_t slice = a->out_h * MOMENTS * a->out_w;
    bool outside = false;
    for (int64_t s = begin; s < end + a->taps - 1; s++) {
        filter_slice<N, R, T>(a, n, s, ring + (s % a->taps) * slice, hsum, moments, &outside);
        if (s >= begin + a->taps - 1)
            output_slice<N, R>(a, n, s - a->taps + 1, ring, order);
    }
    if (outside)  // the notes are cleared for the call, and a thread may take several chunks
        block[l.seen + n] = 1;
}

typedef void volume_chunk_fn(const volume_args *, int64_t n, int64_t begin, int64_t end, int t);

// A path's chunk function, by sample type.
struct volume_table {
    volume_chunk_fn *by[SAMPLE_TYPES];
};

// A vector path of the volume loop, in its own file:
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
    static constexpr volume_table volume_table_of(std::integer_sequence<int, S...>)                    \
    {                                                                                                  \
        return {{volume_chunk_##path<S>...}};                                                          \
    }                                                                                                  \
    extern const volume_table path##_volume = volume_table_of(std::make_integer_sequence<int, SAMPLE_TYPES>());

#define DECLARE_VOLUME_ROW(name) extern const volume_table name##_volume;
VECTOR_PATH_NAMES(DECLARE_VOLUME_ROW)

#endif
