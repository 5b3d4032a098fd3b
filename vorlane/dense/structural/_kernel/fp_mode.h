// The default floating-point mode, entered by every thread of the package's compiled passes
// (round to nearest, ties to even, subnormals kept) whatever mode its caller or another library
// left it in: a thread that flushed subnormals to zero would give other bits than the others.
// The caller's mode is restored when the thread's work is done.
#ifndef VORLANE_SSIM_KERNELS_FP_MODE_H
#define VORLANE_SSIM_KERNELS_FP_MODE_H

#include <cstdint>
#if defined(__x86_64__)
#include <xmmintrin.h>
#else
#include <cfenv>
#endif

#if defined(__x86_64__)
typedef unsigned fp_mode;  // MXCSR: all float arithmetic here is SSE/AVX
static inline fp_mode enter_default_fp(void)
{
    fp_mode caller = _mm_getcsr();
    _mm_setcsr(0x1F80);  // every exception masked, round to nearest, no flush, no DAZ
    return caller;
}
static inline void leave_default_fp(fp_mode caller)
{
    _mm_setcsr(caller);
}
#elif defined(__aarch64__)
typedef uint64_t fp_mode;  // FPCR
static inline fp_mode enter_default_fp(void)
{
    fp_mode caller = __builtin_aarch64_get_fpcr64();
    __builtin_aarch64_set_fpcr64(0);  // round to nearest, no flush to zero, no default NaN
    return caller;
}
static inline void leave_default_fp(fp_mode caller)
{
    __builtin_aarch64_set_fpcr64(caller);
}
#else
typedef fenv_t fp_mode;
static inline fp_mode enter_default_fp(void)
{
    fp_mode caller;
    fegetenv(&caller);
    fesetenv(FE_DFL_ENV);
    return caller;
}
static inline void leave_default_fp(fp_mode caller)
{
    fesetenv(&caller);
}
#endif

#endif
