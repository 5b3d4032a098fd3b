// The NEON path: the vector passes compiled for NEON, and its row of the path table
// (vector_passes.h).
#include "vector_passes.h"

VECTOR_PATH(neon, "+simd", 2, (4, 2, 0), (2, 2, 0))
