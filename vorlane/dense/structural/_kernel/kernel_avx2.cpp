// The AVX2 path: the vector passes compiled for AVX2, and its row of the path table
// (vector_passes.h).
#include "vector_passes.h"

VECTOR_PATH(avx2, "avx2", 2, (8, 1, 4), (4, 2, 0))
