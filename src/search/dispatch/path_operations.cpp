#include "dispatch/path_operations.hpp"

#include "dispatch/instruction_paths.hpp"
#include "lp/lp_kernels.hpp"
#include "ngram/ngram_finder.hpp"

namespace korvane {
namespace {

// Indexed by Path. The wide paths are x86-64 code; elsewhere the table ends
// after the scalar row, whose functions every path falls back to.
constexpr PathOperations kOperations[] = {
    {Path::scalar, find_exact_ngram, detail::search_piece_scalar, detail::scan_lp_scalar,
     scan_lp_rule_scalar, scan_joint_scalar, detail::search_filtered_scalar,
     detail::scan_pieces_scalar, detail::map_base_letters_scalar, detail::scan_neighbours_scalar,
     detail::scan_short_scalar, detail::copy_lines_plain},
#if defined(__x86_64__)
    {Path::avx2, detail::find_exact_ngram_avx2, detail::search_piece_avx2, detail::scan_lp_avx2,
     scan_lp_rule_avx2, scan_joint_avx2, detail::search_filtered_avx2, detail::scan_pieces_avx2,
     detail::map_base_letters_avx2, detail::scan_neighbours_avx2, detail::scan_short_avx2,
     detail::copy_lines_avx2},
    {Path::avx512, detail::find_exact_ngram_avx512, detail::search_piece_avx512,
     detail::scan_lp_avx512_sized, scan_lp_rule_avx512_sized, scan_joint_avx512,
     detail::search_filtered_avx512, detail::scan_pieces_avx512, detail::map_base_letters_avx512,
     detail::scan_neighbours_avx512, detail::scan_short_avx512, detail::copy_lines_avx512},
#endif
};

constexpr std::size_t kRowCount = sizeof(kOperations) / sizeof(kOperations[0]);

// A row that leaves an operation out draws -Wmissing-field-initializers
// (-Wextra); the order is checked here.
constexpr bool rows_in_path_order() {
    for (std::size_t row = 0; row < kRowCount; ++row) {
        if (static_cast<std::size_t>(kOperations[row].path) != row) return false;
    }
    return true;
}
static_assert(rows_in_path_order(), "row i of kOperations is the path of Path value i");

constexpr std::size_t kPathsBuilt =
    kWidePathsBuilt ? sizeof(kInstructionPaths) / sizeof(kInstructionPaths[0]) : 1;
static_assert(kRowCount == kPathsBuilt,
              "every path of kInstructionPaths built here needs a row, and no other one");

}  // namespace

const PathOperations& path_operations(Path path) noexcept {
    const auto row = static_cast<std::size_t>(path);
    if (row < kRowCount && path_supported(path)) return kOperations[row];
    return kOperations[0];
}

}  // namespace korvane
