// The masked passes, written once for every compiled path: N = 1 is the scalar definition
// (masked.cpp), and a vector path (masked_vectors.cpp) compiles the same functions with N
// lanes of the compiler's generic vector types for its instruction set. Each function does its
// columns N at a time while N remain, then the rest one at a time with the scalar definition's
// operations, so every value is formed by the same roundings on every path.
//
// A thread takes a chunk of output rows (of all planes, one after the other) and goes through
// it strip by strip of output columns, keeping a ring of taps + 1 horizontally filtered image
// rows of the strip in its block of work (image row h in slot h % (taps + 1)): each image row
// that the next output rows need is prepared (moment rows of the valid samples) and filtered
// into the ring, then the output rows are filtered vertically out of the ring, two at a time.
// The strips keep the ring within the core's cache (MASKED_STRIP_BYTES). A chunk filters again
// the taps - 1 image rows the chunk before filtered too, and a strip prepares again the
// taps - 1 columns the next one needs too: each value is formed the same way, and each row's
// sums go on from strip to strip, left to right.
#ifndef VORLANE_SSIM_KERNELS_MASKED_PASSES_H
#define VORLANE_SSIM_KERNELS_MASKED_PASSES_H

#include "masked.h"
#include "vector_passes.h"

#include <algorithm>
#include <cstdint>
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

// A ring of a strip of this many bytes at most stays in a core's second-level cache beside the
// moment rows it is filtered from; the strips are a multiple of STRIP_COLUMNS columns wide, at
// least one (see "The masked passes" in docs/benchmark-record.md).
enum { MASKED_STRIP_BYTES = 128 << 10, STRIP_COLUMNS = 16 };

// The output columns of every strip but the last (which may be narrower) of a call in reals of
// `real` bytes.
inline int64_t masked_strip_width(const masked_args *a, int64_t real)
{
    const int64_t fit = MASKED_STRIP_BYTES / ((a->taps + 1) * MASKED_MOMENTS * real) / STRIP_COLUMNS * STRIP_COLUMNS;
    return std::min(std::max(fit, (int64_t)STRIP_COLUMNS), a->out_w);
}

// Where moment r of column i of a strip lies in a ring slot of a path of N lanes: block by
// block of N columns, each block the six moments' N columns one after the other, so that a
// block of a ring row is one run of memory (a vertical filter step reads taps + 1 runs, not six
// times as many rows).
template <int N>
ALWAYS_INLINE int64_t ring_at(int r, int64_t i)
{
    return (i / N) * (MASKED_MOMENTS * N) + r * N + i % N;
}

// The reals of a ring slot: room for the blocks of the widest strip, in whole blocks of any
// path's lanes (STRIP_COLUMNS is a multiple of every path's).
inline int64_t masked_slot_reals(const masked_args *a, int64_t real)
{
    const int64_t strip = masked_strip_width(a, real);
    return MASKED_MOMENTS * ((strip + STRIP_COLUMNS - 1) / STRIP_COLUMNS * STRIP_COLUMNS);
}

