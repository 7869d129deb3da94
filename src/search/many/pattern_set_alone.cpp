// The per-pattern searches of a pattern set: a pattern that no table takes,
// and a table's members on a text where the table turned out dense, are
// searched on their own by the filtered n-gram search or the rolling scan;
// those of the rolling scan whose keys fit go a few at a time through the
// joint scan (lp_joint.hpp), one pass of the text for all of them.
// docs/many-patterns.md, "The strategies" and "One long pattern: the filtered
// n-gram search".
#include <algorithm>

#include "dispatch/path_operations.hpp"
#include "lp/lp_rule_kernels.hpp"
#include "many/pattern_set_parts.hpp"
#include "ngram/ngram_filter.hpp"

namespace korvane {
namespace {

// Hands one pattern's starts to the many-pattern sink, moved by base.
class PatternHitSink final : public MatchSink {
public:
    PatternHitSink() noexcept = default;
    PatternHitSink(std::uint32_t pattern, std::size_t base, MultiMatchSink& sink) noexcept
        : pattern_(pattern), base_(base), sink_(&sink) {}
    bool accept(std::size_t start) noexcept override {
        return sink_->accept(pattern_, base_ + start);
    }

private:
    std::uint32_t pattern_ = 0;
    std::size_t base_ = 0;
    MultiMatchSink* sink_ = nullptr;
};

}  // namespace

double PatternSet::alone_cost(Path path, std::size_t p, bool as_joint) const noexcept {
    // The rolling scan as the parallel driver rates it; on the vector paths
    // the match rules' passes cost as the exact one (measured, one pattern of
    // 23 or 70 bases at k = 3: 0.006-0.010 ns a text byte per pattern byte
    // under every rule on AVX-512 and AVX2; 0.4-0.6 on the plain path).
    if (strategy_[p] == PatternStrategy::filtered_ngrams) return 0.3;
    // The joint scan, measured with a pattern and its reverse complement of 20
    // bases at k = 2: 0.0024-0.0042 ns on AVX-512 and AVX2, 0.035 plain.
    const bool joint = as_joint ? strategy_[p] == PatternStrategy::scan &&
                                      max_mismatches_ <= kJointMostMismatches &&
                                      max_mismatches_ < lengths_[p] && lengths_[p] <= kJointLongest
                                : !joint_.empty() && joint_[p];
    const double per_position =
        joint ? joint_scan_cost(path, 1) : (path == Path::scalar ? 1.0 : 0.012);
    // An exact region is a filter in the joint scan and the vector passes:
    // the positions a pass is expected to count (lp_rule_kernels.hpp,
    // plan_region_trial).
    const std::size_t m = lengths_[p];
    const ExactRegion region = exact_.empty() ? ExactRegion{0, 0} : exact_[p];
    if ((path == Path::scalar && !joint) || region.end == region.begin || m > 255) {
        return per_position * static_cast<double>(m);
    }
    std::uint8_t keys[255];
    const std::uint8_t* const pattern = bytes_.data() + offsets_[p];
    for (std::size_t q = 0; q < m; ++q) {
        keys[q] = rule_ == MatchRule::degenerate ? iupac_code_bases(pattern[q])
                  : rule_ == MatchRule::bases    ? text_base(pattern[q])
                                                 : pattern[q];
    }
    const RulePattern rule_pattern{rule_, m, region.begin, region.end, keys, nullptr};
    // Alignments a group counts: the joint scan's 1,024 on AVX-512, 512 on
    // AVX2, 256 plain; the rule passes' 1,024 and 256.
    const std::size_t group_lanes = path == Path::avx512          ? 1024
                                    : path == Path::avx2 && joint ? 512
                                                                  : 256;
    return per_position *
           plan_region_trial(rule_pattern, max_mismatches_, group_lanes, joint).positions;
}

double PatternSet::joint_scan_cost(Path path, std::size_t m) noexcept {
    return (path == Path::scalar ? 0.04 : 0.004) * static_cast<double>(m);
}

bool PatternSet::scanned_alone(Path path, std::size_t p) const noexcept {
    // A member of a table searched on its own takes the same path as a
    // pattern outside one.
    return strategy_[p] != PatternStrategy::filtered_ngrams &&
           !(in_table(p) && rule_ == MatchRule::exact &&
             ngram_filter_preferred(path, lengths_[p], max_mismatches_));
}

void PatternSet::prepare_joint_scan(Path path) {
    joint_.assign(size(), false);
    if (max_mismatches_ > kJointMostMismatches) return;
    joint_keys_.rule = rule_;
    std::vector<std::uint8_t> key_of(bytes_.size(), 0);
    bool any = false;
    for (std::size_t p = 0; p < size(); ++p) {
        const std::size_t m = lengths_[p];
        if (m > kJointLongest || max_mismatches_ >= m || !scanned_alone(path, p)) continue;
        // The pattern joins only if all of its keys fit beside the others'.
        JointKeys keys = joint_keys_;
        bool fits = true;
        for (std::size_t q = 0; q < m && fits; ++q) {
            fits = keys.add(bytes_[offsets_[p] + q], key_of[offsets_[p] + q]);
        }
        if (!fits) continue;
        joint_keys_ = keys;
        joint_[p] = true;
        any = true;
    }
    if (any) joint_key_of_ = std::move(key_of);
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
    if (!scanned_alone(path, p)) {
        return search_ngrams_filtered_using(path, pattern, m, text, searched, max_mismatches_,
                                            pattern_sink, region);
    }
    return search_lp_rule_using(path, rule_, pattern, m, text, searched, max_mismatches_,
                                pattern_sink, region);
}

SearchStatus PatternSet::search_each_alone(const std::uint32_t* begin, const std::uint32_t* end,
                                           const std::uint8_t* text, std::size_t n,
                                           std::size_t start_limit, std::size_t base,
                                           MultiMatchSink& sink) const noexcept {
    JointPattern joint[kJointMostPatterns];
    PatternHitSink sinks[kJointMostPatterns];
    std::size_t gathered = 0;
    const auto run_joint = [&]() noexcept {
        const std::size_t count = gathered;
        gathered = 0;
        return path_operations(active_path())
            .scan_joint(joint_keys_, joint, count, text, n, max_mismatches_);
    };
    for (const std::uint32_t* it = begin; it != end; ++it) {
        const std::size_t p = *it;
        const std::size_t m = lengths_[p];
        if (!joint_[p]) {
            const SearchStatus status = search_alone(p, text, n, start_limit, base, sink);
            if (status != SearchStatus::finished) return status;
            continue;
        }
        if (m > n) continue;
        sinks[gathered] = PatternHitSink(static_cast<std::uint32_t>(p), base, sink);
        joint[gathered] = JointPattern{joint_key_of_.data() + offsets_[p], m,
                                       exact_.empty() ? ExactRegion{0, 0} : exact_[p],
                                       std::min(start_limit, n - m + 1), &sinks[gathered]};
        if (++gathered == kJointMostPatterns) {
            const SearchStatus status = run_joint();
            if (status != SearchStatus::finished) return status;
        }
    }
    return gathered == 0 ? SearchStatus::finished : run_joint();
}

SearchStatus PatternSet::search_members_alone(const std::vector<std::uint32_t>& members,
                                              std::uint32_t first, std::uint32_t last,
                                              const std::uint8_t* text, std::size_t n,
                                              std::size_t start_limit, std::size_t settled,
                                              MultiMatchSink& sink) const noexcept {
    const auto begin = std::lower_bound(members.begin(), members.end(), first);
    const auto end = std::lower_bound(begin, members.end(), last);
    if (begin == end) return SearchStatus::finished;
    return search_each_alone(&*begin, &*begin + (end - begin), text + settled, n - settled,
                             start_limit - settled, settled, sink);
}

}  // namespace korvane
