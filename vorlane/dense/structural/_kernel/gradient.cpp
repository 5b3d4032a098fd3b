// The gradient kernel's plane loop and its path table: the scalar path (the passes of
// gradient_passes.h in steps of one real, the definition), the vector paths of the build
// (gradient_vectors.cpp), the work of a call, and each plane's chunks of rows run on the
// threads of schedule.h. Each row of a pass is formed by one thread, and a plane's row sums are
// added in row order by the calling thread, so every thread count gives the same bits.
#include "gradient.h"
#include "gradient_passes.h"
#include "kernel.h"
#include "schedule.h"

#include <algorithm>
#include <cstdint>

template <class R, int N>
static void gradient_chunk_scalar(const gradient_args *a, const gradient_plane *p, int64_t begin, int64_t end,
                                  int t, void *slot)
{
    gradient_chunk_rows<R, N>(a, p, begin, end, t, slot);
}

static const gradient_path scalar_gradient_path = {
    {gradient_chunk_scalar<float, 1>, gradient_chunk_scalar<double, 1>},
    {1, 1},
};

#define GRADIENT_ROW_ADDRESS(name) &name##_gradient_path,

// Scalar first, then the vector paths from the most portable to the fastest: the rows of the
// plane loop's path table, in its order.
static const gradient_path *const GRADIENT_PATHS[] = {&scalar_gradient_path,
                                                     VECTOR_PATH_NAMES(GRADIENT_ROW_ADDRESS)};

// The most reals a step of any path takes: a thread's work, laid out for this many, is as large
// as any path's (gradient_slot_reals).
enum { MAX_GRADIENT_LANES = 16 };

static int64_t line_up(int64_t bytes)
{
    return (bytes + 63) / 64 * 64;
}

// The bytes of a thread's work, at a cache line.
static int64_t slot_bytes(const gradient_args *a)
{
    return line_up(gradient_slot_reals(a, MAX_GRADIENT_LANES) * (a->wide ? sizeof(double) : sizeof(float)));
}

// A pass takes the image rows of a group of planes, one after the other, at least this many
// rows where the planes are many (and all of them where fewer): a team then waits for its
// last thread once a group, not once a plane, and small planes go to many threads at once.
enum { GRADIENT_GROUP_ROWS = 1 << 12 };

static int64_t group_planes(const gradient_args *a)
{
    const int64_t planes = (GRADIENT_GROUP_ROWS + a->height - 1) / a->height;
    return std::max<int64_t>(1, std::min<int64_t>(a->n_planes, planes));
}

int64_t gradient_work_bytes(const gradient_args *a)
{
    const int64_t group = group_planes(a);
    return a->slots * slot_bytes(a) + group * (2 * a->out_h * (int64_t)sizeof(double) + a->slots);
}

// A chunk forms again the taps - 1 output rows and the 2 (taps - 1) image rows before its
// first, so it takes at least this many times taps - 1 rows.
enum { GRADIENT_CHUNK_REPEATS = 4 };

// Plane i of a group from plane n0 on: its planes, outputs, row sums and range notes.
static gradient_plane plane_of(const gradient_args *a, int64_t n0, int64_t i, double *row_sums, int8_t *seen)
{
    const int64_t real = a->wide ? sizeof(double) : sizeof(float);
    const int64_t plane = a->height * a->width * real, map = a->out_h * a->out_w * real, n = n0 + i;
    return {
        .x = (const char *)a->planes1 + n * plane,
        .y = (const char *)a->planes2 + n * plane,
        .grad = (char *)a->grad + n * plane,
        .map = a->map ? (char *)a->map + n * map : NULL,
        .row_l_cs = row_sums + 2 * i * a->out_h,
        .row_cs = row_sums + (2 * i + 1) * a->out_h,
        .seen_outside = seen + i * a->slots,
    };
}

void gradient_on_path(const gradient_args *a, int path)
{
    const gradient_path *row = GRADIENT_PATHS[path];
    // A row narrower than a step takes the scalar one.
    if (a->out_w < row->lanes[a->wide])
        row = &scalar_gradient_path;
    gradient_chunk_fn *chunk = row->chunk[a->wide];
    const int64_t slot = slot_bytes(a), group = group_planes(a), height = a->height;
    double *row_sums = (double *)(a->work + a->slots * slot);
    int8_t *seen = (int8_t *)(row_sums + 2 * group * a->out_h);
    // An image row's work in filter taps: five moments filtered twice, three derivatives twice.
    const int64_t row_work = 16 * a->width * a->taps;
    const int team = team_size(a->slots, group * height, row_work);
    const int64_t per_run = a->stop ? run_rows(row_work, team) : INT64_MAX;
    const int64_t least = std::max<int64_t>(1, GRADIENT_CHUNK_REPEATS * (a->taps - 1));
    for (int64_t n0 = 0; n0 < a->n_planes; n0 += group) {
        const int64_t planes = std::min(group, a->n_planes - n0);
        std::fill(seen, seen + planes * a->slots, (int8_t)0);
        // A chunk may end in one plane and go on in the next. A call that may stop goes in
        // runs of rows of bounded work, and asks between them; each row is formed the same way
        // in any run.
        for (int64_t r0 = 0, all = planes * height; r0 < all; r0 += per_run) {
            if ((r0 > 0 || n0 > 0) && a->stop && a->stop(a->stop_context))
                return;
            const int64_t rows = std::min(per_run, all - r0);
            run_chunks(a->runtime, team, rows, least, [&](int t, int64_t begin, int64_t end) {
                for (int64_t r = r0 + begin; r < r0 + end;) {
                    const int64_t i = r / height, h = r % height;
                    const int64_t stop = std::min(height, h + r0 + end - r);
                    const gradient_plane p = plane_of(a, n0, i, row_sums, seen);
                    chunk(a, &p, h, stop, t, a->work + t * slot);
                    r += stop - h;
                }
            });
        }
        // Each plane's row sums added in row order, and its threads' notes folded.
        for (int64_t i = 0; i < planes; i++) {
            const gradient_plane p = plane_of(a, n0, i, row_sums, seen);
            double total_l_cs = 0.0, total_cs = 0.0;
            for (int64_t ho = 0; ho < a->out_h; ho++) {
                total_l_cs = total_l_cs + p.row_l_cs[ho];
                total_cs = total_cs + p.row_cs[ho];
            }
            a->sum_l_cs[n0 + i] = total_l_cs;
            a->sum_cs[n0 + i] = total_cs;
            if (a->outside)
                a->outside[n0 + i] = *std::max_element(p.seen_outside, p.seen_outside + a->slots);
        }
    }
}

void gradient_loop(const gradient_args *a)
{
    gradient_on_path(a, kernel_fastest_path());
}
