// AVX-512 pass of the rule search; until it has its own steps it runs the
// AVX2 pass, which every CPU with AVX-512BW also runs.
#include "lp_rule_kernels.hpp"

#if defined(__x86_64__)

namespace korvane {

SearchStatus scan_lp_rule_avx512(const RulePattern& pattern, const std::uint8_t* text,
                                 std::size_t n, std::size_t max_mismatches,
                                 MatchSink& sink) noexcept {
    return scan_lp_rule_avx2(pattern, text, n, max_mismatches, sink);
}

}  // namespace korvane

#endif  // __x86_64__
