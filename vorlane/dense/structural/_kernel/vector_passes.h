// The vector passes of the plane loop, written once with the compiler's generic vector types,
// and what kernel.cpp and the vector paths share: the sample types, the optional outputs, the
// layout of a call and a row of the path table. Each vector path is compiled in a translation
// unit of its own (kernel_sse2.cpp, kernel_avx2.cpp, kernel_avx512.cpp; kernel_neon.cpp on
// aarch64), which instantiates these passes for its instruction set and defines its row of the
// path table; kernel.cpp holds the scalar definition, the plane loops and the table.
#ifndef VORLANE_SSIM_KERNELS_VECTOR_PASSES_H
#define VORLANE_SSIM_KERNELS_VECTOR_PASSES_H

#include "kernel.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <utility>

enum { PRODUCTS = 3 };  // the rows of products in a thread's slot of prod
// The optional outputs of a pass, as compile-time choices of the vector paths: the maps, and
// the range check.
enum { OUT_MAPS = 1, OUT_CHECK = 2, OUTPUT_CHOICES = 4 };

// The sample types and the reals they are filtered in.
template <int S> struct samples_of;
template <> struct samples_of<SAMPLES_FLOAT32> { typedef float sample, real; };
template <> struct samples_of<SAMPLES_UINT8> { typedef uint8_t sample; typedef float real; };
template <> struct samples_of<SAMPLES_UINT16> { typedef uint16_t sample; typedef float real; };
template <> struct samples_of<SAMPLES_INT16> { typedef int16_t sample; typedef float real; };
template <> struct samples_of<SAMPLES_FLOAT64> { typedef double sample, real; };

// The rows of a thread's slot of prod: samples that are not reals are converted into two more
// rows, after the products.
template <class R, class T>
constexpr int prod_rows = std::is_same_v<R, T> ? PRODUCTS : PRODUCTS + 2;

// The map row of output row ho of pair n (NULL where no map is asked for).
template <class R>
static R *map_row(const plane_loop_args *a, void *map, int64_t n, int64_t ho)
{
    return map ? (R *)map + (n * a->out_h + ho) * a->out_w : NULL;
}

// =======================================================================================
// The vector passes: the same operations on N columns at once (and, in the vertical filter, on
// several output rows at once), written once with the compiler's generic vector types and
// compiled for each instruction set by the path table's target-specific wrappers.
//
// They run both passes fused. Each thread takes a chunk of output rows at a time and goes
// through it strip by strip of output columns: it filters the image rows that the strip's
// output rows need, horizontally, into a small ring of hsum rows in its own part of hsum_arr,
// and filters the ring vertically as soon as it holds the rows of the next group of output
// rows. The ring stays in the core's cache, so filtered rows never travel to memory and back;
// only the planes are read from it. A thread filters the taps - 1 image rows below its chunk
// again (the next chunk needs them too), and the products of the taps - 1 columns right of a
// strip again (the next strip needs them too): every value is still formed by the same
// operations, and each row's float64 sums are still added left to right by one thread, strip
// after strip.
//
// Every helper here is forced inline into the target-attributed wrapper of its path: a helper
// that is not inlined is compiled for the build's baseline instruction set and takes its
// vectors through memory. Lambdas are no substitute: GCC does not inline a lambda into a
// target-attributed function, so each step is a named function.

#define ALWAYS_INLINE [[gnu::always_inline]] inline

// What a vector path's registers hold at each step, for one real type (the path table gives
// one for float reals and one for double reals, beside the path's output rows per vertical
// step).
struct path_step {
    int lanes;     // reals per vector
    int vectors;   // vectors of output columns per horizontal step
    int shuffled;  // S > 0: taps 1 .. S-1 of each horizontal sum are shuffled out of the
                   // windows of taps 0 and S (shuffled_taps); 0: every tap is loaded
};

