// AVX2 path of the exact n-gram finder and of the per-piece search. AVX2 has
// no byte-masked loads: near the end of the readable range bytes go through a
// small stack buffer instead.
#include "dispatch/instruction_paths.hpp"
#include "ngram/ngram_kernels.hpp"

#if defined(__x86_64__)

#define KORVANE_NGRAM_TARGET KORVANE_TARGET_AVX2
#define KORVANE_NGRAM_MASKED 0
#define KORVANE_NGRAM_NAME(name) name##_avx2
#include "ngram/ngram_wide_kernels.hpp"

#endif  // __x86_64__