// Columns [c_begin, c_end) of the moment rows of image row h of pair n into prep (rows `width`
// apart): m, m x1, m x2, m x1·x1, m x2·x2, m x1·x2, where a masked sample of either image is
// selected out (0, whatever it held). m is 1 or 0 as the mask byte. With the range check asked
// for (a->outside), returns whether a valid sample of the columns is NaN or lies outside
// [low, high] (the plane loop's check, vector_passes.h's note_samples; a masked sample, 0, lies
// inside); false without it.
template <class R, class T, int N>
ALWAYS_INLINE bool masked_prepare(const masked_args *a, int64_t n, int64_t h, R *prep, int64_t c_begin,
                                  int64_t c_end)
{
    const int64_t width = a->width;
    const int64_t at = (n * a->height + h) * width;
    const T *x1 = (const T *)a->planes1 + at, *x2 = (const T *)a->planes2 + at;
    const uint8_t *mask = a->mask + ((a->mask_planes > 1 ? n : 0) * a->height + h) * width;
    R *m = prep, *m1 = prep + width, *m2 = prep + 2 * width;
    R *m11 = prep + 3 * width, *m22 = prep + 4 * width, *m12 = prep + 5 * width;
    // The next image row's samples and mask at these columns, asked for ahead (the plane
    // loop's fetch_next_row): the hardware's prefetcher does not follow a strip's short rows.
    if (h + 1 < a->height) {
        fetch_next_row(x1 + c_begin, x2 + c_begin, width, 0, c_end - c_begin);
        for (int64_t q = c_begin; q < c_end; q += 64)
            __builtin_prefetch(mask + width + q, 0, 3);
    }
    typedef masked_bits<R> B;
    const R low = (R)a->low, high = (R)a->high;
    const bool check = a->outside != NULL;  // else nothing is noted: a call without the check skips it
    bool outside = false;
    int64_t w = c_begin;
    if constexpr (N > 1) {
        typedef R V __attribute__((vector_size(sizeof(R) * N)));
        typedef B VB __attribute__((vector_size(sizeof(R) * N)));
        typedef uint8_t VM __attribute__((vector_size(N)));
        typedef T VT __attribute__((vector_size(sizeof(T) * N)));
        samples_seen<V, VB> seen = {};
        for (; w + N <= c_end; w += N) {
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
            if (check)
                note_samples(&seen, s1, s2, low, high);
            store(m + w, __builtin_convertvector(valid, V));
            store(m1 + w, s1);
            store(m2 + w, s2);
            store(m11 + w, s1 * s1);
            store(m22 + w, s2 * s2);
            store(m12 + w, s1 * s2);
        }
        outside = seen_any<N>(&seen);
    }
    for (; w < c_end; w++) {
        const bool valid = mask[w] != 0;
        const R s1 = valid ? (R)x1[w] : (R)0, s2 = valid ? (R)x2[w] : (R)0;
        // Negative outside the range, NaN for NaN: not at least 0.
        const R p1 = (s1 - low) * (high - s1), p2 = (s2 - low) * (high - s2);
        outside = outside || (check && (!(p1 >= 0) || !(p2 >= 0)));
        m[w] = valid ? (R)1 : (R)0;
        m1[w] = s1;
        m2[w] = s2;
        m11[w] = s1 * s1;
        m22[w] = s2 * s2;
        m12[w] = s1 * s2;
    }
    return outside;
}

