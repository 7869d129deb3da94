// The prepared pattern set and its choice of search per pattern
// (docs/many-patterns.md, "The strategies").
//
// The rule: a pattern of m bytes with k mismatches is cut into k + 1 pieces
// of d = m / (k + 1) bytes, keyed by their first q = min(d, 8) bytes. With
// sigma the number of distinct byte values over all the set's patterns, a
// random window passes one of the pattern's keys about (k + 1) / sigma^q
// times; where sigma^q >= 256 (k + 1) the key is selective and the pattern
// joins the shared filter of its key length; all join the one of the
// shortest key when a random window would still pass one of their keys at
// most once in four (kMergedCandidateRate). A shared filter with at least
// kFewestShared patterns (in the range a search asks for) is probed in one
// pass over the text; patterns of a smaller one, and patterns whose keys are
// not selective (m = 16 with k = 3 over DNA: q = 4), are searched on their
// own: by the filtered n-gram search where ngram_filter_preferred() says so,
// else by the rolling scan. Where k >= m every pattern is searched on its
// own by the rolling scan. Under the bases
// rule the patterns keep their bases as capital letters (U as T) and every
// other byte as N, and the filter reads the text mapped alike with every
// byte that is no base as 0: equal bytes are then exactly the rule's matches,
// so the exact filter serves it (a piece holding N is never intact). Under the
// degenerate rule a pattern joins only when its codes lie in an exact region
// at one of its ends (set_parts::piece_span): its pieces are cut from the
// plain bases, searched as under the bases rule, and the region is verified
// by its codes; every other pattern takes the rolling scan. A pass over a
// text on which the filter turns out dense (more than one candidate per
// pattern in every kDenseCandidateRatio windows) hands the rest of the text
// to the per-pattern searches.
//
// Patterns of 8 to 32 bases (either case) under the exact and case-blind
// rules, and under the degenerate rule those whose codes lie in an exact
// region at one end (keyed from their bases, the region verified by its
// codes), take the short-pattern bitmap (short_filter.hpp) first, where its
// estimated cost is below that of the others for the same patterns
// (PatternSet::short_table_cost).
//
// Patterns whose pieces are shorter than 8 bytes (m / (k + 1) < 8) and whose
// bytes are bases (codes under the degenerate rule), of 8 to 64 bytes, take
// the neighbourhood filter (neighbour_filter.hpp) instead when its estimated
// cost is below that of the strategies above for the same patterns: about
// kNeighbourProbeCost ns a text position plus kNeighbourCandidateCost ns per
// expected candidate, entries / 4^h. Its key length h is half the pattern,
// at most 10 bases (11 past 4,096 such patterns, 12 past 16,384; 10 where
// fixed positions gate the probes), and the table holds at most
// kMostNeighbourEntries entries.
//
// A pattern's exact region is part of each search: the neighbourhood and the
// shared filters verify a candidate's region before the rest of its window
// (the shared filter's degenerate records just after the window's vector
// compare; the neighbourhood filter's probes are gated by it too), the
// filtered n-gram search verifies it first, and the rolling and joint scans
// count its positions so that a miss there puts the window past the budget,
// as a filter where a group of windows can no longer pass (lp_rule_kernels.hpp,
// plan_region_trial).
//
// Each strategy's building and driving is in its own file, beside its section
// of docs/many-patterns.md: pattern_set_shared.cpp (the shared piece table),
// pattern_set_short.cpp (the short-pattern bitmap),
// pattern_set_neighbours.cpp (the neighbourhood table), pattern_set_alone.cpp
// (the per-pattern searches: the filtered n-gram search and the rolling scan).
#include "many/pattern_set.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>

#include "dispatch/path_operations.hpp"
#include "many/pattern_set_parts.hpp"
#include "ngram/ngram_filter.hpp"

