// The volume-sum kernel: reduces aligned volume pairs (depth, height, width) to the per-volume
// sums of lum * cs and of cs over the valid-mode 3-D SSIM map, filtered by the same 1-D window
// along depth, height and width, and writes the maps where asked. Knows nothing of Python but
// the lock release.
#ifndef VORLANE_SSIM_KERNELS_VOLUME_H
#define VORLANE_SSIM_KERNELS_VOLUME_H

#include "kernel.h"

#include <cstdint>

// Everything one call of the volume loop works on. Every array is dense and row-major with the
// shape given. "Real" is the type the samples are filtered in, as for the plane loop: double
// for float64 samples, float for all others.
struct volume_args {
    int64_t n_volumes, depth, height, width, taps, out_d, out_h, out_w;
    double c1, c2;           // taken as reals: float32 constants pass through exactly
    int32_t slots;           // threads at most, each with its own work block
    int32_t samples;         // the sample_type of both volume batches
    int32_t runtime;         // the pass_runtime the chunks run on (schedule.h)
    const void *volumes1;    // (n_volumes, depth, height, width) samples
    const void *volumes2;    // (n_volumes, depth, height, width) samples
    const void *kernel;      // (taps) reals
    char *work;              // slots blocks of volume_block_bytes, at 64-byte boundaries
    double *slice_l_cs, *slice_cs;  // (n_volumes, out_d): each output slice's sums
    double *sum_l_cs, *sum_cs;      // (n_volumes), the results
    // Optional, each (NULL: not asked for): the maps of lum * cs and of cs, (n_volumes, out_d,
    // out_h, out_w) reals each.
    void *map_l_cs, *map_cs;
    // Optional (NULL: no check): outside[n] is set to 1 when a sample of pair n is NaN or lies
    // outside [low, high], to 0 otherwise.
    double low, high;
    int8_t *outside;
};

// The bytes of one thread's work block: its ring of `taps` filtered rows, one row of moments
// filtered along depth and the range notes of every volume.
int64_t volume_block_bytes(const volume_args *a);

// The threads a call uses (each takes a block of a->work): at most a->slots, no more than the
// call has output slices.
int32_t volume_team(const volume_args *a);

// Every volume pair's sums (and maps, and range notes) on the fastest compiled path this
// processor supports, on volume_team(a) threads of a->runtime. Called with the interpreter lock
// held; releases it for the loop and takes it again between runs of output slices of bounded
// work, to let Python's signal handlers run: where one raises, the call stops there and returns
// -1 with that exception set. Returns 0 when every pair is done.
int volume_loop(const volume_args *a);

// The call on compiled path `path` (kernel_path_count's numbering: scalar first), for tests
// that run every path on the same inputs; neither releases nor needs the lock.
void volume_loop_on_path(const volume_args *a, int path);

#endif
