// Peak float32 throughput of separate multiplies and of separate adds (never fused), on one
// thread and on a team of threads, for every vector width that this processor supports: SSE2
// (128-bit), AVX2 (256-bit) and AVX-512 (512-bit) on x86-64, NEON (128-bit) on aarch64. Each
// width is its own function, compiled for its instruction set with a target attribute (the
// probe is built for the baseline ISA, as the kernel is), so that a kernel path is judged
// against the peak of its own width.
//
//   peak_flops THREADS   prints one JSON object: for each width, GFLOP/s of vmul alone, vadd
//                        alone and an even mix of both, each the best of 7 runs; and the
//                        clock of the team's cores, measured with a dependent chain of integer
//                        adds (one cycle each), with what the figures come to per cycle and core
//
// Every thread runs ACC independent chains, all kept in registers: accumulators and constants
// together fit the vector register file (16 registers for SSE2 and AVX2: 14 accumulators and 2
// constants; 32 for AVX-512 and NEON: 24 and 2), since a chain that spills to the stack
// measures loads and stores, not the arithmetic units (16 accumulators and 4 constants measured
// half the peak on AVX2). ACC / 2 chains of each kind more than cover the latency of two pipes
// of each kind (Zen 3: 2 multiply and 2 add pipes, 3 cycles, so 6 chains of each kind at the
// least, and 7 measured 3 % more than 6; Intel: 2 shared pipes, 4 cycles). In the mix,
// multiply and add steps alternate in the loop body, so the scheduler always has both kinds
// ready and a core with separate multiply and add pipes feeds all of them at once.
//
// A multiply chain multiplies by m = -1 (a value the compiler cannot know: it comes from argc;
// the multiplier's timing does not depend on it), an add chain adds a and subtracts it again (a
// subtraction is an add-pipe operation), so the values stay near 1 (no overflow, no
// subnormals); under strict IEEE semantics (-ffp-contract=off, no fast-math) the compiler may
// neither fold nor fuse any of them.
#include <omp.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

enum kind { MUL, ADD, MIX };
static const char *const kind_names[] = {"mul", "add", "mix"};

struct operands {
    float m, a;
};

// Runs `iters` steps on ACC chains of BYTES-wide vectors, two operations per chain and step;
// for MIX the even chains multiply and the odd chains add. Returns the sum of the final values.
template <int BYTES, int ACC, kind K>
[[gnu::always_inline]] static inline float chains(long iters, operands o)
{
    typedef float vec __attribute__((vector_size(BYTES)));
    constexpr int LANES = BYTES / 4;
    vec acc[ACC];
    const vec m = vec{} + o.m, a = vec{} + o.a;
    for (int i = 0; i < ACC; i++)
        acc[i] = (vec{} + 1.0f) + (float)i * 1e-3f;
    for (long it = 0; it < iters; it++) {
#pragma GCC unroll 32
        for (int i = 0; i < ACC; i++) {
            if (K == MUL || (K == MIX && i % 2 == 0))
                acc[i] = acc[i] * m;
            else
                acc[i] = acc[i] + a;
        }
#pragma GCC unroll 32
        for (int i = 0; i < ACC; i++) {
            if (K == MUL || (K == MIX && i % 2 == 0))
                acc[i] = acc[i] * m;
            else
                acc[i] = acc[i] - a;
        }
    }
    float s = 0.0f;
    for (int i = 0; i < ACC; i++)
        for (int l = 0; l < LANES; l++)
            s += acc[i][l];
    return s;
}

typedef float chains_fn(long iters, operands o);

enum { REPEATS = 7 };  // timed runs of each kind and width, the best of which counts

#define WIDTH_FUNCTIONS(name, isa, bytes, acc)                                                       \
    [[gnu::target(isa), gnu::noinline]] static float name##_mul(long iters, operands o)               \
    {                                                                                                 \
        return chains<bytes, acc, MUL>(iters, o);                                                     \
    }                                                                                                 \
    [[gnu::target(isa), gnu::noinline]] static float name##_add(long iters, operands o)               \
    {                                                                                                 \
        return chains<bytes, acc, ADD>(iters, o);                                                     \
    }                                                                                                 \
    [[gnu::target(isa), gnu::noinline]] static float name##_mix(long iters, operands o)               \
    {                                                                                                 \
        return chains<bytes, acc, MIX>(iters, o);                                                     \
    }

