// The masked passes, written once for every compiled path: N = 1 is the scalar definition
// (masked.cpp), and a vector path (masked_<path>.cpp) compiles the same functions with N
// lanes of the compiler's generic vector types for its instruction set. Each function does its
// columns N at a time while N remain, then the rest one at a time with the scalar definition's
// operations, so every value is formed by the same roundings on every path.
//
// A thread takes a chunk of output rows (of all planes, one after the other) and keeps a ring
// of `taps` horizontally filtered image rows in its block of work: each image row that the
// next output row needs is prepared (moment rows of the valid samples) and filtered into the
// ring, then the output row is filtered vertically out of the ring. A chunk filters again the
// taps - 1 image rows the chunk before filtered too: each is formed the same way.
#ifndef VORLANE_SSIM_KERNELS_MASKED_PASSES_H
#define VORLANE_SSIM_KERNELS_MASKED_PASSES_H

#include "masked.h"
#include "vector_passes.h"

#include <cstdint>
#include <cstring>
#include <limits>
#include <type_traits>

// The integers as wide as real R, for lane masks and selections.
template <class R>
using masked_bits = std::conditional_t<sizeof(R) == 4, int32_t, int64_t>;

// What every row of a call shares: the window, the constants and the coverage threshold.
template <class R>
struct masked_consts {
    const R *kernel;
    R c1, c2;
    R least;  // the least W kept: min_coverage · W_full, or the least positive real for 0
};

// Moment rows of image row h of pair n, each `width` long, into prep: m, m x1, m x2, m x1·x1,
// m x2·x2, m x1·x2, where a masked sample of either image is selected out (0, whatever it
// held). m is 1 or 0 as the mask byte.
template <class R, class T, int N>
ALWAYS_INLINE void masked_prepare(const masked_args *a, int64_t n, int64_t h, R *prep)
{
    const int64_t width = a->width;
    const int64_t at = (n * a->height + h) * width;
    const T *x1 = (const T *)a->planes1 + at, *x2 = (const T *)a->planes2 + at;
    const uint8_t *mask = a->mask + ((a->mask_planes > 1 ? n : 0) * a->height + h) * width;
    R *m = prep, *m1 = prep + width, *m2 = prep + 2 * width;
    R *m11 = prep + 3 * width, *m22 = prep + 4 * width, *m12 = prep + 5 * width;
    typedef masked_bits<R> B;
    int64_t w = 0;
    if constexpr (N > 1) {
        typedef R V __attribute__((vector_size(sizeof(R) * N)));
        typedef B VB __attribute__((vector_size(sizeof(R) * N)));
        typedef uint8_t VM __attribute__((vector_size(N)));
        typedef T VT __attribute__((vector_size(sizeof(T) * N)));
        for (; w + N <= width; w += N) {
            const VB valid = __builtin_convertvector(load<VM>(mask + w), VB);
            const VB keep = -valid;  // every bit set where valid
            V s1, s2;
            if constexpr (std::is_same_v<R, T>) {
                s1 = load<V>(x1 + w);
                s2 = load<V>(x2 + w);
            } else {
                s1 = __builtin_convertvector(load<VT>(x1 + w), V);
                s2 = __builtin_convertvector(load<VT>(x2 + w), V);
            }
            s1 = (V)((VB)s1 & keep);
            s2 = (V)((VB)s2 & keep);
            store(m + w, __builtin_convertvector(valid, V));
            store(m1 + w, s1);
            store(m2 + w, s2);
            store(m11 + w, s1 * s1);
            store(m22 + w, s2 * s2);
            store(m12 + w, s1 * s2);
        }
    }
    for (; w < width; w++) {
        const bool valid = mask[w] != 0;
        const R s1 = valid ? (R)x1[w] : (R)0, s2 = valid ? (R)x2[w] : (R)0;
        m[w] = valid ? (R)1 : (R)0;
        m1[w] = s1;
        m2[w] = s2;
        m11[w] = s1 * s1;
        m22[w] = s2 * s2;
        m12[w] = s1 * s2;
    }
}

