// The vector paths of the masked passes: masked_passes.h compiled for each instruction set of
// the build, with its lanes of float reals and the taps shuffled out of their windows.
#include "masked_passes.h"

#if defined(__x86_64__)
MASKED_PATH(sse2, "sse2", 4, 0)
MASKED_PATH(avx2, "avx2", 8, 4)
MASKED_PATH(avx512, "avx512f", 16, 4)
#elif defined(__aarch64__)
MASKED_PATH(neon, "+simd", 4, 0)
#endif
