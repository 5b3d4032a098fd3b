// The volume loop's passes compiled for AVX512 (volume_passes.h).
#include "volume_passes.h"

VOLUME_PATH(avx512, "avx512f", 16)
