// Plain path of the filtered n-gram search, the plan of bytes it tests, and
// its entry point.
#define KORVANE_MULTI_TARGET
#define KORVANE_MULTI_WIDTH 0
#define KORVANE_MULTI_NAME(name) name##_scalar
#include "ngram/ngram_filter_body.hpp"

#include "common/match_rule.hpp"
#include "dispatch/path_operations.hpp"
#include "lp/lp_search.hpp"

namespace korvane {
namespace {

// Each piece's first four bytes: on DNA a window passes a piece's test by
// chance once in 256.
detail::FilterPlan plan_for(const std::uint8_t* pattern, std::size_t m, std::size_t k) noexcept {
    detail::FilterPlan plan;
    plan.exact_begin = plan.exact_length = 0;
    plan.pieces = k + 1;
    const std::size_t d = m / (k + 1);
    plan.word_pieces = d >= 8;
    for (std::size_t piece = 0; piece < plan.pieces; ++piece) {
        plan.offset[piece] = static_cast<std::uint32_t>(piece * d);
        for (std::size_t t = 0; t < detail::kFilterProbes; ++t) {
            const std::size_t shift = t < d ? t : d - 1;
            plan.shift[piece * detail::kFilterProbes + t] = static_cast<std::uint8_t>(shift);
            plan.byte[piece * detail::kFilterProbes + t] = pattern[piece * d + shift];
        }
    }
    return plan;
}

}  // namespace

SearchStatus search_ngrams_filtered_using(Path path, const std::uint8_t* pattern, std::size_t m,
                                          const std::uint8_t* text, std::size_t n, std::size_t k,
                                          MatchSink& sink, ExactRegion exact) noexcept {
    if (m == 0 || n < m) return SearchStatus::finished;
    const std::size_t fixed = exact.end > exact.begin ? exact.end - exact.begin : 0;
    if (k + 1 > kFilteredNgramMostPieces || m > UINT32_MAX || (fixed != 0 && m - fixed <= k)) {
        return search_lp_rule_using(path, MatchRule::exact, pattern, m, text, n, k, sink, exact);
    }
    if (k >= m) return report_all_alignments(m, n, sink);
    detail::FilterPlan plan = plan_for(pattern, m, k);
    if (fixed != 0) {
        plan.exact_begin = exact.begin;
        plan.exact_length = fixed;
    }
    return path_operations(path).search_filtered(plan, pattern, m, text, n, k, sink);
}

bool ngram_filter_preferred(Path path, std::size_t m, std::size_t k) noexcept {
    // The plain pass tests one window at a time: the rolling scan is faster.
    if (path_operations(path).path == Path::scalar) return false;
    if (k >= m || k + 1 > kFilteredNgramMostPieces) return false;
    // Measured on random DNA: below 32 bytes, and with pieces of 8 bytes (the
    // sweep then loads eight times per 64 positions), the rolling scan is as
    // fast or faster.
    return m >= 32 && m / (k + 1) >= 9;
}

}  // namespace korvane
