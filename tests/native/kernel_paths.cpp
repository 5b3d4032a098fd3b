// Runs every compiled path of the plane-sum kernel on the same inputs and compares each
// path's row sums and plane sums with the scalar path's, bit for bit, for every sample type,
// with and without the maps, the range check and the pooling (whose results must match too).
// Prints one line per path; exits 1 on the first difference.
#include "kernel.h"
#include "schedule.h"

#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <limits>
#include <type_traits>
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

static float uniform(uint64_t *state)
{
    return (float)(next_random(state) >> 40) * (1.0f / 16777216.0f);
}

struct run_result {
    std::vector<double> sum_l_cs, sum_cs, row_l_cs, row_cs;
    std::vector<unsigned char> maps;  // both maps' bytes, with outputs
    std::vector<int8_t> outside;      // with outputs
    std::vector<float> pooled;        // both planes' pooling, with outputs (float reals only)
};

// The planes and window of a case in the types of one sample type: `samples` bytes per
// sample, reals of `real` bytes.
struct typed_inputs {
    int32_t samples;
    size_t sample_size, real_size;
    std::vector<unsigned char> p1, p2, kernel;
};

template <class T, class R>
static typed_inputs typed(int32_t samples, const std::vector<float> &p1, const std::vector<float> &p2,
                          const std::vector<float> &kernel)
{
    typed_inputs in{samples, sizeof(T), sizeof(R), {}, {}, {}};
    auto fill = [](std::vector<unsigned char> &out, const std::vector<float> &from, auto cast) {
        out.resize(from.size() * sizeof(cast(0.0f)));
        for (size_t i = 0; i < from.size(); i++) {
            auto v = cast(from[i]);
            std::memcpy(out.data() + i * sizeof v, &v, sizeof v);
        }
    };
    // Integer samples take the float inputs scaled to their range; NaN and infinities, which
    // they cannot hold, become 0.
    auto sample = [](float v) {
        if constexpr (std::is_integral_v<T>)
            return std::isfinite(v) ? (T)std::fmod(std::fabs(v) * 997.0f, 250.0f) : (T)0;
        else
            return (T)v;
    };
    fill(in.p1, p1, sample);
    fill(in.p2, p2, sample);
    fill(in.kernel, kernel, [](float v) { return (R)v; });
    return in;
}

// The call on `path`, its passes on `runtime`; with `compact`, hsum only as large as
// plane_loop_work_of says (for the fastest path, which the package's calls run).
static run_result run(const case_shape &s, const typed_inputs &in, double c1, double c2, int path,
                      int64_t hsum_offset, bool outputs, int runtime, bool compact)
{
    int64_t out_h = s.height - s.taps + 1, out_w = s.width - s.taps + 1;
    const size_t real = in.real_size, map_size = (size_t)(s.n_planes * out_h * out_w) * real;
    plane_loop_args shape = {.n_planes = s.n_planes, .height = s.height, .width = s.width, .taps = s.taps,
                             .out_h = out_h, .out_w = out_w, .slots = s.threads, .samples = in.samples,
                             .runtime = runtime};
    const int64_t hsum_reals = compact ? plane_loop_work_of(&shape).hsum_reals : s.height * MOMENTS * out_w;
    // hsum starts hsum_offset reals into its storage, so that its rows meet vector boundaries
    // at every column; it is filled with a pattern that shows any element left unwritten.
    std::vector<unsigned char> hsum((hsum_offset + hsum_reals) * real, 0x7E),
        prod(s.threads * plane_loop_prod_rows(in.samples) * s.width * real), vrow(s.threads * MOMENTS * out_w * real);
    run_result r{std::vector<double>(s.n_planes), std::vector<double>(s.n_planes), std::vector<double>(out_h),
                 std::vector<double>(out_h), std::vector<unsigned char>(outputs ? 2 * map_size : 0, 0x7E),
                 std::vector<int8_t>(outputs ? s.n_planes : 0, 7), {}};
    const bool pools = outputs && real == sizeof(float);
    const size_t pooled_size = (size_t)(s.n_planes * (s.height / 2) * (s.width / 2));
    r.pooled.assign(pools ? 2 * pooled_size : 0, std::numeric_limits<float>::quiet_NaN());
    std::vector<int8_t> seen(s.threads * s.n_planes);
    plane_loop_args a = {
        .n_planes = s.n_planes, .height = s.height, .width = s.width, .taps = s.taps,
        .out_h = out_h, .out_w = out_w, .c1 = c1, .c2 = c2, .slots = s.threads, .samples = in.samples,
        .runtime = runtime, .planes1 = in.p1.data(), .planes2 = in.p2.data(), .kernel = in.kernel.data(),
        .hsum = hsum.data() + hsum_offset * real, .hsum_reals = compact ? hsum_reals : 0, .prod = prod.data(),
        .vrow = vrow.data(),
        .row_l_cs = r.row_l_cs.data(), .row_cs = r.row_cs.data(),
        .sum_l_cs = r.sum_l_cs.data(), .sum_cs = r.sum_cs.data(),
        // Odd widths ask for the map of cs alone.
        .map_l_cs = outputs && s.width % 2 == 0 ? r.maps.data() : NULL,
        .map_cs = outputs ? r.maps.data() + map_size : NULL,
        .low = 0.0, .high = 0.9,
        .outside = outputs ? r.outside.data() : NULL, .seen_outside = seen.data(),
        .pooled1 = pools ? r.pooled.data() : NULL, .pooled2 = pools ? r.pooled.data() + pooled_size : NULL,
    };
    plane_loop_on_path(&a, path);
    return r;
}

