// Times every compiled path of the plane-sum kernel that this processor supports on the same
// planes, through plane_loop_on_path (kernel.h). The extension module always runs the fastest
// supported path; this program also times the others (the scalar path, SSE2 and AVX2 on an
// AVX-512 machine), for the benchmark's per-path table. Built beside the extension module,
// never installed.
//
//   kernel_paths_bench --list
//       one JSON object: every compiled path, whether this processor supports it, and the one
//       that ssim_plane_sums runs (the fastest supported)
//   kernel_paths_bench FILE N HEIGHT WIDTH TAPS C1 C2 THREADS REPEATS [PATH,...]
//       times the paths (default: every supported one) on the planes in FILE: N*HEIGHT*WIDTH
//       float32 of planes1, then as many of planes2, then TAPS float32 of the window, native
//       byte order. FILE "-" makes deterministic random planes in [0, 1) and a box window
//       instead. Prints one JSON object: each path's timed seconds and its per-plane sums
//       (as %.17g, which reads back to the same double)
//
// Each call is timed as ssim_plane_sums runs it: the work arrays are allocated for the call (as
// NumPy allocates them: malloc, with huge pages advised for blocks of 4 MiB and more) and freed
// after it, and the num_threads of the call is THREADS. As the benchmark times the Python
// calls: each path runs once untimed, then REPEATS rounds in which every path runs once, in an
// order that rotates from round to round; with more than one thread each timed run comes right
// after an untimed run of the same path, so that the team's threads are awake.
#include "kernel.h"

#include <sys/mman.h>

#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

// A block as NumPy allocates a large array's data: malloc, and for 4 MiB or more madvise with
// MADV_HUGEPAGE over its whole pages (NumPy's default on Linux).
static void *numpy_like_alloc(size_t bytes)
{
    void *p = std::malloc(bytes ? bytes : 1);
    if (!p) {
        std::fprintf(stderr, "kernel_paths_bench: cannot allocate %zu bytes\n", bytes);
        std::exit(1);
    }
#if defined(MADV_HUGEPAGE)
    if (bytes >= (size_t)1 << 22) {
        const uintptr_t page = 4096;
        uintptr_t begin = ((uintptr_t)p + page - 1) / page * page, end = ((uintptr_t)p + bytes) / page * page;
        if (end > begin)
            madvise((void *)begin, end - begin, MADV_HUGEPAGE);
    }
#endif
    return p;
}

struct inputs {
    int64_t n, height, width, taps;
    float c1, c2;
    float *planes1, *planes2, *kernel;
};

struct result {
    std::vector<double> sum_l_cs, sum_cs;
};

// One call on `path` with `threads` threads, its work arrays allocated and freed as the
// extension module's are (in the same order); returns its wall time in seconds.
static double call(const inputs &in, int path, int32_t threads, result *out)
{
    using clock = std::chrono::steady_clock;
    const int64_t out_h = in.height - in.taps + 1, out_w = in.width - in.taps + 1;
    auto t0 = clock::now();
    double *sum_l_cs = (double *)numpy_like_alloc(sizeof(double) * in.n);
    double *sum_cs = (double *)numpy_like_alloc(sizeof(double) * in.n);
    float *hsum = (float *)numpy_like_alloc(sizeof(float) * in.height * MOMENTS * out_w);
    float *prod =
        (float *)numpy_like_alloc(sizeof(float) * threads * plane_loop_prod_rows(SAMPLES_FLOAT32) * in.width);
    float *vrow = (float *)numpy_like_alloc(sizeof(float) * threads * MOMENTS * out_w);
    double *row_l_cs = (double *)numpy_like_alloc(sizeof(double) * out_h);
    double *row_cs = (double *)numpy_like_alloc(sizeof(double) * out_h);
    plane_loop_args a = {
        .n_planes = in.n, .height = in.height, .width = in.width, .taps = in.taps,
        .out_h = out_h, .out_w = out_w, .c1 = in.c1, .c2 = in.c2, .slots = threads,
        .planes1 = in.planes1, .planes2 = in.planes2, .kernel = in.kernel,
        .hsum = hsum, .prod = prod, .vrow = vrow,
        .row_l_cs = row_l_cs, .row_cs = row_cs,
        .sum_l_cs = sum_l_cs, .sum_cs = sum_cs,
    };
    plane_loop_on_path(&a, path);
    if (out) {
        out->sum_l_cs.assign(sum_l_cs, sum_l_cs + in.n);
        out->sum_cs.assign(sum_cs, sum_cs + in.n);
    }
    std::free(row_cs);
    std::free(row_l_cs);
    std::free(vrow);
    std::free(prod);
    std::free(hsum);
    std::free(sum_cs);
    std::free(sum_l_cs);
    return std::chrono::duration<double>(clock::now() - t0).count();
}

static void print_list(void)
{
    std::printf("{\"paths\": [");
    for (int p = 0; p < kernel_path_count(); p++)
        std::printf("%s{\"name\": \"%s\", \"supported\": %s}", p ? ", " : "", kernel_path_name(p),
                    kernel_path_supported(p) ? "true" : "false");
    std::printf("], \"api_path\": \"%s\"}\n", kernel_path_name(kernel_fastest_path()));
}

