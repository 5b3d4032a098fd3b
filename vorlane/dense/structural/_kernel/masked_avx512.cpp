// The avx512 path of the masked passes: masked_passes.h compiled for AVX512F.
#include "masked_passes.h"

MASKED_PATH(avx512, "avx512f", 16, 4)
