// Plane loop and its two parallel passes. Every float32 operation is one IEEE single-precision
// operation in the order given here (the build forbids contraction and reassociation), and
// each row's float64 sums are formed by one thread, so the results are the same bits for every
// thread count.
//
// The scalar passes are the definition. The vector paths do the same operations on several
// columns at once (and, in the vertical pass, on several output rows at once), so every element
// sees the same sequence of roundings: they give the same bits as the scalar passes.
#include "kernel.h"

#include <Python.h>  // only for releasing and taking back the interpreter lock
#include <omp.h>

#include <algorithm>
#include <cfenv>
#include <cstdint>
#include <cstring>
#include <utility>
#if defined(__x86_64__)
#include <xmmintrin.h>
#endif

enum { MOMENTS = 5, PRODUCTS = 3 };
enum { LINE = 64 / sizeof(float) };  // floats per cache line, the unit of the prefetches

// The rows [begin, end) that thread t of a team of `team` threads takes from `rows` rows under
// the static schedule: the first rows % team threads take one row more.
static void static_block(int64_t rows, int team, int t, int64_t *begin, int64_t *end)
{
    int64_t q = rows / team, rem = rows % team;
    *begin = t < rem ? t * (q + 1) : t * q + rem;
    *end = *begin + q + (t < rem);
}

// The first row of thread i's block (i = team: the end of the last block) when each thread's
// block is in proportion to its speed. A speed that is not positive (not measured) counts as
// the fastest one, and none counts for less than an eighth of it, so that no thread is left
// without rows for good. Every thread sums the same speeds in the same order, so neighbours
// agree on their common boundary to the bit.
static int64_t weighted_boundary(int64_t rows, int team, const double *speed, int i)
{
    if (i == 0)
        return 0;
    if (i == team)
        return rows;
    double fastest = 0.0;
    for (int s = 0; s < team; s++)
        fastest = std::max(fastest, speed[s]);
    if (!(fastest > 0.0))
        fastest = 1.0;
    double before = 0.0, total = 0.0;
    for (int s = 0; s < team; s++) {
        double w = speed[s] > 0.0 ? std::clamp(speed[s], fastest / 8, fastest) : fastest;
        if (s < i)
            before = before + w;
        total = total + w;
    }
    return std::min(rows, (int64_t)((double)rows * (before / total)));
}

void weighted_block(int64_t rows, int team, const double *speed, int t, int64_t *begin, int64_t *end)
{
    *begin = weighted_boundary(rows, team, speed, t);
    *end = weighted_boundary(rows, team, speed, t + 1);
}

// Products of image row h of pair n into the thread's prod slot: x1·x1, x2·x2, x1·x2.
// Sets `moment` to the five moment rows in their fixed order: x1, x2, x1·x1, x2·x2, x1·x2.
static void product_rows(const plane_loop_args *a, int64_t n, int64_t h, float *prod, const float *moment[MOMENTS])
{
    const int64_t width = a->width;
    const float *x1 = a->planes1 + (n * a->height + h) * width;
    const float *x2 = a->planes2 + (n * a->height + h) * width;
    float *p11 = prod, *p22 = prod + width, *p12 = prod + 2 * width;
    for (int64_t w = 0; w < width; w++) {
        float s1 = x1[w], s2 = x2[w];
        p11[w] = s1 * s1;
        p22[w] = s2 * s2;
        p12[w] = s1 * s2;
    }
    moment[0] = x1;
    moment[1] = x2;
    moment[2] = p11;
    moment[3] = p22;
    moment[4] = p12;
}

// ---------------------------------------------------------------------------------------
// The scalar passes: the definition of every value.

// hsum[h, r, wo] = ((x_r[wo]·k0 + x_r[wo+1]·k1) + ...) + x_r[wo+taps-1]·k(taps-1).
static void horizontal_rows_scalar(const plane_loop_args *a, int64_t n, int64_t begin, int64_t end, int t)
{
    const int64_t out_w = a->out_w, taps = a->taps;
    float *prod = a->prod + t * PRODUCTS * a->width;
    for (int64_t h = begin; h < end; h++) {
        const float *moment[MOMENTS];
        product_rows(a, n, h, prod, moment);
        float *out = a->hsum + h * MOMENTS * out_w;
        const float k0 = a->kernel[0];
        for (int r = 0; r < MOMENTS; r++) {
            for (int64_t wo = 0; wo < out_w; wo++)
                out[r * out_w + wo] = moment[r][wo] * k0;
        }
        for (int64_t j = 1; j < taps; j++) {
            const float kj = a->kernel[j];
            for (int r = 0; r < MOMENTS; r++) {
                for (int64_t wo = 0; wo < out_w; wo++)
                    out[r * out_w + wo] = moment[r][wo + j] * kj + out[r * out_w + wo];
            }
        }
    }
}

