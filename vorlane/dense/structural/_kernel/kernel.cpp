// The plane loop and its two passes, in four sections: the scalar definition; the layout and
// scheduling of a call; the plane loops; the path table, the one place that chooses among the
// compiled paths. The vector passes are vector_passes.h's, compiled per path in
// kernel_<path>.cpp; the row scheduling is schedule.h's.
//
// Every float32 operation is one IEEE single-precision operation in the order given here (the
// build forbids contraction and reassociation), and each row's float64 sums are formed by one
// thread, so the results are the same bits for every thread count. The scalar passes are the
// definition. The vector paths do the same operations on several columns at once (and, in the
// vertical pass, on several output rows at once), so every element sees the same sequence of
// roundings: they give the same bits as the scalar passes.
#include "kernel.h"
#include "schedule.h"
#include "signals.h"
#include "vector_passes.h"

#include <Python.h>  // only for releasing and taking back the interpreter lock
#include <omp.h>
#if defined(__linux__)
#include <sys/mman.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <utility>

// Whether sample s is NaN or outside [low, high].
template <class R>
static bool outside_range(R s, R low, R high)
{
    return !(s >= low && s <= high);
}

// Products of image row h of pair n into the thread's prod slot: x1·x1, x2·x2, x1·x2.
// Sets `moment` to the five moment rows in their fixed order: x1, x2, x1·x1, x2·x2, x1·x2.
// With a range check, notes in *outside whether a sample of the row is out of range.
template <class R, class T>
static void product_rows(const plane_loop_args *a, int64_t n, int64_t h, R *prod, const R *moment[MOMENTS],
                         bool *outside)
{
    const int64_t width = a->width;
    const T *x1 = (const T *)a->planes1 + (n * a->height + h) * width;
    const T *x2 = (const T *)a->planes2 + (n * a->height + h) * width;
    R *p11 = prod, *p22 = prod + width, *p12 = prod + 2 * width;
    R *r1 = prod + 3 * width, *r2 = prod + 4 * width;  // converted samples, for samples not real
    const R low = (R)a->low, high = (R)a->high;
    for (int64_t w = 0; w < width; w++) {
        R s1 = (R)x1[w], s2 = (R)x2[w];
        p11[w] = s1 * s1;
        p22[w] = s2 * s2;
        p12[w] = s1 * s2;
        if constexpr (!std::is_same_v<R, T>) {
            r1[w] = s1;
            r2[w] = s2;
        }
        if (a->outside && (outside_range(s1, low, high) || outside_range(s2, low, high)))
            *outside = true;
    }
    if constexpr (std::is_same_v<R, T>) {
        moment[0] = x1;
        moment[1] = x2;
    } else {
        moment[0] = r1;
        moment[1] = r2;
    }
    moment[2] = p11;
    moment[3] = p22;
    moment[4] = p12;
}

// =======================================================================================
// The scalar definition: the scalar passes define every value.

// hsum[h, r, wo] = ((x_r[wo]·k0 + x_r[wo+1]·k1) + ...) + x_r[wo+taps-1]·k(taps-1).
template <class R, class T>
static void horizontal_rows_scalar(const plane_loop_args *a, int64_t n, int64_t begin, int64_t end, int t)
{
    const int64_t out_w = a->out_w, taps = a->taps;
    const R *kernel = (const R *)a->kernel;
    R *prod = (R *)a->prod + t * prod_rows<R, T> * a->width;
    bool outside = false;
    for (int64_t h = begin; h < end; h++) {
        const R *moment[MOMENTS];
        product_rows<R, T>(a, n, h, prod, moment, &outside);
        // The pooled row below rows h - 1 and h, made with row h.
        if constexpr (std::is_same_v<R, float>) {
            if (a->pooled1 && h % 2 == 1)
                pool_pixels<T, 1>(a, n, h, 0, a->width / 2);
        }
        R *out = (R *)a->hsum + h * MOMENTS * out_w;
        const R k0 = kernel[0];
        for (int r = 0; r < MOMENTS; r++) {
            for (int64_t wo = 0; wo < out_w; wo++)
                out[r * out_w + wo] = moment[r][wo] * k0;
        }
        for (int64_t j = 1; j < taps; j++) {
            const R kj = kernel[j];
            for (int r = 0; r < MOMENTS; r++) {
                for (int64_t wo = 0; wo < out_w; wo++)
                    out[r * out_w + wo] = moment[r][wo + j] * kj + out[r * out_w + wo];
            }
        }
    }
    if (outside)  // the notes are cleared for the call, and a thread may take several chunks
        a->seen_outside[t * a->n_planes + n] = 1;
}