template <class V>
static bool same_bits(const std::vector<V> &x, const std::vector<V> &y)
{
    return x.size() == y.size() && (x.empty() || std::memcmp(x.data(), y.data(), x.size() * sizeof(V)) == 0);
}

int main()
{
    // Sizes around the vector widths (4, 8, 16 lanes, and two vectors per step).
    const int64_t widths[] = {1, 2, 3, 5, 7, 8, 9, 15, 16, 17, 31, 32, 33, 47, 63, 64, 65, 100, 257};
    const int64_t heights[] = {1, 2, 3, 7, 12, 33};
    const int64_t taps_list[] = {1, 2, 3, 4, 5, 7, 8, 9, 11};
    const float inf = std::numeric_limits<float>::infinity();

    std::vector<case_shape> shapes;
    for (int64_t w : widths)
        for (int64_t h : heights)
            for (int64_t k : taps_list)
                if (k <= w && k <= h)
                    shapes.push_back({1 + (w + h) % 3, h, w, k, (int32_t)(1 + (w * h) % 4)});
    // Rows of several column strips, and teams of many threads on a few rows each (each thread
    // filters the rows below its block again, and its ring may not fit beside the others').
    const case_shape wide[] = {
        {2, 40, 600, 11, 16}, {1, 14, 777, 5, 12}, {1, 12, 1031, 11, 3}, {3, 64, 523, 7, 7}, {1, 11, 530, 11, 15},
    };
    shapes.insert(shapes.end(), std::begin(wide), std::end(wide));

    int failures = 0;
    for (int path = 1; path < kernel_path_count(); path++) {
        if (!kernel_path_supported(path)) {
            std::printf("path %s: not supported by this processor, skipped\n", kernel_path_name(path));
            continue;
        }
        uint64_t state = 0x9E3779B97F4A7C15ull;
        size_t cases = 0;
        for (const case_shape &s : shapes) {
            for (int variant = 0; variant < 3; variant++) {
                size_t count = (size_t)(s.n_planes * s.height * s.width);
                std::vector<float> p1(count), p2(count), kernel(s.taps);
                for (size_t i = 0; i < count; i++) {
                    p1[i] = uniform(&state);
                    p2[i] = variant == 1 ? p1[i] : uniform(&state) * 255.0f - 8.0f;
                }
                for (auto &k : kernel)
                    k = uniform(&state);
                if (variant == 2) {
                    // Non-finite and signed samples: NaN through inf·0 and inf - inf.
                    p1[next_random(&state) % count] = inf;
                    p2[next_random(&state) % count] = -inf;
                    p1[next_random(&state) % count] = -0.0f;
                    kernel[next_random(&state) % s.taps] = 0.0f;
                }
                float c1 = variant == 2 ? 0.0f : 1e-4f, c2 = variant == 2 ? 0.0f : 9e-4f;
                int64_t offset = (int64_t)(cases % 16);
                // Float32 planes on every case; the other sample types, and the optional
                // outputs, on every third (they share the vector code, which float32 covers).
                const typed_inputs inputs[] = {
                    typed<float, float>(SAMPLES_FLOAT32, p1, p2, kernel),
                    typed<uint8_t, float>(SAMPLES_UINT8, p1, p2, kernel),
                    typed<uint16_t, float>(SAMPLES_UINT16, p1, p2, kernel),
                    typed<int16_t, float>(SAMPLES_INT16, p1, p2, kernel),
                    typed<double, double>(SAMPLES_FLOAT64, p1, p2, kernel),
                };
                for (const typed_inputs &in : inputs) {
                    for (bool outputs : {false, true}) {
                        if ((in.samples != SAMPLES_FLOAT32 || outputs) && (cases + in.samples) % 3 != 0)
                            continue;
                        // Every other case on the package's tasks, with hsum as the package's calls
                        // allocate it where the path is theirs.
                        const int runtime = cases % 2 ? RUNTIME_TASKS : RUNTIME_OPENMP;
                        const bool compact = runtime == RUNTIME_TASKS && path == kernel_fastest_path();
                        run_result want = run(s, in, c1, c2, 0, 0, outputs, RUNTIME_OPENMP, false);
                        run_result got = run(s, in, c1, c2, path, offset, outputs, runtime, compact);
                        if (!same_bits(want.sum_l_cs, got.sum_l_cs) || !same_bits(want.sum_cs, got.sum_cs) ||
                            !same_bits(want.row_l_cs, got.row_l_cs) || !same_bits(want.row_cs, got.row_cs) ||
                            !same_bits(want.maps, got.maps) || !same_bits(want.outside, got.outside) ||
                            !same_bits(want.pooled, got.pooled)) {
                            std::printf("path %s: differs from scalar for N=%" PRId64 " H=%" PRId64 " W=%" PRId64
                                        " taps=%" PRId64 " threads=%d variant %d hsum offset %" PRId64
                                        " samples %d outputs %d runtime %d\n",
                                        kernel_path_name(path), s.n_planes, s.height, s.width, s.taps, s.threads,
                                        variant, offset, in.samples, (int)outputs, runtime);
                            failures++;
                        }
                    }
                }
                cases++;
            }
        }
        std::printf("path %s: %zu cases, bit-identical to scalar\n", kernel_path_name(path), cases);
    }
    return failures ? 1 : 0;
}