// The local moments, lum and cs of every output pixel of row ho, summed along the row.
static void vertical_rows_scalar(const plane_loop_args *a, float two, int64_t begin, int64_t end, int t)
{
    const int64_t out_w = a->out_w, taps = a->taps, row = MOMENTS * out_w;
    const float c1 = a->c1, c2 = a->c2;
    float *v = a->vrow + t * row;
    for (int64_t ho = begin; ho < end; ho++) {
        // hsum[h] holds its five moment rows back to back, so all five filter as one row.
        const float k0 = a->kernel[0];
        const float *hs = a->hsum + ho * row;
        for (int64_t i = 0; i < row; i++)
            v[i] = hs[i] * k0;
        for (int64_t j = 1; j < taps; j++) {
            const float kj = a->kernel[j];
            const float *hj = a->hsum + (ho + j) * row;
            for (int64_t i = 0; i < row; i++)
                v[i] = hj[i] * kj + v[i];
        }

        double acc_l_cs = 0.0, acc_cs = 0.0;
        for (int64_t wo = 0; wo < out_w; wo++) {
            float mu1 = v[wo], mu2 = v[out_w + wo];
            float e11 = v[2 * out_w + wo], e22 = v[3 * out_w + wo], e12 = v[4 * out_w + wo];
            float mu11 = mu1 * mu1, mu22 = mu2 * mu2, mu12 = mu1 * mu2;
            float lum = (two * mu12 + c1) / ((mu11 + mu22) + c1);
            float cs = (two * (e12 - mu12) + c2) / (((e11 - mu11) + (e22 - mu22)) + c2);
            float l_cs = lum * cs;
            acc_cs = acc_cs + (double)cs;
            acc_l_cs = acc_l_cs + (double)l_cs;
        }
        a->row_l_cs[ho] = acc_l_cs;
        a->row_cs[ho] = acc_cs;
    }
}

// ---------------------------------------------------------------------------------------
// The vector passes, written once for N float32 lanes with the compiler's generic vector
// types and compiled for each instruction set by the target-specific wrappers below. A row
// narrower than one vector falls back to the scalar pass. The last block of a row is moved
// left to end at the row's end; it recomputes a few columns, to the same values.

#define ALWAYS_INLINE [[gnu::always_inline]] inline