struct width {
    const char *name;
    int bits, accumulators, registers;
    chains_fn *fn[3];
    bool (*supported)(void);
};

static bool always(void)
{
    return true;
}

#if defined(__x86_64__)
WIDTH_FUNCTIONS(sse2, "sse2", 16, 14)
WIDTH_FUNCTIONS(avx2, "avx2", 32, 14)
WIDTH_FUNCTIONS(avx512, "avx512f", 64, 24)
static bool has_avx2(void)
{
    return __builtin_cpu_supports("avx2");
}
static bool has_avx512(void)
{
    return __builtin_cpu_supports("avx512f");
}
static const width WIDTHS[] = {
    {"sse2", 128, 14, 16, {sse2_mul, sse2_add, sse2_mix}, always},
    {"avx2", 256, 14, 16, {avx2_mul, avx2_add, avx2_mix}, has_avx2},
    {"avx512", 512, 24, 32, {avx512_mul, avx512_add, avx512_mix}, has_avx512},
};
#elif defined(__aarch64__)
WIDTH_FUNCTIONS(neon, "+simd", 16, 24)
static const width WIDTHS[] = {{"neon", 128, 24, 32, {neon_mul, neon_add, neon_mix}, always}};
#else
WIDTH_FUNCTIONS(generic, "default", 16, 14)
static const width WIDTHS[] = {{"generic", 128, 14, 16, {generic_mul, generic_add, generic_mix}, always}};
#endif

// Integer adds per second of one dependent chain: the core's clock, since a dependent add of
// two registers takes one cycle on every x86-64 and aarch64 core. The loop counter runs beside
// the chain, not in it. Returns 0 where there is no such chain.
static double chain_hz(double seconds)
{
#if defined(__x86_64__) || defined(__aarch64__)
    const double BLOCK = 1000.0;
    unsigned long x = 0, step = (unsigned long)(seconds > 0) + 1;
    long blocks = 0;
    double t0 = omp_get_wtime(), t1;
    do {
        for (int r = 0; r < 100; r++) {
#if defined(__x86_64__)
            asm volatile(".rept 1000\n\taddq %1, %0\n\t.endr" : "+r"(x) : "r"(step));
#else
            asm volatile(".rept 1000\n\tadd %0, %0, %1\n\t.endr" : "+r"(x) : "r"(step));
#endif
        }
        blocks += 100;
        t1 = omp_get_wtime();
    } while (t1 - t0 < seconds);
    if (x == 1)  // never: keeps x alive
        std::puts("");
    return (double)blocks * BLOCK / (t1 - t0);
#else
    (void)seconds;
    return 0.0;
#endif
}

// The mean clock of a team of `threads` threads all running the chain at once (every core of
// the team busy, as during the measurements), in GHz: each thread's best of 50 runs of 2 ms,
// since time that another process takes from a thread only lowers its figure, and on a shared
// machine a run of a few milliseconds is often not interrupted where a longer one would be.
static double team_clock_ghz(int threads)
{
    double sum = 0.0;
    int team = 0;
#pragma omp parallel num_threads(threads) reduction(+ : sum)
    {
#pragma omp masked
        team = omp_get_num_threads();
        double best = 0.0;
        for (int r = 0; r < 50; r++) {
            double hz = chain_hz(0.002);
            best = hz > best ? hz : best;
        }
        sum += best;
    }
    return sum / team / 1e9;
}

// GFLOP/s of a team of `threads` threads, each running `iters` steps of ACC chains of `lanes`
// lanes, timed from the team's start to its last thread's end: the best of `repeats` (time that
// other processes take only lowers a figure).
static double measure(chains_fn *fn, int accumulators, int lanes, int threads, long iters, int repeats, operands o,
                      float *sink)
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
            float s = fn(iters, o);
#pragma omp atomic
            *sink += s;
#pragma omp barrier
#pragma omp masked
            t1 = omp_get_wtime();
        }
        double rate = 2.0 * accumulators * lanes * (double)iters * team / (t1 - t0) / 1e9;
        if (rate > best)
            best = rate;
    }
    return best;
}