namespace korvane {
namespace {

using set_parts::kTableProbeCost;

using set_parts::fold_byte;
using set_parts::kFewestShared;
using set_parts::kNeighbourCandidateCost;
using set_parts::kNeighbourProbeCost;
using set_parts::pattern_base_letter;

// Whether sigma^q >= 256 (k + 1), without overflow.
bool key_selective(std::size_t sigma, std::size_t q, std::size_t k) noexcept {
    const double needed = 256.0 * (static_cast<double>(k) + 1.0);
    double reach = 1.0;
    for (std::size_t i = 0; i < q && reach < needed; ++i) reach *= static_cast<double>(sigma);
    return reach >= needed;
}

// How many of a table's members (ascending) lie in [first, last).
std::size_t members_in(const std::vector<std::uint32_t>& members, std::size_t first,
                       std::size_t last) noexcept {
    const auto begin = std::lower_bound(members.begin(), members.end(), first);
    return static_cast<std::size_t>(std::lower_bound(begin, members.end(), last) - begin);
}

}  // namespace

PatternSet::PatternSet() = default;
PatternSet::~PatternSet() = default;

std::unique_ptr<PatternSet> PatternSet::build(const ByteSpan* patterns, std::size_t count,
                                              std::size_t max_mismatches, MatchRule rule,
                                              const ExactRegion* exact) noexcept {
    try {
        std::unique_ptr<PatternSet> set(new PatternSet());
        set->max_mismatches_ = max_mismatches;
        set->rule_ = rule;
        set->store_patterns(patterns, count);
        if (exact != nullptr) set->exact_.assign(exact, exact + count);

        const Path path = active_path();
        // Candidates of the shared filter, by key length.
        std::vector<std::uint32_t> by_key_length[detail::kLongestKey + 1];
        set->choose_strategies(path, by_key_length);
        set->filters_.reset(new Filters());
        set->choose_short_bitmaps(path, by_key_length);
        set->choose_neighbourhoods(path, by_key_length);
        set->merge_key_lengths(by_key_length);
        for (std::size_t q = 1; q <= detail::kLongestKey; ++q) {
            set->add_shared_table(path, q, by_key_length[q]);
        }
        for (std::size_t p = 0; p < count; ++p) {
            if (!set->in_table(p)) {
                set->alone_.push_back(static_cast<std::uint32_t>(p));
            }
        }
        set->prepare_joint_scan(path);
        return set;
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

void PatternSet::store_patterns(const ByteSpan* patterns, std::size_t count) {
    const bool fold = rule_ == MatchRule::ignore_case;
    std::size_t total = 0;
    for (std::size_t p = 0; p < count; ++p) total += patterns[p].length;
    bytes_.reserve(total);
    offsets_.reserve(count);
    lengths_.reserve(count);
    bool seen[256] = {};
    for (std::size_t p = 0; p < count; ++p) {
        offsets_.push_back(bytes_.size());
        lengths_.push_back(patterns[p].length);
        for (std::size_t i = 0; i < patterns[p].length; ++i) {
            // Folded bytes search the same under the case-blind rule, and
            // base letters under the bases rule.
            const std::uint8_t given = patterns[p].data[i];
            const std::uint8_t byte = fold                        ? fold_byte(given)
                                      : rule_ == MatchRule::bases ? pattern_base_letter(given)
                                                                  : given;
            bytes_.push_back(byte);
            seen[byte] = true;
        }
        longest_ = std::max(longest_, patterns[p].length);
    }
    sigma_ = static_cast<std::size_t>(std::count(std::begin(seen), std::end(seen), true));
    if (rule_ == MatchRule::degenerate) {
        // The shared table's keys are base letters (set_parts::piece_span).
        bool letters[256] = {};
        for (std::size_t byte = 0; byte < 256; ++byte) {
            if (seen[byte]) letters[set_parts::base_letters.text[byte]] = true;
        }
        letters[0] = false;
        sigma_ = static_cast<std::size_t>(std::count(std::begin(letters), std::end(letters), true));
    }
}

void PatternSet::choose_strategies(Path path, std::vector<std::uint32_t>* by_key_length) {
    const std::size_t k = max_mismatches_;
    const std::size_t count = size();
    strategy_.assign(count, PatternStrategy::scan);
    for (std::size_t p = 0; p < count; ++p) {
        const std::size_t m = lengths_[p];
        if (k >= m) continue;
        const set_parts::PieceSpan span = set_parts::piece_span(
            rule_, bytes_.data() + offsets_[p], m, exact_.empty() ? ExactRegion{0, 0} : exact_[p]);
        if (span.length <= k) continue;
        if (rule_ == MatchRule::exact && ngram_filter_preferred(path, m, k)) {
            strategy_[p] = PatternStrategy::filtered_ngrams;
        }
        const std::size_t q = std::min(span.length / (k + 1), detail::kLongestKey);
        if (m <= std::numeric_limits<std::uint32_t>::max() && count <= UINT32_MAX &&
            key_selective(sigma_, q, k)) {
            by_key_length[q].push_back(static_cast<std::uint32_t>(p));
        }
    }
}

std::size_t PatternSet::memory_bytes() const noexcept {
    return sizeof(*this) + bytes_.capacity() +
           (offsets_.capacity() + lengths_.capacity()) * sizeof(std::size_t) +
           strategy_.capacity() * sizeof(PatternStrategy) +
           exact_.capacity() * sizeof(ExactRegion) + alone_.capacity() * sizeof(std::uint32_t) +
           joint_key_of_.capacity() + joint_.capacity() / 8 +
           (filters_ ? filters_->memory_bytes() : 0);
}

double PatternSet::table_cost(std::size_t key_length, std::size_t pieces) const noexcept {
    const double keys = std::pow(static_cast<double>(std::max<std::size_t>(sigma_, 2)),
                                 static_cast<double>(key_length));
    return kTableProbeCost + 20.0 * static_cast<double>(pieces) / keys;
}

double PatternSet::search_cost_per_byte(Path path) const noexcept {
    // From benchmarks/many: a probe of a shared table costs about
    // kTableProbeCost a position, of a neighbourhood table 3 ns, a candidate
    // about 20 ns; the searches alone as alone_cost rates them.
    double cost = 0;
    if (filters_) {
        for (const Filters::Table& table : filters_->tables) {
            cost += table_cost(table.key_length, table.pieces);
        }
        for (const Filters::NeighbourTable& table : filters_->neighbours) {
            cost += kNeighbourProbeCost + kNeighbourCandidateCost *
                                              static_cast<double>(table.entries) /
                                              std::pow(4.0, static_cast<double>(table.key_length));
        }
        for (const Filters::ShortTable& table : filters_->shorts) {
            cost += short_table_cost(table.key_length, table.entries.size(), table.stride);
        }
    }
    for (std::size_t p = 0; p < size(); ++p) {
        if (!in_table(p)) cost += alone_cost(path, p);
    }
    return cost;
}

SearchStatus PatternSet::search(std::size_t first, std::size_t last, const std::uint8_t* text,
                                std::size_t n, std::size_t start_limit,
                                MultiMatchSink& sink) const noexcept {
    last = std::min(last, size());
    if (start_limit == 0 || first >= last) return SearchStatus::finished;
    if (filters_) {
        for (std::size_t t = 0; t < filters_->shorts.size(); ++t) {
            const std::size_t in_range = members_in(filters_->shorts[t].members, first, last);
            if (in_range == 0) continue;
            const SearchStatus status =
                search_short(t, static_cast<std::uint32_t>(first), static_cast<std::uint32_t>(last),
                             in_range, text, n, start_limit, sink);
            if (status != SearchStatus::finished) return status;
        }
        for (std::size_t t = 0; t < filters_->neighbours.size(); ++t) {
            const std::size_t in_range = members_in(filters_->neighbours[t].members, first, last);
            if (in_range == 0) continue;
            const SearchStatus status = search_neighbours(t, static_cast<std::uint32_t>(first),
                                                          static_cast<std::uint32_t>(last),
                                                          in_range, text, n, start_limit, sink);
            if (status != SearchStatus::finished) return status;
        }
        for (std::size_t t = 0; t < filters_->tables.size(); ++t) {
            const std::vector<std::uint32_t>& members = filters_->tables[t].members;
            const auto begin = std::lower_bound(members.begin(), members.end(), first);
            const auto end = std::lower_bound(begin, members.end(), last);
            const std::size_t in_range = static_cast<std::size_t>(end - begin);
            if (in_range == 0) continue;
            SearchStatus status = SearchStatus::finished;
            if (in_range >= kFewestShared) {
                status = reads_bases(rule_)
                             ? search_shared_mapped(t, static_cast<std::uint32_t>(first),
                                                    static_cast<std::uint32_t>(last), in_range,
                                                    text, n, start_limit, sink)
                             : search_shared(t, static_cast<std::uint32_t>(first),
                                             static_cast<std::uint32_t>(last), in_range, text, n,
                                             start_limit, sink);
            } else {
                status =
                    search_each_alone(&*begin, &*begin + in_range, text, n, start_limit, 0, sink);
            }
            if (status != SearchStatus::finished) return status;
        }
    }
    const auto begin = std::lower_bound(alone_.begin(), alone_.end(), first);
    const auto end = std::lower_bound(begin, alone_.end(), last);
    if (begin == end) return SearchStatus::finished;
    return search_each_alone(&*begin, &*begin + (end - begin), text, n, start_limit, 0, sink);
}

}  // namespace korvane
