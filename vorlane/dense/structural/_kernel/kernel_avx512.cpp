// The AVX-512 path: the vector passes compiled for AVX-512, and its row of the path table
// (vector_passes.h).
#include "vector_passes.h"

VECTOR_PATH(avx512, "avx512f", 4, (16, 1, 4), (8, 1, 4))
