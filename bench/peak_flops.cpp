// Peak float32 throughput of separate multiplies and of separate adds (never fused), on one
// thread and on a team of threads. Every thread runs ACCUMULATORS independent chains of vector
// operations, enough to hide the latency of the floating-point units, on the widest vectors the
// build targets (AVX-512 when built with -march=native on a machine that has it).
//
//   peak_flops THREADS   prints one JSON object: GFLOP/s of vmul alone, vadd alone and an even
//                        mix of both, each the best of three runs
//
// A multiply chain alternates a factor m and its reciprocal, an add chain a step a and -a, so the
// values stay near 1 (no overflow, no subnormals); under strict IEEE semantics
// (-ffp-contract=off, no fast-math) the compiler may neither fold nor fuse any of them.
#include <omp.h>

#include <cstdio>
#include <cstdlib>

#if defined(__AVX512F__)
#define VECTOR_BYTES 64
#define VECTOR_NAME "avx512"
#elif defined(__AVX__)
#define VECTOR_BYTES 32
#define VECTOR_NAME "avx"
#else
#define VECTOR_BYTES 16
#define VECTOR_NAME "128-bit"
#endif

typedef float vec __attribute__((vector_size(VECTOR_BYTES)));
static const int LANES = VECTOR_BYTES / 4;
static const int ACCUMULATORS = 16;

enum kind { MUL, ADD, MIX };
static const char *const kind_names[] = {"mul", "add", "mix"};

struct operands {
    float m, m_inv, a, a_neg;
};

// Runs `iters` steps on ACCUMULATORS chains, two operations per chain and step; for MIX the
// even chains multiply and the odd chains add. Returns the sum of the chains' final values.
static float chains(kind k, long iters, operands o)
{
    vec acc[ACCUMULATORS];
    const vec m = vec{} + o.m, m_inv = vec{} + o.m_inv, a = vec{} + o.a, a_neg = vec{} + o.a_neg;
    for (int i = 0; i < ACCUMULATORS; i++)
        acc[i] = (vec{} + 1.0f) + (float)i * 1e-3f;
    for (long it = 0; it < iters; it++) {
        if (k == MUL) {
#pragma GCC unroll 16
            for (int i = 0; i < ACCUMULATORS; i++)
                acc[i] = acc[i] * m;
#pragma GCC unroll 16
            for (int i = 0; i < ACCUMULATORS; i++)
                acc[i] = acc[i] * m_inv;
        } else if (k == ADD) {
#pragma GCC unroll 16
            for (int i = 0; i < ACCUMULATORS; i++)
                acc[i] = acc[i] + a;
#pragma GCC unroll 16
            for (int i = 0; i < ACCUMULATORS; i++)
                acc[i] = acc[i] + a_neg;
        } else {
#pragma GCC unroll 16
            for (int i = 0; i < ACCUMULATORS; i += 2) {
                acc[i] = acc[i] * m;
                acc[i + 1] = acc[i + 1] + a;
            }
#pragma GCC unroll 16
            for (int i = 0; i < ACCUMULATORS; i += 2) {
                acc[i] = acc[i] * m_inv;
                acc[i + 1] = acc[i + 1] + a_neg;
            }
        }
    }
    float s = 0.0f;
    for (int i = 0; i < ACCUMULATORS; i++)
        for (int l = 0; l < LANES; l++)
            s += acc[i][l];
    return s;
}

// GFLOP/s of a team of `threads` threads, each running `iters` steps: the best of `repeats`.
static double measure(kind k, int threads, long iters, int repeats, operands o, float *sink)
{
    double best = 0.0;
    for (int r = 0; r < repeats; r++) {
        double t0 = 0.0, t1 = 0.0;
        int team = 0;
#pragma omp parallel num_threads(threads)
        {
#pragma omp barrier
#pragma omp masked
            {
                team = omp_get_num_threads();
                t0 = omp_get_wtime();
            }
            float s = chains(k, iters, o);
#pragma omp atomic
            *sink += s;
#pragma omp barrier
#pragma omp masked
            t1 = omp_get_wtime();
        }
        double rate = 2.0 * ACCUMULATORS * LANES * (double)iters * team / (t1 - t0) / 1e9;
        if (rate > best)
            best = rate;
    }
    return best;
}

int main(int argc, char **argv)
{
    if (argc != 2 || atoi(argv[1]) < 1) {
        fprintf(stderr, "usage: %s THREADS\n", argv[0]);
        return 2;
    }
    const int threads = atoi(argv[1]);
    // The operands depend on argc, so the compiler cannot know them.
    const float base = 1.0f + (float)argc * 1e-4f;
    const operands o = {base, 1.0f / base, base - 1.0f, 1.0f - base};
    float sink = 0.0f;

    // Calibrate: double the step count until one thread's run takes at least 0.2 s.
    long iters = 1 << 16;
    for (;;) {
        double t0 = omp_get_wtime();
        sink += chains(MUL, iters, o);
        if (omp_get_wtime() - t0 >= 0.2 || iters > (1L << 40))
            break;
        iters *= 2;
    }
    printf("{\"threads\": %d, \"vector\": \"%s\", \"lanes\": %d, \"accumulators\": %d", threads,
           VECTOR_NAME, LANES, ACCUMULATORS);
    for (int k = MUL; k <= MIX; k++)
        printf(", \"%s_gflops\": %.3f", kind_names[k], measure((kind)k, threads, iters, 3, o, &sink));
    printf(", \"checksum\": %g}\n", (double)sink);
    return 0;
}
