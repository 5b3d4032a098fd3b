// The volume loop: the scalar definition of its passes (volume_passes.h at one real a vector),
// the chunks of output slices dealt out to the threads, the totals folded in slice order, and
// the path table of the volume passes, whose rows follow the plane loop's path table (scalar
// first, then VECTOR_PATH_NAMES), so that its processor tests choose among both.
//
// Each output slice's sums are formed by one thread, and each volume's totals add its slices'
// sums in slice order on the calling thread, so the results are the same bits for every thread
// count and every cut of the slices into chunks (an output slice needs nothing of the others).
#include "volume.h"
#include "schedule.h"
#include "signals.h"
#include "volume_passes.h"

#include <Python.h>  // only for releasing and taking back the interpreter lock

#include <algorithm>
#include <cstring>

template <int S>
static void volume_chunk_scalar(const volume_args *a, int64_t n, int64_t begin, int64_t end, int t)
{
    volume_chunk<1, typename samples_of<S>::real, typename samples_of<S>::sample>(a, n, begin, end, t);
}

template <int... S>
static constexpr volume_table scalar_table_of(std::integer_sequence<int, S...>)
{
    return {{volume_chunk_scalar<S>...}};
}

static constexpr volume_table scalar_volume = scalar_table_of(std::make_integer_sequence<int, SAMPLE_TYPES>());

#define VOLUME_ROW_ADDRESS(name) &name##_volume,

static const volume_table *const VOLUME_PATHS[] = {&scalar_volume, VECTOR_PATH_NAMES(VOLUME_ROW_ADDRESS)};

static int64_t real_bytes(const volume_args *a)
{
    return a->samples == SAMPLES_FLOAT64 ? 8 : 4;
}

int64_t volume_block_bytes(const volume_args *a)
{
    return volume_block_of(a, real_bytes(a)).bytes;
}

int32_t volume_team(const volume_args *a)
{
    return (int32_t)std::max<int64_t>(1, std::min<int64_t>(a->slots, a->n_volumes * a->out_d));
}

// Output slices [first, last) of the whole call (slice d of volume n is n·out_d + d) on
// `team` threads, a chunk of them at a time: a chunk may end in one volume and go on in the
// next.
static void run_slices(const volume_args *a, volume_chunk_fn *chunk, int team, int64_t first, int64_t last)
{
    run_chunks(a->runtime, team, last - first, 1, [&](int t, int64_t begin, int64_t end) {
        for (int64_t r = first + begin; r < first + end;) {
            const int64_t n = r / a->out_d, d = r % a->out_d;
            const int64_t stop = std::min(first + end - r, a->out_d - d);
            chunk(a, n, d, d + stop, t);
            r += stop;
        }
    });
}

// Each volume's totals, its slices' sums added in slice order, and its range note, the OR of
// every thread's.
static void fold_slices(const volume_args *a, int team)
{
    const volume_block_layout l = volume_block_of(a, real_bytes(a));
    for (int64_t n = 0; n < a->n_volumes; n++) {
        double total_l_cs = 0.0, total_cs = 0.0;
        for (int64_t d = 0; d < a->out_d; d++) {
            total_l_cs = total_l_cs + a->slice_l_cs[n * a->out_d + d];
            total_cs = total_cs + a->slice_cs[n * a->out_d + d];
        }
        a->sum_l_cs[n] = total_l_cs;
        a->sum_cs[n] = total_cs;
        if (a->outside) {
            int8_t any = 0;
            for (int t = 0; t < team; t++)
                any |= a->work[t * l.bytes + l.seen + n];
            a->outside[n] = any;
        }
    }
}

static void clear_notes(const volume_args *a, int team)
{
    const volume_block_layout l = volume_block_of(a, real_bytes(a));
    for (int t = 0; t < team; t++)
        std::memset(a->work + t * l.bytes + l.seen, 0, (size_t)a->n_volumes);
}

void volume_loop_on_path(const volume_args *a, int path)
{
    const int team = volume_team(a);
    clear_notes(a, team);
    run_slices(a, VOLUME_PATHS[path]->by[a->samples], team, 0, a->n_volumes * a->out_d);
    fold_slices(a, team);
}

int volume_loop(const volume_args *a)
{
    const int team = volume_team(a);
    volume_chunk_fn *chunk = VOLUME_PATHS[kernel_fastest_path()]->by[a->samples];
    // Runs of output slices of bounded work, between which the calling thread takes the lock
    // for a moment and runs Python's signal handlers; a handler that raises stops the call.
    const int64_t slice_work = (a->height * a->width + a->height * a->out_w + a->out_h * a->out_w) * a->taps;
    const int64_t all = a->n_volumes * a->out_d;
    const int64_t per_run = a->runtime == RUNTIME_TASKS ? run_rows(slice_work, team) : all;
    signal_check check = {PyEval_SaveThread(), false};
    clear_notes(a, team);
    for (int64_t r0 = 0; r0 < all; r0 += per_run) {
        if (r0 > 0 && signal_raised(&check))
            break;
        run_slices(a, chunk, team, r0, std::min(all, r0 + per_run));
    }
    if (!check.raised)
        fold_slices(a, team);
    PyEval_RestoreThread(check.state);
    return check.raised ? -1 : 0;
}
