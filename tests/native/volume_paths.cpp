// Runs every compiled path of the volume loop on the same inputs and compares each path's
// slice sums, volume sums, maps and range notes with the scalar path's on one thread, bit for
// bit, for every sample type, on teams of several threads of both runtimes (chunks of output
// slices that start inside a volume and run into the next). Prints one line per path; exits 1
// on any difference.
#include "kernel.h"
#include "schedule.h"
#include "volume.h"

#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

struct volume_case {
    int64_t n_volumes, depth, height, width, taps;
    int32_t threads;
};

struct volume_result {
    std::vector<double> sums, slices;  // l_cs then cs
    std::vector<unsigned char> maps;   // both maps' bytes, with outputs
    std::vector<int8_t> outside;       // with outputs
};

// The float inputs as samples of type `samples`: integers take them scaled to 0 .. 249 (NaN
// and infinities, which they cannot hold, become 0), float64 takes them exactly.
static std::vector<unsigned char> as_samples(const std::vector<float> &from, int32_t samples)
{
    const size_t size[] = {4, 1, 2, 2, 8};
    std::vector<unsigned char> out(from.size() * size[samples]);
    for (size_t i = 0; i < from.size(); i++) {
        const float v = from[i];
        const double whole = std::isfinite(v) ? std::fmod(std::fabs((double)v) * 997.0, 250.0) : 0.0;
        unsigned char *at = out.data() + i * size[samples];
        if (samples == SAMPLES_FLOAT32) {
            std::memcpy(at, &v, 4);
        } else if (samples == SAMPLES_FLOAT64) {
            const double d = v;
            std::memcpy(at, &d, 8);
        } else if (samples == SAMPLES_UINT8) {
            *at = (uint8_t)whole;
        } else {
            const uint16_t u = (uint16_t)whole;  // int16 and uint16 alike: 0 .. 249
            std::memcpy(at, &u, 2);
        }
    }
    return out;
}

static volume_result run(const volume_case &s, int32_t samples, const std::vector<unsigned char> &v1,
                         const std::vector<unsigned char> &v2, const std::vector<float> &kernel, float c1, float c2,
                         int path, int32_t threads, int runtime, bool outputs)
{
    const bool wide = samples == SAMPLES_FLOAT64;
    const size_t real = wide ? 8 : 4;
    std::vector<unsigned char> taps(kernel.size() * real);
    for (size_t j = 0; j < kernel.size(); j++) {
        const double k = kernel[j];
        if (wide)
            std::memcpy(taps.data() + j * 8, &k, 8);
        else
            std::memcpy(taps.data() + j * 4, &kernel[j], 4);
    }
    volume_args a = {};
    a.n_volumes = s.n_volumes;
    a.depth = s.depth;
    a.height = s.height;
    a.width = s.width;
    a.taps = s.taps;
    a.out_d = s.depth - s.taps + 1;
    a.out_h = s.height - s.taps + 1;
    a.out_w = s.width - s.taps + 1;
    a.c1 = c1;
    a.c2 = c2;
    a.slots = threads;
    a.samples = samples;
    a.runtime = runtime;
    a.volumes1 = v1.data();
    a.volumes2 = v2.data();
    a.kernel = taps.data();
    a.low = -1.0;
    a.high = 200.0;
    const size_t slices = (size_t)(a.n_volumes * a.out_d), map = slices * (size_t)(a.out_h * a.out_w) * real;
    volume_result r;
    r.sums.assign(2 * (size_t)a.n_volumes, 0.0);
    r.slices.assign(2 * slices, 0.0);
    std::vector<unsigned char> work((size_t)(volume_team(&a) * volume_block_bytes(&a)) + 64);
    a.work = (char *)(((uintptr_t)work.data() + 63) / 64 * 64);
    a.sum_l_cs = r.sums.data();
    a.sum_cs = r.sums.data() + a.n_volumes;
    a.slice_l_cs = r.slices.data();
    a.slice_cs = r.slices.data() + slices;
    if (outputs) {
        r.maps.assign(2 * map, 0);
        r.outside.assign((size_t)a.n_volumes, 0);
        a.map_l_cs = r.maps.data();
        a.map_cs = r.maps.data() + map;
        a.outside = r.outside.data();
    }
    volume_loop_on_path(&a, path);
    return r;
}

