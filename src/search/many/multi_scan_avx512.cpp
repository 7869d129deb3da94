// AVX-512BW path of the shared filter's probe loop: windows verified 64 bytes
// at a time with byte-masked loads, so a window's end needs no plain tail.
#if defined(__x86_64__)
#include "dispatch/instruction_paths.hpp"
#define KORVANE_MULTI_TARGET KORVANE_TARGET_AVX512
#define KORVANE_MULTI_WIDTH 64
#define KORVANE_MULTI_NAME(name) name##_avx512
#include "many/multi_scan_body.hpp"
#endif