template <class V, class P>
ALWAYS_INLINE V load(const P *p)
{
    V v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

template <class P, class V>
ALWAYS_INLINE void store(P *p, V v)
{
    std::memcpy(p, &v, sizeof v);
}

// A thread's ring: `rows` slots, `slot` reals apart, from `base`; image row h of a strip lives
// in slot h % rows. A slot holds the row's five moment rows block by block: the first vector of
// columns of moment 0, of moment 1, ... of moment 4, then the next vector of columns. A ring row
// of the vertical filter is then one run of five vectors, and a vertical block reads taps + R - 1
// runs of memory, few enough for the core's prefetchers to follow, where five moment rows a slot
// would make five times as many. The last block of a strip holds its last vector of columns,
// which overlaps the one before where the strip's width is no multiple of the lanes.
template <class R>
struct hsum_ring {
    R *base;
    int64_t rows, slot;
};

template <class R>
ALWAYS_INLINE R *ring_slot(const hsum_ring<R> *ring, int64_t h)
{
    return ring->base + (h % ring->rows) * ring->slot;
}

// Moment r of block k of a slot, with N lanes.
template <int N, class R>
ALWAYS_INLINE R *slot_block(R *slot, int64_t k, int r)
{
    return slot + (k * MOMENTS + r) * N;
}

// ---------------------------------------------------------------------------------------
// The 2x2 average pooling of the planes (MS-SSIM's next scale), made as the passes read them.

// Pixel q of a pooled row, from the two image rows top and bottom: ((a + b) + (c + d)) * 0.25 in
// float32, a and b the top left and right, c and d the bottom left and right samples of its
// block (each converted to float32 exactly).
template <class T>
ALWAYS_INLINE float pooled_pixel(const T *top, const T *bottom, int64_t q)
{
    return (((float)top[2 * q] + (float)top[2 * q + 1]) + ((float)bottom[2 * q] + (float)bottom[2 * q + 1])) * 0.25f;
}

// The left (SIDE 0) or right (1) samples of blocks of the 2N samples in lo and hi, kept within
// each 128-bit group of four lanes (a shuffle across groups costs several): group g holds lo's
// blocks 2g and 2g + 1, then hi's blocks 2g and 2g + 1.
constexpr int block_side_lane(int n, int side, int i)
{
    return (i % 4 / 2) * n + 4 * (i / 4) + 2 * (i % 2) + side;
}

template <int SIDE, class V, int... I>
ALWAYS_INLINE V block_side(V lo, V hi, std::integer_sequence<int, I...>)
{
    return __builtin_shufflevector(lo, hi, block_side_lane(sizeof...(I), SIDE, I)...);
}

// Lane i of the blocks in order, from their order in block_side's groups: lo's blocks lie in the
// groups' first pairs of lanes, hi's in their second pairs (a permutation of pairs of lanes, one
// shuffle; none with a single group).
constexpr int block_order_lane(int n, int i)
{
    return i < n / 2 ? 4 * (i / 2) + i % 2 : 4 * ((i - n / 2) / 2) + 2 + i % 2;
}

template <class V, int... I>
ALWAYS_INLINE V block_order(V v, std::integer_sequence<int, I...>)
{
    return __builtin_shufflevector(v, v, block_order_lane(sizeof...(I), I)...);
}

// Pixels [q0, q1) of the pooled row below image rows h - 1 and h (h odd) of pair n, of both
// planes: N at a time where there are registers of N float lanes (N a multiple of four; each
// block's left and right samples shuffled apart out of two vectors of samples, the sums put in
// order once), the rest one by one.
template <class T, int N>
ALWAYS_INLINE void pool_pixels(const plane_loop_args *a, int64_t n, int64_t h, int64_t q0, int64_t q1)
{
    const int64_t width = a->width, pooled_w = width / 2;
    const int64_t at = n * a->height + h - 1, row = (n * (a->height / 2) + h / 2) * pooled_w;
    const T *const tops[2] = {(const T *)a->planes1 + at * width, (const T *)a->planes2 + at * width};
    float *const outs[2] = {a->pooled1 + row, a->pooled2 + row};
    for (int side = 0; side < 2; side++) {
        const T *top = tops[side], *bottom = top + width;
        float *out = outs[side];
        int64_t q = q0;
        if constexpr (N > 1) {
            static_assert(N % 4 == 0, "blocks are shuffled within groups of four lanes");
            // The same pixels of the pooled row below are written two image rows later: their
            // lines are asked for, for writing, now, so that those stores do not wait for them.
            if (h / 2 + 1 < a->height / 2) {
                constexpr int64_t line = 64 / sizeof(float);  // pooled pixels per cache line
                for (int64_t p = q0; p < q1; p += line)
                    __builtin_prefetch(out + pooled_w + p, 1, 3);
            }
            typedef float V __attribute__((vector_size(sizeof(float) * N)));
            typedef T VT __attribute__((vector_size(sizeof(T) * N)));
            constexpr auto lanes = std::make_integer_sequence<int, N>();
            for (; q + N <= q1; q += N) {
                const V t0 = __builtin_convertvector(load<VT>(top + 2 * q), V);
                const V t1 = __builtin_convertvector(load<VT>(top + 2 * q + N), V);
                const V b0 = __builtin_convertvector(load<VT>(bottom + 2 * q), V);
                const V b1 = __builtin_convertvector(load<VT>(bottom + 2 * q + N), V);
                const V v = ((block_side<0>(t0, t1, lanes) + block_side<1>(t0, t1, lanes)) +
                             (block_side<0>(b0, b1, lanes) + block_side<1>(b0, b1, lanes))) * 0.25f;
                store(out + q, block_order(v, lanes));
            }
        }
        for (; q < q1; q++)
            out[q] = pooled_pixel(top, bottom, q);
    }
}

// ---------------------------------------------------------------------------------------
// The horizontal pass, image row by image row of a strip.

// Lane i of the window of tap j (0 < j < s) of a sum, n lanes wide, when the windows of taps 0
// and s are held as vectors a and b (s <= n): column j + i lies in a, or past a's end in b.
// Where s is the g lanes of a 128-bit group, b's group k holds the columns of a's group k + 1,
// and each group of the window is taken from the same group of a and b: a shuffle within groups
// is one instruction (AVX2's vpalignr or vshufps), one across them two.
constexpr int window_lane(int n, int g, int s, int j, int i)
{
    if (s == g)
        return i % g + j < g ? i + j : n + i + j - s;
    return i + j < n ? i + j : n + i + j - s;
}

template <int S, int J, class V, int... I>
ALWAYS_INLINE V window(V a, V b, std::integer_sequence<int, I...>)
{
    constexpr int group = 16 / sizeof a[0];  // lanes per 128-bit group
    return __builtin_shufflevector(a, b, window_lane(sizeof...(I), group, S, J, I)...);
}

// Shuffled taps: taps 1 .. S-1 of a sum that holds tap 0, from the windows of taps 0 and S (a
// and b), then tap S (b itself), in increasing order. A load of a vector that spans two cache
// lines (with 16 float lanes, every tap but those at multiples of 16 columns) takes the core a
// cycle of its own, where it does two loads within a line a cycle; a shuffle takes a slot of
// the arithmetic pipes instead, so the path table shuffles the first taps and leaves the later
// ones loads, to balance the two (with 8 and 16 lanes, S = 4, not half the lanes: where a
// 512-bit shuffle of two sources takes two slots of 256-bit pipes, fewer shuffles and more
// loads balance better).
template <int S, class R, class V, int... J>
ALWAYS_INLINE V shuffled_taps(V acc, V a, V b, const R *kernel, std::integer_sequence<int, J...>)
{
    constexpr auto lanes = std::make_integer_sequence<int, sizeof(V) / sizeof(R)>();
    ((acc = window<S, J + 1>(a, b, lanes) * kernel[J + 1] + acc), ...);
    return b * kernel[S] + acc;
}

// hsum for B adjacent vectors of N output columns, taps outermost: moment row r is read from
// in[r] from column c on, and written to blocks k, k + 1, ... of `slot`. With S > 0 the taps up
// to S are shuffled_taps, the rest loads.
template <class R, int N, int B, int S>
ALWAYS_INLINE void horizontal_block(const R *const in[MOMENTS], R *slot, const R *kernel, int64_t taps, int64_t c,
                                    int64_t k)
{
    typedef R V __attribute__((vector_size(sizeof(R) * N)));
    constexpr auto taps_before_s = std::make_integer_sequence<int, (S > 0 ? S - 1 : 0)>();
    V acc[B][MOMENTS];
    int64_t j = 1;  // the next tap to add
    if constexpr (S > 0) {
        if (taps > S) {
#pragma GCC unroll 16
            for (int b = 0; b < B; b++) {
#pragma GCC unroll 5
                for (int r = 0; r < MOMENTS; r++) {
                    const V w0 = load<V>(in[r] + c + b * N), ws = load<V>(in[r] + c + b * N + S);
                    acc[b][r] = shuffled_taps<S>(w0 * kernel[0], w0, ws, kernel, taps_before_s);
                }
            }
            j = S + 1;
        }
    }
    if (j == 1) {
        const R k0 = kernel[0];
#pragma GCC unroll 16
        for (int b = 0; b < B; b++) {
#pragma GCC unroll 5
            for (int r = 0; r < MOMENTS; r++)
                acc[b][r] = load<V>(in[r] + c + b * N) * k0;
        }
    }
    for (; j < taps; j++) {
        const R kj = kernel[j];
#pragma GCC unroll 16
        for (int b = 0; b < B; b++) {
#pragma GCC unroll 5
            for (int r = 0; r < MOMENTS; r++)
                acc[b][r] = load<V>(in[r] + c + b * N + j) * kj + acc[b][r];
        }
    }
#pragma GCC unroll 16
    for (int b = 0; b < B; b++) {
#pragma GCC unroll 5
        for (int r = 0; r < MOMENTS; r++)
            store(slot_block<N>(slot, k + b, r), acc[b][r]);
    }
}

// What a range check has seen in each lane: the OR of the bits of its products (the sign bit
// set where a sample lay outside) and their sum times zero (NaN where a sample was NaN).
template <class V, class M>
struct samples_seen {
    M sign;
    V nan;
};

// Range check by arithmetic: notes the samples s1 and s2 in *seen. GCC takes vector
// comparisons apart lane by lane on these targets, so none is used: (s - low)·(high - s) is
// negative for a sample outside the range (an infinity included) and NaN for a NaN; the signs
// are gathered by OR, the NaNs by a sum of the products times zero.
template <class V, class M, class R>
ALWAYS_INLINE void note_samples(samples_seen<V, M> *seen, V s1, V s2, R low, R high)
{
    V p1 = (s1 - low) * (high - s1), p2 = (s2 - low) * (high - s2);
    seen->sign |= (M)p1 | (M)p2;
    seen->nan = (p1 + p2) * 0 + seen->nan;
}

// Whether any lane of *seen saw a sample out of range (read once, after a thread's rows).
template <int N, class V, class M>
ALWAYS_INLINE bool seen_any(const samples_seen<V, M> *seen)
{
    bool any = false;
    for (int k = 0; k < N; k++)
        any = any || seen->sign[k] < 0 || seen->nan[k] != seen->nan[k];
    return any;
}

// The products of columns [0, columns) (columns >= N) of one image row of the two planes, x1
// and x2, into prod (and the samples converted, for samples that are not reals), N columns at
// a time. The last vector is moved left to end at the row's end: it recomputes a few columns,
// to the same values, so that no column needs a scalar tail.
template <class R, class T, int N, int OUT, class V, class M>
ALWAYS_INLINE void strip_products(const T *x1, const T *x2, int64_t columns, R *prod, int64_t width, R low, R high,
                                  samples_seen<V, M> *seen)
{
    typedef T VT __attribute__((vector_size(sizeof(T) * N)));
    R *p11 = prod, *p22 = prod + width, *p12 = prod + 2 * width;
    R *r1 = prod + 3 * width, *r2 = prod + 4 * width;
    for (int64_t c = 0; c < columns; c += N) {
        const int64_t at = std::min(c, columns - N);
        V s1 = __builtin_convertvector(load<VT>(x1 + at), V), s2 = __builtin_convertvector(load<VT>(x2 + at), V);
        store(p11 + at, s1 * s1);
        store(p22 + at, s2 * s2);
        store(p12 + at, s1 * s2);
        if constexpr (!std::is_same_v<R, T>) {
            store(r1 + at, s1);
            store(r2 + at, s2);
        }
        if constexpr (OUT & OUT_CHECK)
            note_samples(seen, s1, s2, low, high);
    }
}

// Next-row fetch: asks for the cache lines of the next image row's samples at the columns
// [c, c + columns) of this one. Each horizontal step fetches those of its own columns, so the
// next row arrives spread over this row's filtering, without a burst: the hardware's
// prefetcher does not follow a stream as short as a strip's row. The lines are fetched for
// reading (0) into every cache level (3): the next row's products read them a strip's row
// later, from the first level on.
template <class T>
ALWAYS_INLINE void fetch_next_row(const T *x1, const T *x2, int64_t width, int64_t c, int64_t columns)
{
    constexpr int64_t line = 64 / sizeof(T);  // samples per cache line
    for (int64_t q = c; q < c + columns; q += line) {
        __builtin_prefetch(x1 + width + q, 0, 3);
        __builtin_prefetch(x2 + width + q, 0, 3);
    }
}

// Image row h of pair n, output columns [c0, c0 + w) with w >= lanes, into `slot` of the ring:
// the row's products over the columns the strip reads (and its samples converted, for samples
// that are not reals), then its five moment rows filtered, P.vectors vectors a step (the path
// table says why), the next row fetched where fetch_next. With a range check, the row's
// samples are noted in *seen.
template <class R, class T, path_step P, int OUT, class Seen>
ALWAYS_INLINE void horizontal_strip(const plane_loop_args *a, int64_t n, int64_t h, int64_t c0, int64_t w,
                                    R *prod, R *slot, bool fetch_next, Seen *seen)
{
    constexpr int N = P.lanes, B = P.vectors;
    const int64_t width = a->width, taps = a->taps;
    const T *x1 = (const T *)a->planes1 + (n * a->height + h) * width + c0;
    const T *x2 = (const T *)a->planes2 + (n * a->height + h) * width + c0;
    strip_products<R, T, N, OUT>(x1, x2, w + taps - 1, prod, width, (R)a->low, (R)a->high, seen);
    const R *m1, *m2;
    if constexpr (std::is_same_v<R, T>) {
        m1 = x1;
        m2 = x2;
    } else {
        m1 = prod + 3 * width;
        m2 = prod + 4 * width;
    }
    const R *const in[MOMENTS] = {m1, m2, prod, prod + width, prod + 2 * width};
    const R *kernel = (const R *)a->kernel;
    int64_t c = 0;
    for (; c + B * N <= w; c += B * N) {
        if (fetch_next)
            fetch_next_row(x1, x2, width, c, B * N);
        horizontal_block<R, N, B, P.shuffled>(in, slot, kernel, taps, c, c / N);
    }
    for (; c + N <= w; c += N)
        horizontal_block<R, N, 1, P.shuffled>(in, slot, kernel, taps, c, c / N);
    if (c < w)
        horizontal_block<R, N, 1, P.shuffled>(in, slot, kernel, taps, w - N, c / N);
}

// ---------------------------------------------------------------------------------------
// The vertical pass, a group of output rows of a strip at a time.

// The ring slot `at` reals into the ring, whose rows the output rows 0 .. R-1 of a block take
// as their taps m, m - 1, ..., m - R + 1, into those rows' sums: moment after moment, each
// moment row loaded and at once added to the R sums (ALL: every row takes a tap of it;
// otherwise only those with 0 <= m - i < taps, tap 0 assigning). Loading one moment row at a
// time keeps 5R sums, one row and R weights in registers. Each moment row is read from its own
// base in `moment` (the block's moments in the ring's first slot), at the slot's offset: the
// loads' addresses do not wait for each other, only the offset, which then moves on to the next
// slot, `slot` reals on, and back to 0 at the ring's `span`.
template <int R, bool ALL, class V, class E>
ALWAYS_INLINE void add_ring_row(V acc[R][MOMENTS], const E *const moment[MOMENTS], int64_t *at, int64_t slot,
                                int64_t span, const E *kernel, int64_t taps, int64_t m)
{
#pragma GCC unroll 5
    for (int r = 0; r < MOMENTS; r++) {
        const V x = load<V>(moment[r] + *at);
#pragma GCC unroll 4
        for (int i = 0; i < R; i++) {
            if (ALL || (m - i > 0 && m - i < taps))
                acc[i][r] = x * kernel[m - i] + acc[i][r];
            else if (m == i)
                acc[i][r] = x * kernel[0];
        }
    }
    *at += slot;
    if (*at == span)
        *at = 0;
}

// Output rows ho .. ho+R-1 at the N columns of block k: the vertical filter in registers, then
// lum·cs and cs of each row. The rows are read from the ring slot by slot, from row ho's
// (`first`) on; each is loaded once for all R output rows that use it, and every output still
// adds its taps in increasing order.
template <int N, int R, class E, class V>
ALWAYS_INLINE void vertical_block(const plane_loop_args *a, const hsum_ring<E> *ring, E two, const E *first,
                                  int64_t k, V l_cs[R], V cs[R])
{
    const int64_t taps = a->taps, slot = ring->slot, span = ring->rows * slot;
    const E *kernel = (const E *)a->kernel;
    const E c1 = (E)a->c1, c2 = (E)a->c2;
    const E *const moment[MOMENTS] = {slot_block<N>(ring->base, k, 0), slot_block<N>(ring->base, k, 1),
                                      slot_block<N>(ring->base, k, 2), slot_block<N>(ring->base, k, 3),
                                      slot_block<N>(ring->base, k, 4)};
    int64_t at = first - ring->base;
    V acc[R][MOMENTS];
    // Rows ho .. ho+R-1 start output rows 0 .. R-1 (their first tap assigns).
#pragma GCC unroll 4
    for (int m = 0; m < R; m++)
        add_ring_row<R, false>(acc, moment, &at, slot, span, kernel, taps, m);
    // Every output row takes a tap from each of the rows in between.
    for (int64_t m = R; m < taps; m++)
        add_ring_row<R, true>(acc, moment, &at, slot, span, kernel, taps, m);
    // The last rows finish the later output rows.
    for (int64_t m = std::max<int64_t>(R, taps); m < taps + R - 1; m++)
        add_ring_row<R, false>(acc, moment, &at, slot, span, kernel, taps, m);
#pragma GCC unroll 4
    for (int i = 0; i < R; i++) {
        V mu1 = acc[i][0], mu2 = acc[i][1], e11 = acc[i][2], e22 = acc[i][3], e12 = acc[i][4];
        V mu11 = mu1 * mu1, mu22 = mu2 * mu2, mu12 = mu1 * mu2;
        V lum = (two * mu12 + c1) / ((mu11 + mu22) + c1);
        cs[i] = (two * (e12 - mu12) + c2) / (((e11 - mu11) + (e22 - mu22)) + c2);
        l_cs[i] = lum * cs[i];
    }
}

// Lane i of the interleave of a and b (vectors of n lanes) within each 128-bit group of four
// lanes, in elements of e floats, from the first (hi false) or the second half of the group:
// a's element, then b's, alternately. Shuffles within 128-bit lanes are the cheapest kind.
constexpr int interleave_lane(int n, int e, bool hi, int i)
{
    int group = i / 4, p = i % 4, element = p / e;
    return (element % 2) * n + 4 * group + (hi ? 2 : 0) + (element / 2) * e + p % e;
}

template <int E, bool HI, class V, int... I>
ALWAYS_INLINE V interleave(V a, V b, std::integer_sequence<int, I...>)
{
    return __builtin_shufflevector(a, b, interleave_lane(sizeof...(I), E, HI, I)...);
}

// Lanes [first, first + sizeof...(I)) of v.
template <int FIRST, class D, class V, int... I>
ALWAYS_INLINE D lanes_of(V v, std::integer_sequence<int, I...>)
{
    return __builtin_shufflevector(v, v, FIRST + I...);
}

// Adds columns C... of the transposed block q (see add_block_sums) to *acc, column after
// column, each converted to float64.
template <int R, class F, class V, class D, int... C>
ALWAYS_INLINE void add_columns(D *acc, const V q[4], std::integer_sequence<int, C...>)
{
    constexpr auto column = std::make_integer_sequence<int, 2 * R>();
    ((*acc = *acc + __builtin_convertvector(
          lanes_of<4 * (C / 4) + (R == 1 ? 2 * (C % 2) : 0), F>(q[C % 4], column), D)),
     ...);
}

// Adds the N columns of lum·cs and cs of R rows to the rows' float64 sums, held as one vector
// {l_cs of row 0, cs of row 0, l_cs of row 1, ...}: the columns are transposed so that each
// column's 2R values form one group of a vector, then converted and added column after
// column, so every lane sums its row strictly left to right.
template <int N, int R, class V, class D>
ALWAYS_INLINE void add_block_sums(D *acc, const V l_cs[R], const V cs[R])
{
    static_assert(R == 1 || R == 2, "rows are summed one or two at a time");
    if constexpr (sizeof l_cs[0][0] == 8) {
        // Double values need no conversion: each is added as it is, column after column.
        for (int k = 0; k < N; k++) {
            for (int i = 0; i < R; i++) {
                (*acc)[2 * i] = (*acc)[2 * i] + l_cs[i][k];
                (*acc)[2 * i + 1] = (*acc)[2 * i + 1] + cs[i][k];
            }
        }
    } else {
        typedef float F __attribute__((vector_size(4 * 2 * R)));
        constexpr auto lanes = std::make_integer_sequence<int, N>();
        V q[4];
        V u0 = interleave<1, false>(l_cs[0], cs[0], lanes), u1 = interleave<1, true>(l_cs[0], cs[0], lanes);
        if constexpr (R == 1) {
            // A group of u0 holds two columns of the one row, and so does one of u1.
            q[0] = q[1] = u0;
            q[2] = q[3] = u1;
        } else {
            V v0 = interleave<1, false>(l_cs[1], cs[1], lanes), v1 = interleave<1, true>(l_cs[1], cs[1], lanes);
            q[0] = interleave<2, false>(u0, v0, lanes);
            q[1] = interleave<2, true>(u0, v0, lanes);
            q[2] = interleave<2, false>(u1, v1, lanes);
            q[3] = interleave<2, true>(u1, v1, lanes);
        }
        // Two rows: column 4g + m is group g of q[m]. One row: columns 4g + m sit in group g of
        // q[m], from lane 4g + 2 (m % 2) on.
        add_columns<R, F>(acc, q, lanes);
    }
}

// The N columns from column c of rows 0 .. R-1 of the maps asked for (either may be NULL).
template <int R, class E, class V>
ALWAYS_INLINE void store_maps(E *map_l_cs, E *map_cs, int64_t out_w, int64_t c, const V l_cs[R], const V cs[R])
{
    for (int i = 0; i < R; i++) {
        if (map_l_cs)
            store(map_l_cs + i * out_w + c, l_cs[i]);
        if (map_cs)
            store(map_cs + i * out_w + c, cs[i]);
    }
}

// Output rows ho .. ho+R-1, R of 1, 2 or 4, over the w columns of a strip, block after block;
// their sums are kept two rows to a vector and go on from the sums of the strips before. With
// maps, map_l_cs and map_cs point at row ho's first column of the strip.
template <class E, int N, int R, int OUT>
ALWAYS_INLINE void vertical_group(const plane_loop_args *a, const hsum_ring<E> *ring, E two, int64_t ho, int64_t w,
                                  E *map_l_cs, E *map_cs)
{
    typedef E V __attribute__((vector_size(sizeof(E) * N)));
    static_assert(R == 1 || R == 2 || R == 4, "rows are summed two to a vector, or one alone");
    constexpr int P = R < 2 ? R : 2;
    typedef double D __attribute__((vector_size(8 * 2 * P)));
    const int64_t out_w = a->out_w;
    const E *first = ring_slot(ring, ho);
    V l_cs[R], cs[R];
    D acc[R / P];
    for (int i = 0; i < R; i++) {
        acc[i / P][2 * (i % P)] = a->row_l_cs[ho + i];
        acc[i / P][2 * (i % P) + 1] = a->row_cs[ho + i];
    }
    // Each block's values are added to the sums after the next block has been filtered: the
    // additions form one chain through the row, and a block's would otherwise wait for its own
    // divisions and hold up the filtering of the blocks after it.
    V prev_l_cs[R], prev_cs[R];
    int64_t wo = 0;
    for (; wo + N <= w; wo += N) {
        vertical_block<N, R>(a, ring, two, first, wo / N, l_cs, cs);
        if constexpr (OUT & OUT_MAPS)
            store_maps<R>(map_l_cs, map_cs, out_w, wo, l_cs, cs);
        if (wo > 0) {
#pragma GCC unroll 2
            for (int g = 0; g < R / P; g++)
                add_block_sums<N, P>(&acc[g], prev_l_cs + g * P, prev_cs + g * P);
        }
        for (int i = 0; i < R; i++) {
            prev_l_cs[i] = l_cs[i];
            prev_cs[i] = cs[i];
        }
    }
    if (wo > 0) {
#pragma GCC unroll 2
        for (int g = 0; g < R / P; g++)
            add_block_sums<N, P>(&acc[g], prev_l_cs + g * P, prev_cs + g * P);
    }
    double acc_l_cs[R], acc_cs[R];
    for (int i = 0; i < R; i++) {
        acc_l_cs[i] = acc[i / P][2 * (i % P)];
        acc_cs[i] = acc[i / P][2 * (i % P) + 1];
    }
    if (wo < w) {
        // The last block ends at the strip's end; only its columns from wo on are new.
        const int64_t c = w - N;
        vertical_block<N, R>(a, ring, two, first, wo / N, l_cs, cs);
        if constexpr (OUT & OUT_MAPS)
            store_maps<R>(map_l_cs, map_cs, out_w, c, l_cs, cs);
        for (int64_t k = wo; k < w; k++) {
            for (int i = 0; i < R; i++) {
                acc_cs[i] = acc_cs[i] + (double)cs[i][k - c];
                acc_l_cs[i] = acc_l_cs[i] + (double)l_cs[i][k - c];
            }
        }
    }
    for (int i = 0; i < R; i++) {
        a->row_l_cs[ho + i] = acc_l_cs[i];
        a->row_cs[ho + i] = acc_cs[i];
    }
}

// ---------------------------------------------------------------------------------------
// Both passes fused, over a chunk of output rows.

// How the vector paths lay out a call (plan_fused): the column strips and each thread's part
// of hsum_arr. Strips and rings count in reals.
struct fused_plan {
    int team;               // threads of each pass's team
    int64_t strips;         // strips per row
    int64_t strip_width;    // columns of every strip but the last, a multiple of the lanes
    int64_t last_width;     // columns of the last strip, at least strip_width
    int64_t ring_rows;      // slots of each thread's ring
    int64_t slot;           // reals from one slot of a ring to the next
    void *ring_base;        // thread t's ring starts t·ring_spacing reals after it
    int64_t ring_spacing;   // at least a ring's ring_rows·slot reals
    int64_t group;          // planes per pass
    double *sums;           // the row sums of all planes of a pass but the last, l_cs then cs
};

// The output rows [begin, end) of pair n on thread t: strip after strip, the image rows the
// next group of output rows needs are filtered into the ring, then the group itself. Groups
// are R rows while R remain (the path table's rows per vertical step, 1, 2 or 4: R rows need
// 5R sums, a loaded row and R weights in registers), then two, then one.
template <class E, class T, path_step P, int R, int OUT>
ALWAYS_INLINE void fused_rows_vector(const plane_loop_args *a, const fused_plan *f, int64_t n, int64_t begin,
                                     int64_t end, int t)
{
    constexpr int N = P.lanes;
    typedef E V __attribute__((vector_size(sizeof(E) * N)));
    typedef decltype(V{} < V{}) M;  // a lane mask of V
    const E two = 2;
    const int64_t taps = a->taps;
    const hsum_ring<E> ring = {(E *)f->ring_base + t * f->ring_spacing, f->ring_rows, f->slot};
    E *prod = (E *)a->prod + t * prod_rows<E, T> * a->width;
    samples_seen<V, M> seen = {M{}, V{}};
    for (int64_t ho = begin; ho < end; ho++)
        a->row_l_cs[ho] = a->row_cs[ho] = 0.0;
    for (int64_t s = 0; s < f->strips; s++) {
        const int64_t c0 = s * f->strip_width, w = s + 1 < f->strips ? f->strip_width : f->last_width;
        int64_t next = begin;  // the next image row to filter
        for (int64_t ho = begin, group; ho < end; ho += group) {
            group = end - ho >= R ? R : end - ho >= 2 ? 2 : 1;
            for (; next < ho + group + taps - 1; next++) {
                horizontal_strip<E, T, P, OUT>(a, n, next, c0, w, prod, ring_slot(&ring, next),
                                               next + 1 < end + taps - 1, &seen);
                // A pooled row is made from the strip's columns by the chunk whose own rows
                // (those of its output rows, and for the last, the rows below them) hold its
                // second image row, right after that row's filtering.
                if constexpr (std::is_same_v<E, float>) {
                    if (a->pooled1 && next % 2 == 1 && (next < end || end == a->out_h))
                        pool_pixels<T, N>(a, n, next, c0 / 2, (s + 1 < f->strips ? c0 + w : a->width) / 2);
                }
            }
            E *map_l_cs = NULL, *map_cs = NULL;
            if constexpr (OUT & OUT_MAPS) {
                map_l_cs = a->map_l_cs ? map_row<E>(a, a->map_l_cs, n, ho) + c0 : NULL;
                map_cs = a->map_cs ? map_row<E>(a, a->map_cs, n, ho) + c0 : NULL;
            }
            if (group == R) {
                vertical_group<E, N, R, OUT>(a, &ring, two, ho, w, map_l_cs, map_cs);
            } else if constexpr (R > 2) {
                if (group == 2)
                    vertical_group<E, N, 2, OUT>(a, &ring, two, ho, w, map_l_cs, map_cs);
                else
                    vertical_group<E, N, 1, OUT>(a, &ring, two, ho, w, map_l_cs, map_cs);
            } else {
                vertical_group<E, N, 1, OUT>(a, &ring, two, ho, w, map_l_cs, map_cs);
            }
        }
    }
    // A thread may take several chunks of a pair: each notes only what it saw.
    if constexpr (OUT & OUT_CHECK) {
        if (seen_any<N>(&seen))
            a->seen_outside[t * a->n_planes + n] = 1;
    }
}

typedef void fused_fn(const plane_loop_args *, const fused_plan *, int64_t n, int64_t begin, int64_t end, int t);

// A path's fused passes, by sample type and choice of outputs (OUT_MAPS, OUT_CHECK, both or
// neither).
struct fused_table {
    fused_fn *by[SAMPLE_TYPES][OUTPUT_CHOICES];
};

// A compiled path: a row of the path table.
struct kernel_path {
    const char *name;
    bool (*supported)(void);   // whether this processor has the path's feature; NULL for the
                               // scalar passes, which every processor runs
    int rows;                  // output rows per vertical step
    path_step single, wide;    // the step for float reals and for double reals
    const fused_table *fused;  // NULL for the scalar passes
};

// A vector path is one row of the path table, in its own file:
//
//     VECTOR_PATH(path, "isa", {.rows = ..., .single = {...}, .wide = {...}})
//
// with the path's name; the instruction set it is compiled for, which is also the processor
// feature it needs (a string literal, as the target attribute and the processor test take
// it); and the row's steps, as a kernel_path whose other fields the macro fills in. The row's
// fused passes are compiled for its instruction set, for every sample type and choice of
// outputs; its test of the processor asks for the feature.
//
// The steps follow from the registers. A vertical step of R rows holds 5R sums, the moment row
// being added and R weights (add_ring_row): 32 vector registers hold them for R = 4, 16 for
// R = 2 (16 registers at R = 4 would spill 13 of the 20 sums). A horizontal step of 4-lane
// vectors takes two, for enough independent sums in flight; one of 8 or 16 lanes takes one
// vector, whose windows fill the registers, and shuffles its first taps out of two loaded
// windows (shuffled_taps). The runs behind each choice: "The vector paths' steps" in
// docs/benchmark-record.md.
#if defined(__x86_64__)
#define PROCESSOR_HAS(feature) __builtin_cpu_supports(feature)
#elif defined(__aarch64__)
#define PROCESSOR_HAS(feature) true  // Advanced SIMD is part of every AArch64 processor
#endif

#define VECTOR_PATH(path, isa, ...)                                                                          \
    static constexpr kernel_path STEPS = __VA_ARGS__;                                                        \
    static_assert(STEPS.single.lanes * sizeof(float) == STEPS.wide.lanes * sizeof(double),                   \
                  "one vector width for both reals");                                                        \
    template <int S, int OUT>                                                                                \
    [[gnu::target(isa)]] static void fused_rows_##path(const plane_loop_args *a, const fused_plan *f,        \
                                                          int64_t n, int64_t begin, int64_t end, int t)      \
    {                                                                                                        \
        typedef typename samples_of<S>::real R;                                                              \
        constexpr path_step step = std::is_same_v<R, float> ? STEPS.single : STEPS.wide;                     \
        fused_rows_vector<R, typename samples_of<S>::sample, step, STEPS.rows, OUT>(a, f, n, begin, end, t); \
    }                                                                                                        \
    template <int... I>                                                                                      \
    static constexpr fused_table fused_table_of(std::integer_sequence<int, I...>)                            \
    {                                                                                                        \
        return {{fused_rows_##path<I / OUTPUT_CHOICES, I % OUTPUT_CHOICES>...}};                             \
    }                                                                                                        \
    static constexpr fused_table FUSED =                                                                     \
        fused_table_of(std::make_integer_sequence<int, (int)SAMPLE_TYPES * OUTPUT_CHOICES>());               \
    static bool supported(void)                                                                              \
    {                                                                                                        \
        return PROCESSOR_HAS(isa);                                                                           \
    }                                                                                                        \
    extern const kernel_path path##_path = {                                                                 \
        .name = #path,                                                                                       \
        .supported = supported,                                                                              \
        .rows = STEPS.rows,                                                                                  \
        .single = STEPS.single,                                                                              \
        .wide = STEPS.wide,                                                                                  \
        .fused = &FUSED,                                                                                     \
    };

// The vector paths of the build, from the most portable to the fastest (the rows are defined
// in kernel_<name>.cpp).
#if defined(__x86_64__)
#define VECTOR_PATH_NAMES(X) X(sse2) X(avx2) X(avx512)
#elif defined(__aarch64__)
#define VECTOR_PATH_NAMES(X) X(neon)
#else
#define VECTOR_PATH_NAMES(X)
#endif
#define DECLARE_PATH_ROW(name) extern const kernel_path name##_path;
VECTOR_PATH_NAMES(DECLARE_PATH_ROW)

#endif
