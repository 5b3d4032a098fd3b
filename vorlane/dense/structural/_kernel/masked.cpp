// The masked plane loop (masked.h): the scalar definition of the masked passes (masked_passes.h
// with one lane), the loop that shares a call's output rows out over the threads and adds each
// pair's row sums in row order, and the path table, the one place that chooses a path.
#include "masked.h"
#include "masked_passes.h"
#include "schedule.h"

#include <algorithm>
#include <cstdint>
#include <limits>

int64_t masked_work_reals(const masked_args *a)
{
    const int64_t real = a->samples == SAMPLES_FLOAT64 ? sizeof(double) : sizeof(float);
    // Whole cache lines, so that every thread's ring starts at one (the work starts at one).
    const int64_t reals = (a->taps + 1) * masked_slot_reals(a, real) + MASKED_MOMENTS * a->width;
    return (reals * real + 63) / 64 * 64 / real;
}

// The scalar definition, for every sample type.
template <int S>
static void masked_rows_scalar(const masked_args *a, const void *consts, int64_t begin, int64_t end, int t)
{
    typedef typename samples_of<S>::real R;
    masked_rows<R, typename samples_of<S>::sample, 1, 0>(a, (const masked_consts<R> *)consts, begin, end, t);
}

template <int... S>
static constexpr masked_table scalar_table_of(std::integer_sequence<int, S...>)
{
    return {{masked_rows_scalar<S>...}};
}

static constexpr masked_table SCALAR_ROWS = scalar_table_of(std::make_integer_sequence<int, (int)SAMPLE_TYPES>());

static const masked_path masked_scalar_path = {.name = "scalar", .supported = NULL, .rows = &SCALAR_ROWS};

#define MASKED_PATH_ROW_ADDRESS(name) &masked_##name##_path,

// Scalar first, then the vector paths from the most portable to the fastest.
static const masked_path *const MASKED_PATHS[] = {&masked_scalar_path, VECTOR_PATH_NAMES(MASKED_PATH_ROW_ADDRESS)};

enum { MASKED_PATH_COUNT = sizeof MASKED_PATHS / sizeof MASKED_PATHS[0] };

// The window, constants and coverage threshold of a call in its reals. W_full is the filtered
// weight of a window of valid samples, by the operations that filter m (m = 1: m·k = k), so
// that a wholly valid window has W == W_full and min_coverage 1 keeps it.
template <class R>
static masked_consts<R> consts_of(const masked_args *a)
{
    const R *kernel = (const R *)a->kernel, one = 1;
    R across = one * kernel[0];
    for (int64_t j = 1; j < a->taps; j++)
        across = one * kernel[j] + across;
    R full = across * kernel[0];
    for (int64_t j = 1; j < a->taps; j++)
        full = across * kernel[j] + full;
    const R least = (R)a->min_coverage * full;
    return {kernel, (R)a->c1, (R)a->c2, least > 0 ? least : std::numeric_limits<R>::denorm_min()};
}

// A chunk of output rows is at least this many times the taps - 1 rows it filters again.
enum { CHUNK_WINDOWS = 4 };

// Every pair of a call on path p: the output rows of all pairs in chunks that the threads take
// as they finish the one before, each chunk at least a few windows of rows (so that the rows it
// filters again stay few beside its own), then each pair's row sums added in row order, each
// row's sum formed of its four partials as (p0 + p1) + (p2 + p3).
template <class R>
static void masked_loop_typed(const masked_args *a, const masked_path *p)
{
    const masked_consts<R> k = consts_of<R>(a);
    masked_rows_fn *rows_fn = p->rows->by[a->samples];
    const int64_t rows = a->n_planes * a->out_h;
    const int team = team_size(a->slots, rows, a->out_w * a->taps);
    // A call that may stop goes in runs of rows of bounded work (a masked row costs some 1.5
    // times the plane loop's, whose runs go by twice out_w · taps), asking between runs; each
    // row is formed the same way in any run.
    const int64_t per_run = a->stop ? run_rows(3 * a->out_w * a->taps, team) : std::max<int64_t>(rows, 1);
    for (int64_t r0 = 0; r0 < rows; r0 += per_run) {
        if (r0 > 0 && a->stop(a->stop_context))
            return;
        run_chunks(RUNTIME_TASKS, team, std::min(per_run, rows - r0), CHUNK_WINDOWS * (a->taps - 1) + 1,
                   [&](int t, int64_t begin, int64_t end) { rows_fn(a, &k, r0 + begin, r0 + end, t); });
    }
    for (int64_t n = 0; n < a->n_planes; n++) {
        double total_l_cs = 0.0, total_cs = 0.0;
        int64_t kept = 0;
        for (int64_t r = n * a->out_h; r < (n + 1) * a->out_h; r++) {
            const double *l_cs = a->row_l_cs + 4 * r, *cs = a->row_cs + 4 * r;
            total_l_cs = total_l_cs + ((l_cs[0] + l_cs[1]) + (l_cs[2] + l_cs[3]));
            total_cs = total_cs + ((cs[0] + cs[1]) + (cs[2] + cs[3]));
            kept += a->row_kept[r];
        }
        a->sum_l_cs[n] = total_l_cs;
        a->sum_cs[n] = total_cs;
        a->kept[n] = kept;
    }
}

int masked_path_count(void)
{
    return MASKED_PATH_COUNT;
}

const char *masked_path_name(int path)
{
    return MASKED_PATHS[path]->name;
}

bool masked_path_supported(int path)
{
    return !MASKED_PATHS[path]->supported || MASKED_PATHS[path]->supported();
}

void masked_loop_on_path(const masked_args *a, int path)
{
    if (a->samples == SAMPLES_FLOAT64)
        masked_loop_typed<double>(a, MASKED_PATHS[path]);
    else
        masked_loop_typed<float>(a, MASKED_PATHS[path]);
}

void masked_loop(const masked_args *a)
{
    int path = MASKED_PATH_COUNT - 1;
    while (!masked_path_supported(path))
        path--;
    masked_loop_on_path(a, path);
}
