// Which instruction-set path the searches run. Chosen once per process: the
// best the CPU offers, unless KORVANE_KERNEL names another supported one
// ("scalar", "avx2", "avx512"), so that tests and benchmarks can force a path.
// The paths themselves, their compile targets and the CPU features each needs
// are listed in instruction_paths.hpp.
#pragma once

namespace korvane {

enum class Path { scalar, avx2, avx512 };

// Features beyond a path's that some of its kernels use where the CPU has them
// (kInstructionSubFeatures of instruction_paths.hpp).
enum class SubFeature { avx512_vbmi2 };

// Whether this build has the path and the CPU has every feature its code is
// compiled for.
bool path_supported(Path path) noexcept;

// Whether the CPU runs the kernels that use the sub-feature: their path is
// supported and the CPU has every feature they are compiled for.
bool sub_feature_supported(SubFeature sub_feature) noexcept;

// The path the searches use: KORVANE_KERNEL where it names a supported
// path, otherwise the best supported one. Fixed on first use.
Path active_path() noexcept;

const char* path_name(Path path) noexcept;

// How the active path was chosen, for the glue to report a request it could
// not honour.
struct PathChoice {
    Path path;              // the active path
    const char* requested;  // KORVANE_KERNEL's first 63 bytes; null when unset or empty
    bool honoured;          // false when requested names no path this CPU runs
};

// Fixed on first use, together with active_path().
const PathChoice& path_choice() noexcept;

}  // namespace korvane
