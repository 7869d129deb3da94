#include "dispatch/path_choice.hpp"

#include <cstdlib>
#include <cstring>
#include <string_view>

#include "dispatch/instruction_paths.hpp"

namespace korvane {
namespace {

// The CPU features a path may name, each with its run-time test. The test
// takes a string literal, hence the list of macro calls.
#define KORVANE_CPU_FEATURES(X) \
    X("avx2")                   \
    X("avx512f")                \
    X("avx512bw")               \
    X("avx512vl")               \
    X("avx512vbmi2")            \
    X("bmi")                    \
    X("bmi2")                   \
    X("popcnt")

constexpr bool feature_known(std::string_view feature) {
#define KORVANE_KNOWN(name) \
    if (feature == name) return true;
    KORVANE_CPU_FEATURES(KORVANE_KNOWN)
#undef KORVANE_KNOWN
    return false;
}

bool cpu_has(std::string_view feature) noexcept {
#if defined(__x86_64__)
#define KORVANE_TEST(name) \
    if (feature == name) return __builtin_cpu_supports(name);
    KORVANE_CPU_FEATURES(KORVANE_TEST)
#undef KORVANE_TEST
#endif
    static_cast<void>(feature);
    return false;
}

// Calls check with every feature of a comma-separated list; false as soon as
// one check is.
template <class Check>
constexpr bool every_feature(std::string_view features, Check check) {
    while (!features.empty()) {
        const std::size_t comma = features.find(',');
        if (!check(features.substr(0, comma))) return false;
        if (comma == std::string_view::npos) break;
        features.remove_prefix(comma + 1);
    }
    return true;
}

constexpr bool every_path_feature_known() {
    for (const InstructionPath& row : kInstructionPaths) {
        if (!every_feature(row.features, feature_known)) return false;
    }
    for (const InstructionSubFeature& sub : kInstructionSubFeatures) {
        if (!every_feature(sub.features, feature_known)) return false;
    }
    return true;
}
static_assert(every_path_feature_known(),
              "a path's target names a CPU feature that KORVANE_CPU_FEATURES does not test");

constexpr std::size_t kPathCount = sizeof(kInstructionPaths) / sizeof(kInstructionPaths[0]);

// The row of path in kInstructionPaths, or kPathCount.
constexpr std::size_t row_of(Path path) {
    std::size_t row = 0;
    while (row < kPathCount && kInstructionPaths[row].path != path) ++row;
    return row;
}

// The rows' kernels are distinct values below kPathCount, so that they are
// the values 0 ... kPathCount - 1 each once: path_operations.cpp checks its
// own rows against kPathCount, and a Path value without a row here fails
// there.
constexpr bool paths_are_kernel_values_once() {
    for (std::size_t row = 0; row < kPathCount; ++row) {
        const auto value = static_cast<std::size_t>(kInstructionPaths[row].path);
        if (value >= kPathCount || row_of(kInstructionPaths[row].path) != row) return false;
    }
    return true;
}
static_assert(paths_are_kernel_values_once(),
              "each row of kInstructionPaths needs its own Path value, below the row count");

bool runs_on_this_cpu(const InstructionPath& row) noexcept {
    return row.built && every_feature(row.features, cpu_has);
}

constexpr std::size_t kSubFeatureCount =
    sizeof(kInstructionSubFeatures) / sizeof(kInstructionSubFeatures[0]);

// The row of sub_feature in kInstructionSubFeatures, or kSubFeatureCount.
constexpr std::size_t row_of(SubFeature sub_feature) {
    std::size_t row = 0;
    while (row < kSubFeatureCount && kInstructionSubFeatures[row].sub_feature != sub_feature) {
        ++row;
    }
    return row;
}

struct SupportTable {
    bool supported[kPathCount];
    bool sub_feature_supported[kSubFeatureCount];

    SupportTable() noexcept {
        for (std::size_t i = 0; i < kPathCount; ++i) {
            supported[i] = runs_on_this_cpu(kInstructionPaths[i]);
        }
        for (std::size_t i = 0; i < kSubFeatureCount; ++i) {
            const InstructionSubFeature& sub = kInstructionSubFeatures[i];
            const std::size_t path_row = row_of(sub.path);
            sub_feature_supported[i] = path_row < kPathCount && supported[path_row] &&
                                       every_feature(sub.features, cpu_has);
        }
    }
};

const SupportTable& support_table() noexcept {
    static const SupportTable table;
    return table;
}

Path best_supported_path() noexcept {
    for (const InstructionPath& row : kInstructionPaths) {
        if (path_supported(row.path)) return row.path;
    }
    return Path::scalar;
}

// Holds the requested name itself: the environment may change later.
struct Choice {
    PathChoice choice{Path::scalar, nullptr, true};
    char requested[64] = {};

    Choice() noexcept {
        const char* value = std::getenv("KORVANE_KERNEL");
        choice.path = best_supported_path();
        if (value == nullptr || *value == '\0') return;
        std::strncpy(requested, value, sizeof(requested) - 1);
        choice.requested = requested;
        choice.honoured = false;
        for (const InstructionPath& row : kInstructionPaths) {
            if (std::strcmp(value, row.name) == 0 && path_supported(row.path)) {
                choice.path = row.path;
                choice.honoured = true;
            }
        }
    }
};

}  // namespace

bool path_supported(Path path) noexcept {
    const std::size_t row = row_of(path);
    return row < kPathCount && support_table().supported[row];
}

bool sub_feature_supported(SubFeature sub_feature) noexcept {
    const std::size_t row = row_of(sub_feature);
    return row < kSubFeatureCount && support_table().sub_feature_supported[row];
}

const PathChoice& path_choice() noexcept {
    static const Choice chosen;
    return chosen.choice;
}

Path active_path() noexcept { return path_choice().path; }

const char* path_name(Path path) noexcept {
    const std::size_t row = row_of(path);
    return row < kPathCount ? kInstructionPaths[row].name : "scalar";
}

}  // namespace korvane
