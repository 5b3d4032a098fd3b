// How the plane loop shares the rows of a pass out over a team of threads: the team's size,
// and each thread's block of rows with the speeds the blocks are weighted by (the scalar
// passes), or the chunks the threads take as they go (the fused vector passes). Which thread
// computes a row, and how many threads a team has, change no value: every row is formed by
// one thread and its sums are folded in row order afterwards.
#ifndef VORLANE_SSIM_KERNELS_SCHEDULE_H
#define VORLANE_SSIM_KERNELS_SCHEDULE_H

#include "fp_mode.h"

#include <omp.h>

#include <cstdint>

// The threads a pass over `rows` rows of `row_work` pixel-taps each runs on: at most `slots`,
// no more than there are rows (a surplus thread would take none, and a huge thread count
// must not exhaust the process's threads), and no more than the work keeps busy.
int team_size(int32_t slots, int64_t rows, int64_t row_work);

// The threads of a team need not run equally fast: on a virtual machine some of its processors
// may share a core, and threads there were measured at half the speed of the others, pass after
// pass. Equal blocks would make every pass wait for its slowest thread, so each pass records how
// many rows per second each of its threads did, and the next pass of the same kind deals out
// its rows in proportion (the first vertical pass of a call goes by the horizontal pass just
// done). The blocks stay contiguous and in thread order, so a thread's rows in the two passes
// still mostly coincide.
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

// Runs body(t, begin, end) on a team of `team` threads, thread t on its rows [begin, end) of
// `rows`, dealt out by the speeds the threads ran at in the pass before (`known`), and records
// their speeds in this pass (`seen`). Every thread runs in the default floating-point mode.
template <class Body>
void run_pass(int team, int64_t rows, const team_speeds *known, team_speeds *seen, Body body)
{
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

// The fused passes do not go by speeds: a call makes one pass over all its rows, so the speeds
// of a pass would only ever serve the next call. Their rows are cut into chunks that the
// threads take as they finish the one before, from the first row on, each a
// (CHUNKS_PER_SHARE · team)-th of the rows still left but no fewer than `least` (so that a
// chunk's own rows outweigh the rows it repeats), and at most MAX_CHUNKS of them: a thread that
// the system holds up, or that shares its core, then takes fewer rows, and the others go on
// with the rest. A team of one takes all the rows as one chunk. start[k] is the first row of
// chunk k, start[chunks] = rows; returns the number of chunks.
//
// With chunks of a team-th of the rest, a thread slowed down in one of the first and largest
// chunks (a fifteenth of a call) held up the call's end: on 15 threads of Zen 3 under KVM the
// first threads were done at 65-85 % of the call's time; half that size made the median call
// 1.1-1.3 times as fast, a quarter no faster than half.
enum { MAX_CHUNKS = 1024, CHUNKS_PER_SHARE = 2 };
int64_t chunk_starts(int64_t rows, int team, int64_t least, int64_t start[MAX_CHUNKS + 1]);

// Runs body(t, begin, end) for every chunk of `rows` rows (chunk_starts) on a team of `team`
// threads, thread t on the chunks it takes, each thread in the default floating-point mode.
template <class Body>
void run_chunks(int team, int64_t rows, int64_t least, Body body)
{
    int64_t start[MAX_CHUNKS + 1];
    const int64_t chunks = chunk_starts(rows, team, least, start);
#pragma omp parallel num_threads(team) if (team > 1)
    {
        int t = omp_get_thread_num();
        fp_mode caller = enter_default_fp();
#pragma omp for schedule(dynamic, 1)
        for (int64_t k = 0; k < chunks; k++)
            body(t, start[k], start[k + 1]);
        leave_default_fp(caller);
    }
}

#endif