// The local moments, lum and cs of every output pixel of row ho, summed along the row (and
// written to the maps, where asked).
template <class R>
static void vertical_rows_scalar(const plane_loop_args *a, int64_t n, int64_t begin, int64_t end, int t)
{
    const int64_t out_w = a->out_w, taps = a->taps, row = MOMENTS * out_w;
    const R two = 2, c1 = (R)a->c1, c2 = (R)a->c2;
    const R *kernel = (const R *)a->kernel, *hsum = (const R *)a->hsum;
    R *v = (R *)a->vrow + t * row;
    for (int64_t ho = begin; ho < end; ho++) {
        // hsum[h] holds its five moment rows back to back, so all five filter as one row.
        const R k0 = kernel[0];
        const R *hs = hsum + ho * row;
        for (int64_t i = 0; i < row; i++)
            v[i] = hs[i] * k0;
        for (int64_t j = 1; j < taps; j++) {
            const R kj = kernel[j];
            const R *hj = hsum + (ho + j) * row;
            for (int64_t i = 0; i < row; i++)
                v[i] = hj[i] * kj + v[i];
        }

        R *map_l_cs = map_row<R>(a, a->map_l_cs, n, ho), *map_cs = map_row<R>(a, a->map_cs, n, ho);
        double acc_l_cs = 0.0, acc_cs = 0.0;
        for (int64_t wo = 0; wo < out_w; wo++) {
            R mu1 = v[wo], mu2 = v[out_w + wo];
            R e11 = v[2 * out_w + wo], e22 = v[3 * out_w + wo], e12 = v[4 * out_w + wo];
            R mu11 = mu1 * mu1, mu22 = mu2 * mu2, mu12 = mu1 * mu2;
            R lum = (two * mu12 + c1) / ((mu11 + mu22) + c1);
            R cs = (two * (e12 - mu12) + c2) / (((e11 - mu11) + (e22 - mu22)) + c2);
            R l_cs = lum * cs;
            acc_cs = acc_cs + (double)cs;
            acc_l_cs = acc_l_cs + (double)l_cs;
            if (map_l_cs)
                map_l_cs[wo] = l_cs;
            if (map_cs)
                map_cs[wo] = cs;
        }
        a->row_l_cs[ho] = acc_l_cs;
        a->row_cs[ho] = acc_cs;
    }
}

// =======================================================================================
// The layout and scheduling of a call. Teams, blocks of rows and the speeds they are weighted
// by are schedule.h's; here is how the vector paths lay a call out over hsum_arr, and how a
// pass of several planes finds each plane's row sums.

// The rings of a team lie this far apart where hsum_arr has the room, else as far apart as it
// allows. Rings next to each other slow every thread down: a core's prefetcher reads ahead of
// its ring into the neighbour's while that one is written. Farther apart than this gains
// nothing and faults in more of hsum_arr's pages (benchmark-record.md, "The fused passes").
enum { RING_SPACING_BYTES = 256 << 10 };

// A chunk of a fused pass (run_chunks) has at least this many times taps - 1 output rows: a
// chunk filters the taps - 1 image rows after its own again, an eighth of its horizontal work
// at most, a quarter in a call of LARGE_CALL_ROWS rows a thread or more, whose chunks go down
// to half the size: there the shorter last chunks save more at the call's end than the rows
// filtered again cost, and in smaller calls they do not (benchmark-record.md, "The vector
// paths' steps").
//
// On tasks, the pool's threads wake as a call starts, while the calling thread is already in
// its first chunk: a call of fewer rows a thread than that takes chunks of about a team-th of
// its rows, down to SMALL_CALL_CHUNK_REPEATS times taps - 1, so that the threads that wake
// late still find a chunk each.
enum { CHUNK_REPEATS = 8, LARGE_CALL_CHUNK_REPEATS = 4, LARGE_CALL_ROWS = 170, SMALL_CALL_CHUNK_REPEATS = 3 };

