// The AVX-512 path: the vector passes compiled for AVX-512, and its row of the path table
// (vector_passes.h).
#include "vector_passes.h"

VECTOR_PATH(avx512, "avx512f", {
    .rows = 4,
    .single = {.lanes = 16, .vectors = 1, .shuffled = 4},
    .wide = {.lanes = 8, .vectors = 1, .shuffled = 4},
})
