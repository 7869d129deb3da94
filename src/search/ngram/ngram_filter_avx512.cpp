// AVX-512BW path of the filtered n-gram search: 64 windows per compare, the
// last partial step through byte-masked loads.
#if defined(__x86_64__)
#include "dispatch/instruction_paths.hpp"
#define KORVANE_MULTI_TARGET KORVANE_TARGET_AVX512
#define KORVANE_MULTI_WIDTH 64
#define KORVANE_MULTI_NAME(name) name##_avx512
#include "ngram/ngram_filter_body.hpp"
#endif
