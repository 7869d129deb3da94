// The prepared pattern set and its choice of search per pattern.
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
// else by the rolling scan. Under the degenerate rule, and where k >= m,
// every pattern is searched on its own by the rolling scan. Under the bases
// rule the patterns keep their bases as capital letters (U as T) and every
// other byte as N, and the filter reads the text mapped alike with every
// byte that is no base as 0: equal bytes are then exactly the rule's matches,
// so the exact filter serves it (a piece holding N is never intact). A pass over a
// text on which the filter turns out dense (more than one candidate per
// pattern in every kDenseCandidateRatio windows) hands the rest of the text
// to the per-pattern searches.
#include "pattern_set.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>

#include "multi_filter.hpp"
#include "ngram_filter.hpp"
#include "path_operations.hpp"

namespace korvane {
namespace {

constexpr std::size_t kFewestShared = 4;
constexpr std::size_t kDenseCandidateRatio = 8;
// Key lengths share one table while a random window would pass one of its
// pieces' keys at most this often.
constexpr double kMergedCandidateRate = 0.25;
constexpr std::size_t kSparseTableEntries = std::size_t{1} << 12;
// Tables with more buckets than this have their buckets fetched ahead.
constexpr std::size_t kCachedBuckets = std::size_t{1} << 16;
// Positions per block of the filter's pass: hits are sorted and handed on
// after each block. The first block is short, so that a dense text is seen
// early, and they grow to the largest.
constexpr std::size_t kFirstBlockPositions = 256;
constexpr std::size_t kLargestBlockPositions = std::size_t{1} << 14;
// A hit buffer grown past this many entries is given back after the search.
constexpr std::size_t kKeptHitCapacity = std::size_t{1} << 16;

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

std::uint8_t fold_byte(std::uint8_t byte) noexcept {
    return (byte >= 'A' && byte <= 'Z') ? static_cast<std::uint8_t>(byte | 0x20) : byte;
}

// The bases rule's forms: a base as its capital letter (U as T); any other
// byte as N in a pattern, as 0 in the text, so that the two never meet.
struct BaseLetters {
    std::uint8_t text[256];
};

constexpr BaseLetters make_base_letters() {
    BaseLetters letters{};
    const char bases[] = "ACGTU";
    for (std::size_t i = 0; i < 5; ++i) {
        const auto letter = static_cast<std::uint8_t>(i == 4 ? 'T' : bases[i]);
        letters.text[static_cast<std::uint8_t>(bases[i])] = letter;
        letters.text[static_cast<std::uint8_t>(bases[i] | 0x20)] = letter;
    }
    return letters;
}

constexpr BaseLetters base_letters = make_base_letters();

std::uint8_t pattern_base_letter(std::uint8_t byte) noexcept {
    const std::uint8_t letter = base_letters.text[byte];
    return letter != 0 ? letter : static_cast<std::uint8_t>('N');
}

// Text positions the bases rule's filter maps and probes at a time.
constexpr std::size_t kMappedSegmentPositions = std::size_t{1} << 16;

// Hands a segment's hits on with their starts moved by base.
class ShiftedSink final : public MultiMatchSink {
public:
    ShiftedSink(std::size_t base, MultiMatchSink& sink) noexcept : base_(base), sink_(sink) {}
    bool accept(std::uint32_t pattern, std::size_t start) noexcept override {
        return sink_.accept(pattern, base_ + start);
    }

private:
    std::size_t base_;
    MultiMatchSink& sink_;
};

std::vector<std::uint8_t>& mapped_buffer() {
    thread_local std::vector<std::uint8_t> mapped;
    return mapped;
}

// Whether sigma^q >= 256 (k + 1), without overflow.
bool key_selective(std::size_t sigma, std::size_t q, std::size_t k) noexcept {
    const double needed = 256.0 * (static_cast<double>(k) + 1.0);
    double reach = 1.0;
    for (std::size_t i = 0; i < q && reach < needed; ++i) reach *= static_cast<double>(sigma);
    return reach >= needed;
}

std::vector<detail::PieceHit>& hit_buffer() {
    thread_local std::vector<detail::PieceHit> hits;
    return hits;
}

}  // namespace

struct PatternSet::Filters {
    struct Table {
        std::size_t key_length = 0;
        std::uint64_t key_mask = 0;
        unsigned shift = 0;
        std::size_t max_offset = 0;
        std::vector<std::uint32_t> heads;
        std::vector<std::uint64_t> records;
        std::size_t pieces = 0;
        std::vector<std::uint32_t> members;  // ascending pattern numbers
    };
    std::vector<Table> tables;

