// The masked plane loop: SSIM of plane pairs in which some samples carry no weight, by
// normalised convolution. Beside the five moments of the plane loop it filters the valid
// indicator m (1 where the pair's sample is valid, 0 where masked), and every moment is taken
// of the valid samples only (m x, m y, m x·x, m y·y, m x·y, a masked sample selected out, never
// multiplied by 0, so that a masked NaN or infinity leaves no trace). At each output position
// the filtered weight W = Σ w m normalises the moments: μx = Σ w m x / W, E[x²] = Σ w m x² / W,
// and so on. A position is kept where W >= min_coverage · W_full (W_full: the filtered weight of
// a window with every sample valid, formed by the same operations) and W > 0; the others are
// left out of the sums and are NaN in the map. Knows nothing of Python objects.
#ifndef VORLANE_SSIM_KERNELS_MASKED_H
#define VORLANE_SSIM_KERNELS_MASKED_H

#include "kernel.h"

#include <cstdint>

// The rows the masked passes filter, in this order: m, m x1, m x2, m x1·x1, m x2·x2, m x1·x2.
enum { MASKED_MOMENTS = 6 };

// Everything one call of the masked loop works on. Arrays are dense and row-major; "real" is
// double for float64 samples, float for all others (as in plane_loop_args).
struct masked_args {
    int64_t n_planes, height, width, taps, out_h, out_w;
    double c1, c2;             // taken as reals
    double min_coverage;       // in [0, 1]
    int32_t slots;             // threads at most, each with its block of work
    int32_t samples;           // the sample_type of both plane batches
    int64_t mask_planes;       // 1 (one mask for every pair) or n_planes (one a pair)
    const void *planes1;       // (n_planes, height, width) samples
    const void *planes2;       // (n_planes, height, width) samples
    const uint8_t *mask;       // (mask_planes, height, width), 1 valid, 0 masked; nothing else
    const void *kernel;        // (taps) reals
    void *work;                // (slots, masked_work_reals) reals from a cache line on, written before read
    double *row_l_cs, *row_cs; // (n_planes · out_h, 4): each output row's four partial sums over its
                               // kept positions, column c's in partial c % 4
    int64_t *row_kept;         // (n_planes · out_h): each output row's kept positions
    double *sum_l_cs, *sum_cs; // (n_planes), the results: sums over the kept positions
    int64_t *kept;             // (n_planes), the kept positions of each pair
    void *map_l_cs;            // optional (NULL: not asked for), (n_planes, out_h, out_w) reals
    // The range check, optional (outside NULL: none): outside[n] is set to 1 where a valid
    // sample of pair n is NaN or lies outside [low, high] (which holds 0), and left as it was
    // otherwise. Any thread may set it, to the one value 1.
    double low, high;
    int8_t *outside;
    // Optional (NULL: never asked): called on the calling thread between runs of rows, it tells
    // whether the call is to stop; where it answers true, the call returns there, its sums unset.
    bool (*stop)(void *context);
    void *stop_context;
};

// The reals of one thread's block of work, whole cache lines: a ring of taps + 1 filtered rows
// of a strip of columns and the moment rows of one image row.
int64_t masked_work_reals(const masked_args *a);

// Runs the masked passes for every pair on the fastest compiled path this processor supports,
// on up to a->slots threads of the process's pool, in runs of rows of bounded work where
// a->stop is set. Needs no interpreter lock. Every thread count
// gives the same bits: each output row is formed by one thread, each of its four partial sums
// left to right, and a pair's rows are added in row order on the calling thread.
void masked_loop(const masked_args *a);

// The compiled paths (scalar first, then the vector paths of this build), for tests that run
// each on the same inputs.
int masked_path_count(void);
const char *masked_path_name(int path);
bool masked_path_supported(int path);
void masked_loop_on_path(const masked_args *a, int path);

#endif
