// AVX-512BW path of the exact n-gram finder and of the per-piece search: the
// AVX2 body on 256-bit vectors, with byte-masked loads for partial blocks and
// candidate tests.
#include "dispatch/instruction_paths.hpp"
#include "ngram/ngram_kernels.hpp"

#if defined(__x86_64__)

#define KORVANE_NGRAM_TARGET KORVANE_TARGET_AVX512
#define KORVANE_NGRAM_MASKED 1
#define KORVANE_NGRAM_NAME(name) name##_avx512
#include "ngram/ngram_wide_kernels.hpp"

#endif  // __x86_64__
