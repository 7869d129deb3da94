// AVX2 path of the shared filter's probe loop: windows verified 32 bytes at a
// time.
#if defined(__x86_64__)
#include "dispatch/instruction_paths.hpp"
#define KORVANE_MULTI_TARGET KORVANE_TARGET_AVX2
#define KORVANE_MULTI_WIDTH 32
#define KORVANE_MULTI_NAME(name) name##_avx2
#include "many/multi_scan_body.hpp"
#endif
