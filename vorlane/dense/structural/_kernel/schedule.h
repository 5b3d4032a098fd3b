// How the plane loop shares the rows of a pass out over threads: how many threads a call uses,
// the team's size, and each thread's block of rows with the speeds the blocks are weighted by
// (the scalar passes on OpenMP), or the chunks the threads take as they go (the fused vector
// passes, and every pass on tasks). Which thread computes a row, and how many threads a team
// has, change no value: every row is formed by one thread and its sums are folded in row
// order afterwards.
#ifndef VORLANE_SSIM_KERNELS_SCHEDULE_H
#define VORLANE_SSIM_KERNELS_SCHEDULE_H

#include "fp_mode.h"

#include <omp.h>

#include <cstdint>

// What a call's passes run on. ssim_plane_sums runs OpenMP teams, whose settings
// (OMP_NUM_THREADS, thread limits) its callers were promised; the package's own paths run as
// tasks on the process's one pool of worker threads (oneTBB), sized to the CPUs the process
// may use and shared by every call. A team's region ends only when every thread of the team
// has reached its end, so a thread that the system does not schedule holds up the whole call;
// a call on tasks ends when its last chunk is done, whichever threads did the chunks, the
// calling thread among them.
enum pass_runtime { RUNTIME_OPENMP, RUNTIME_TASKS };

// The CPUs this process may run on (its affinity mask): the most threads a call on tasks uses.
int process_cpus(void);

// The threads a call on tasks asked for num_threads uses: all the process's CPUs for 0, at
// most that many for any other count.
int32_t call_threads(int32_t num_threads);

// Whether a batch of n_planes planes of height x width goes out in runs of whole planes, each
// computed by one thread (plane_loop_dealt_out), rather than each plane's rows shared out
// over the threads: where its planes are small (at most DEALT_OUT_MAX_PIXELS) and either too
// short to share out (fewer than DEALT_OUT_TEAM_MIN_ROWS output rows a thread) or enough to
// keep every thread busy (DEALT_OUT_PLANES_PER_THREAD a thread), and the planes are at least
// half as many as the threads. A thread to each run needs no team on a plane and filters no
// row twice; the bound keeps a thread's work arrays to some 10 MiB.
enum { DEALT_OUT_MAX_PIXELS = 1 << 19, DEALT_OUT_TEAM_MIN_ROWS = 16, DEALT_OUT_PLANES_PER_THREAD = 4 };
bool deals_out(int64_t n_planes, int64_t height, int64_t width, int64_t taps, int threads);

// A call that may be interrupted goes in runs of about this much work a thread, in output
// pixels times taps, between which the calling thread lets Python's signal handlers run: a
// run is short enough that an interrupt stops the call promptly, and long enough that the
// pauses between runs are few (see "A busy machine" in docs/benchmark-record.md).
enum { RUN_WORK_PER_THREAD = 1 << 27 };

// The rows of one such run of a pass whose rows cost `row_work` each, on `team` threads: at
// least one.
int64_t run_rows(int64_t row_work, int team);

// The threads a pass over `rows` rows of `row_work` pixel-taps each runs on: at most `slots`,
// no more than there are rows (a surplus thread would take none, and a huge thread count
// must not exhaust the process's threads), and no more than the work keeps busy.
int team_size(int32_t slots, int64_t rows, int64_t row_work);

// The threads of a team need not run equally fast: on a virtual machine some of its processors
// may share a core, and threads there run slower than the others, pass after pass (see "Rows
// by thread speed" in docs/benchmark-record.md). Equal blocks would make every pass wait for
// its slowest thread, so each pass records how many rows per second each of its threads did,
// and the next pass of the same kind deals out its rows in proportion (the first vertical pass
// of a call goes by the horizontal pass just done). The blocks stay contiguous and in thread
// order, so a thread's rows in the two passes still mostly coincide.
enum { MAX_WEIGHTED_TEAM = 256 };  // larger teams take equal blocks

struct team_speeds {
    int team;  // 0: nothing measured
    double rows_per_second[MAX_WEIGHTED_TEAM];  // 0: not measured (the thread had no rows)
};

// The rows [begin, end) of `rows` that thread t of a team of `team` threads takes when the
// threads last ran at the given speeds (rows per second; 0 for not measured): contiguous blocks
// in thread order, each about in proportion to its thread's speed.
void weighted_block(int64_t rows, int team, const double *speed, int t, int64_t *begin, int64_t *end);

// Thread t's rows of a pass: by the speeds of the pass before if they are of a team this size
// (a team too large to record never matches), else equal blocks (the first rows % team threads
// take one row more).
void pass_block(int64_t rows, int team, int t, const team_speeds *known, int64_t *begin, int64_t *end);