// The horizontal filter of the six moment rows of prep into `out` (six rows of out_w):
// out[r, wo] = ((prep[r, wo]·k0 + prep[r, wo+1]·k1) + ...) + prep[r, wo+taps-1]·k(taps-1).
template <class R, int N>
ALWAYS_INLINE void masked_horizontal(const masked_args *a, const R *kernel, const R *prep, R *out)
{
    const int64_t width = a->width, out_w = a->out_w, taps = a->taps;
    int64_t wo = 0;
    if constexpr (N > 1) {
        typedef R V __attribute__((vector_size(sizeof(R) * N)));
        for (; wo + N <= out_w; wo += N) {
            V acc[MASKED_MOMENTS];
#pragma GCC unroll 6
            for (int r = 0; r < MASKED_MOMENTS; r++)
                acc[r] = load<V>(prep + r * width + wo) * kernel[0];
            for (int64_t j = 1; j < taps; j++) {
                const R kj = kernel[j];
#pragma GCC unroll 6
                for (int r = 0; r < MASKED_MOMENTS; r++)
                    acc[r] = load<V>(prep + r * width + wo + j) * kj + acc[r];
            }
#pragma GCC unroll 6
            for (int r = 0; r < MASKED_MOMENTS; r++)
                store(out + r * out_w + wo, acc[r]);
        }
    }
    for (; wo < out_w; wo++) {
        for (int r = 0; r < MASKED_MOMENTS; r++) {
            R acc = prep[r * width + wo] * kernel[0];
            for (int64_t j = 1; j < taps; j++)
                acc = prep[r * width + wo + j] * kernel[j] + acc;
            out[r * out_w + wo] = acc;
        }
    }
}

// The normalised moments of one position from its six filtered sums v (v[0] = W), and its
// lum * cs and cs: the moments are the sums times 1 / W.
template <class V, class R>
ALWAYS_INLINE void masked_terms(const V v[MASKED_MOMENTS], const masked_consts<R> *k, V *l_cs, V *cs)
{
    const R one = 1, two = 2;
    const V inv = one / v[0];
    const V mu1 = v[1] * inv, mu2 = v[2] * inv;
    const V e11 = v[3] * inv, e22 = v[4] * inv, e12 = v[5] * inv;
    const V mu11 = mu1 * mu1, mu22 = mu2 * mu2, mu12 = mu1 * mu2;
    const V lum = (two * mu12 + k->c1) / ((mu11 + mu22) + k->c1);
    *cs = (two * (e12 - mu12) + k->c2) / (((e11 - mu11) + (e22 - mu22)) + k->c2);
    *l_cs = lum * *cs;
}

// Output row ho of pair n: the vertical filter of the ring's rows ho .. ho+taps-1 at every
// position, its terms, and the row's sums of lum * cs and of cs over its kept positions, added
// left to right in float64 (a position left out adds +0.0, which changes no sum), with the
// count of kept positions; the map row, where asked, holds NaN at the positions left out.
template <class R, int N>
ALWAYS_INLINE void masked_vertical(const masked_args *a, const masked_consts<R> *k, const R *ring, int64_t n,
                                   int64_t ho)
{
    const int64_t out_w = a->out_w, taps = a->taps, slot = MASKED_MOMENTS * out_w;
    const int64_t row = n * a->out_h + ho;
    R *map = a->map_l_cs ? (R *)a->map_l_cs + row * out_w : NULL;
    const R nan = std::numeric_limits<R>::quiet_NaN();
    double acc_l_cs = 0.0, acc_cs = 0.0;
    int64_t kept = 0;
    int64_t wo = 0;
    if constexpr (N > 1) {
        typedef R V __attribute__((vector_size(sizeof(R) * N)));
        typedef masked_bits<R> B;
        typedef B VB __attribute__((vector_size(sizeof(R) * N)));
        for (; wo + N <= out_w; wo += N) {
            V v[MASKED_MOMENTS];
            const R *first = ring + (ho % taps) * slot + wo;
#pragma GCC unroll 6
            for (int r = 0; r < MASKED_MOMENTS; r++)
                v[r] = load<V>(first + r * out_w) * k->kernel[0];
            for (int64_t j = 1; j < taps; j++) {
                const R kj = k->kernel[j];
                const R *hj = ring + ((ho + j) % taps) * slot + wo;
#pragma GCC unroll 6
                for (int r = 0; r < MASKED_MOMENTS; r++)
                    v[r] = load<V>(hj + r * out_w) * kj + v[r];
            }
            V l_cs, cs;
            masked_terms(v, k, &l_cs, &cs);
            const VB keep = (VB)(v[0] >= k->least);
            const V kept_l_cs = (V)((VB)l_cs & keep), kept_cs = (V)((VB)cs & keep);
            if (map) {
                const V nans = V{} + nan;
                store(map + wo, (V)((VB)kept_l_cs | ((VB)nans & ~keep)));
            }
            for (int i = 0; i < N; i++) {
                acc_l_cs = acc_l_cs + (double)kept_l_cs[i];
                acc_cs = acc_cs + (double)kept_cs[i];
                kept -= keep[i];
            }
        }
    }
    for (; wo < out_w; wo++) {
        R v[MASKED_MOMENTS];
        for (int r = 0; r < MASKED_MOMENTS; r++) {
            R acc = ring[(ho % taps) * slot + r * out_w + wo] * k->kernel[0];
            for (int64_t j = 1; j < taps; j++)
                acc = ring[((ho + j) % taps) * slot + r * out_w + wo] * k->kernel[j] + acc;
            v[r] = acc;
        }
        R l_cs, cs;
        masked_terms(v, k, &l_cs, &cs);
        const bool keep = v[0] >= k->least;
        acc_l_cs = acc_l_cs + (keep ? (double)l_cs : 0.0);
        acc_cs = acc_cs + (keep ? (double)cs : 0.0);
        kept += keep;
        if (map)
            map[wo] = keep ? l_cs : nan;
    }
    a->row_l_cs[row] = acc_l_cs;
    a->row_cs[row] = acc_cs;
    a->row_kept[row] = kept;
}

