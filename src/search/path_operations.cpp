#include "path_operations.hpp"

#include "lp_kernels.hpp"
#include "ngram_finder.hpp"

namespace korvane {
namespace {

// Indexed by Kernel.
constexpr PathOperations kOperations[] = {
    /* scalar */ {find_exact_ngram, detail::search_piece_scalar, detail::scan_lp_scalar},
#if defined(__x86_64__)
    /* avx2 */
    {detail::find_exact_ngram_avx2, detail::search_piece_avx2, detail::scan_lp_avx2},
    /* avx512 */
    {detail::find_exact_ngram_avx512, detail::search_piece_avx512, detail::scan_lp_avx512_sized},
#endif
};

}  // namespace

const PathOperations& path_operations(Kernel kernel) noexcept {
    const auto row = static_cast<std::size_t>(kernel);
    if (row < sizeof(kOperations) / sizeof(kOperations[0]) && kernel_supported(kernel)) {
        return kOperations[row];
    }
    return kOperations[0];
}

}  // namespace korvane