    std::size_t memory_bytes() const noexcept {
        std::size_t bytes = sizeof(*this) + tables.capacity() * sizeof(Table);
        for (const Table& table : tables) {
            bytes += table.heads.capacity() * sizeof(std::uint32_t) +
                     table.records.capacity() * sizeof(std::uint64_t) +
                     table.members.capacity() * sizeof(std::uint32_t);
        }
        return bytes;
    }
};

PatternSet::PatternSet() = default;
PatternSet::~PatternSet() = default;

std::unique_ptr<PatternSet> PatternSet::build(const ByteSpan* patterns, std::size_t count,
                                              std::size_t max_mismatches, MatchRule rule) noexcept {
    try {
        std::unique_ptr<PatternSet> set(new PatternSet());
        const bool fold = rule == MatchRule::ignore_case;
        std::size_t total = 0;
        for (std::size_t p = 0; p < count; ++p) total += patterns[p].length;
        set->bytes_.reserve(total);
        set->offsets_.reserve(count);
        set->lengths_.reserve(count);
        bool seen[256] = {};
        for (std::size_t p = 0; p < count; ++p) {
            set->offsets_.push_back(set->bytes_.size());
            set->lengths_.push_back(patterns[p].length);
            for (std::size_t i = 0; i < patterns[p].length; ++i) {
                // Folded bytes search the same under the case-blind rule, and
                // base letters under the bases rule.
                const std::uint8_t given = patterns[p].data[i];
                const std::uint8_t byte = fold                       ? fold_byte(given)
                                          : rule == MatchRule::bases ? pattern_base_letter(given)
                                                                     : given;
                set->bytes_.push_back(byte);
                seen[byte] = true;
            }
            set->longest_ = std::max(set->longest_, patterns[p].length);
        }
        set->max_mismatches_ = max_mismatches;
        set->rule_ = rule;
        const std::size_t sigma =
            static_cast<std::size_t>(std::count(std::begin(seen), std::end(seen), true));
        set->sigma_ = sigma;

        const std::size_t k = max_mismatches;
        const Kernel kernel = active_kernel();
        set->strategy_.assign(count, PatternStrategy::scan);
        // Candidates of the shared filter, by key length.
        std::vector<std::uint32_t> by_key_length[detail::kLongestKey + 1];
        for (std::size_t p = 0; p < count; ++p) {
            const std::size_t m = set->lengths_[p];
            if (rule == MatchRule::degenerate || k >= m) continue;
            if (rule == MatchRule::exact && ngram_filter_preferred(kernel, m, k)) {
                set->strategy_[p] = PatternStrategy::filtered_ngrams;
            }
            const std::size_t q = std::min(m / (k + 1), detail::kLongestKey);
            if (m <= std::numeric_limits<std::uint32_t>::max() && count <= UINT32_MAX &&
                key_selective(sigma, q, k)) {
                by_key_length[q].push_back(static_cast<std::uint32_t>(p));
            }
        }

        // One pass serves a small set better than a pass per key length: when
        // the shortest key keeps the candidates rare, every candidate takes it.
        std::size_t shortest = 0, candidates_total = 0;
        for (std::size_t q = detail::kLongestKey; q >= 1; --q) {
            if (by_key_length[q].empty()) continue;
            shortest = q;
            candidates_total += by_key_length[q].size();
        }
        if (shortest != 0 && static_cast<double>(candidates_total * (k + 1)) <=
                                 kMergedCandidateRate * std::pow(static_cast<double>(sigma),
                                                                 static_cast<double>(shortest))) {
            for (std::size_t q = shortest + 1; q <= detail::kLongestKey; ++q) {
                by_key_length[shortest].insert(by_key_length[shortest].end(),
                                               by_key_length[q].begin(), by_key_length[q].end());
                by_key_length[q].clear();
            }
            std::sort(by_key_length[shortest].begin(), by_key_length[shortest].end());
        }

        set->filters_.reset(new Filters());
        Filters& filters = *set->filters_;
        for (std::size_t q = 1; q <= detail::kLongestKey; ++q) {
            std::vector<std::uint32_t>& members = by_key_length[q];
            if (members.size() < kFewestShared) continue;
            const std::size_t entry_count = members.size() * (std::min(k, total) + 1);
            std::size_t record_total = 0;
            for (const std::uint32_t p : members) {
                record_total += (k + 1) * detail::record_words(set->lengths_[p]);
            }
            if (record_total >= std::numeric_limits<std::uint32_t>::max()) continue;
            Filters::Table table;
            table.key_length = q;
            table.pieces = entry_count;
            std::memset(&table.key_mask, 0xff, q);
            // Sparse buckets for small tables, so that most probes find an
            // empty one and the branch on it is predicted.
            const std::size_t wanted_buckets =
                entry_count * (entry_count <= kSparseTableEntries        ? 16
                               : entry_count <= 16 * kSparseTableEntries ? 4
                                                                         : 2);
            unsigned bits = 4;
            while ((std::size_t{1} << bits) < wanted_buckets) ++bits;
            table.shift = 64 - bits;
            const auto bucket_of = [&table](std::uint64_t key) {
                return static_cast<std::size_t>((key * detail::kPieceHashMultiplier) >>
                                                table.shift);
            };
            const auto key_of = [&](std::uint32_t p, std::size_t piece) {
                std::uint64_t key = 0;
                std::memcpy(
                    &key,
                    set->bytes_.data() + set->offsets_[p] + piece * (set->lengths_[p] / (k + 1)),
                    q);
                return key;
            };
            // Counting sort of the records by bucket: sizes, then places.
            table.heads.assign((std::size_t{1} << bits) + 1, 0);
            for (const std::uint32_t p : members) {
                const std::uint32_t words =
                    static_cast<std::uint32_t>(detail::record_words(set->lengths_[p]));
                for (std::size_t piece = 0; piece <= k; ++piece) {
                    table.heads[bucket_of(key_of(p, piece)) + 1] += words;
                }
                set->strategy_[p] = PatternStrategy::shared_filter;
                table.max_offset = std::max(table.max_offset, k * (set->lengths_[p] / (k + 1)));
            }
            for (std::size_t b = 1; b < table.heads.size(); ++b) {
                table.heads[b] += table.heads[b - 1];
            }
            table.records.assign(record_total, 0);
            std::vector<std::uint32_t> fill(table.heads.begin(), table.heads.end() - 1);
            for (const std::uint32_t p : members) {
                const std::size_t m = set->lengths_[p];
                const std::size_t d = m / (k + 1);
                for (std::size_t piece = 0; piece <= k; ++piece) {
                    const std::uint64_t key = key_of(p, piece);
                    std::uint64_t* const record = table.records.data() + fill[bucket_of(key)];
                    fill[bucket_of(key)] += static_cast<std::uint32_t>(detail::record_words(m));
                    record[0] = key;
                    record[1] = p | (static_cast<std::uint64_t>(piece * d) << 32);
                    record[2] = m | (static_cast<std::uint64_t>(d) << 32);
                    std::memcpy(record + detail::kRecordHeaderWords,
                                set->bytes_.data() + set->offsets_[p], m);
                }
            }
            table.members = std::move(members);
            table.members.shrink_to_fit();
            filters.tables.push_back(std::move(table));
        }
        return set;
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

std::size_t PatternSet::memory_bytes() const noexcept {
    return sizeof(*this) + bytes_.capacity() +
           (offsets_.capacity() + lengths_.capacity()) * sizeof(std::size_t) +
           strategy_.capacity() * sizeof(PatternStrategy) +
           (filters_ ? filters_->memory_bytes() : 0);
}

double PatternSet::search_cost_per_byte(Kernel kernel) const noexcept {
    // From benchmarks/many: a probe of a table costs about 3 ns a position, a
    // candidate about 20 ns; the rolling scan as the parallel driver rates it.
    const double scan_per_pattern_byte = kernel == Kernel::scalar ? 1.0 : 0.012;
    double cost = 0;
    if (filters_) {
        for (const Filters::Table& table : filters_->tables) {
            const double keys = std::pow(static_cast<double>(std::max<std::size_t>(sigma_, 2)),
                                         static_cast<double>(table.key_length));
            cost += 3.0 + 20.0 * static_cast<double>(table.pieces) / keys;
        }
    }
    for (std::size_t p = 0; p < size(); ++p) {
        if (strategy_[p] == PatternStrategy::shared_filter) continue;
        const double m = static_cast<double>(lengths_[p]);
        cost += strategy_[p] == PatternStrategy::filtered_ngrams ? 0.3
                : rule_ == MatchRule::exact                      ? scan_per_pattern_byte * m
                                                                 : m;
    }
    return cost;
}

SearchStatus PatternSet::search_alone(std::size_t p, const std::uint8_t* text, std::size_t n,
                                      std::size_t start_limit, std::size_t base,
                                      MultiMatchSink& sink) const noexcept {
    const std::size_t m = lengths_[p];
    if (m > n || start_limit == 0) return SearchStatus::finished;
    // Only windows that start below start_limit.
    const std::size_t searched = (start_limit <= n - m) ? start_limit - 1 + m : n;
    PatternHitSink pattern_sink(static_cast<std::uint32_t>(p), base, sink);
    const std::uint8_t* const pattern = bytes_.data() + offsets_[p];
    const Kernel kernel = active_kernel();
    // A member of a shared filter searched on its own takes the same path as
    // a pattern outside one.
    if (strategy_[p] == PatternStrategy::filtered_ngrams ||
        (strategy_[p] == PatternStrategy::shared_filter && rule_ == MatchRule::exact &&
         ngram_filter_preferred(kernel, m, max_mismatches_))) {
        return search_ngrams_filtered_using(kernel, pattern, m, text, searched, max_mismatches_,
                                            pattern_sink);
    }
    return search_lp_rule_using(kernel, rule_, pattern, m, text, searched, max_mismatches_,
                                pattern_sink);
}

SearchStatus PatternSet::search_shared(std::size_t table_index, std::uint32_t first,
                                       std::uint32_t last, std::size_t members,
                                       const std::uint8_t* text, std::size_t n,
                                       std::size_t start_limit,
                                       MultiMatchSink& sink) const noexcept {
    const Filters::Table& table = filters_->tables[table_index];
    if (n < table.key_length) return SearchStatus::finished;
    const std::size_t positions = n - table.key_length + 1;
    const std::size_t reach = start_limit > positions ? positions : start_limit;
    const std::size_t pos_end = std::min(positions, reach + table.max_offset);
    const detail::PieceScan scan{table.heads.data(),
                                 table.records.data(),
                                 table.shift,
                                 table.key_mask,
                                 max_mismatches_,
                                 text,
                                 n,
                                 start_limit,
                                 first,
                                 last,
                                 table.heads.size() > kCachedBuckets};
    const detail::PieceScanFunction scan_pieces = path_operations(active_kernel()).scan_pieces;
    const bool fold = rule_ == MatchRule::ignore_case;
    std::vector<detail::PieceHit>& hits = hit_buffer();
    hits.clear();
    struct GiveBack {
        std::vector<detail::PieceHit>& hits;
        ~GiveBack() {
            if (hits.capacity() > kKeptHitCapacity) std::vector<detail::PieceHit>().swap(hits);
        }
    } give_back{hits};
    const auto earlier = [](const detail::PieceHit& a, const detail::PieceHit& b) {
        return a.start < b.start || (a.start == b.start && a.pattern < b.pattern);
    };
    try {
        std::size_t block = kFirstBlockPositions;
        for (std::size_t from = 0; from < pos_end;) {
            const std::size_t to = std::min(pos_end, from + block);
            const std::size_t candidates = scan_pieces(scan, fold, from, to, hits);
            const bool last_block = to == pos_end;
            // No later position finds a window that starts before settled.
            const std::size_t settled = last_block ? std::numeric_limits<std::size_t>::max()
                                        : to > table.max_offset ? to - table.max_offset
                                                                : 0;
            std::sort(hits.begin(), hits.end(), earlier);
            std::size_t handed = 0;
            for (; handed < hits.size() && hits[handed].start < settled; ++handed) {
                if (!sink.accept(hits[handed].pattern, hits[handed].start)) {
                    return SearchStatus::stopped;
                }
            }
            hits.erase(hits.begin(), hits.begin() + static_cast<std::ptrdiff_t>(handed));
            if (!last_block && candidates * kDenseCandidateRatio > (to - from) * members) {
                // Dense: the rest of the text goes to the per-pattern searches.
                hits.clear();
                if (settled >= start_limit) return SearchStatus::finished;
                const auto begin =
                    std::lower_bound(table.members.begin(), table.members.end(), first);
                for (auto it = begin; it != table.members.end() && *it < last; ++it) {
                    const SearchStatus status = search_alone(*it, text + settled, n - settled,
                                                             start_limit - settled, settled, sink);
                    if (status != SearchStatus::finished) return status;
                }
                return SearchStatus::finished;
            }
            from = to;
            block = std::min(kLargestBlockPositions, block * 2);
        }
    } catch (const std::bad_alloc&) {
        return SearchStatus::out_of_memory;
    }
    return SearchStatus::finished;
}

SearchStatus PatternSet::search_shared_mapped(std::size_t table_index, std::uint32_t first,
                                              std::uint32_t last, std::size_t members,
                                              const std::uint8_t* text, std::size_t n,
                                              std::size_t start_limit,
                                              MultiMatchSink& sink) const noexcept {
    // The mapped text searches as the text does under the bases rule, so a
    // dense segment's per-pattern searches may read it too.
    std::vector<std::uint8_t>& mapped = mapped_buffer();
    const std::size_t reach = std::min(start_limit, n);
    try {
        for (std::size_t from = 0; from < reach; from += kMappedSegmentPositions) {
            const std::size_t starts = std::min(kMappedSegmentPositions, reach - from);
            const std::size_t length = std::min(n - from, starts - 1 + longest_);
            mapped.resize(length);
            for (std::size_t i = 0; i < length; ++i) mapped[i] = base_letters.text[text[from + i]];
            ShiftedSink shifted(from, sink);
            const SearchStatus status = search_shared(table_index, first, last, members,
                                                      mapped.data(), length, starts, shifted);
            if (status != SearchStatus::finished) return status;
        }
    } catch (const std::bad_alloc&) {
        return SearchStatus::out_of_memory;
    }
    return SearchStatus::finished;
}

SearchStatus PatternSet::search(std::size_t first, std::size_t last, const std::uint8_t* text,
                                std::size_t n, std::size_t start_limit,
                                MultiMatchSink& sink) const noexcept {
    last = std::min(last, size());
    if (start_limit == 0 || first >= last) return SearchStatus::finished;
    if (filters_) {
        for (std::size_t t = 0; t < filters_->tables.size(); ++t) {
            const std::vector<std::uint32_t>& members = filters_->tables[t].members;
            const auto begin = std::lower_bound(members.begin(), members.end(), first);
            const auto end = std::lower_bound(begin, members.end(), last);
            const std::size_t in_range = static_cast<std::size_t>(end - begin);
            if (in_range == 0) continue;
            SearchStatus status = SearchStatus::finished;
            if (in_range >= kFewestShared) {
                status = rule_ == MatchRule::bases
                             ? search_shared_mapped(t, static_cast<std::uint32_t>(first),
                                                    static_cast<std::uint32_t>(last), in_range,
                                                    text, n, start_limit, sink)
                             : search_shared(t, static_cast<std::uint32_t>(first),
                                             static_cast<std::uint32_t>(last), in_range, text, n,
                                             start_limit, sink);
            } else {
                for (auto it = begin; it != end && status == SearchStatus::finished; ++it) {
                    status = search_alone(*it, text, n, start_limit, 0, sink);
                }
            }
            if (status != SearchStatus::finished) return status;
        }
    }
    for (std::size_t p = first; p < last; ++p) {
        if (strategy_[p] == PatternStrategy::shared_filter) continue;
        const SearchStatus status = search_alone(p, text, n, start_limit, 0, sink);
        if (status != SearchStatus::finished) return status;
    }
    return SearchStatus::finished;
}

}  // namespace korvane
