// The gradient kernel's plane loop and its path table: the scalar path (the passes of
// gradient_passes.h in steps of one real, the definition), the vector paths of the build
// (gradient_vectors.cpp), the work layout of a call, and the passes run plane by plane on the
// threads of schedule.h. Each row of a pass is formed by one thread, and a plane's row sums are
// added in row order by the calling thread, so every thread count gives the same bits.
#include "gradient.h"
#include "gradient_passes.h"
#include "schedule.h"

#include <cstdint>

template <class R, int N, int pass>
static void gradient_rows_scalar(const gradient_args *a, const gradient_plane *p, int64_t begin, int64_t end, int t)
{
    gradient_pass<R, N, pass>(a, p, begin, end, t);
}

static const gradient_path scalar_gradient_path = {
    "scalar",
    NULL,
    {GRADIENT_PASS_ROW(gradient_rows_scalar, float, 1), GRADIENT_PASS_ROW(gradient_rows_scalar, double, 1)},
};

#define GRADIENT_ROW_ADDRESS(name) &name##_gradient_path,

// Scalar first, then the vector paths from the most portable to the fastest.
static const gradient_path *const GRADIENT_PATHS[] = {&scalar_gradient_path,
                                                     VECTOR_PATH_NAMES(GRADIENT_ROW_ADDRESS)};

enum { GRADIENT_PATH_COUNT = sizeof GRADIENT_PATHS / sizeof GRADIENT_PATHS[0] };

int gradient_path_count(void)
{
    return GRADIENT_PATH_COUNT;
}

const char *gradient_path_name(int path)
{
    return GRADIENT_PATHS[path]->name;
}

bool gradient_path_supported(int path)
{
    return !GRADIENT_PATHS[path]->supported || GRADIENT_PATHS[path]->supported();
}

// The byte offsets of the work arrays, each at a cache line, and their total.
struct gradient_layout {
    int64_t hsum, derivs, rows, row_l_cs, row_cs, bytes;
};

static int64_t line_up(int64_t bytes)
{
    return (bytes + 63) / 64 * 64;
}

static gradient_layout gradient_layout_of(const gradient_args *a)
{
    const int64_t real = a->wide ? sizeof(double) : sizeof(float);
    gradient_layout l;
    l.hsum = 0;
    l.derivs = l.hsum + line_up(a->height * MOMENTS * a->out_w * real);
    l.rows = l.derivs + line_up(DERIVATIVES * a->out_h * a->out_w * real);
    l.row_l_cs = l.rows + line_up(a->slots * gradient_row_reals(a) * real);
    l.row_cs = l.row_l_cs + line_up(a->out_h * sizeof(double));
    l.bytes = l.row_cs + line_up(a->out_h * sizeof(double));
    return l;
}

int64_t gradient_work_bytes(const gradient_args *a)
{
    return gradient_layout_of(a).bytes;
}

// The rows a chunk of a pass takes at least: a chunk costs a little to hand out.
enum { GRADIENT_CHUNK_ROWS = 4 };

void gradient_on_path(const gradient_args *a, int path)
{
    const gradient_layout l = gradient_layout_of(a);
    gradient_rows_fn *const *passes = GRADIENT_PATHS[path]->passes[a->wide];
    const int64_t real = a->wide ? sizeof(double) : sizeof(float);
    const int64_t plane = a->height * a->width * real, map = a->out_h * a->out_w * real;
    // The rows of each pass and the work of one of them, in filter taps: the horizontal pass
    // filters five moment rows, the vertical one five and the adjoint six.
    const int64_t rows[GRADIENT_PASSES] = {a->height, a->out_h, a->height};
    const int64_t row_work[GRADIENT_PASSES] = {5 * a->out_w * a->taps, 5 * a->out_w * a->taps,
                                               6 * a->width * a->taps};
    for (int64_t n = 0; n < a->n_planes; n++) {
        const gradient_plane p = {
            .x = (const char *)a->planes1 + n * plane,
            .y = (const char *)a->planes2 + n * plane,
            .grad = (char *)a->grad + n * plane,
            .map = a->map ? (char *)a->map + n * map : NULL,
            .hsum = a->work + l.hsum,
            .derivs = a->work + l.derivs,
            .rows = a->work + l.rows,
            .row_reals = gradient_row_reals(a),
            .row_l_cs = (double *)(a->work + l.row_l_cs),
            .row_cs = (double *)(a->work + l.row_cs),
        };
        for (int pass = 0; pass < GRADIENT_PASSES; pass++) {
            const int team = team_size(a->slots, rows[pass], row_work[pass]);
            run_chunks(a->runtime, team, rows[pass], GRADIENT_CHUNK_ROWS,
                       [&](int t, int64_t begin, int64_t end) { passes[pass](a, &p, begin, end, t); });
        }
        double total_l_cs = 0.0, total_cs = 0.0;
        for (int64_t ho = 0; ho < a->out_h; ho++) {
            total_l_cs = total_l_cs + p.row_l_cs[ho];
            total_cs = total_cs + p.row_cs[ho];
        }
        a->sum_l_cs[n] = total_l_cs;
        a->sum_cs[n] = total_cs;
    }
}

void gradient_loop(const gradient_args *a)
{
    int path = GRADIENT_PATH_COUNT - 1;
    while (!gradient_path_supported(path))
        path--;
    gradient_on_path(a, path);
}