// The MHz that /proc/cpuinfo gives for the first processor (under a hypervisor often the
// nominal clock, not the one the core runs at), or 0.
static double cpuinfo_mhz(void)
{
    FILE *f = std::fopen("/proc/cpuinfo", "r");
    if (!f)
        return 0.0;
    char line[512];
    double mhz = 0.0;
    while (std::fgets(line, sizeof line, f)) {
        if (std::strncmp(line, "cpu MHz", 7) == 0) {
            const char *colon = std::strchr(line, ':');
            if (colon)
                mhz = std::atof(colon + 1);
            break;
        }
    }
    std::fclose(f);
    return mhz;
}

int main(int argc, char **argv)
{
    if (argc != 2 || atoi(argv[1]) < 1) {
        fprintf(stderr, "usage: %s THREADS\n", argv[0]);
        return 2;
    }
    const int threads = atoi(argv[1]);
    // The operands depend on argc (2 here), so the compiler cannot know them: m = -1, a = 1e-3.
    const operands o = {(float)(1 - argc), (float)(argc - 1) * 1e-3f};
    float sink = 0.0f;
    int team = 0;
#pragma omp parallel num_threads(threads)
#pragma omp masked
    team = omp_get_num_threads();

    const double ghz_before = team_clock_ghz(threads);
    std::vector<double> results[sizeof WIDTHS / sizeof WIDTHS[0]];
    std::vector<long> steps(sizeof WIDTHS / sizeof WIDTHS[0]);
    for (size_t w = 0; w < sizeof WIDTHS / sizeof WIDTHS[0]; w++) {
        const width &v = WIDTHS[w];
        if (!v.supported())
            continue;
        // Calibrate: double the step count until one thread's mix takes at least 50 ms (the
        // kinds of one pipe alone twice that).
        long iters = 1 << 12;
        for (;;) {
            double t0 = omp_get_wtime();
            sink += v.fn[MIX](iters, o);
            if (omp_get_wtime() - t0 >= 0.05 || iters > (1L << 40))
                break;
            iters *= 2;
        }
        steps[w] = iters;
        for (int k = MUL; k <= MIX; k++)
            results[w].push_back(measure(v.fn[k], v.accumulators, v.bits / 32, threads, iters, REPEATS, o, &sink));
    }
    const double ghz_after = team_clock_ghz(threads);
    // The higher of the two: the lower one is the more likely to have lost time to other load.
    const double ghz = ghz_before > ghz_after ? ghz_before : ghz_after;

    printf("{\"threads\": %d, \"team\": %d, \"clock_ghz\": %.4f, \"clock_ghz_before\": %.4f, "
           "\"clock_ghz_after\": %.4f, \"clock_method\": \"%s\", \"cpuinfo_mhz\": %.1f, \"widths\": {",
           threads, team, ghz, ghz_before, ghz_after,
           ghz > 0 ? "dependent integer adds, one per cycle, on every thread of the team" : "none", cpuinfo_mhz());
    bool first = true;
    for (size_t w = 0; w < sizeof WIDTHS / sizeof WIDTHS[0]; w++) {
        const width &v = WIDTHS[w];
        printf("%s\"%s\": {\"bits\": %d, \"lanes\": %d, \"accumulators\": %d, \"registers\": %d, \"supported\": %s",
               first ? "" : ", ", v.name, v.bits, v.bits / 32, v.accumulators, v.registers,
               results[w].empty() ? "false" : "true");
        first = false;
        if (!results[w].empty()) {
            printf(", \"steps\": %ld", steps[w]);
            for (int k = MUL; k <= MIX; k++) {
                double gflops = results[w][k];
                printf(", \"%s_gflops\": %.3f", kind_names[k], gflops);
                if (ghz > 0) {
                    double per_cycle = gflops / team / ghz;
                    printf(", \"%s_flops_per_cycle_per_core\": %.3f, \"%s_vector_ops_per_cycle_per_core\": %.3f",
                           kind_names[k], per_cycle, kind_names[k], per_cycle / (v.bits / 32));
                }
            }
        }
        printf("}");
    }
    printf("}, \"checksum\": %g}\n", (double)sink);
    return 0;
}
