// AVX-512BW path of the neighbourhood filter's probe loop: a window of up to
// 64 bytes in one byte-masked load, so its end needs no copy.
#if defined(__x86_64__)
#include "dispatch/instruction_paths.hpp"
#define KORVANE_MULTI_TARGET KORVANE_TARGET_AVX512
#define KORVANE_MULTI_WIDTH 64
#define KORVANE_MULTI_NAME(name) name##_avx512
#include "many/neighbour_scan_body.hpp"
#endif
