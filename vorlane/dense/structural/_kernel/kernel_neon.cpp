// The NEON path: the vector passes compiled for NEON, and its row of the path table
// (vector_passes.h).
#include "vector_passes.h"

VECTOR_PATH(neon, "+simd", {
    .rows = 2,
    .single = {.lanes = 4, .vectors = 2, .shuffled = 0},
    .wide = {.lanes = 2, .vectors = 2, .shuffled = 0},
})
