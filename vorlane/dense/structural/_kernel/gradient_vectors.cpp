// The vector paths of the gradient kernel: its passes (gradient_passes.h) compiled for each
// instruction set of the build, with a vector of columns a step.
#include "gradient_passes.h"

#if defined(__x86_64__)
GRADIENT_PATH(sse2, "sse2", 4, 2)
GRADIENT_PATH(avx2, "avx2", 8, 4)
GRADIENT_PATH(avx512, "avx512f", 16, 8)
#elif defined(__aarch64__)
GRADIENT_PATH(neon, "+simd", 4, 2)
#endif
