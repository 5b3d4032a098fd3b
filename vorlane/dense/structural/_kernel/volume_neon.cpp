// The volume loop's passes compiled for NEON (volume_passes.h).
#include "volume_passes.h"

VOLUME_PATH(neon, "+simd", 4)
