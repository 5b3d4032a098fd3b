// Runs every compiled path of the masked passes on the same inputs, with 1, 2 and 7 threads,
// and compares each run's row sums, kept counts, plane sums and map with the scalar path's on one
// thread, bit for bit: every sample type, widths that are no multiple of the lanes, masks of
// holes, all valid and all masked, one mask for every plane or one a plane, NaN and infinities
// at the masked samples, and coverage thresholds of 0, 0.5 and 1; and the range notes of the
// valid samples against a range that some pairs leave. Prints one line per path; exits 1 on the
// first difference.
#include "masked.h"

#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <type_traits>
#include <vector>

static uint64_t next_random(uint64_t *state)
{
    *state ^= *state << 13;
    *state ^= *state >> 7;
    *state ^= *state << 17;
    return *state;
}

// The inputs of a case: planes in the bytes of their sample type, the mask, the window.
struct inputs {
    int32_t samples;
    size_t real_size;
    int64_t n_planes, height, width, taps, mask_planes;
    double high;  // of the range check [0, high]: below the largest valid sample of some pairs
    std::vector<unsigned char> p1, p2, kernel;
    std::vector<uint8_t> mask;
};

struct outputs {
    std::vector<double> row_l_cs, row_cs, sum_l_cs, sum_cs;
    std::vector<int64_t> row_kept, kept;
    std::vector<unsigned char> map;
    std::vector<int8_t> outside;

    bool operator==(const outputs &o) const
    {
        auto same = [](const auto &a, const auto &b) {
            return a.size() == b.size() &&
                   (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof a[0]) == 0);
        };
        return same(row_l_cs, o.row_l_cs) && same(row_cs, o.row_cs) && same(sum_l_cs, o.sum_l_cs) &&
               same(sum_cs, o.sum_cs) && same(row_kept, o.row_kept) && same(kept, o.kept) && same(map, o.map) &&
               same(outside, o.outside);
    }
};

template <class T>
static void put(std::vector<unsigned char> &out, size_t i, T v)
{
    std::memcpy(out.data() + i * sizeof v, &v, sizeof v);
}

// Samples of type T from values in [0, 1) (scaled to the type's range for integers), with
// `junk` (NaN, an infinity or a huge value, floats only) at every masked sample of plane 1.
template <class T, class R>
static inputs make(int32_t samples, int64_t n, int64_t h, int64_t w, int64_t taps, int mask_kind, bool per_plane,
                   double junk, uint64_t seed)
{
    const double scale = std::is_floating_point_v<T> ? 1.0 : samples == SAMPLES_UINT8 ? 255.0 : 1000.0;
    inputs in{samples, sizeof(R), n, h, w, taps, per_plane ? n : 1, 0.99 * scale, {}, {}, {}, {}};
    in.p1.resize(n * h * w * sizeof(T));
    in.p2.resize(n * h * w * sizeof(T));
    in.mask.resize(in.mask_planes * h * w);
    for (auto &m : in.mask)
        m = mask_kind == 0 ? (next_random(&seed) % 4 != 0) : mask_kind == 1 ? 1 : 0;
    for (int64_t i = 0; i < n * h * w; i++) {
        const double a = (double)(next_random(&seed) >> 11) / 9007199254740992.0;
        const double b = 0.7 * a + 0.3 * (double)(next_random(&seed) >> 11) / 9007199254740992.0;
        const bool masked = !in.mask[(per_plane ? i : i % (h * w))];
        put(in.p1, i, (T)(masked && std::is_floating_point_v<T> ? junk : a * scale));
        put(in.p2, i, (T)(b * scale));
    }
    in.kernel.resize(taps * sizeof(R));
    double total = 0.0;
    for (int64_t j = 0; j < taps; j++)
        total += std::exp(-0.5 * std::pow((j - (taps - 1) / 2.0) / 1.5, 2));
    for (int64_t j = 0; j < taps; j++)
        put(in.kernel, j, (R)(std::exp(-0.5 * std::pow((j - (taps - 1) / 2.0) / 1.5, 2)) / total));
    return in;
}

