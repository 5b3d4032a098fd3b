// The AVX2 path: the vector passes compiled for AVX2, and its row of the path table
// (vector_passes.h).
#include "vector_passes.h"

VECTOR_PATH(avx2, "avx2", {
    .rows = 2,
    .single = {.lanes = 8, .vectors = 1, .shuffled = 4},
    .wide = {.lanes = 4, .vectors = 2, .shuffled = 0},
})
