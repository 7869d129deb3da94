// AVX2 path of the neighbourhood filter's probe loop: a window's classes by
// two nibble shuffles, 32 bytes at a time.
#if defined(__x86_64__)
#include "dispatch/instruction_paths.hpp"
#define KORVANE_MULTI_TARGET KORVANE_TARGET_AVX2
#define KORVANE_MULTI_WIDTH 32
#define KORVANE_MULTI_NAME(name) name##_avx2
#include "many/neighbour_scan_body.hpp"
#endif