static outputs run(const inputs &in, double min_coverage, bool with_map, int path, int threads)
{
    const int64_t out_h = in.height - in.taps + 1, out_w = in.width - in.taps + 1, rows = in.n_planes * out_h;
    outputs o;
    o.row_l_cs.resize(4 * rows);
    o.row_cs.resize(4 * rows);
    o.row_kept.resize(rows);
    o.sum_l_cs.resize(in.n_planes);
    o.sum_cs.resize(in.n_planes);
    o.kept.resize(in.n_planes);
    o.outside.assign(in.n_planes, 0);
    if (with_map)
        o.map.resize(rows * out_w * in.real_size);
    masked_args a = {
        .n_planes = in.n_planes, .height = in.height, .width = in.width, .taps = in.taps, .out_h = out_h,
        .out_w = out_w, .c1 = 1e-4, .c2 = 9e-4, .min_coverage = min_coverage, .slots = threads,
        .samples = in.samples, .mask_planes = in.mask_planes, .planes1 = in.p1.data(), .planes2 = in.p2.data(),
        .mask = in.mask.data(), .kernel = in.kernel.data(), .work = NULL, .row_l_cs = o.row_l_cs.data(),
        .row_cs = o.row_cs.data(), .row_kept = o.row_kept.data(), .sum_l_cs = o.sum_l_cs.data(),
        .sum_cs = o.sum_cs.data(), .kept = o.kept.data(), .map_l_cs = with_map ? o.map.data() : NULL,
        .low = 0.0, .high = in.high, .outside = o.outside.data(), .stop = NULL, .stop_context = NULL,
    };
    std::vector<unsigned char> work(threads * masked_work_reals(&a) * in.real_size);
    a.work = work.data();
    masked_loop_on_path(&a, path);
    return o;
}

static inputs make_of(int32_t samples, int64_t n, int64_t h, int64_t w, int64_t taps, int mask_kind, bool per_plane,
                      double junk, uint64_t seed)
{
    switch (samples) {
    case SAMPLES_FLOAT32: return make<float, float>(samples, n, h, w, taps, mask_kind, per_plane, junk, seed);
    case SAMPLES_UINT8: return make<uint8_t, float>(samples, n, h, w, taps, mask_kind, per_plane, junk, seed);
    case SAMPLES_UINT16: return make<uint16_t, float>(samples, n, h, w, taps, mask_kind, per_plane, junk, seed);
    case SAMPLES_INT16: return make<int16_t, float>(samples, n, h, w, taps, mask_kind, per_plane, junk, seed);
    default: return make<double, double>(samples, n, h, w, taps, mask_kind, per_plane, junk, seed);
    }
}

int main()
{
    const int64_t out_widths[] = {1, 2, 3, 5, 7, 8, 63, 65, 200, 300};  // 200, 300: several strips
    const int64_t taps_of[] = {1, 4, 11};
    const double junks[] = {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(), 1e30};
    const double coverages[] = {0.0, 0.5, 1.0};
    const int thread_counts[] = {1, 2, 7};
    for (int path = 1; path < masked_path_count(); path++) {
        if (!masked_path_supported(path)) {
            std::printf("path %s: not supported by this processor, skipped\n", masked_path_name(path));
            continue;
        }
        size_t cases = 0;
        uint64_t seed = 0x9e3779b97f4a7c15u;
        for (int32_t samples = 0; samples < SAMPLE_TYPES; samples++) {
            for (int64_t taps : taps_of) {
                for (int64_t out_w : out_widths) {
                    for (int mask_kind = 0; mask_kind < 3; mask_kind++) {
                        const int64_t n = 1 + (int64_t)(cases % 3), h = taps + 1 + (int64_t)(cases % 5);
                        const bool per_plane = cases % 2 == 0;
                        const double junk = junks[cases % 3];
                        const inputs in = make_of(samples, n, h, out_w + taps - 1, taps, mask_kind, per_plane, junk,
                                                  next_random(&seed));
                        for (double coverage : coverages) {
                            const bool with_map = cases % 2 == 1;
                            const outputs want = run(in, coverage, with_map, 0, 1);
                            for (int threads : thread_counts) {
                                cases++;
                                if (!(run(in, coverage, with_map, path, threads) == want)) {
                                    std::printf("path %s: differs from scalar for N=%" PRId64 " H=%" PRId64
                                                " W=%" PRId64 " taps=%" PRId64 " samples %d mask %d coverage %g"
                                                " threads %d map %d\n",
                                                masked_path_name(path), n, h, in.width, taps, samples, mask_kind,
                                                coverage, threads, (int)with_map);
                                    return 1;
                                }
                            }
                        }
                    }
                }
            }
        }
        std::printf("path %s: %zu cases, bit-identical to scalar\n", masked_path_name(path), cases);
    }
    // The scalar path against itself on more threads: each row is formed by one thread.
    size_t cases = 0;
    for (int32_t samples = 0; samples < SAMPLE_TYPES; samples++) {
        const inputs in = make_of(samples, 3, 40, 37, 11, 0, true, junks[0], 12345 + samples);
        const outputs want = run(in, 0.5, true, 0, 1);
        for (int threads : thread_counts) {
            cases++;
            if (!(run(in, 0.5, true, 0, threads) == want)) {
                std::printf("path scalar: differs between 1 and %d threads for samples %d\n", threads, samples);
                return 1;
            }
        }
    }
    std::printf("path scalar: %zu thread counts, the same bits\n", cases);
    return 0;
}