// Strips of at most this many output columns: a thread's ring of taps + R - 1 slots of such
// rows (about 60 KiB for 11 taps and two rows per vertical step) stays in the core's L2 cache
// beside the strip's products and inputs.
enum { STRIP_COLUMNS = 256 };

// The reals hsum holds: hsum_reals, or a whole (height, MOMENTS, out_w) array.
static int64_t hsum_reals_of(const plane_loop_args *a)
{
    return a->hsum_reals ? a->hsum_reals : a->height * MOMENTS * a->out_w;
}

// Lays out a call for a vector path of `lanes` lanes and `rows` output rows per vertical step,
// on at most `team` threads: as few strips as keep each within STRIP_COLUMNS, and as many
// threads as hsum_arr has room for rings (fewer strips, narrower, or fewer threads, where it
// has not). Beside the rings, hsum_arr holds the row sums of as many planes as it has room
// for, up to all, so that one pass, one team, runs them all: a team waits for its slowest
// thread at the end of every pass, and a thread that another process on its core holds up
// for a scheduler's tick or two made every pass of a plane take that long. False where no
// layout fits (a row narrower than a vector, or a plane so small that a single ring does not
// fit its hsum_arr): the scalar passes then run the call.
template <class R>
static bool plan_fused(const plane_loop_args *a, int lanes, int rows, int team, fused_plan *f)
{
    constexpr int64_t line = 64 / sizeof(R);  // reals per cache line
    const int64_t out_w = a->out_w;
    if (out_w < lanes)
        return false;
    f->ring_rows = a->taps + std::min<int64_t>(rows, a->out_h) - 1;
    // Rings start at a cache line, so that their rows, whole lines long, are aligned.
    R *const end = (R *)a->hsum + hsum_reals_of(a);
    R *const base = (R *)(((uintptr_t)a->hsum + 63) & ~(uintptr_t)63);
    f->ring_base = base;
    const int64_t room = end - base;
    for (; team >= 1; team--) {
        for (int64_t strips = (out_w + STRIP_COLUMNS - 1) / STRIP_COLUMNS;; strips++) {
            const int64_t width = out_w / strips / lanes * lanes;
            if (width < lanes)
                break;
            const int64_t last = out_w - (strips - 1) * width;
            // A slot holds the five moments of each block of `lanes` columns of the last (the
            // widest) strip, in an odd number of cache lines: the ring's slots then start in
            // different cache sets, and the vertical filter's loads do not evict each other.
            int64_t slot = (last + lanes - 1) / lanes * MOMENTS * lanes;
            slot = (slot + line - 1) / line * line;
            if (slot / line % 2 == 0)
                slot += line;
            const int64_t ring = f->ring_rows * slot;
            if (team * ring <= room) {
                f->team = team;
                f->strips = strips;
                f->strip_width = width;
                f->last_width = last;
                f->slot = slot;
                const int64_t plane_sums = 2 * a->out_h * (int64_t)(sizeof(double) / sizeof(R));
                f->group = std::min(a->n_planes, 1 + (room - team * ring) / plane_sums);
                const int64_t rings_room = room - (f->group - 1) * plane_sums;
                f->ring_spacing = std::max(ring, std::min<int64_t>(rings_room / team, RING_SPACING_BYTES / sizeof(R)) /
                                                     line * line);
                // Right after the rings, so at a cache line.
                f->sums = f->group > 1 ? (double *)(base + team * f->ring_spacing) : NULL;
                return true;
            }
        }
    }
    return false;
}

// hsum_arr of this size or more gets huge pages from NumPy (it asks for them for arrays of
// 4 MiB and more, on Linux).
enum { HUGE_PAGED_BYTES = 4 << 20 };

