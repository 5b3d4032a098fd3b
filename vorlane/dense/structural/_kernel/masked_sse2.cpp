// The sse2 path of the masked passes: masked_passes.h compiled for SSE2.
#include "masked_passes.h"

MASKED_PATH(sse2, "sse2", 4, 0)
