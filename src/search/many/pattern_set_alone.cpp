// The per-pattern searches of a pattern set: a pattern that no table takes,
// and a table's members on a text where the table turned out dense, are
// searched on their own by the filtered n-gram search or the rolling scan.
// docs/many-patterns.md, "The strategies" and "One long pattern: the filtered
// n-gram search".
#include <algorithm>

#include "dispatch/path_operations.hpp"
#include "many/pattern_set_parts.hpp"
#include "ngram/ngram_filter.hpp"

namespace korvane {
namespace {

// Hands one pattern's starts to the many-pattern sink, moved by base.
class PatternHitSink final : public MatchSink {
public:
    PatternHitSink(std::uint32_t pattern, std::size_t base, MultiMatchSink& sink) noexcept
        : pattern_(pattern), base_(base), sink_(sink) {}
    bool accept(std::size_t start) noexcept override {
        return sink_.accept(pattern_, base_ + start);
    }

private:
    std::uint32_t pattern_;
    std::size_t base_;
    MultiMatchSink& sink_;
};

}  // namespace

double PatternSet::alone_cost(Path path, std::size_t p) const noexcept {
    // The rolling scan as the parallel driver rates it; on the vector paths
    // the match rules' passes cost as the exact one (measured, one pattern of
    // 23 or 70 bases at k = 3: 0.006-0.010 ns a text byte per pattern byte
    // under every rule on AVX-512 and AVX2; 0.4-0.6 on the plain path).
    if (strategy_[p] == PatternStrategy::filtered_ngrams) return 0.3;
    return (path == Path::scalar ? 1.0 : 0.012) * static_cast<double>(lengths_[p]);
}

SearchStatus PatternSet::search_alone(std::size_t p, const std::uint8_t* text, std::size_t n,
                                      std::size_t start_limit, std::size_t base,
                                      MultiMatchSink& sink) const noexcept {
    const std::size_t m = lengths_[p];
    if (m > n || start_limit == 0) return SearchStatus::finished;
    // Only windows that start below start_limit.
    const std::size_t searched = (start_limit <= n - m) ? start_limit - 1 + m : n;
    const std::uint8_t* const pattern = bytes_.data() + offsets_[p];
    const ExactRegion region = exact_.empty() ? ExactRegion{0, 0} : exact_[p];
    PatternHitSink pattern_sink(static_cast<std::uint32_t>(p), base, sink);
    const Path path = active_path();
    // A member of a table searched on its own takes the same path as a
    // pattern outside one.
    if (strategy_[p] == PatternStrategy::filtered_ngrams ||
        (in_table(p) && rule_ == MatchRule::exact &&
         ngram_filter_preferred(path, m, max_mismatches_))) {
        return search_ngrams_filtered_using(path, pattern, m, text, searched, max_mismatches_,
                                            pattern_sink, region);
    }
    return search_lp_rule_using(path, rule_, pattern, m, text, searched, max_mismatches_,
                                pattern_sink, region);
}

SearchStatus PatternSet::search_members_alone(const std::vector<std::uint32_t>& members,
                                              std::uint32_t first, std::uint32_t last,
                                              const std::uint8_t* text, std::size_t n,
                                              std::size_t start_limit, std::size_t settled,
                                              MultiMatchSink& sink) const noexcept {
    const auto begin = std::lower_bound(members.begin(), members.end(), first);
    for (auto it = begin; it != members.end() && *it < last; ++it) {
        const SearchStatus status =
            search_alone(*it, text + settled, n - settled, start_limit - settled, settled, sink);
        if (status != SearchStatus::finished) return status;
    }
    return SearchStatus::finished;
}

}  // namespace korvane
