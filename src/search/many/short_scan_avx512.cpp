// AVX-512BW path of the short-pattern bitmap's pass: the keys of 64 positions
// made at once, their bits gathered 16 at a time; a candidate's window in one
// byte-masked load.
#if defined(__x86_64__)
#include "dispatch/instruction_paths.hpp"
#define KORVANE_MULTI_TARGET KORVANE_TARGET_AVX512
#define KORVANE_MULTI_WIDTH 64
#define KORVANE_MULTI_NAME(name) name##_avx512
#include "many/short_scan_body.hpp"
#endif
