#include "pattern_set.hpp"

#include <algorithm>
#include <new>


namespace korvane {
namespace {

// Hands one pattern's starts to the many-pattern sink.
class PatternHitSink final : public MatchSink {
public:
    PatternHitSink(std::uint32_t pattern, MultiMatchSink& sink) noexcept
        : pattern_(pattern), sink_(sink) {}
    bool accept(std::size_t start) noexcept override { return sink_.accept(pattern_, start); }

private:
    std::uint32_t pattern_;
    MultiMatchSink& sink_;
};

}  // namespace

std::unique_ptr<PatternSet> PatternSet::build(const ByteSpan* patterns, std::size_t count,
                                              std::size_t max_mismatches,
                                              MatchRule rule) noexcept {
    try {
        std::unique_ptr<PatternSet> set(new PatternSet());
        std::size_t total = 0;
        for (std::size_t p = 0; p < count; ++p) total += patterns[p].length;
        set->bytes_.reserve(total);
        set->offsets_.reserve(count);
        set->lengths_.reserve(count);
        for (std::size_t p = 0; p < count; ++p) {
            set->offsets_.push_back(set->bytes_.size());
            set->lengths_.push_back(patterns[p].length);
            set->bytes_.insert(set->bytes_.end(), patterns[p].data,
                               patterns[p].data + patterns[p].length);
            set->longest_ = std::max(set->longest_, patterns[p].length);
        }
        set->max_mismatches_ = max_mismatches;
        set->rule_ = rule;
        return set;
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

std::size_t PatternSet::memory_bytes() const noexcept {
    return sizeof(*this) + bytes_.capacity() +
           (offsets_.capacity() + lengths_.capacity()) * sizeof(std::size_t);
}

SearchStatus PatternSet::search(std::size_t first, std::size_t last, const std::uint8_t* text,
                                std::size_t n, std::size_t start_limit,
                                MultiMatchSink& sink) const noexcept {
    const Kernel kernel = active_kernel();
    for (std::size_t p = first; p < last; ++p) {
        const std::size_t m = lengths_[p];
        if (m > n || start_limit == 0) continue;
        // Only windows that start below start_limit.
        const std::size_t searched = (start_limit <= n - m) ? start_limit - 1 + m : n;
        PatternHitSink pattern_sink(static_cast<std::uint32_t>(p), sink);
        const SearchStatus status = search_lp_rule_using(
            kernel, rule_, bytes_.data() + offsets_[p], m, text, searched, max_mismatches_,
            pattern_sink);
        if (status != SearchStatus::finished) return status;
    }
    return SearchStatus::finished;
}

}  // namespace korvane