// Asks for small pages under a plan's rings and row sums, where hsum_arr is large (and, for
// planes dealt out, under the threads' work blocks, where their array is large). The fused
// passes touch only these few hundred KiB of it, and a large array is mapped afresh for every
// call (glibc's malloc maps large blocks of their own), so a call faults them in anew: in a
// huge page, the first thread to touch it zeroes all 2 MiB while the threads whose rings lie
// in it wait; small pages are faulted in only where touched, each by the thread that touches
// it (benchmark-record.md, "The vector paths' steps"). A hint only: where it fails, nothing
// changes.
static void ask_small_pages_at(void *start, int64_t bytes, int64_t array_bytes)
{
#if defined(__linux__) && defined(MADV_NOHUGEPAGE)
    if (array_bytes < HUGE_PAGED_BYTES)
        return;  // NumPy asked for no huge pages: nothing to undo
    const uintptr_t page = (uintptr_t)sysconf(_SC_PAGESIZE), base = (uintptr_t)start;
    const uintptr_t first = (base + page - 1) / page * page, last = (base + (uintptr_t)bytes) / page * page;
    if (last > first)
        madvise((void *)first, last - first, MADV_NOHUGEPAGE);
#else
    (void)start;
    (void)bytes;
    (void)array_bytes;
#endif
}

template <class R>
static void ask_small_pages(const plane_loop_args *a, const fused_plan *f)
{
    const int64_t bytes = f->team * f->ring_spacing * (int64_t)sizeof(R) +
                          (f->group - 1) * 2 * a->out_h * (int64_t)sizeof(double);
    ask_small_pages_at(f->ring_base, bytes, hsum_reals_of(a) * (int64_t)sizeof(R));
}

// The arguments of plane i of a pass of `planes` planes: its row sums in the plan's room for
// them, but for the last plane's, in row_l_cs and row_cs (which so end with the last plane's
// row sums of the call, as with the scalar passes).
static plane_loop_args pass_plane(const plane_loop_args *a, const fused_plan *f, int64_t i, int64_t planes)
{
    plane_loop_args pa = *a;
    if (i + 1 < planes) {
        pa.row_l_cs = f->sums + 2 * i * a->out_h;
        pa.row_cs = pa.row_l_cs + a->out_h;
    }
    return pa;
}

// =======================================================================================
// The plane loops: every pair of a call on one path, and a batch of small planes dealt out a
// plane to a thread.

// The pair's totals: its row sums added in row order, on the calling thread; and whether a
// thread saw a sample of it out of range, where that is asked (thread t's note of pair n is
// seen_outside[t·n_planes + n]).
static void fold_rows(const plane_loop_args *a, int64_t n)
{
    double total_l_cs = 0.0, total_cs = 0.0;
    for (int64_t ho = 0; ho < a->out_h; ho++) {
        total_l_cs = total_l_cs + a->row_l_cs[ho];
        total_cs = total_cs + a->row_cs[ho];
    }
    a->sum_l_cs[n] = total_l_cs;
    a->sum_cs[n] = total_cs;
    if (a->outside) {
        int8_t any = 0;
        for (int64_t t = 0; t < a->slots; t++)
            any |= a->seen_outside[t * a->n_planes + n];
        a->outside[n] = any;
    }
}

// Whether a call runs the fused passes of path p, with their plan.
template <int S>
static bool plan_call(const plane_loop_args *a, const kernel_path *p, fused_plan *plan)
{
    typedef typename samples_of<S>::real R;
    const path_step step = std::is_same_v<R, float> ? p->single : p->wide;
    // The team is as large as one plane's work keeps busy: small planes run on one thread, as
    // a team of several, on passes of a millisecond, was held up by the threads that other
    // processes on their cores delayed.
    return p->fused && plan_fused<R>(a, step.lanes, p->rows, team_size(a->slots, a->out_h, 2 * a->out_w * a->taps), plan);
}

// The work a call on path p needs: for the fused passes, the plan's rings and row sums of
// hsum (planned as on a whole hsum_arr at a cache line, and with room for the cache line an
// array may start into) and no vrow, which they do not use; for the scalar ones, all of hsum
// and a vrow slot a thread. On that much hsum, wherever it starts, plan_fused plans the fused
// passes again (with as many planes a pass or more), so the call runs the path it was sized
// for: never the scalar passes without their vrow.
template <int S>
static plane_loop_work work_typed(const plane_loop_args *a, const kernel_path *p)
{
    typedef typename samples_of<S>::real R;
    plane_loop_args whole = *a;
    whole.hsum = (void *)(uintptr_t)4096;
    whole.hsum_reals = 0;
    fused_plan plan;
    if (!plan_call<S>(&whole, p, &plan))
        return {hsum_reals_of(&whole), a->slots * MOMENTS * a->out_w};
    const int64_t plane_sums = 2 * a->out_h * (int64_t)(sizeof(double) / sizeof(R));
    const int64_t need = 64 / (int64_t)sizeof(R) + plan.team * plan.ring_spacing + (plan.group - 1) * plane_sums;
    return {need, 0};
}

