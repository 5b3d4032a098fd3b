// Memory bandwidth of streaming kernels over arrays much larger than the last-level cache, on a
// team of threads, each thread streaming its own contiguous block (the static schedule):
//   read   s += x[i]               (4 bytes per element)
//   triad  a[i] = b[i] + q * c[i]  (12 bytes per element, counted as STREAM does: the write's
//                                   read-for-ownership is not counted)
//
//   mem_bandwidth MIB THREADS REPEATS   prints one JSON object with the best GB/s (1e9 bytes/s)
//                                       of each kernel over REPEATS runs; MIB is the total size
//                                       of the triad's three arrays, the read kernel streams all
//                                       three back to back
#include <omp.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#if defined(__AVX512F__)
#define VECTOR_BYTES 64
#elif defined(__AVX__)
#define VECTOR_BYTES 32
#else
#define VECTOR_BYTES 16
#endif

typedef float vec __attribute__((vector_size(VECTOR_BYTES)));
static const int UNROLL = 8;  // independent accumulators of the read kernel

int main(int argc, char **argv)
{
    if (argc != 4 || atol(argv[1]) < 1 || atoi(argv[2]) < 1 || atoi(argv[3]) < 1) {
        fprintf(stderr, "usage: %s MIB THREADS REPEATS\n", argv[0]);
        return 2;
    }
    const long mib = atol(argv[1]);
    const int threads = atoi(argv[2]), repeats = atoi(argv[3]);
    // One array of `n` vectors, a multiple of UNROLL, is a third of the total size.
    const long n = (mib * 1024 * 1024 / 3 / VECTOR_BYTES) / UNROLL * UNROLL;
    vec *all = (vec *)aligned_alloc(VECTOR_BYTES, 3 * n * sizeof(vec));
    if (!all) {
        fprintf(stderr, "mem_bandwidth: cannot allocate %ld MiB\n", mib);
        return 1;
    }
    vec *a = all, *b = all + n, *c = all + 2 * n;
    const float q = 1.0f + (float)argc * 1e-3f;
    float sink = 0.0f;

    // First touch by the same threads and schedule as the measurements.
#pragma omp parallel for schedule(static) num_threads(threads)
    for (long i = 0; i < n; i++) {
        a[i] = vec{} + 0.0f;
        b[i] = vec{} + 1.0f;
        c[i] = vec{} + 2.0f;
    }

    double best_read = 0.0, best_triad = 0.0;
    for (int r = 0; r < repeats; r++) {
        // read: all three arrays, 3n vectors, in blocks of UNROLL vectors.
        float total = 0.0f;
        double t0 = omp_get_wtime();
#pragma omp parallel num_threads(threads) reduction(+ : total)
        {
            vec acc[UNROLL] = {};
#pragma omp for schedule(static)
            for (long i = 0; i < 3 * n; i += UNROLL) {
#pragma GCC unroll 8
                for (int u = 0; u < UNROLL; u++)
                    acc[u] = acc[u] + all[i + u];
            }
            for (int u = 0; u < UNROLL; u++)
                for (int l = 0; l < VECTOR_BYTES / 4; l++)
                    total += acc[u][l];
        }
        double t1 = omp_get_wtime();
        sink += total;
        double read = 3.0 * n * sizeof(vec) / (t1 - t0) / 1e9;
        if (read > best_read)
            best_read = read;

        const vec vq = vec{} + q;
        t0 = omp_get_wtime();
#pragma omp parallel for schedule(static) num_threads(threads)
        for (long i = 0; i < n; i++)
            a[i] = b[i] + vq * c[i];
        t1 = omp_get_wtime();
        sink += a[n / 2][0];
        double triad = 3.0 * n * sizeof(vec) / (t1 - t0) / 1e9;
        if (triad > best_triad)
            best_triad = triad;
    }
    printf("{\"threads\": %d, \"mib\": %.1f, \"repeats\": %d, \"read_gbs\": %.3f, \"triad_gbs\": %.3f, "
           "\"checksum\": %g}\n",
           threads, 3.0 * n * sizeof(vec) / (1024.0 * 1024.0), repeats, best_read, best_triad, (double)sink);
    free(all);
    return 0;
}
