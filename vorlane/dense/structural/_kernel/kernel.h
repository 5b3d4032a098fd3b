// The plane-sum kernel: reduces aligned float32 plane pairs to the per-plane sums of lum * cs
// and of cs over the valid-mode SSIM map. Knows nothing of Python objects.
#ifndef VORLANE_SSIM_KERNELS_KERNEL_H
#define VORLANE_SSIM_KERNELS_KERNEL_H

#include <cstdint>

// Everything one call of the plane loop works on. Every array is dense and row-major with the
// shape given; the work arrays are written before they are read, so need no clearing.
struct plane_loop_args {
    int64_t n_planes, height, width, taps, out_h, out_w;
    float c1, c2;
    int32_t slots;             // per-thread slots of prod and vrow; no team is larger
    const float *planes1;      // (n_planes, height, width)
    const float *planes2;      // (n_planes, height, width)
    const float *kernel;       // (taps)
    float *hsum;               // (height, 5, out_w)
    float *prod;               // (slots, 3, width)
    float *vrow;               // (slots, 5, out_w)
    double *row_l_cs, *row_cs; // (out_h)
    double *sum_l_cs, *sum_cs; // (n_planes), the results
};

// The thread count a call with num_threads of 0 runs with: the OpenMP runtime's default.
int32_t plane_loop_default_threads(void);

// Runs both passes for every plane pair and stores the pair's totals, on the fastest compiled
// path this processor supports. Called with the interpreter lock held; releases it for the
// whole loop and holds it again on return.
void plane_loop(const plane_loop_args *args);

// The compiled paths (scalar first, then the vector paths of this build), for tests that run
// each path on the same inputs. plane_loop_on_path neither releases nor needs the lock.
int kernel_path_count(void);
const char *kernel_path_name(int path);
bool kernel_path_supported(int path);
void plane_loop_on_path(const plane_loop_args *args, int path);

// The rows [begin, end) of `rows` that thread t of a team of `team` threads takes when the
// threads last ran at the given speeds (rows per second; 0 for not measured): contiguous blocks
// in thread order, each about in proportion to its thread's speed. For tests of the split.
void weighted_block(int64_t rows, int team, const double *speed, int t, int64_t *begin, int64_t *end);

#endif