template <int S>
static void plane_loop_typed(const plane_loop_args *a, const kernel_path *p)
{
    typedef typename samples_of<S>::real R;
    typedef typename samples_of<S>::sample T;
    const int64_t row_work = a->out_w * a->taps;
    fused_plan plan;

    // The range notes are cleared for the call: a thread the runtime does not start, or that
    // has no rows of a pair, leaves its note of the pair at 0.
    if (a->outside)
        std::memset(a->seen_outside, 0, (size_t)(a->slots * a->n_planes));
    if (plan_call<S>(a, p, &plan)) {
        ask_small_pages<R>(a, &plan);
        fused_fn *fused = p->fused->by[S][(a->map_l_cs || a->map_cs ? OUT_MAPS : 0) | (a->outside ? OUT_CHECK : 0)];
        // A pass takes the output rows of a group of planes, one after the other: a chunk of
        // them may end in one plane and go on in the next. A call that may stop goes in runs of
        // rows of bounded work; each row is formed the same way in any run, and the row sums
        // are folded once all runs of their planes are done.
        const int64_t per_run = a->stop ? run_rows(2 * row_work, plan.team) : INT64_MAX;
        for (int64_t n0 = 0; n0 < a->n_planes; n0 += plan.group) {
            const int64_t planes = std::min(plan.group, a->n_planes - n0);
            for (int64_t r0 = 0, all = planes * a->out_h; r0 < all; r0 += per_run) {
                const int64_t rows = std::min(per_run, all - r0);
                const int64_t repeats = rows >= LARGE_CALL_ROWS * plan.team ? LARGE_CALL_CHUNK_REPEATS : CHUNK_REPEATS;
                int64_t least = repeats * (a->taps - 1);
                if (a->runtime == RUNTIME_TASKS)
                    least = std::min(least, std::max(SMALL_CALL_CHUNK_REPEATS * (a->taps - 1),
                                                     (rows + plan.team - 1) / plan.team));
                run_chunks(a->runtime, plan.team, rows, least, [&](int t, int64_t begin, int64_t end) {
                    for (int64_t r = r0 + begin; r < r0 + end;) {
                        const int64_t i = r / a->out_h, ho = r % a->out_h;
                        const int64_t stop = std::min(r0 + end - r, a->out_h - ho);
                        const plane_loop_args pa = pass_plane(a, &plan, i, planes);
                        fused(&pa, &plan, n0 + i, ho, ho + stop, t);
                        r += stop;
                    }
                });
                if (a->stop && (r0 + rows < all || n0 + planes < a->n_planes) && a->stop(a->stop_context))
                    return;
            }
            for (int64_t i = 0; i < planes; i++) {
                const plane_loop_args pa = pass_plane(a, &plan, i, planes);
                fold_rows(&pa, n0 + i);
            }
        }
        return;
    }
    // A call sized for the fused passes (plane_loop_work_of) has no vrow, and plans them.
    assert(a->vrow);
    // The scalar passes: the horizontal pass over all image rows into hsum_arr, then the
    // vertical pass over all output rows (the first of a call goes by the horizontal pass's
    // speeds). Two speed records per kind of pass, by the parity of the pass: a pass reads the
    // one of the pass before while its threads fill the other.
    team_speeds first[2], second[2];
    first[0].team = first[1].team = second[0].team = second[1].team = 0;
    const int h_team = team_size(a->slots, a->height, row_work);
    const int v_team = team_size(a->slots, a->out_h, row_work);
    // A call that may stop asks between planes, once the planes since the last asking took a
    // run's work.
    const int64_t per_run = a->stop ? run_rows(row_work, std::max(h_team, v_team)) : INT64_MAX;
    int64_t rows_since = 0;
    for (int64_t n = 0; n < a->n_planes; n++) {
        team_speeds *h_seen = &first[(n + 1) % 2];
        run_pass(a->runtime, h_team, a->height, &first[n % 2], h_seen,
                 [&](int t, int64_t begin, int64_t end) { horizontal_rows_scalar<R, T>(a, n, begin, end, t); });
        run_pass(a->runtime, v_team, a->out_h, n > 0 ? &second[n % 2] : h_seen, &second[(n + 1) % 2],
                 [&](int t, int64_t begin, int64_t end) { vertical_rows_scalar<R>(a, n, begin, end, t); });
        fold_rows(a, n);
        if ((rows_since += a->height + a->out_h) >= per_run && n + 1 < a->n_planes) {
            rows_since = 0;
            if (a->stop(a->stop_context))
                return;
        }
    }
}

