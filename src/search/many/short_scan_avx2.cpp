// AVX2 path of the short-pattern bitmap's pass: the keys of 32 positions made
// at once, their bits gathered 8 at a time.
#if defined(__x86_64__)
#include "dispatch/instruction_paths.hpp"
#define KORVANE_MULTI_TARGET KORVANE_TARGET_AVX2
#define KORVANE_MULTI_WIDTH 32
#define KORVANE_MULTI_NAME(name) name##_avx2
#include "many/short_scan_body.hpp"
#endif
