// The plane-sum kernel: reduces aligned plane pairs to the per-plane sums of lum * cs and of cs
// over the valid-mode SSIM map, and writes the map itself where asked. Knows nothing of Python
// objects.
#ifndef VORLANE_SSIM_KERNELS_KERNEL_H
#define VORLANE_SSIM_KERNELS_KERNEL_H

#include <cstdint>

// The element types of the planes. Float32 and integer samples are filtered in single
// precision (every integer sample of these types is exactly a float32, so an integer plane
// gives the bits of its float32 copy); float64 samples in double precision.
enum sample_type { SAMPLES_FLOAT32, SAMPLES_UINT8, SAMPLES_UINT16, SAMPLES_INT16, SAMPLES_FLOAT64, SAMPLE_TYPES };

// The moment rows that hsum and vrow hold for every image or output row, in this order: x1, x2,
// x1·x1, x2·x2, x1·x2.
enum { MOMENTS = 5 };

// Everything one call of the plane loop works on. Every array is dense and row-major with the
// shape given; the work arrays are written before they are read, so need no clearing. "Real"
// is the type the samples are filtered in: double for float64 samples, float for all others.
struct plane_loop_args {
    int64_t n_planes, height, width, taps, out_h, out_w;
    double c1, c2;             // taken as reals: float32 constants pass through exactly
    int32_t slots;             // per-thread slots of prod and vrow; no team is larger
    int32_t samples;           // the sample_type of both plane batches
    int32_t runtime;           // the pass_runtime the passes run on (schedule.h)
    const void *planes1;       // (n_planes, height, width) samples
    const void *planes2;       // (n_planes, height, width) samples
    const void *kernel;        // (taps) reals
    void *hsum;                // (height, MOMENTS, out_w) reals, or hsum_reals of them
    int64_t hsum_reals;        // the reals hsum holds where not height·MOMENTS·out_w (0)
    void *prod;                // (slots, plane_loop_prod_rows(samples), width) reals
    void *vrow;                // (slots, MOMENTS, out_w) reals, or NULL (plane_loop_work_of)
    double *row_l_cs, *row_cs; // (out_h)
    double *sum_l_cs, *sum_cs; // (n_planes), the results
    // Optional, each (NULL: not asked for): the maps of lum * cs and of cs, (n_planes, out_h,
    // out_w) reals each.
    void *map_l_cs, *map_cs;
    // Optional (NULL: no check): outside[n] is set to 1 when a sample of pair n is NaN or lies
    // outside [low, high], to 0 otherwise; each thread t of a team notes what it saw of pair n
    // in seen_outside[t·n_planes + n] (slots·n_planes), which the calling thread then folds.
    double low, high;
    int8_t *outside, *seen_outside;
    // Optional (NULL: not asked for; float reals only): the 2x2 average pooling of each batch of
    // planes, (n_planes, height / 2, width / 2) float32 each, made by the horizontal pass from
    // the samples it reads anyway (see pooled_pixel).
    float *pooled1, *pooled2;
    // Optional (NULL: the call runs to its end): asked between runs of rows of bounded work
    // whether the call is to stop; the plane loops set it (see plane_loop).
    bool (*stop)(void *context);
    void *stop_context;
};

// The rows of each thread's slot of prod: the three products, and for integer samples the two
// samples converted to reals beside them.
int plane_loop_prod_rows(int32_t samples);

// The work arrays' reals that depend on the path plane_loop runs (of `a`, the geometry, the
// sample type, the outputs and slots count). hsum: all height·MOMENTS·out_w of them for the
// scalar passes, which fill it, and for the fused passes only what their rings and row sums
// take, a few MiB at most, so that a call does not map and fault in tens of MiB it never uses.
// vrow: a slot of MOMENTS·out_w a thread for the scalar passes, none for the fused ones, which
// do not use it (vrow may then be NULL).
struct plane_loop_work {
    int64_t hsum_reals, vrow_reals;
};

plane_loop_work plane_loop_work_of(const plane_loop_args *a);

// The thread count a call with num_threads of 0 runs with: the OpenMP runtime's default.
int32_t plane_loop_default_threads(void);

// Runs both passes for every plane pair and stores the pair's totals (and maps), on the fastest
// compiled path this processor supports. Called with the interpreter lock held; releases it for
// the loop and holds it again on return. On tasks, a large call goes in runs of rows of
// bounded work (some tens of milliseconds), and between runs the calling thread takes the
// lock for a moment to let Python's signal handlers run; where one raises, the call stops
// there and returns -1 with that exception set. Returns 0 when every pair is done. On OpenMP
// (ssim_plane_sums) the lock stays released for the whole loop.
int plane_loop(const plane_loop_args *args);

// The bytes of each thread's work block for plane_loop_dealt_out: the work arrays of a
// one-thread call of plane_loop on the batch's planes, each only as large as its path needs.
int64_t plane_loop_dealt_out_bytes(const plane_loop_args *args);

// The plane loop for a batch of small planes, whose rows are too few to share out: the planes
// are dealt out a run of a few at a time to `threads` threads of args->runtime, each computing
// its run as a one-thread call would, with the work arrays of a one-thread call of one plane in
// its block of `work` (threads blocks of plane_loop_dealt_out_bytes). Of `args`, the planes,
// the results, the maps and the range notes are those of the whole batch; its work arrays and
// seen_outside are not used. Every plane's results are the bits plane_loop gives. Releases the
// interpreter lock for the loop and lets signal handlers run between runs of planes of bounded
// work, as plane_loop does: returns 0, or -1 with the handler's exception set.
int plane_loop_dealt_out(const plane_loop_args *args, int threads, char *work);

// The compiled paths (scalar first, then the vector paths of this build), for tests that run
// each path on the same inputs. plane_loop_on_path neither releases nor needs the lock.
int kernel_path_count(void);
const char *kernel_path_name(int path);
bool kernel_path_supported(int path);
// The path plane_loop runs: the last of the table whose processor features this one has.
int kernel_fastest_path(void);
void plane_loop_on_path(const plane_loop_args *args, int path);

#endif
