// The instruction-set paths, one row each, best first: the name KORVANE_KERNEL
// takes, and the features the path's code is compiled for. That one string is
// both the compile target of every function of the path (KORVANE_TARGET_*) and
// what the CPU must have to run it: kernel_supported() tests it feature by
// feature, and the build fails when it names a feature the test does not know.
// Adding a path: a Kernel value (kernel.hpp), a row here, its row of
// operations in path_operations.cpp, and its kernels; the compile-time checks
// of kernel.cpp and path_operations.cpp fail while one of these is missing.
// Every CPU test of the library goes through this table.
#pragma once

#include "dispatch/kernel.hpp"

#define KORVANE_AVX2_FEATURES "avx2,bmi,bmi2,popcnt"
#define KORVANE_AVX512_FEATURES "avx2,avx512f,avx512bw,avx512vl,bmi,bmi2,popcnt"

#define KORVANE_TARGET_AVX2 __attribute__((target(KORVANE_AVX2_FEATURES)))
#define KORVANE_TARGET_AVX512 __attribute__((target(KORVANE_AVX512_FEATURES)))

// Sub-features: more features that some kernels of a path use where the CPU
// has them, each with those kernels' whole compile target (the path's features
// and its own). The kernel asks sub_feature_supported() (kernel.hpp), which
// tests that string as kernel_supported() tests a path's, and otherwise runs
// the path's plain form.
#define KORVANE_AVX512_VBMI2_FEATURES KORVANE_AVX512_FEATURES ",avx512vbmi2"

#define KORVANE_TARGET_AVX512_VBMI2 __attribute__((target(KORVANE_AVX512_VBMI2_FEATURES)))

namespace korvane {

// The wide paths are x86-64 code; other architectures build the scalar one alone.
#if defined(__x86_64__)
inline constexpr bool kWidePathsBuilt = true;
#else
inline constexpr bool kWidePathsBuilt = false;
#endif

struct InstructionPath {
    Kernel kernel;
    const char* name;
    const char* features;  // comma-separated; empty for the scalar path
    bool built;            // compiled into this build
};

inline constexpr InstructionPath kInstructionPaths[] = {
    {Kernel::avx512, "avx512", KORVANE_AVX512_FEATURES, kWidePathsBuilt},
    {Kernel::avx2, "avx2", KORVANE_AVX2_FEATURES, kWidePathsBuilt},
    {Kernel::scalar, "scalar", "", true},
};

struct InstructionSubFeature {
    SubFeature sub_feature;
    Kernel kernel;         // the path whose kernels use it
    const char* features;  // comma-separated, the path's own among them
};

inline constexpr InstructionSubFeature kInstructionSubFeatures[] = {
    // The AVX-512 line-break copy's byte compress (text/line_copy_avx512.cpp).
    {SubFeature::avx512_vbmi2, Kernel::avx512, KORVANE_AVX512_VBMI2_FEATURES},
};

}  // namespace korvane