// What the plane loops know of each sample type, all from samples_of: the bytes of a sample
// and of a real, the rows of a thread's slot of prod, the work a call needs, and the plane
// loop.
struct sample_kind {
    int sample_bytes, real_bytes, prod_rows;
    plane_loop_work (*work)(const plane_loop_args *, const kernel_path *);
    void (*loop)(const plane_loop_args *, const kernel_path *);
};

template <int... S>
static constexpr std::array<sample_kind, sizeof...(S)> sample_kinds(std::integer_sequence<int, S...>)
{
    return {{{(int)sizeof(typename samples_of<S>::sample), (int)sizeof(typename samples_of<S>::real),
              prod_rows<typename samples_of<S>::real, typename samples_of<S>::sample>, work_typed<S>,
              plane_loop_typed<S>}...}};
}

static constexpr std::array<sample_kind, SAMPLE_TYPES> SAMPLE_KINDS =
    sample_kinds(std::make_integer_sequence<int, SAMPLE_TYPES>());

int plane_loop_prod_rows(int32_t samples)
{
    return SAMPLE_KINDS[samples].prod_rows;
}

enum { BLOCK_ALIGN = 64 };  // every work array of a block starts at a cache line

static int64_t line_up(int64_t bytes)
{
    return (bytes + BLOCK_ALIGN - 1) / BLOCK_ALIGN * BLOCK_ALIGN;
}

// The byte offsets of one thread's work arrays in its block, and the block's size; the reals
// of its hsum, and whether it has a vrow (the work of a one-thread call on up to all planes
// of the batch, on the fastest path).
struct dealt_out_layout {
    int64_t row_l_cs, row_cs, hsum, prod, vrow, seen_outside, bytes;
    int64_t hsum_reals;
    bool has_vrow;
};

static dealt_out_layout dealt_out_layout_of(const plane_loop_args *a)
{
    const sample_kind *kind = &SAMPLE_KINDS[a->samples];
    const int64_t real = kind->real_bytes;
    plane_loop_args one = *a;
    one.slots = 1;
    const plane_loop_work work = plane_loop_work_of(&one);
    dealt_out_layout l;
    l.hsum_reals = work.hsum_reals;
    l.has_vrow = work.vrow_reals > 0;
    l.row_l_cs = 0;
    l.row_cs = line_up(a->out_h * sizeof(double));
    l.hsum = l.row_cs + line_up(a->out_h * sizeof(double));
    l.prod = l.hsum + line_up(work.hsum_reals * real);
    l.vrow = l.prod + line_up(kind->prod_rows * a->width * real);
    l.seen_outside = l.vrow + line_up(work.vrow_reals * real);
    l.bytes = l.seen_outside + line_up(a->n_planes);  // the range notes of a run of up to all planes
    return l;
}

int64_t plane_loop_dealt_out_bytes(const plane_loop_args *a)
{
    return dealt_out_layout_of(a).bytes;
}

