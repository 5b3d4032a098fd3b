// The vector paths of the volume loop: its passes (volume_passes.h) compiled for each
// instruction set of the build, with a vector of N reals a step.
#include "volume_passes.h"

#if defined(__x86_64__)
VOLUME_PATH(sse2, "sse2", 4)
VOLUME_PATH(avx2, "avx2", 8)
VOLUME_PATH(avx512, "avx512f", 16)
#elif defined(__aarch64__)
VOLUME_PATH(neon, "+simd", 4)
#endif
