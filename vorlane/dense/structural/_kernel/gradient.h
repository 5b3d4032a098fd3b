// The gradient kernel: for aligned plane pairs (x, y), the SSIM score's sums over the valid map
// (as the plane loop forms them) and the gradient of each pair's mean SSIM with respect to its
// second plane y. Knows nothing of Python objects.
//
// At each valid position p, s = lum·cs is a function of the local moments μx, μy, σx², σy² and
// σxy; with B = ∂s/∂σy², C = ∂s/∂σxy and A = ∂s/∂μy − 2μy·B − μx·C (s's derivative by the raw
// moments Σw·y, Σw·y², Σw·xy), the gradient of the mean over the P valid positions is
//     grad(q) = ((Wᵀ A)(q) + 2 y(q)·(Wᵀ B)(q) + x(q)·(Wᵀ C)(q)) / P,
// Wᵀ the adjoint of valid filtering: every valid position spreads its value over its window.
#ifndef VORLANE_SSIM_KERNELS_GRADIENT_H
#define VORLANE_SSIM_KERNELS_GRADIENT_H

#include <cstdint>

// The derivatives that the vertical step leaves for the adjoint one: A, B, C.
enum { DERIVATIVES = 3 };

// One call of the gradient kernel. Every array is dense and row-major with the shape given.
// "Real" is double where `wide`, float otherwise: the planes, the window, the gradient and the
// map are of reals, and every value is formed in them but the sums, in float64.
struct gradient_args {
    int64_t n_planes, height, width, taps, out_h, out_w;
    double c1, c2;        // taken as reals: float32 constants pass through exactly
    int32_t slots;        // threads the passes may use
    int32_t runtime;      // the pass_runtime the passes run on (schedule.h)
    bool wide;            // float64 reals
    const void *planes1;  // (n_planes, height, width) reals: x
    const void *planes2;  // (n_planes, height, width) reals: y
    const void *kernel;   // (taps) reals
    void *grad;           // (n_planes, height, width) reals, the gradient
    double *sum_l_cs, *sum_cs;  // (n_planes), the sums over the map in row order
    void *map;            // (n_planes, out_h, out_w) reals of lum·cs, or NULL: not asked for
    // Optional (NULL: no check): outside[n] is set to 1 when a sample of pair n is NaN or lies
    // outside [low, high], to 0 otherwise.
    double low, high;
    int8_t *outside;
    char *work;           // gradient_work_bytes of them, written before read
    // Optional (NULL: the call runs to its end): asked between runs of rows of bounded work
    // whether the call is to stop; where it answers true, the call returns there.
    bool (*stop)(void *context);
    void *stop_context;
};

// The bytes of work a call needs: each thread's rings and rows (gradient_passes.h), and a
// plane's row sums and each thread's note of its range check.
int64_t gradient_work_bytes(const gradient_args *a);

// Runs every pair through the passes on the fastest compiled path this processor supports.
// Knows nothing of the interpreter lock: the caller releases it around the call (and takes it
// in `stop`, to run signal handlers, where it asks).
void gradient_loop(const gradient_args *a);

// The call on compiled path `path`, for tests that run each path on the same inputs: the paths
// of the plane loop's table, in its order (kernel_path_count, kernel_path_name,
// kernel_path_supported), each compiled for the same instruction set.
void gradient_on_path(const gradient_args *a, int path);

#endif