static bool parse_int(const char *s, int64_t lo, int64_t *v)
{
    char *end;
    long long x = std::strtoll(s, &end, 10);
    if (*s == '\0' || *end != '\0' || x < lo)
        return false;
    *v = x;
    return true;
}

static uint64_t next_random(uint64_t *state)
{
    *state ^= *state << 13;
    *state ^= *state >> 7;
    *state ^= *state << 17;
    return *state;
}

static void print_doubles(const std::vector<double> &v)
{
    std::printf("[");
    for (size_t i = 0; i < v.size(); i++)
        std::printf("%s%.17g", i ? ", " : "", v[i]);
    std::printf("]");
}

int main(int argc, char **argv)
{
    if (argc == 2 && std::strcmp(argv[1], "--list") == 0) {
        print_list();
        return 0;
    }
    int64_t n, height, width, taps, threads, repeats;
    if ((argc != 10 && argc != 11) || !parse_int(argv[2], 1, &n) || !parse_int(argv[3], 1, &height) ||
        !parse_int(argv[4], 1, &width) || !parse_int(argv[5], 1, &taps) || !parse_int(argv[8], 1, &threads) ||
        !parse_int(argv[9], 0, &repeats) || taps > height || taps > width || threads > 1 << 20) {
        std::fprintf(stderr,
                     "usage: %s --list\n"
                     "       %s FILE|- N HEIGHT WIDTH TAPS C1 C2 THREADS REPEATS [PATH,...]\n",
                     argv[0], argv[0]);
        return 2;
    }
    inputs in = {n, height, width, taps, std::strtof(argv[6], nullptr), std::strtof(argv[7], nullptr),
                 nullptr, nullptr, nullptr};
    const size_t count = (size_t)(n * height * width);
    in.planes1 = (float *)numpy_like_alloc(count * sizeof(float));
    in.planes2 = (float *)numpy_like_alloc(count * sizeof(float));
    in.kernel = (float *)numpy_like_alloc((size_t)taps * sizeof(float));
    if (std::strcmp(argv[1], "-") == 0) {
        uint64_t state = 0x9E3779B97F4A7C15ull;
        for (size_t i = 0; i < count; i++) {
            in.planes1[i] = (float)(next_random(&state) >> 40) * (1.0f / 16777216.0f);
            in.planes2[i] = (float)(next_random(&state) >> 40) * (1.0f / 16777216.0f);
        }
        for (int64_t j = 0; j < taps; j++)
            in.kernel[j] = 1.0f / (float)taps;
    } else {
        FILE *f = std::fopen(argv[1], "rb");
        if (!f || std::fread(in.planes1, sizeof(float), count, f) != count ||
            std::fread(in.planes2, sizeof(float), count, f) != count ||
            std::fread(in.kernel, sizeof(float), (size_t)taps, f) != (size_t)taps || std::fgetc(f) != EOF) {
            std::fprintf(stderr, "kernel_paths_bench: %s does not hold 2 x %zu + %" PRId64 " float32\n", argv[1],
                         count, taps);
            return 1;
        }
        std::fclose(f);
    }

    std::vector<int> paths;
    if (argc == 11) {
        std::string list = argv[10];
        size_t start = 0;
        while (start <= list.size()) {
            size_t comma = list.find(',', start);
            std::string name = list.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
            int found = -1;
            for (int p = 0; p < kernel_path_count(); p++)
                if (name == kernel_path_name(p))
                    found = p;
            if (found < 0) {
                std::fprintf(stderr, "kernel_paths_bench: no compiled path %s\n", name.c_str());
                return 2;
            }
            if (kernel_path_supported(found))
                paths.push_back(found);
            if (comma == std::string::npos)
                break;
            start = comma + 1;
        }
    } else {
        for (int p = 0; p < kernel_path_count(); p++)
            if (kernel_path_supported(p))
                paths.push_back(p);
    }

    const int32_t t = (int32_t)threads;
    std::vector<result> results(paths.size());
    std::vector<std::vector<double>> times(paths.size());
    for (size_t i = 0; i < paths.size(); i++)
        call(in, paths[i], t, &results[i]);  // untimed: the result, and warm caches and threads
    for (int64_t r = 0; r < repeats; r++) {
        for (size_t j = 0; j < paths.size(); j++) {
            size_t i = (j + (size_t)r) % paths.size();
            if (t > 1)
                call(in, paths[i], t, nullptr);
            times[i].push_back(call(in, paths[i], t, nullptr));
        }
    }

    std::printf("{\"n\": %" PRId64 ", \"height\": %" PRId64 ", \"width\": %" PRId64 ", \"taps\": %" PRId64
                ", \"threads\": %d, \"repeats\": %" PRId64 ", \"api_path\": \"%s\", \"paths\": [",
                n, height, width, taps, t, repeats, kernel_path_name(kernel_fastest_path()));
    for (size_t i = 0; i < paths.size(); i++) {
        std::printf("%s{\"name\": \"%s\", \"times_s\": ", i ? ", " : "", kernel_path_name(paths[i]));
        print_doubles(times[i]);
        std::printf(", \"sum_l_cs\": ");
        print_doubles(results[i].sum_l_cs);
        std::printf(", \"sum_cs\": ");
        print_doubles(results[i].sum_cs);
        std::printf("}");
    }
    std::printf("]}\n");
    std::free(in.kernel);
    std::free(in.planes2);
    std::free(in.planes1);
    return 0;
}