template <class V>
ALWAYS_INLINE V load(const float *p)
{
    V v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

template <class V>
ALWAYS_INLINE void store(float *p, V v)
{
    std::memcpy(p, &v, sizeof v);
}

// hsum for B adjacent vectors of output columns, taps outermost: moment row r is read from in[r]
// and written to out[r], both from column c on.
template <int N, int B>
ALWAYS_INLINE void horizontal_block(const float *const in[MOMENTS], float *const out[MOMENTS], const float *kernel,
                                    int64_t taps, int64_t c)
{
    typedef float V __attribute__((vector_size(4 * N)));
    V acc[B][MOMENTS];
    const float k0 = kernel[0];
#pragma GCC unroll 16
    for (int b = 0; b < B; b++) {
#pragma GCC unroll 5
        for (int r = 0; r < MOMENTS; r++)
            acc[b][r] = load<V>(in[r] + c + b * N) * k0;
    }
    for (int64_t j = 1; j < taps; j++) {
        const float kj = kernel[j];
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
            store(out[r] + c + b * N, acc[b][r]);
    }
}

// One vector of output columns of every moment row, row r from column col[r] on.
template <int N>
ALWAYS_INLINE void horizontal_block_at(const float *const moment[MOMENTS], float *const out[MOMENTS],
                                       const int64_t col[MOMENTS], const float *kernel, int64_t taps)
{
    const float *in[MOMENTS];
    float *to[MOMENTS];
    for (int r = 0; r < MOMENTS; r++) {
        in[r] = moment[r] + col[r];
        to[r] = out[r] + col[r];
    }
    horizontal_block<N, 1>(in, to, kernel, taps, 0);
}

template <int N>
ALWAYS_INLINE void horizontal_rows_vector(const plane_loop_args *a, int64_t n, int64_t begin, int64_t end, int t)
{
    typedef float V __attribute__((vector_size(4 * N)));
    const int64_t width = a->width, out_w = a->out_w, taps = a->taps;
    if (out_w < N) {
        horizontal_rows_scalar(a, n, begin, end, t);
        return;
    }
    float *prod = a->prod + t * PRODUCTS * width;
    int64_t head[MOMENTS], tail[MOMENTS];  // the first and the last vector of every moment row
    for (int r = 0; r < MOMENTS; r++) {
        head[r] = 0;
        tail[r] = out_w - N;
    }
    // The rows go from the last to the first: the vertical pass, whose thread of the same
    // number takes much the same rows, reads them from the first on, and finds the ones
    // written last still in this core's cache. Rows do not interact, so no value changes.
    for (int64_t h = end - 1; h >= begin; h--) {
        const float *x1 = a->planes1 + (n * a->height + h) * width;
        const float *x2 = a->planes2 + (n * a->height + h) * width;
        // The products go from the row's last column to its first: the taps, which start at
        // the first, find the products written last still in the core's nearest cache, and the
        // products written first go to the lines that the taps of the row before read last.
        // Each line of products is claimed for writing a few lines ahead of its stores, which
        // would otherwise wait for the lines one after another.
        constexpr int64_t AHEAD = 4 * LINE;
        float *p11 = prod, *p22 = prod + width, *p12 = prod + 2 * width;
        for (int64_t w = width - N; w > -N; w -= N) {
            int64_t c = std::max<int64_t>(w, 0);
            if ((width - w) % LINE < N && c >= AHEAD) {
                __builtin_prefetch(p11 + c - AHEAD, 1, 3);
                __builtin_prefetch(p22 + c - AHEAD, 1, 3);
                __builtin_prefetch(p12 + c - AHEAD, 1, 3);
            }
            V s1 = load<V>(x1 + c), s2 = load<V>(x2 + c);
            store(p11 + c, s1 * s1);
            store(p22 + c, s2 * s2);
            store(p12 + c, s1 * s2);
        }
        const float *const moment[MOMENTS] = {x1, x2, p11, p22, p12};
        float *const row = a->hsum + h * MOMENTS * out_w;
        float *const out[MOMENTS] = {row, row + out_w, row + 2 * out_w, row + 3 * out_w, row + 4 * out_w};

        // Each moment row is filtered on a column grid of its own that starts where its hsum
        // elements reach a vector boundary: the stores of the grid are then aligned and fill
        // whole cache lines. The first vector of every row, the last one, and the one that ends
        // each row's grid are filtered on their own (their stores are unaligned, and may repeat
        // a few columns, with the same values).
        int64_t first[MOMENTS], steps = out_w / N;
        for (int r = 0; r < MOMENTS; r++) {
            first[r] = (int64_t)(-((uintptr_t)out[r] / sizeof(float)) % N);
            steps = std::min(steps, (out_w - first[r]) / N);
        }
        const float *in[MOMENTS];
        float *to[MOMENTS];
        int64_t grid_end[MOMENTS];
        for (int r = 0; r < MOMENTS; r++) {
            in[r] = moment[r] + first[r];
            to[r] = out[r] + first[r];
            grid_end[r] = std::min(first[r] + steps * N, out_w - N);
        }
        horizontal_block_at<N>(moment, out, head, a->kernel, taps);
        // Several vectors per step keep enough independent sums in flight: B·5 of them, as
        // many as the registers hold. Each step also fetches the inputs of the row done next,
        // the one above (the hardware's stream prefetcher does not follow the backward step),
        // at the same columns: spread over the filtering, so they arrive without a burst.
        constexpr int B = N == 16 ? 4 : 2;
        const bool fetch_next = h > begin;
        int64_t c = 0;
        for (; c + B * N <= steps * N; c += B * N) {
            if (fetch_next) {
                for (int64_t q = c; q < c + B * N; q += LINE) {
                    __builtin_prefetch(x1 - width + q, 0, 3);
                    __builtin_prefetch(x2 - width + q, 0, 3);
                }
            }
            horizontal_block<N, B>(in, to, a->kernel, taps, c);
        }
        for (; c < steps * N; c += N)
            horizontal_block<N, 1>(in, to, a->kernel, taps, c);
        horizontal_block_at<N>(moment, out, grid_end, a->kernel, taps);
        horizontal_block_at<N>(moment, out, tail, a->kernel, taps);
    }
}

// Output rows ho .. ho+R-1 at the N columns starting at c: the vertical filter in registers,
// then lum·cs and cs of each row. Each hsum row is loaded once for all R output rows that use
// it; every output still adds its taps in increasing order.
template <int N, int R, class V>
ALWAYS_INLINE void vertical_block(const plane_loop_args *a, float two, int64_t ho, int64_t c, V l_cs[R], V cs[R])
{
    const int64_t out_w = a->out_w, taps = a->taps, row = MOMENTS * out_w;
    const float *kernel = a->kernel;
    V acc[R][MOMENTS];
    V x[MOMENTS];
    auto load_row = [&](int64_t m) {
        const float *hs = a->hsum + (ho + m) * row + c;
#pragma GCC unroll 5
        for (int r = 0; r < MOMENTS; r++)
            x[r] = load<V>(hs + r * out_w);
    };
    auto add_tap = [&](int i, int64_t j) {
        const float kj = kernel[j];
#pragma GCC unroll 5
        for (int r = 0; r < MOMENTS; r++)
            acc[i][r] = x[r] * kj + acc[i][r];
    };
    // Rows ho .. ho+R-1 start output rows 0 .. R-1 (their first tap assigns).
#pragma GCC unroll 4
    for (int m = 0; m < R; m++) {
        load_row(m);
#pragma GCC unroll 4
        for (int i = 0; i < m; i++) {
            if (m - i < taps)
                add_tap(i, m - i);
        }
        const float k0 = kernel[0];
#pragma GCC unroll 5
        for (int r = 0; r < MOMENTS; r++)
            acc[m][r] = x[r] * k0;
    }
    // Every output row takes a tap from each of the rows in between.
    for (int64_t m = R; m < taps; m++) {
        load_row(m);
#pragma GCC unroll 4
        for (int i = 0; i < R; i++)
            add_tap(i, m - i);
    }
    // The last rows finish the later output rows.
    for (int64_t m = std::max<int64_t>(R, taps); m < taps + R - 1; m++) {
        load_row(m);
#pragma GCC unroll 4
        for (int i = 0; i < R; i++) {
            if (m - i < taps)
                add_tap(i, m - i);
        }
    }
#pragma GCC unroll 4
    for (int i = 0; i < R; i++) {
        V mu1 = acc[i][0], mu2 = acc[i][1], e11 = acc[i][2], e22 = acc[i][3], e12 = acc[i][4];
        V mu11 = mu1 * mu1, mu22 = mu2 * mu2, mu12 = mu1 * mu2;
        V lum = (two * mu12 + a->c1) / ((mu11 + mu22) + a->c1);
        cs[i] = (two * (e12 - mu12) + a->c2) / (((e11 - mu11) + (e22 - mu22)) + a->c2);
        l_cs[i] = lum * cs[i];
    }
}

// Lane i of the interleave of a and b, taken in elements of E floats from their first
// (hi false) or second halves: a's element, then b's, alternately.
constexpr int interleave_lane(int n, int e, bool hi, int i)
{
    int element = i / e;
    return (element % 2) * n + (element / 2 + (hi ? n / e / 2 : 0)) * e + i % e;
}

template <int E, bool HI, class V, int... I>
ALWAYS_INLINE V interleave(V a, V b, std::integer_sequence<int, I...>)
{
    return __builtin_shufflevector(a, b, interleave_lane(sizeof...(I), E, HI, I)...);
}

// Lanes [first, first + sizeof...(I)) of d.
template <int FIRST, class D, class W, int... I>
ALWAYS_INLINE D lanes_of(W d, std::integer_sequence<int, I...>)
{
    return __builtin_shufflevector(d, d, FIRST + I...);
}

// Adds the N columns of lum·cs and cs of R rows to the rows' float64 sums, held as one vector
// {l_cs of row 0, cs of row 0, l_cs of row 1, ...}: the columns are transposed so that each
// column's 2R values form one vector, then added column after column, so every lane sums its
// row strictly left to right.
template <int N, int R, class V, class D>
ALWAYS_INLINE void add_block_sums(D *acc, const V l_cs[R], const V cs[R])
{
    static_assert(R == 1 || R == 2, "rows are summed one or two at a time");
    typedef double W __attribute__((vector_size(8 * N)));
    constexpr auto lanes = std::make_integer_sequence<int, N>();
    constexpr auto column = std::make_integer_sequence<int, 2 * R>();
    V q[2 * R];  // in column order; each holds N / (2R) columns of 2R values
    if constexpr (R == 1) {
        q[0] = interleave<1, false>(l_cs[0], cs[0], lanes);
        q[1] = interleave<1, true>(l_cs[0], cs[0], lanes);
    } else {
        V lo0 = interleave<1, false>(l_cs[0], cs[0], lanes), hi0 = interleave<1, true>(l_cs[0], cs[0], lanes);
        V lo1 = interleave<1, false>(l_cs[1], cs[1], lanes), hi1 = interleave<1, true>(l_cs[1], cs[1], lanes);
        q[0] = interleave<2, false>(lo0, lo1, lanes);
        q[1] = interleave<2, true>(lo0, lo1, lanes);
        q[2] = interleave<2, false>(hi0, hi1, lanes);
        q[3] = interleave<2, true>(hi0, hi1, lanes);
    }
#pragma GCC unroll 4
    for (int v = 0; v < 2 * R; v++) {
        W d = __builtin_convertvector(q[v], W);
        [&]<int... K>(std::integer_sequence<int, K...>) {
            ((*acc = *acc + lanes_of<K * 2 * R, D>(d, column)), ...);
        }(std::make_integer_sequence<int, N / (2 * R)>());
    }
}

// Output rows ho .. ho+R-1, R of 1, 2 or 4, block after block along the row; their sums are
// kept two rows to a vector.
template <int N, int R>
ALWAYS_INLINE void vertical_group(const plane_loop_args *a, float two, int64_t ho)
{
    typedef float V __attribute__((vector_size(4 * N)));
    constexpr int P = R < 2 ? R : 2;
    typedef double D __attribute__((vector_size(8 * 2 * P)));
    const int64_t out_w = a->out_w, row = MOMENTS * out_w;
    // The rows that the next group adds are fetched ahead, one prefetch per cache line of
    // columns: they come from memory, while the others are still in the cache from the groups
    // before.
    const float *ahead = a->hsum + std::min(ho + a->taps + R - 1, a->height - R) * row;
    V l_cs[R], cs[R];
    D acc[R / P] = {};
    int64_t wo = 0;
    for (; wo + N <= out_w; wo += N) {
        if (wo % LINE < N) {
#pragma GCC unroll 4
            for (int i = 0; i < R; i++) {
#pragma GCC unroll 5
                for (int r = 0; r < MOMENTS; r++)
                    __builtin_prefetch(ahead + i * row + r * out_w + wo, 0, 2);
            }
        }
        vertical_block<N, R>(a, two, ho, wo, l_cs, cs);
#pragma GCC unroll 2
        for (int g = 0; g < R / P; g++)
            add_block_sums<N, P>(&acc[g], l_cs + g * P, cs + g * P);
    }
    double acc_l_cs[R], acc_cs[R];
    for (int i = 0; i < R; i++) {
        acc_l_cs[i] = acc[i / P][2 * (i % P)];
        acc_cs[i] = acc[i / P][2 * (i % P) + 1];
    }
    if (wo < out_w) {
        // The last block ends at the row's end; only its columns from wo on are new.
        const int64_t c = out_w - N;
        vertical_block<N, R>(a, two, ho, c, l_cs, cs);
        for (int64_t k = wo; k < out_w; k++) {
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

// Output rows go R at a time while R remain (R rows need 5R sums and 5 loaded rows in
// registers: R is 4 with 32 vector registers, 2 with 16), then by two, then the last alone.
template <int N, int R>
ALWAYS_INLINE void vertical_rows_vector(const plane_loop_args *a, float two, int64_t begin, int64_t end, int t)
{
    if (a->out_w < N) {
        vertical_rows_scalar(a, two, begin, end, t);
        return;
    }
    int64_t ho = begin;
    for (; ho + R <= end; ho += R)
        vertical_group<N, R>(a, two, ho);
    if constexpr (R > 2) {
        for (; ho + 2 <= end; ho += 2)
            vertical_group<N, 2>(a, two, ho);
    }
    if (ho < end)
        vertical_group<N, 1>(a, two, ho);
}

// ---------------------------------------------------------------------------------------
// The compiled paths and the one place that chooses among them.

typedef void horizontal_fn(const plane_loop_args *, int64_t n, int64_t begin, int64_t end, int t);
typedef void vertical_fn(const plane_loop_args *, float two, int64_t begin, int64_t end, int t);

#define VECTOR_PATH(name, isa, lanes, rows)                                                      \
    [[gnu::target(isa)]] static void horizontal_rows_##name(const plane_loop_args *a, int64_t n, \
                                                               int64_t begin, int64_t end, int t)   \
    {                                                                                               \
        horizontal_rows_vector<lanes>(a, n, begin, end, t);                                         \
    }                                                                                               \
    [[gnu::target(isa)]] static void vertical_rows_##name(const plane_loop_args *a, float two,   \
                                                             int64_t begin, int64_t end, int t)     \
    {                                                                                               \
        vertical_rows_vector<lanes, rows>(a, two, begin, end, t);                                   \
    }

#if defined(__x86_64__)
VECTOR_PATH(sse2, "sse2", 4, 2)
VECTOR_PATH(avx2, "avx2", 8, 2)
VECTOR_PATH(avx512, "avx512f", 16, 4)
#elif defined(__aarch64__)
VECTOR_PATH(neon, "+simd", 4, 2)
#endif

struct kernel_path {
    const char *name;
    horizontal_fn *horizontal;
    vertical_fn *vertical;
};

// From the most portable to the fastest.
static const kernel_path PATHS[] = {
    {"scalar", horizontal_rows_scalar, vertical_rows_scalar},
#if defined(__x86_64__)
    {"sse2", horizontal_rows_sse2, vertical_rows_sse2},
    {"avx2", horizontal_rows_avx2, vertical_rows_avx2},
    {"avx512", horizontal_rows_avx512, vertical_rows_avx512},
#elif defined(__aarch64__)
    {"neon", horizontal_rows_neon, vertical_rows_neon},
#endif
};

enum { PATH_COUNT = sizeof PATHS / sizeof PATHS[0] };

int kernel_path_count(void)
{
    return PATH_COUNT;
}

const char *kernel_path_name(int path)
{
    return PATHS[path].name;
}

bool kernel_path_supported(int path)
{
#if defined(__x86_64__)
    const char *name = PATHS[path].name;
    if (std::strcmp(name, "avx512") == 0)
        return __builtin_cpu_supports("avx512f");
    if (std::strcmp(name, "avx2") == 0)
        return __builtin_cpu_supports("avx2");
#endif
    (void)path;
    return true;
}

static int fastest_path(void)
{
    int path = PATH_COUNT - 1;
    while (!kernel_path_supported(path))
        path--;
    return path;
}

// Every thread computes in the default floating-point mode (round to nearest, ties to even,
// subnormals kept), whatever mode its caller or another library left it in: a thread that
// flushed subnormals to zero would give other bits than the others. The caller's mode is
// restored when the pass is done.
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
#elif defined(__aarch64__)
typedef uint64_t fp_mode;  // FPCR
static fp_mode enter_default_fp(void)
{
    fp_mode caller = __builtin_aarch64_get_fpcr64();
    __builtin_aarch64_set_fpcr64(0);  // round to nearest, no flush to zero, no default NaN
    return caller;
}
static void leave_default_fp(fp_mode caller)
{
    __builtin_aarch64_set_fpcr64(caller);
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

int32_t plane_loop_default_threads(void)
{
    return omp_get_max_threads();
}

// Starting and joining a team costs microseconds, and a team waits for its slowest thread:
// on a busy machine a thread that is not scheduled stalls all the others. So each thread of a
// team gets at least this much work, in output pixels times taps (some tens of microseconds).
enum { MIN_WORK_PER_THREAD = 1 << 16 };

// The threads a pass over `rows` rows of `row_work` pixel-taps each runs on: at most `slots`,
// no more than there are rows (a surplus thread would take none, and a huge thread count
// must not exhaust the process's threads), and no more than the work keeps busy. The team's
// size changes no result.
static int team_size(int32_t slots, int64_t rows, int64_t row_work)
{
    int64_t by_work = std::max<int64_t>(1, rows * row_work / MIN_WORK_PER_THREAD);
    return (int)std::min<int64_t>({slots, rows, by_work});
}

// The threads of a team need not run equally fast: on a virtual machine some of its processors
// may share a core, and threads there were measured at half the speed of the others, pass after
// pass. Equal blocks would make every pass wait for its slowest thread, so each pass records how
// many rows per second each of its threads did, and the next pass of the same kind deals out
// its rows in proportion (the first vertical pass of a call goes by the horizontal pass just
// done). The blocks stay contiguous and in thread order, so a thread's rows in the two passes
// still mostly coincide. Which thread computes a row changes no value.
enum { MAX_WEIGHTED_TEAM = 256 };  // larger teams take equal blocks

struct team_speeds {
    int team;  // 0: nothing measured
    double rows_per_second[MAX_WEIGHTED_TEAM];  // 0: not measured (the thread had no rows)
};

// Thread t's rows of a pass, by the speeds of the pass before if they are of a team this size
// (a team too large to record never matches).
static void pass_block(int64_t rows, int team, int t, const team_speeds *known, int64_t *begin, int64_t *end)
{
    if (known->team == team)
        weighted_block(rows, team, known->rows_per_second, t, begin, end);
    else
        static_block(rows, team, t, begin, end);
}

static void note_speed(team_speeds *seen, int team, int t, int64_t rows, double seconds)
{
    if (team > MAX_WEIGHTED_TEAM)
        return;
    if (t == 0)
        seen->team = team;
    seen->rows_per_second[t] = rows > 0 && seconds > 0.0 ? (double)rows / seconds : 0.0;
}

void plane_loop_on_path(const plane_loop_args *a, int path)
{
    const kernel_path *p = &PATHS[path];
    const float two = 2.0f;
    const int h_team = team_size(a->slots, a->height, a->out_w * a->taps);
    const int v_team = team_size(a->slots, a->out_h, a->out_w * a->taps);
    // Two records per kind of pass, by the parity of the pair: a pass reads the one of the
    // pass before while its threads fill the other.
    team_speeds h_speeds[2], v_speeds[2];
    h_speeds[0].team = h_speeds[1].team = v_speeds[0].team = v_speeds[1].team = 0;

    for (int64_t n = 0; n < a->n_planes; n++) {
        const team_speeds *h_known = &h_speeds[n % 2];
        team_speeds *h_seen = &h_speeds[(n + 1) % 2];
#pragma omp parallel num_threads(h_team) if (h_team > 1)
        {
            int t = omp_get_thread_num(), team = omp_get_num_threads();
            int64_t begin, end;
            pass_block(a->height, team, t, h_known, &begin, &end);
            fp_mode caller = enter_default_fp();
            double start = omp_get_wtime();
            p->horizontal(a, n, begin, end, t);
            note_speed(h_seen, team, t, end - begin, omp_get_wtime() - start);
            leave_default_fp(caller);
        }
        const team_speeds *v_known = n > 0 ? &v_speeds[n % 2] : h_seen;
        team_speeds *v_seen = &v_speeds[(n + 1) % 2];
#pragma omp parallel num_threads(v_team) if (v_team > 1)
        {
            int t = omp_get_thread_num(), team = omp_get_num_threads();
            int64_t begin, end;
            pass_block(a->out_h, team, t, v_known, &begin, &end);
            fp_mode caller = enter_default_fp();
            double start = omp_get_wtime();
            p->vertical(a, two, begin, end, t);
            note_speed(v_seen, team, t, end - begin, omp_get_wtime() - start);
            leave_default_fp(caller);
        }

        double total_l_cs = 0.0, total_cs = 0.0;
        for (int64_t ho = 0; ho < a->out_h; ho++) {
            total_l_cs = total_l_cs + a->row_l_cs[ho];
            total_cs = total_cs + a->row_cs[ho];
        }
        a->sum_l_cs[n] = total_l_cs;
        a->sum_cs[n] = total_cs;
    }
}

void plane_loop(const plane_loop_args *a)
{
    PyThreadState *state = PyEval_SaveThread();
    plane_loop_on_path(a, fastest_path());
    PyEval_RestoreThread(state);
}
