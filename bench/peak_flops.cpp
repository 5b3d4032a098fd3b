// Peak float32 throughput of separate multiplies and of separate adds (never fused), on one
// thread and on a team of threads, for every vector width that this processor supports: SSE2
// (128-bit), AVX2 (256-bit) and AVX-512 (512-bit) on x86-64, NEON (128-bit) on aarch64. Each
// width is its own function, compiled for its instruction set with a target attribute (the
// probe is built for the baseline ISA, as the kernel is), so that a kernel path is judged
// against the peak of its own width.
//
//   peak_flops THREADS   prints one JSON object: for each width, GFLOP/s of vmul alone, vadd
//                        alone, an even mix of both on loaded values, and chains of each side
//                        by side in registers, each the best of 7 runs; and the
//                        clock of the team's cores, measured with a dependent chain of integer
//                        adds (one cycle each), with what the figures come to per cycle and core
//
// Every thread runs ACC independent chains, all kept in registers: accumulators, constants and
// the mix's products together fit the vector register file (16 registers for SSE2 and AVX2: 12
// accumulators; 32 for AVX-512 and NEON: 24), since a chain that spills to the stack measures
// loads and stores, not the arithmetic units. The multiply and the add kinds are chains of one
// operation each: ACC chains more than cover the latency of two pipes (Zen 5: 4 cycles a
// multiply, so 8 chains at the least; Intel: 2 shared pipes, 4 cycles).
//
// The mix is what the kernel does: a value loaded from L1 (a small block of the same values
// over and over), multiplied by a constant and added into a sum, half of the steps adding and
// half subtracting. Only the adds form chains; the multiplies depend on nothing but their load,
// so a core with separate multiply and add pipes (AMD's: two of each) runs all four at once.
// Chains of multiplies beside chains of adds cannot show that on 16 registers where a multiply
// takes 4 cycles (Zen 5: 7 and 7 chains measured 3.1 of the 4 vector operations a cycle the
// pipes issue; the loaded form 4.0 at every width). Where the latencies are shorter, the
// side-by-side chains (`split`: half of the ACC chains multiply, half add) can pass the loaded
// form: on Zen 4, whose 512-bit operations each take two slots of its 256-bit pipes, AVX-512
// split reached 1.98 of the 2 operations a cycle and the loaded mix 1.77 (AVX2: 3.61 and
// 3.88 of 4). Neither form reaches the peak on every core, so a width's peak is the best of
// all four kinds.
//
// A multiply chain multiplies by m = -1 (a value the compiler cannot know: it comes from argc;
// the multiplier's timing does not depend on it), an add chain adds a and subtracts it again (a
// subtraction is an add-pipe operation), so the values stay near 1 (no overflow, no
// subnormals); the mix's loaded values are a as well, read from two different blocks for the
// add and the subtract, so that the compiler cannot share one product between them. Under
// strict IEEE semantics (-ffp-contract=off, no fast-math) the compiler may neither fold nor
// fuse any of them.
#include <omp.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

enum kind { MUL, ADD, MIX, SPLIT, KINDS };
static const char *const kind_names[KINDS] = {"mul", "add", "mix", "split"};

// Operations per chain and step of each kind.
static const int step_ops[KINDS] = {2, 2, 4, 2};

struct operands {
    float m, a;
    const float *loaded;  // 2·ACC vectors of the widest width, every element a
};

// Runs `iters` steps on ACC chains of BYTES-wide vectors, step_ops[K] operations per chain and
// step. Returns the sum of the final values.
template <int BYTES, int ACC, kind K>
[[gnu::always_inline]] static inline float chains(long iters, operands o)
{
    typedef float vec __attribute__((vector_size(BYTES)));
    constexpr int LANES = BYTES / 4;
    vec acc[ACC];
    const vec m = vec{} + o.m, a = vec{} + o.a;
    for (int i = 0; i < ACC; i++)
        acc[i] = (vec{} + 1.0f) + (float)i * 1e-3f;
    const float *loaded = o.loaded;
    for (long it = 0; it < iters; it++) {
        // The block may have changed, as far as the compiler knows: it loads and multiplies
        // again on every step, instead of keeping the products of the first.
        asm volatile("" : "+r"(loaded));
#pragma GCC unroll 32
        for (int i = 0; i < ACC; i++) {
            vec x;
            std::memcpy(&x, loaded + i * LANES, sizeof x);
            if (K == MUL || (K == SPLIT && i < ACC / 2))
                acc[i] = acc[i] * m;
            else if (K == ADD || K == SPLIT)
                acc[i] = acc[i] + a;
            else
                acc[i] = acc[i] - x * m;
        }
#pragma GCC unroll 32
        for (int i = 0; i < ACC; i++) {
            vec x;
            std::memcpy(&x, loaded + (ACC + i) * LANES, sizeof x);
            if (K == MUL || (K == SPLIT && i < ACC / 2))
                acc[i] = acc[i] * m;
            else if (K == ADD || K == SPLIT)
                acc[i] = acc[i] - a;
            else
                acc[i] = acc[i] + x * m;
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
    }                                                                                                 \
    [[gnu::target(isa), gnu::noinline]] static float name##_split(long iters, operands o)             \
    {                                                                                                 \
        return chains<bytes, acc, SPLIT>(iters, o);                                                   \
    }

struct width {
    const char *name;
    int bits, accumulators, registers;
    chains_fn *fn[KINDS];
    bool (*supported)(void);
};

static bool always(void)
{
    return true;
}

#if defined(__x86_64__)
WIDTH_FUNCTIONS(sse2, "sse2", 16, 12)
WIDTH_FUNCTIONS(avx2, "avx2", 32, 12)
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
    {"sse2", 128, 12, 16, {sse2_mul, sse2_add, sse2_mix, sse2_split}, always},
    {"avx2", 256, 12, 16, {avx2_mul, avx2_add, avx2_mix, avx2_split}, has_avx2},
    {"avx512", 512, 24, 32, {avx512_mul, avx512_add, avx512_mix, avx512_split}, has_avx512},
};
#elif defined(__aarch64__)
WIDTH_FUNCTIONS(neon, "+simd", 16, 24)
static const width WIDTHS[] = {{"neon", 128, 24, 32, {neon_mul, neon_add, neon_mix, neon_split}, always}};
#else
WIDTH_FUNCTIONS(generic, "default", 16, 12)
static const width WIDTHS[] = {{"generic", 128, 12, 16, {generic_mul, generic_add, generic_mix, generic_split}, always}};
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
static double measure(chains_fn *fn, int ops, int accumulators, int lanes, int threads, long iters, int repeats,
                      operands o, float *sink)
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
        double rate = (double)ops * accumulators * lanes * (double)iters * team / (t1 - t0) / 1e9;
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
    const float a = (float)(argc - 1) * 1e-3f;
    alignas(64) static float loaded[2 * 32 * 16];
    for (float &x : loaded)
        x = a;
    const operands o = {(float)(1 - argc), a, loaded};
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
        // kinds of one pipe alone, with half its operations a step on half its pipes, as long).
        long iters = 1 << 12;
        for (;;) {
            double t0 = omp_get_wtime();
            sink += v.fn[MIX](iters, o);
            if (omp_get_wtime() - t0 >= 0.05 || iters > (1L << 40))
                break;
            iters *= 2;
        }
        steps[w] = iters;
        for (int k = MUL; k < KINDS; k++)
            results[w].push_back(
                measure(v.fn[k], step_ops[k], v.accumulators, v.bits / 32, threads, iters, REPEATS, o, &sink));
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
            for (int k = MUL; k < KINDS; k++) {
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
