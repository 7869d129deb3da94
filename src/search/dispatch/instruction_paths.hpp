// The instruction-set paths, one row each, best first: the name KORVANE_KERNEL
// takes, and the features the path's code is compiled for. That one string is
// both the compile target of every function of the path (KORVANE_TARGET_*) and
// what the CPU must have to run it: path_supported() tests it feature by
// feature, and the build fails when it names a feature the test does not know.
// Adding a path: a Path value (path_choice.hpp), a row here, its row of
// operations in path_operations.cpp, and its kernels; the compile-time checks
// of path_choice.cpp and path_operations.cpp fail while one of these is missing.
// Every CPU test of the library goes through this table.
#pragma once

#include "dispatch/path_choice.hpp"

#define KORVANE_AVX2_FEATURES "avx2,bmi,bmi2,popcnt"
#define KORVANE_AVX512_FEATURES "avx2,avx512f,avx512bw,avx512vl,bmi,bmi2,popcnt"

#define KORVANE_TARGET_AVX2 __attribute__((target(KORVANE_AVX2_FEATURES)))
#define KORVANE_TARGET_AVX512 __attribute__((target(KORVANE_AVX512_FEATURES)))

// Sub-features: more features that some kernels of a path use where the CPU
// has them, each with those kernels' whole compile target (the path's features
// and its own). The kernel asks sub_feature_supported() (path_choice.hpp), which
// tests that string as path_supported() tests a path's, and otherwise runs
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
    Path path;
    const char* name;
    const char* features;  // comma-separated; empty for the scalar path
    bool built;            // compiled into this build
};

inline constexpr InstructionPath kInstructionPaths[] = {
    {Path::avx512, "avx512", KORVANE_AVX512_FEATURES, kWidePathsBuilt},
    {Path::avx2, "avx2", KORVANE_AVX2_FEATURES, kWidePathsBuilt},
    {Path::scalar, "scalar", "", true},
};

struct InstructionSubFeature {
    SubFeature sub_feature;
    Path path;             // the path whose kernels use it
    const char* features;  // comma-separated, the path's own among them
};

inline constexpr InstructionSubFeature kInstructionSubFeatures[] = {
    // The AVX-512 line-break copy's byte compress (text/line_copy_avx512.cpp).
    {SubFeature::avx512_vbmi2, Path::avx512, KORVANE_AVX512_VBMI2_FEATURES},
};

}  // namespace korvane
