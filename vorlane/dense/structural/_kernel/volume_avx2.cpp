// The volume loop's passes compiled for AVX2 (volume_passes.h).
#include "volume_passes.h"

VOLUME_PATH(avx2, "avx2", 8)
