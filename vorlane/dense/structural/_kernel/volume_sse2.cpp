// The volume loop's passes compiled for SSE2 (volume_passes.h).
#include "volume_passes.h"

VOLUME_PATH(sse2, "sse2", 4)
