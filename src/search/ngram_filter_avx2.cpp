// AVX2 path of the filtered n-gram search: 32 windows per compare.
#if defined(__x86_64__)
#include "multi_targets.hpp"
#define KORVANE_MULTI_TARGET KORVANE_MULTI_AVX2_TARGET
#define KORVANE_MULTI_WIDTH 32
#define KORVANE_MULTI_NAME(name) name##_avx2
#include "ngram_filter_body.hpp"
#endif