int plane_loop_dealt_out(const plane_loop_args *whole, int threads, char *work)
{
    const dealt_out_layout l = dealt_out_layout_of(whole);
    const int path = kernel_fastest_path();
    const sample_kind *kind = &SAMPLE_KINDS[whole->samples];
    const int64_t plane = whole->height * whole->width * kind->sample_bytes;
    const int64_t map = whole->out_h * whole->out_w * kind->real_bytes;
    const int64_t pooled = (whole->height / 2) * (whole->width / 2);  // floats of a pooled plane
    // Planes of a run's work a thread at a time, between which signal handlers run.
    const int64_t per_run = run_rows((whole->height + whole->out_h) * whole->out_w * whole->taps, threads);
    signal_check check = {PyEval_SaveThread(), false};
    ask_small_pages_at(work, threads * l.bytes, threads * l.bytes);
    for (int64_t n0 = 0; n0 < whole->n_planes; n0 += per_run) {
        if (n0 > 0 && signal_raised(&check))
            break;
        // The planes go to the threads in runs, each run one call of the plane loop, whose
        // passes take all its planes at once; the runs are cut as the fused passes cut rows
        // into chunks, long first and down to one plane at the end, so that the threads finish
        // together. A thread that the system does not schedule for a while holds up at most
        // the run it is on.
        int64_t start[MAX_CHUNKS + 1];
        const int64_t runs = chunk_starts(std::min(per_run, whole->n_planes - n0), threads, 1, start);
        run_chunk_list(whole->runtime, threads, runs, start, [&](int t, int64_t first, int64_t last) {
            const int64_t n = n0 + first;
            char *block = work + t * l.bytes;
            plane_loop_args a = *whole;
            a.slots = 1;
            a.stop = NULL;  // the calling thread asks, between the runs
            a.row_l_cs = (double *)(block + l.row_l_cs);
            a.row_cs = (double *)(block + l.row_cs);
            a.hsum = block + l.hsum;
            a.hsum_reals = l.hsum_reals;
            a.prod = block + l.prod;
            a.vrow = l.has_vrow ? block + l.vrow : NULL;
            a.seen_outside = (int8_t *)(block + l.seen_outside);
            a.n_planes = last - first;
            a.planes1 = (const char *)whole->planes1 + n * plane;
            a.planes2 = (const char *)whole->planes2 + n * plane;
            a.sum_l_cs = whole->sum_l_cs + n;
            a.sum_cs = whole->sum_cs + n;
            if (whole->map_l_cs)
                a.map_l_cs = (char *)whole->map_l_cs + n * map;
            if (whole->map_cs)
                a.map_cs = (char *)whole->map_cs + n * map;
            if (whole->outside)
                a.outside = whole->outside + n;
            if (whole->pooled1) {
                a.pooled1 = whole->pooled1 + n * pooled;
                a.pooled2 = whole->pooled2 + n * pooled;
            }
            plane_loop_on_path(&a, path);
        });
    }
    PyEval_RestoreThread(check.state);
    return check.raised ? -1 : 0;
}

int plane_loop(const plane_loop_args *a)
{
    signal_check check = {PyEval_SaveThread(), false};
    plane_loop_args call = *a;
    if (a->runtime == RUNTIME_TASKS) {
        call.stop = signal_raised;
        call.stop_context = &check;
    }
    plane_loop_on_path(&call, kernel_fastest_path());
    PyEval_RestoreThread(check.state);
    return check.raised ? -1 : 0;
}

int32_t plane_loop_default_threads(void)
{
    return omp_get_max_threads();
}

// =======================================================================================
// The path table: one row per compiled path, and the one place that chooses among them, by
// the processor features each needs. The paths themselves do not know about each other.

static const kernel_path scalar_path = {
    .name = "scalar",
    .supported = NULL,
    .rows = 1,
    .single = {.lanes = 1, .vectors = 1, .shuffled = 0},
    .wide = {.lanes = 1, .vectors = 1, .shuffled = 0},
    .fused = NULL,
};

#define PATH_ROW_ADDRESS(name) &name##_path,

// Scalar first, then the vector paths from the most portable to the fastest.
static const kernel_path *const PATHS[] = {&scalar_path, VECTOR_PATH_NAMES(PATH_ROW_ADDRESS)};

enum { PATH_COUNT = sizeof PATHS / sizeof PATHS[0] };

int kernel_path_count(void)
{
    return PATH_COUNT;
}

const char *kernel_path_name(int path)
{
    return PATHS[path]->name;
}

bool kernel_path_supported(int path)
{
    return !PATHS[path]->supported || PATHS[path]->supported();
}

int kernel_fastest_path(void)
{
    int path = PATH_COUNT - 1;
    while (!kernel_path_supported(path))
        path--;
    return path;
}

void plane_loop_on_path(const plane_loop_args *a, int path)
{
    SAMPLE_KINDS[a->samples].loop(a, PATHS[path]);
}

plane_loop_work plane_loop_work_of(const plane_loop_args *a)
{
    return SAMPLE_KINDS[a->samples].work(a, PATHS[kernel_fastest_path()]);
}