// The output rows [begin, end) of the call (row r: row r % out_h of pair r / out_h) on thread t,
// with its block of work: a ring of taps slots of six filtered rows, then one image row's moment
// rows.
template <class R, class T, int N>
ALWAYS_INLINE void masked_rows(const masked_args *a, const masked_consts<R> *k, int64_t begin, int64_t end, int t)
{
    const int64_t taps = a->taps, slot = MASKED_MOMENTS * a->out_w;
    R *ring = (R *)a->work + t * masked_work_reals(a);
    R *prep = ring + taps * slot;
    int64_t plane = -1, next = 0;  // the ring holds image rows up to next - 1 of pair `plane`
    for (int64_t r = begin; r < end; r++) {
        const int64_t n = r / a->out_h, ho = r % a->out_h;
        if (n != plane) {
            plane = n;
            next = ho;
        }
        for (; next < ho + taps; next++) {
            masked_prepare<R, T, N>(a, n, next, prep);
            masked_horizontal<R, N>(a, k->kernel, prep, ring + (next % taps) * slot);
        }
        masked_vertical<R, N>(a, k, ring, n, ho);
    }
}

typedef void masked_rows_fn(const masked_args *a, const void *consts, int64_t begin, int64_t end, int t);

// A path's row functions, by sample type.
struct masked_table {
    masked_rows_fn *by[SAMPLE_TYPES];
};

// A compiled path of the masked passes: a row of masked.cpp's path table.
struct masked_path {
    const char *name;
    bool (*supported)(void);  // NULL for the scalar definition, which every processor runs
    const masked_table *rows;
};

// A vector path of the masked passes, in its own file:
//
//     MASKED_PATH(path, "isa", lanes of float reals)
//
// compiles masked_rows for the instruction set, for every sample type (double reals take half
// the lanes), and defines the path's row of the table, masked_<path>_path.
#define MASKED_PATH(path, isa, float_lanes)                                                                 \
    template <int S>                                                                                        \
    [[gnu::target(isa)]] static void masked_rows_##path(const masked_args *a, const void *consts,           \
                                                           int64_t begin, int64_t end, int t)              \
    {                                                                                                       \
        typedef typename samples_of<S>::real R;                                                             \
        constexpr int N = std::is_same_v<R, float> ? float_lanes : float_lanes / 2;                         \
        masked_rows<R, typename samples_of<S>::sample, N>(a, (const masked_consts<R> *)consts, begin, end, \
                                                          t);                                               \
    }                                                                                                       \
    template <int... S>                                                                                     \
    static constexpr masked_table masked_table_of(std::integer_sequence<int, S...>)                         \
    {                                                                                                       \
        return {{masked_rows_##path<S>...}};                                                                \
    }                                                                                                       \
    static constexpr masked_table MASKED_ROWS =                                                             \
        masked_table_of(std::make_integer_sequence<int, (int)SAMPLE_TYPES>());                              \
    static bool masked_supported(void)                                                                      \
    {                                                                                                       \
        return PROCESSOR_HAS(isa);                                                                          \
    }                                                                                                       \
    extern const masked_path masked_##path##_path = {                                                       \
        .name = #path,                                                                                      \
        .supported = masked_supported,                                                                      \
        .rows = &MASKED_ROWS,                                                                               \
    };

#define DECLARE_MASKED_PATH_ROW(name) extern const masked_path masked_##name##_path;
VECTOR_PATH_NAMES(DECLARE_MASKED_PATH_ROW)

#endif
