// The row scheduling of the plane loop's passes (schedule.h).
#include "schedule.h"

#include <algorithm>

// Starting and joining a team costs microseconds, and a team waits for its slowest thread:
// on a busy machine a thread that is not scheduled stalls all the others. So each thread of a
// team gets at least this much work, in output pixels times taps (some tens of microseconds).
enum { MIN_WORK_PER_THREAD = 1 << 16 };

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
