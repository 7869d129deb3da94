// AVX2 path of the filtered n-gram search: 32 windows per compare.
#if defined(__x86_64__)
#include "dispatch/instruction_paths.hpp"
#define KORVANE_MULTI_TARGET KORVANE_TARGET_AVX2
#define KORVANE_MULTI_WIDTH 32
#define KORVANE_MULTI_NAME(name) name##_avx2
#include "ngram/ngram_filter_body.hpp"
#endif
