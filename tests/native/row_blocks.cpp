// Checks how the plane loop deals out the rows of a pass by the speeds its threads last ran at:
// for every team, row count and set of speeds, the blocks must be contiguous, in thread order,
// cover every row exactly once and follow the speeds (a block differs from its share by less
// than a row, the share counting every speed as at least an eighth of the fastest and an
// unmeasured one as the fastest). And how the fused passes cut their rows into chunks: in
// order, every row exactly once, at most MAX_CHUNKS, none but the last shorter than asked, and
// one chunk for a team of one. Prints a line for each; exits 1 on the first fault.
#include "schedule.h"

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <vector>

static uint64_t next_random(uint64_t *state)
{
    *state ^= *state << 13;
    *state ^= *state >> 7;
    *state ^= *state << 17;
    return *state;
}

// A speed set of one kind: all equal, random, one thread far slower, some not measured.
static std::vector<double> speeds(int kind, int team, uint64_t *state)
{
    std::vector<double> s(team);
    for (int t = 0; t < team; t++) {
        double r = (double)(next_random(state) >> 11) / 9007199254740992.0;
        switch (kind) {
        case 0: s[t] = 3.0e6; break;
        case 1: s[t] = 1e3 + r * 1e9; break;
        case 2: s[t] = t == team / 2 ? 1e-3 : 5e5 + r * 1e5; break;
        default: s[t] = r < 0.3 ? 0.0 : r * 2e6; break;
        }
    }
    return s;
}

int main()
{
    const int64_t row_counts[] = {1, 2, 3, 7, 16, 100, 1079, 1080, 4096, 1000003};
    uint64_t state = 0x2545F4914F6CDD1Dull;
    size_t splits = 0;
    for (int team = 1; team <= 40; team++) {
        for (int64_t rows : row_counts) {
            if (rows < team)
                continue;  // a team never has more threads than its pass has rows
            for (int kind = 0; kind < 4; kind++) {
                std::vector<double> s = speeds(kind, team, &state);
                double fastest = *std::max_element(s.begin(), s.end());
                if (fastest <= 0.0)
                    fastest = 1.0;
                double total = 0.0;
                std::vector<double> w(team);
                for (int t = 0; t < team; t++) {
                    w[t] = s[t] > 0.0 ? std::clamp(s[t], fastest / 8, fastest) : fastest;
                    total += w[t];
                }
                int64_t expect_begin = 0;
                for (int t = 0; t < team; t++) {
                    int64_t begin, end;
                    weighted_block(rows, team, s.data(), t, &begin, &end);
                    double share = (double)rows * w[t] / total;
                    if (begin != expect_begin || end < begin || (t == team - 1 && end != rows) ||
                        std::fabs((double)(end - begin) - share) >= 1.0 + 1e-9 * (double)rows) {
                        std::printf("row blocks: team %d, %" PRId64 " rows, speeds of kind %d: thread %d has "
                                    "[%" PRId64 ", %" PRId64 "), share %.3f, expected to begin at %" PRId64 "\n",
                                    team, rows, kind, t, begin, end, share, expect_begin);
                        return 1;
                    }
                    expect_begin = end;
                }
                splits++;
            }
        }
    }
    std::printf("row blocks: %zu splits, each contiguous, complete and by the speeds\n", splits);

    static int64_t start[MAX_CHUNKS + 1];
    size_t cuts = 0;
    for (int team : {1, 2, 3, 15, 16, 64, 256}) {
        for (int64_t rows : row_counts) {
            for (int64_t least : {0, 1, 10, 80, 5000}) {
                const int64_t chunks = chunk_starts(rows, team, least, start);
                bool fault = chunks < 1 || chunks > MAX_CHUNKS || start[0] != 0 || start[chunks] != rows ||
                             (team == 1 && chunks != 1);
                for (int64_t k = 0; k < chunks && !fault; k++)
                    fault = start[k + 1] <= start[k] || (k + 1 < chunks && start[k + 1] - start[k] < least);
                if (fault) {
                    std::printf("row chunks: team %d, %" PRId64 " rows, at least %" PRId64 " a chunk: %" PRId64
                                " chunks, not in order, complete and as long as asked\n",
                                team, rows, least, chunks);
                    return 1;
                }
                cuts++;
            }
        }
    }
    std::printf("row chunks: %zu cuts, each in order, complete and of chunks as long as asked\n", cuts);
    return 0;
}
