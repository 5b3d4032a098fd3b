// The avx2 path of the masked passes: masked_passes.h compiled for AVX2.
#include "masked_passes.h"

MASKED_PATH(avx2, "avx2", 8, 4)
