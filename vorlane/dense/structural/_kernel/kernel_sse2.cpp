// The SSE2 path: the vector passes compiled for SSE2, and its row of the path table
// (vector_passes.h).
#include "vector_passes.h"

VECTOR_PATH(sse2, "sse2", 2, (4, 2, 0), (2, 2, 0))
