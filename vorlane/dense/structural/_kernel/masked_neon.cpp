// The NEON path of the masked passes: masked_passes.h compiled for Advanced SIMD.
#include "masked_passes.h"

MASKED_PATH(neon, "+simd", 4, 0)
