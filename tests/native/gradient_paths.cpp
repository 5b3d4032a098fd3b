// Runs every compiled path of the gradient kernel on the same inputs and compares each path's
// gradient, sums, map and range notes with the scalar path's, bit for bit, for float and double
// reals, on planes whose rows are narrower than a vector, a multiple of one, or neither, with
// samples inside and outside the checked range, the scalar path on one thread and the path on
// one or several (and batches whose chunks run on from plane to plane, in one group of planes
// or several). Prints one line
// per path; exits 1 on the first difference.
#include "gradient.h"
#include "kernel.h"
#include "schedule.h"

#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

struct case_shape {
    int64_t n_planes, height, width, taps;
    int32_t threads;
};

static uint64_t next_random(uint64_t *state)
{
    *state ^= *state << 13;
    *state ^= *state >> 7;
    *state ^= *state << 17;
    return *state;
}

// Everything a run gives, as bytes.
struct run_result {
    std::vector<unsigned char> grad, map, sums;
    std::vector<int8_t> outside;
};

template <class R>
static run_result run(const case_shape &c, const std::vector<R> &x, const std::vector<R> &y,
                      const std::vector<R> &kernel, bool with_map, int path, int32_t threads)
{
    const int64_t out_h = c.height - c.taps + 1, out_w = c.width - c.taps + 1;
    std::vector<R> grad(x.size()), map(with_map ? c.n_planes * out_h * out_w : 0);
    std::vector<double> sums(2 * c.n_planes);
    std::vector<int8_t> outside(c.n_planes);
    gradient_args a = {
        .n_planes = c.n_planes, .height = c.height, .width = c.width, .taps = c.taps,
        .out_h = out_h, .out_w = out_w, .c1 = (R)1e-4, .c2 = (R)9e-4,
        .slots = threads, .runtime = RUNTIME_OPENMP, .wide = sizeof(R) == sizeof(double),
        .planes1 = x.data(), .planes2 = y.data(), .kernel = kernel.data(),
        .grad = grad.data(), .sum_l_cs = sums.data(), .sum_cs = sums.data() + c.n_planes,
        .map = with_map ? map.data() : NULL, .low = -1.0, .high = 2.0, .outside = outside.data(),
        .work = NULL,
    };
    std::vector<char> work(gradient_work_bytes(&a));
    a.work = work.data();
    gradient_on_path(&a, path);
    run_result r;
    auto bytes = [](const auto &v) {
        const unsigned char *p = (const unsigned char *)v.data();
        return std::vector<unsigned char>(p, p + v.size() * sizeof v[0]);
    };
    r.grad = bytes(grad);
    r.map = bytes(map);
    r.sums = bytes(sums);
    r.outside = outside;
    return r;
}

// The case's planes in [0, 1), but for a sample of 3.0 in the last plane's middle where
// `outlier`; and a Gaussian window of sigma 1.5.
template <class R>
static bool same_on_path(const case_shape &c, bool outlier, bool with_map, int path)
{
    uint64_t state = 0x9e3779b97f4a7c15ull ^ (uint64_t)(c.height * 131 + c.width * 7 + c.taps);
    std::vector<R> x(c.n_planes * c.height * c.width), y(x.size()), kernel(c.taps);
    for (size_t i = 0; i < x.size(); i++) {
        x[i] = (R)((next_random(&state) >> 40) * (1.0 / 16777216.0));
        y[i] = (R)(0.7 * x[i] + 0.3 * ((next_random(&state) >> 40) * (1.0 / 16777216.0)));
    }
    if (outlier)
        y[x.size() - c.height * c.width / 2 - 1] = 3.0;
    double total = 0.0;
    for (int64_t j = 0; j < c.taps; j++)
        total += std::exp(-0.5 * std::pow((j - (c.taps - 1) / 2.0) / 1.5, 2));
    for (int64_t j = 0; j < c.taps; j++)
        kernel[j] = (R)(std::exp(-0.5 * std::pow((j - (c.taps - 1) / 2.0) / 1.5, 2)) / total);
    // The scalar path on one thread, the path on the case's threads.
    const run_result want = run<R>(c, x, y, kernel, with_map, 0, 1);
    const run_result got = run<R>(c, x, y, kernel, with_map, path, c.threads);
    return want.grad == got.grad && want.map == got.map && want.sums == got.sums && want.outside == got.outside &&
           want.outside.back() == (int8_t)outlier;
}

int main()
{
    const case_shape shapes[] = {
        {1, 11, 11, 11, 1},  {2, 12, 14, 11, 1}, {1, 9, 20, 3, 1},   {3, 17, 18, 7, 2},
        {1, 40, 37, 11, 3},  {2, 64, 80, 11, 4}, {1, 120, 53, 5, 7}, {1, 30, 26, 1, 1},
        {1, 200, 131, 11, 5},  {40, 12, 13, 5, 5}, {5, 1500, 12, 5, 3},
    };
    int status = 0;
    for (int path = 1; path < kernel_path_count(); path++) {
        if (!kernel_path_supported(path)) {
            std::printf("path %s: not supported by this processor, skipped\n", kernel_path_name(path));
            continue;
        }
        size_t cases = 0;
        bool same = true;
        for (const case_shape &c : shapes) {
            for (int variant = 0; variant < 8 && same; variant++) {
                const bool outlier = variant & 1, with_map = variant & 2, wide = variant & 4;
                same = wide ? same_on_path<double>(c, outlier, with_map, path)
                            : same_on_path<float>(c, outlier, with_map, path);
                if (!same)
                    std::printf("path %s: differs from scalar for N=%" PRId64 " H=%" PRId64 " W=%" PRId64
                                " taps=%" PRId64 " threads=%d outlier=%d map=%d %s\n",
                                kernel_path_name(path), c.n_planes, c.height, c.width, c.taps, c.threads,
                                outlier, with_map, wide ? "double" : "float");
                cases++;
            }
        }
        if (!same) {
            status = 1;
            continue;
        }
        std::printf("path %s: %zu cases, bit-identical to scalar\n", kernel_path_name(path), cases);
    }
    return status;
}
