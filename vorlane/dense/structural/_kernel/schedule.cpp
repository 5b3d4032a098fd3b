// The row scheduling of the plane loop's passes (schedule.h).
#include "schedule.h"

#include <oneapi/tbb/global_control.h>
#include <oneapi/tbb/info.h>
#include <oneapi/tbb/task_group.h>
#include <oneapi/tbb/task_arena.h>
#if defined(__linux__)
#include <pthread.h>
#include <sched.h>
#endif

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <new>

// Starting and joining a team costs microseconds, and a team waits for its slowest thread:
// on a busy machine a thread that is not scheduled stalls all the others. So each thread of a
// team gets at least this much work, in output pixels times taps (some tens of microseconds).
enum { MIN_WORK_PER_THREAD = 1 << 16 };

int64_t run_rows(int64_t row_work, int team)
{
    return std::max<int64_t>(1, (int64_t)RUN_WORK_PER_THREAD * team / std::max<int64_t>(1, row_work));
}

int team_size(int32_t slots, int64_t rows, int64_t row_work)
{
    int64_t by_work = std::max<int64_t>(1, rows * row_work / MIN_WORK_PER_THREAD);
    return (int)std::min<int64_t>({slots, rows, by_work});
}

// The rows [begin, end) that thread t of a team of `team` threads takes from `rows` rows under
// the static schedule: the first rows % team threads take one row more.
static void static_block(int64_t rows, int team, int t, int64_t *begin, int64_t *end)
{
    int64_t q = rows / team, rem = rows % team;
    *begin = t < rem ? t * (q + 1) : t * q + rem;
    *end = *begin + q + (t < rem);
}

// The first row of thread i's block (i = team: the end of the last block) when each thread's
// block is in proportion to its speed. A speed that is not positive (not measured) counts as
// the fastest one, and none counts for less than an eighth of it, so that no thread is left
// without rows for good. Every thread sums the same speeds in the same order, so neighbours
// agree on their common boundary to the bit.
static int64_t weighted_boundary(int64_t rows, int team, const double *speed, int i)
{
    if (i == 0)
        return 0;
    if (i == team)
        return rows;
    double fastest = 0.0;
    for (int s = 0; s < team; s++)
        fastest = std::max(fastest, speed[s]);
    if (!(fastest > 0.0))
        fastest = 1.0;
    double before = 0.0, total = 0.0;
    for (int s = 0; s < team; s++) {
        double w = speed[s] > 0.0 ? std::clamp(speed[s], fastest / 8, fastest) : fastest;
        if (s < i)
            before = before + w;
        total = total + w;
    }
    return std::min(rows, (int64_t)((double)rows * (before / total)));
}

void weighted_block(int64_t rows, int team, const double *speed, int t, int64_t *begin, int64_t *end)
{
    *begin = weighted_boundary(rows, team, speed, t);
    *end = weighted_boundary(rows, team, speed, t + 1);
}

void pass_block(int64_t rows, int team, int t, const team_speeds *known, int64_t *begin, int64_t *end)
{
    if (known->team == team)
        weighted_block(rows, team, known->rows_per_second, t, begin, end);
    else
        static_block(rows, team, t, begin, end);
}

void note_speed(team_speeds *seen, int team, int t, int64_t rows, double seconds)
{
    if (team > MAX_WEIGHTED_TEAM)
        return;
    if (t == 0)
        seen->team = team;
    seen->rows_per_second[t] = rows > 0 && seconds > 0.0 ? (double)rows / seconds : 0.0;
}

int64_t chunk_starts(int64_t rows, int team, int64_t least, int64_t start[MAX_CHUNKS + 1])
{
    int64_t k = 0, at = 0;
    least = std::max<int64_t>(least, (rows + MAX_CHUNKS - 1) / MAX_CHUNKS);
    const int64_t share = team > 1 ? CHUNKS_PER_SHARE * (int64_t)team : 1;
    while (at < rows) {
        start[k++] = at;
        at = std::min(rows, at + std::max(least, (rows - at) / share));
    }
    start[k] = rows;
    return k;
}

int process_cpus(void)
{
#if defined(__linux__)
    cpu_set_t mask;
    if (sched_getaffinity(0, sizeof mask, &mask) == 0 && CPU_COUNT(&mask) > 0)
        return CPU_COUNT(&mask);
#endif
    return std::max(1, tbb::info::default_concurrency());
}

int32_t call_threads(int32_t num_threads)
{
    const int32_t cpus = process_cpus();
    return num_threads <= 0 ? cpus : std::min(num_threads, cpus);
}

bool deals_out(int64_t n_planes, int64_t height, int64_t width, int64_t taps, int threads)
{
    if (threads <= 1 || 2 * n_planes < threads || height * width > DEALT_OUT_MAX_PIXELS || height < taps ||
        width < taps)
        return false;
    return height - taps + 1 < DEALT_OUT_TEAM_MIN_ROWS * threads || n_planes >= DEALT_OUT_PLANES_PER_THREAD * threads;
}

// The pool's worker threads do not survive a fork: a child would find the pool's record of
// them and no threads behind it, and run every call on its calling thread alone. So before a
// fork the workers are finished (oneTBB's documented way: finalize the scheduler, which waits
// for them to exit), and the pool is made anew, in parent and child alike, by the next call.
// Where another thread that has made a call is still alive, finalize declines and nothing
// changes: the child's calls then run on their calling thread, to the same values.
static void finish_workers(void)
{
    tbb::task_scheduler_handle handle{tbb::attach{}};
    (void)tbb::finalize(handle, std::nothrow);
}

static void finish_workers_before_forks(void)
{
#if defined(__linux__)
    static std::once_flag registered;
    std::call_once(registered, [] { pthread_atfork(finish_workers, NULL, NULL); });
#endif
}

void run_tasks(int team, int64_t chunks, const int64_t *start, chunk_fn *fn, void *context)
{
    // The chunks go in order to whichever thread asks next; a thread of the team that the
    // system does not schedule in time finds none left when it comes, and holds up nothing.
    std::atomic<int64_t> next{0};
    auto take_chunks = [&](int t) {
        fp_mode caller = enter_default_fp();
        for (int64_t k; (k = next.fetch_add(1, std::memory_order_relaxed)) < chunks;)
            fn(context, t, start[k], start[k + 1]);
        leave_default_fp(caller);
    };
    // No more threads than chunks: the surplus would find none, and each costs a wake-up.
    team = (int)std::min<int64_t>(team, chunks);
    try {
        finish_workers_before_forks();
        tbb::task_arena arena(team);
        arena.execute([&] {
            tbb::task_group helpers;
            try {
                for (int i = 1; i < team; i++)
                    helpers.run([&] { take_chunks(tbb::this_task_arena::current_thread_index()); });
            } catch (const std::exception &) {
                // No memory for more helpers: those made and this thread share the chunks.
            }
            take_chunks(tbb::this_task_arena::current_thread_index());
            helpers.wait();
        });
    } catch (const std::exception &) {
        // The pool could not take the call (its arena could not be made): this thread does
        // every chunk.
        take_chunks(0);
    }
}