// Records that thread t of a team of `team` threads did `rows` rows in `seconds`.
void note_speed(team_speeds *seen, int team, int t, int64_t rows, double seconds);

// The fused passes do not go by speeds: a call makes one pass over all its rows, so the speeds
// of a pass would only ever serve the next call. Their rows are cut into chunks that the
// threads take as they finish the one before, from the first row on, each a
// (CHUNKS_PER_SHARE · team)-th of the rows still left but no fewer than `least` (so that a
// chunk's own rows outweigh the rows it repeats), and at most MAX_CHUNKS of them: a thread that
// the system holds up, or that shares its core, then takes fewer rows, and the others go on
// with the rest. A team of one takes all the rows as one chunk. start[k] is the first row of
// chunk k, start[chunks] = rows; returns the number of chunks.
//
// Half a team-th, not a team-th: a thread slowed down in one of the first and largest chunks
// then holds up the call's end by less, and smaller first chunks gain nothing more (see
// "Chunks taken as threads finish" in docs/benchmark-record.md).
enum { MAX_CHUNKS = 1024, CHUNKS_PER_SHARE = 2 };
int64_t chunk_starts(int64_t rows, int team, int64_t least, int64_t start[MAX_CHUNKS + 1]);

// The chunks of a call on tasks: chunk_fn(context, t, start[k], start[k + 1]) for every k of
// `chunks`, on up to `team` threads of the process's pool, the calling thread one of them; t
// is the slot of the thread that runs the chunk, below `team`, and no two chunks that run at
// the same time have the same slot. Every thread runs them in the default floating-point mode.
// Where the pool cannot take the call (no threads to be had), the calling thread runs every
// chunk not yet taken, as slot 0: the same values, on fewer threads.
typedef void chunk_fn(void *context, int t, int64_t begin, int64_t end);
void run_tasks(int team, int64_t chunks, const int64_t *start, chunk_fn *fn, void *context);

// Runs body(t, start[k], start[k + 1]) for every chunk k of `chunks` on at most `team` threads
// of the runtime, each thread in the default floating-point mode; t is the thread's slot,
// below `team`. A team of one, or a single chunk, runs on the calling thread as slot 0. On
// OpenMP the threads of a team take the chunks in order as they finish the one before
// (OpenMP's dynamic schedule).
template <class Body>
void run_chunk_list(int runtime, int team, int64_t chunks, const int64_t *start, Body body)
{
    if (team <= 1 || chunks <= 1) {
        fp_mode caller = enter_default_fp();
        for (int64_t k = 0; k < chunks; k++)
            body(0, start[k], start[k + 1]);
        leave_default_fp(caller);
        return;
    }
    if (runtime == RUNTIME_TASKS) {
        run_tasks(team, chunks, start, [](void *context, int t, int64_t begin, int64_t end) {
            (*(Body *)context)(t, begin, end);
        }, &body);
        return;
    }
#pragma omp parallel num_threads(team)
    {
        int t = omp_get_thread_num();
        fp_mode caller = enter_default_fp();
#pragma omp for schedule(dynamic, 1)
        for (int64_t k = 0; k < chunks; k++)
            body(t, start[k], start[k + 1]);
        leave_default_fp(caller);
    }
}

// Runs body(t, begin, end) on `team` threads over `rows` rows. On OpenMP, thread t of the team
// takes its block [begin, end), dealt out by the speeds the threads ran at in the pass before
// (`known`), and their speeds in this pass are recorded (`seen`). On tasks, the rows go in
// chunks (chunk_starts) to whichever threads run, and no speeds are kept. Every thread runs in
// the default floating-point mode.
template <class Body>
void run_pass(int runtime, int team, int64_t rows, const team_speeds *known, team_speeds *seen, Body body)
{
    if (runtime == RUNTIME_TASKS) {
        int64_t start[MAX_CHUNKS + 1];
        run_chunk_list(runtime, team, chunk_starts(rows, team, 1, start), start, body);
        return;
    }
#pragma omp parallel num_threads(team) if (team > 1)
    {
        int t = omp_get_thread_num(), size = omp_get_num_threads();
        int64_t begin, end;
        pass_block(rows, size, t, known, &begin, &end);
        fp_mode caller = enter_default_fp();
        double start = omp_get_wtime();
        body(t, begin, end);
        note_speed(seen, size, t, end - begin, omp_get_wtime() - start);
        leave_default_fp(caller);
    }
}

// Runs body(t, begin, end) for every chunk of `rows` rows (chunk_starts) on `team` threads of
// the runtime (run_chunk_list).
template <class Body>
void run_chunks(int runtime, int team, int64_t rows, int64_t least, Body body)
{
    int64_t start[MAX_CHUNKS + 1];
    run_chunk_list(runtime, team, chunk_starts(rows, team, least, start), start, body);
}

#endif