template <class V>
static bool same_bits(const std::vector<V> &x, const std::vector<V> &y)
{
    return x.size() == y.size() && (x.empty() || std::memcmp(x.data(), y.data(), x.size() * sizeof(V)) == 0);
}

int main()
{
    // Widths around the vector widths (4, 8 and 16 lanes, four vectors a step), thin and deep
    // volumes, one to several volumes, teams larger than the chunks they get.
    const volume_case shapes[] = {
        {1, 1, 1, 1, 1, 1},     {2, 3, 4, 5, 3, 2},     {1, 9, 9, 9, 9, 1},      {3, 6, 7, 17, 4, 3},
        {2, 12, 11, 31, 5, 4},  {1, 13, 9, 33, 7, 2},   {2, 11, 12, 64, 11, 3},  {1, 20, 13, 65, 11, 4},
        {3, 16, 20, 24, 3, 7},  {1, 40, 16, 13, 11, 3}, {2, 25, 15, 100, 2, 5},  {1, 30, 11, 129, 8, 6},
        {4, 8, 8, 8, 1, 4},     {1, 17, 19, 47, 6, 2},  {2, 14, 10, 15, 3, 16},
    };
    const float inf = std::numeric_limits<float>::infinity();
    std::mt19937_64 random(12345);
    auto uniform = [&]() { return (float)(random() >> 40) * (1.0f / 16777216.0f); };

    int failures = 0;
    for (int path = 0; path < kernel_path_count(); path++) {
        if (!kernel_path_supported(path)) {
            std::printf("path %s: not supported by this processor, skipped\n", kernel_path_name(path));
            continue;
        }
        size_t cases = 0;
        for (const volume_case &s : shapes) {
            for (int variant = 0; variant < 3; variant++) {
                const size_t count = (size_t)(s.n_volumes * s.depth * s.height * s.width);
                std::vector<float> p1(count), p2(count), kernel((size_t)s.taps);
                for (size_t i = 0; i < count; i++) {
                    p1[i] = uniform();
                    p2[i] = variant == 1 ? p1[i] : uniform() * 255.0f - 8.0f;
                }
                for (float &k : kernel)
                    k = uniform();
                if (variant == 2) {
                    // Non-finite and signed samples, and a zero tap.
                    p1[random() % count] = inf;
                    p2[random() % count] = -inf;
                    p1[random() % count] = -0.0f;
                    kernel[random() % kernel.size()] = 0.0f;
                }
                const float c1 = variant == 2 ? 0.0f : 1e-4f, c2 = variant == 2 ? 0.0f : 9e-4f;
                for (int32_t samples = 0; samples < SAMPLE_TYPES; samples++) {
                    const std::vector<unsigned char> v1 = as_samples(p1, samples), v2 = as_samples(p2, samples);
                    for (bool outputs : {false, true}) {
                        const int runtime = (cases + samples) % 2 ? RUNTIME_TASKS : RUNTIME_OPENMP;
                        const volume_result want = run(s, samples, v1, v2, kernel, c1, c2, 0, 1, RUNTIME_OPENMP, outputs);
                        const volume_result got = run(s, samples, v1, v2, kernel, c1, c2, path, s.threads, runtime, outputs);
                        if (!same_bits(want.sums, got.sums) || !same_bits(want.slices, got.slices) ||
                            !same_bits(want.maps, got.maps) || !same_bits(want.outside, got.outside)) {
                            std::printf("path %s: differs from scalar on one thread for N=%" PRId64 " D=%" PRId64
                                        " H=%" PRId64 " W=%" PRId64 " taps=%" PRId64 " threads=%d variant %d"
                                        " samples %d outputs %d runtime %d\n",
                                        kernel_path_name(path), s.n_volumes, s.depth, s.height, s.width, s.taps,
                                        s.threads, variant, samples, (int)outputs, runtime);
                            failures++;
                        }
                    }
                }
                cases++;
            }
        }
        std::printf("path %s: %zu cases, bit-identical to scalar on one thread\n", kernel_path_name(path), cases);
    }
    return failures ? 1 : 0;
}