// The horizontal filter of the six moment rows of prep at output columns [c0, c0 + w) into
// ring slot `out` (ring_at): out[r, wo - c0] = ((prep[r, wo]·k0 +
// prep[r, wo+1]·k1) + ...) + prep[r, wo+taps-1]·k(taps-1). With S > 0, taps 1 .. S of a vector
// are shuffled out of the windows of taps 0 and S (vector_passes.h's shuffled_taps: fewer loads
// that span two cache lines), the rest loaded.
template <class R, int N, int S>
ALWAYS_INLINE void masked_horizontal(const masked_args *a, const R *kernel, const R *prep, R *out, int64_t c0,
                                     int64_t w)
{
    const int64_t width = a->width, taps = a->taps;
    prep += c0;
    int64_t wo = 0;
    if constexpr (N > 1) {
        typedef R V __attribute__((vector_size(sizeof(R) * N)));
        for (; wo + N <= w; wo += N) {
            V acc[MASKED_MOMENTS];
            int64_t j = 1;  // the next tap to add
            if constexpr (S > 0) {
                if (taps > S) {
                    constexpr auto taps_before_s = std::make_integer_sequence<int, S - 1>();
#pragma GCC unroll 6
                    for (int r = 0; r < MASKED_MOMENTS; r++) {
                        const V w0 = load<V>(prep + r * width + wo), ws = load<V>(prep + r * width + wo + S);
                        acc[r] = shuffled_taps<S>(w0 * kernel[0], w0, ws, kernel, taps_before_s);
                    }
                    j = S + 1;
                }
            }
            if (j == 1) {
#pragma GCC unroll 6
                for (int r = 0; r < MASKED_MOMENTS; r++)
                    acc[r] = load<V>(prep + r * width + wo) * kernel[0];
            }
            for (; j < taps; j++) {
                const R kj = kernel[j];
#pragma GCC unroll 6
                for (int r = 0; r < MASKED_MOMENTS; r++)
                    acc[r] = load<V>(prep + r * width + wo + j) * kj + acc[r];
            }
#pragma GCC unroll 6
            for (int r = 0; r < MASKED_MOMENTS; r++)
                store(out + ring_at<N>(r, wo), acc[r]);
        }
    }
    for (; wo < w; wo++) {
        for (int r = 0; r < MASKED_MOMENTS; r++) {
            R acc = prep[r * width + wo] * kernel[0];
            for (int64_t j = 1; j < taps; j++)
                acc = prep[r * width + wo + j] * kernel[j] + acc;
            out[ring_at<N>(r, wo)] = acc;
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

// The four partial sums of a row: column c's value goes to partial c % 4, added in column order
// (kept in the row's four partials between strips; masked.cpp adds them up).
typedef double masked_partials __attribute__((vector_size(4 * sizeof(double))));

// Lanes 4Q .. 4Q+3 of v in float64.
template <int Q, class V>
ALWAYS_INLINE masked_partials four_lanes(V v)
{
    return __builtin_convertvector(__builtin_shufflevector(v, v, 4 * Q, 4 * Q + 1, 4 * Q + 2, 4 * Q + 3),
                                   masked_partials);
}

template <class V, int... Q>
ALWAYS_INLINE void add_fours(masked_partials *acc, V v, std::integer_sequence<int, Q...>)
{
    ((*acc = *acc + four_lanes<Q>(v)), ...);
}

// Adds the N values of v, columns c .. c+N-1, to the partials: four at a time, in column order,
// where N is a multiple of 4 (c then is too), else one by one.
template <int N, class V>
ALWAYS_INLINE void add_partials(masked_partials *acc, V v, int64_t c)
{
    if constexpr (N % 4 == 0) {
        add_fours(acc, v, std::make_integer_sequence<int, N / 4>());
    } else {
        for (int q = 0; q < N; q++)
            (*acc)[(c + q) % 4] = (*acc)[(c + q) % 4] + (double)v[q];
    }
}

// Output columns [c0, c0 + w) of output rows ho .. ho+G-1 of pair n (G of 1 or 2; 2 needs
// taps > 1): the vertical filter of image rows ho + g .. ho+g+taps-1 for row g (in the ring's
// `ring_rows` slots, `slot` reals apart, laid out by ring_at) at every position,
// its terms, and each row's sums of lum * cs and of cs over its kept positions, in its four
// float64 partials (add_partials; a position left out adds +0.0, which changes no sum), going
// on from the strips before, with the count of kept positions; the map rows, where asked, hold NaN at the
// positions left out. Two rows at a time load each ring row once for both.
template <class R, int N, int G>
ALWAYS_INLINE void masked_vertical(const masked_args *a, const masked_consts<R> *k, const R *ring, int64_t ring_rows,
                                   int64_t slot, int64_t n, int64_t ho, int64_t c0, int64_t w)
{
    const int64_t taps = a->taps;
    const R *kernel = k->kernel;
    // Image row ho + i is in slot ho % ring_rows + i, less ring_rows from i = wrap on.
    const R *rows = ring + (ho % ring_rows) * slot;
    const int64_t wrap = ring_rows - ho % ring_rows;
    const R nan = std::numeric_limits<R>::quiet_NaN();
    int64_t row[G];
    R *map[G];
    masked_partials acc_l_cs[G], acc_cs[G];
    int64_t kept[G];
    for (int g = 0; g < G; g++) {
        row[g] = n * a->out_h + ho + g;
        map[g] = a->map_l_cs ? (R *)a->map_l_cs + row[g] * a->out_w + c0 : NULL;
        acc_l_cs[g] = acc_cs[g] = masked_partials{};
        if (c0 > 0) {
            acc_l_cs[g] = load<masked_partials>(a->row_l_cs + 4 * row[g]);
            acc_cs[g] = load<masked_partials>(a->row_cs + 4 * row[g]);
        }
        kept[g] = c0 > 0 ? a->row_kept[row[g]] : 0;
    }
    int64_t wo = 0;
    if constexpr (N > 1) {
        typedef R V __attribute__((vector_size(sizeof(R) * N)));
        typedef masked_bits<R> B;
        typedef B VB __attribute__((vector_size(sizeof(R) * N)));
        VB kept_lanes[G] = {};  // minus the kept positions of each lane
        for (; wo + N <= w; wo += N) {
            V v[G][MASKED_MOMENTS];
#pragma GCC unroll 6
            for (int r = 0; r < MASKED_MOMENTS; r++)
                v[0][r] = load<V>(rows + ring_at<N>(r, wo)) * kernel[0];
            if constexpr (G == 2) {
                // Ring row 1 is tap 1 of row 0 and tap 0 of row 1.
                const R *h1 = rows + (1 < wrap ? 1 : 1 - ring_rows) * slot + ring_at<N>(0, wo);
#pragma GCC unroll 6
                for (int r = 0; r < MASKED_MOMENTS; r++) {
                    const V l = load<V>(h1 + r * N);
                    v[0][r] = l * kernel[1] + v[0][r];
                    v[1][r] = l * kernel[0];
                }
            }
            for (int64_t i = G; i < taps; i++) {
                const R ki = kernel[i], kp = kernel[i - 1];
                const R *hi = rows + (i < wrap ? i : i - ring_rows) * slot + ring_at<N>(0, wo);
#pragma GCC unroll 6
                for (int r = 0; r < MASKED_MOMENTS; r++) {
                    const V l = load<V>(hi + r * N);
                    v[0][r] = l * ki + v[0][r];
                    if constexpr (G == 2)
                        v[1][r] = l * kp + v[1][r];
                }
            }
            if constexpr (G == 2) {
                const R *hl = rows + (taps < wrap ? taps : taps - ring_rows) * slot + ring_at<N>(0, wo);
#pragma GCC unroll 6
                for (int r = 0; r < MASKED_MOMENTS; r++)
                    v[1][r] = load<V>(hl + r * N) * kernel[taps - 1] + v[1][r];
            }
            for (int g = 0; g < G; g++) {
                V l_cs, cs;
                masked_terms(v[g], k, &l_cs, &cs);
                const VB keep = (VB)(v[g][0] >= k->least);
                const V kept_l_cs = (V)((VB)l_cs & keep), kept_cs = (V)((VB)cs & keep);
                if (map[g]) {
                    const V nans = V{} + nan;
                    store(map[g] + wo, (V)((VB)kept_l_cs | ((VB)nans & ~keep)));
                }
                add_partials<N>(&acc_l_cs[g], kept_l_cs, c0 + wo);
                add_partials<N>(&acc_cs[g], kept_cs, c0 + wo);
                kept_lanes[g] += keep;
            }
        }
        for (int g = 0; g < G; g++) {
            for (int q = 0; q < N; q++)
                kept[g] -= kept_lanes[g][q];
        }
    }
    for (; wo < w; wo++) {
        for (int g = 0; g < G; g++) {
            R v[MASKED_MOMENTS];
            for (int r = 0; r < MASKED_MOMENTS; r++) {
                R acc = rows[(g < wrap ? g : g - ring_rows) * slot + ring_at<N>(r, wo)] * kernel[0];
                for (int64_t j = 1; j < taps; j++) {
                    const int64_t i = g + j;
                    acc = rows[(i < wrap ? i : i - ring_rows) * slot + ring_at<N>(r, wo)] * kernel[j] + acc;
                }
                v[r] = acc;
            }
            R l_cs, cs;
            masked_terms(v, k, &l_cs, &cs);
            const bool keep = v[0] >= k->least;
            const int64_t q = (c0 + wo) % 4;
            acc_l_cs[g][q] = acc_l_cs[g][q] + (keep ? (double)l_cs : 0.0);
            acc_cs[g][q] = acc_cs[g][q] + (keep ? (double)cs : 0.0);
            kept[g] += keep;
            if (map[g])
                map[g][wo] = keep ? l_cs : nan;
        }
    }
    for (int g = 0; g < G; g++) {
        store(a->row_l_cs + 4 * row[g], acc_l_cs[g]);
        store(a->row_cs + 4 * row[g], acc_cs[g]);
        a->row_kept[row[g]] = kept[g];
    }
}

// The output rows [begin, end) of the call (row r: row r % out_h of pair r / out_h) on thread t,
// strip after strip, two rows of a pair at a time where there are two (and taps > 1), with its
// block of work: a ring of taps + 1 slots of six filtered rows of a strip, then one image row's
// moment rows.
template <class R, class T, int N, int S>
ALWAYS_INLINE void masked_rows(const masked_args *a, const masked_consts<R> *k, int64_t begin, int64_t end, int t)
{
    const int64_t taps = a->taps, ring_rows = taps + 1;
    const int64_t stride = masked_strip_width(a, sizeof(R)), slot = masked_slot_reals(a, sizeof(R));
    R *ring = (R *)a->work + t * masked_work_reals(a);
    R *prep = ring + ring_rows * slot;
    for (int64_t c0 = 0; c0 < a->out_w; c0 += stride) {
        const int64_t w = std::min(stride, a->out_w - c0);
        int64_t plane = -1, next = 0;  // the ring holds image rows up to next - 1 of pair `plane`
        for (int64_t r = begin, group; r < end; r += group) {
            const int64_t n = r / a->out_h, ho = r % a->out_h;
            group = taps > 1 && r + 1 < end && ho + 1 < a->out_h ? 2 : 1;
            if (n != plane) {
                plane = n;
                next = ho;
            }
            for (; next < ho + group + taps - 1; next++) {
                if (masked_prepare<R, T, N>(a, n, next, prep, c0, c0 + w + taps - 1))
                    __atomic_store_n(a->outside + n, (int8_t)1, __ATOMIC_RELAXED);
                masked_horizontal<R, N, S>(a, k->kernel, prep, ring + (next % ring_rows) * slot, c0, w);
            }
            if (group == 2)
                masked_vertical<R, N, 2>(a, k, ring, ring_rows, slot, n, ho, c0, w);
            else
                masked_vertical<R, N, 1>(a, k, ring, ring_rows, slot, n, ho, c0, w);
        }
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

// A vector path of the masked passes (each in masked_vectors.cpp):
//
//     MASKED_PATH(path, "isa", lanes of float reals, shuffled taps of float reals)
//
// compiles masked_rows for the instruction set, for every sample type (double reals take half
// the lanes, and shuffle no taps), and defines the path's row of the table, masked_<path>_path.
#define MASKED_PATH(path, isa, float_lanes, float_shuffled)                                                  \
    template <int S>                                                                                         \
    [[gnu::target(isa)]] static void masked_rows_##path(const masked_args *a, const void *consts,            \
                                                           int64_t begin, int64_t end, int t)                \
    {                                                                                                        \
        typedef typename samples_of<S>::real R;                                                              \
        constexpr int N = std::is_same_v<R, float> ? float_lanes : float_lanes / 2;                          \
        constexpr int H = std::is_same_v<R, float> ? float_shuffled : 0;                                     \
        masked_rows<R, typename samples_of<S>::sample, N, H>(a, (const masked_consts<R> *)consts, begin,     \
                                                             end, t);                                        \
    }                                                                                                        \
    template <int... S>                                                                                      \
    static constexpr masked_table masked_table_of_##path(std::integer_sequence<int, S...>)                   \
    {                                                                                                        \
        return {{masked_rows_##path<S>...}};                                                                 \
    }                                                                                                        \
    static constexpr masked_table masked_rows_of_##path =                                                    \
        masked_table_of_##path(std::make_integer_sequence<int, (int)SAMPLE_TYPES>());                        \
    static bool masked_supported_##path(void)                                                                \
    {                                                                                                        \
        return PROCESSOR_HAS(isa);                                                                           \
    }                                                                                                        \
    extern const masked_path masked_##path##_path = {                                                        \
        .name = #path,                                                                                       \
        .supported = masked_supported_##path,                                                                \
        .rows = &masked_rows_of_##path,                                                                      \
    };

#define DECLARE_MASKED_PATH_ROW(name) extern const masked_path masked_##name##_path;
VECTOR_PATH_NAMES(DECLARE_MASKED_PATH_ROW)

#endif
