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
// (the neighbourhood filter's probes are gated by it too), the filtered
// n-gram search verifies it first, and the rolling scans count its positions
// so that a miss there puts the window past the budget.
#include "many/pattern_set.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>

#include "dispatch/path_operations.hpp"
#include "many/multi_filter.hpp"
#include "many/neighbour_filter.hpp"
#include "ngram/ngram_filter.hpp"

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
// The neighbourhood filter's costs (ns, from benchmarks/offtarget_bench.py),
// its key lengths and its largest table.
constexpr double kNeighbourProbeCost = 3.0;
constexpr double kNeighbourCandidateCost = 6.0;
constexpr std::size_t kShortestNeighbourKey = 4;
constexpr std::size_t kLongestGatedKey = 10;
// Below this many entries per key an ungated table is probed in batches
// (measured: k = 3 on 2,000 20-mers, 0.12 a key, 20% faster batched; k = 4,
// 0.9 a key, 15% slower).
constexpr double kBatchedCandidateRate = 0.25;
constexpr std::size_t kMostNeighbourEntries = std::size_t{1} << 26;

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

// What the neighbourhood filter admits at each position of a pattern: false
// when a byte leaves the pattern out (under the exact, case-blind and bases
// rules, every byte must be a base; the patterns are folded under the second,
// in base letters under the third, which reads them as one-base codes).
bool neighbour_member(const std::uint8_t* pattern, std::size_t m, MatchRule rule, ExactRegion exact,
                      detail::NeighbourPattern& member) noexcept {
    std::memset(&member, 0, sizeof(member));
    static constexpr std::uint8_t kBaseCodes[4] = {1u << 0, 1u << 1, 1u << 3, 1u << 2};  // A C G T
    for (std::size_t i = 0; i < m; ++i) {
        const std::uint8_t byte = pattern[i];
        if (reads_bases(rule)) {
            const std::uint8_t bases =
                rule == MatchRule::bases ? text_base(byte) : iupac_code_bases(byte);
            if (bases == 0) return false;
            member.allowed[i] = static_cast<std::uint8_t>(bases | bases << 4);
            for (unsigned b = 0; b < 4; ++b) {
                if ((bases >> b & 1u) != 0) member.codes[i] |= kBaseCodes[b];
            }
        } else {
            const std::uint8_t klass = detail::text_class(byte, false);
            if (klass == 0) return false;
            member.allowed[i] = rule == MatchRule::ignore_case
                                    ? static_cast<std::uint8_t>(klass | klass >> 4 | klass << 4)
                                    : klass;
            member.codes[i] = static_cast<std::uint8_t>(1u << ((byte >> 1) & 3u));
        }
        if (i >= exact.begin && i < exact.end) member.fixed |= std::uint64_t{1} << i;
    }
    member.length = static_cast<std::uint8_t>(m);
    return true;
}

// How many keys of h positions from offset lie within budget of the member.
double neighbourhood_size(const detail::NeighbourPattern& member, std::size_t offset, std::size_t h,
                          std::size_t budget) {
    std::vector<double> ways(budget + 1, 0.0);
    ways[0] = 1.0;
    for (std::size_t i = offset; i < offset + h; ++i) {
        const double inside = __builtin_popcount(member.codes[i]);
        const bool fixed = (member.fixed >> i & 1u) != 0;
        for (std::size_t j = budget + 1; j-- > 0;) {
            ways[j] = ways[j] * inside + (j > 0 && !fixed ? ways[j - 1] * (4.0 - inside) : 0.0);
        }
    }
    double total = 0;
    for (const double w : ways) total += w;
    return total;
}

// Calls add(key) for every key of the member's region.
template <class Add>
void each_key(const detail::NeighbourPattern& member, std::size_t offset, std::size_t h,
              std::size_t i, std::uint32_t key, std::size_t left, Add& add) {
    if (i == h) {
        add(key);
        return;
    }
    const std::size_t at = offset + i;
    const bool fixed = (member.fixed >> at & 1u) != 0;
    for (std::uint32_t c = 0; c < 4; ++c) {
        if ((member.codes[at] >> c & 1u) != 0) {
            each_key(member, offset, h, i + 1, key << 2 | c, left, add);
        } else if (!fixed && left > 0) {
            each_key(member, offset, h, i + 1, key << 2 | c, left - 1, add);
        }
    }
}

// The gate of a member's region at offset: its fixed positions that admit
// fewer than four bases (fewest first, at most kLongestGate), relative to the
// key's position.
detail::NeighbourPart gate_of(const detail::NeighbourPattern& member, std::size_t offset) {
    detail::NeighbourPart gate{};
    for (unsigned bases = 1; bases < 4; ++bases) {
        for (std::size_t i = 0; i < member.length && gate.gate_count < detail::kLongestGate; ++i) {
            const std::uint8_t allowed = member.allowed[i];
            if ((member.fixed >> i & 1u) == 0 || static_cast<unsigned>(__builtin_popcount(
                                                     (allowed & 0x0fu) | allowed >> 4)) != bases) {
                continue;
            }
            gate.gate_offset[gate.gate_count] =
                static_cast<std::ptrdiff_t>(i) - static_cast<std::ptrdiff_t>(offset);
            gate.gate_allowed[gate.gate_count] = allowed;
            ++gate.gate_count;
        }
    }
    return gate;
}

bool same_gate(const detail::NeighbourPart& a, const detail::NeighbourPart& b) {
    if (a.gate_count != b.gate_count) return false;
    for (std::size_t g = 0; g < a.gate_count; ++g) {
        if (a.gate_offset[g] != b.gate_offset[g] || a.gate_allowed[g] != b.gate_allowed[g]) {
            return false;
        }
    }
    return true;
}

// The member's two regions and budgets with the fewest keys; returns that
// number of keys.
double choose_regions(detail::NeighbourPattern& member, std::size_t h, std::size_t k) {
    const std::size_t m = member.length;
    const std::size_t offsets[] = {0, h, m - h, m - 2 * h, (m - 2 * h) / 2, (m - 2 * h) / 2 + h};
    double best = std::numeric_limits<double>::infinity();
    for (std::size_t a = (k == 0 ? 0 : (k - 1) / 2); a <= k; ++a) {
        for (const std::size_t first : offsets) {
            const double keys_first = neighbourhood_size(member, first, h, a);
            if (a == k) {  // the first region alone
                if (keys_first < best) {
                    best = keys_first;
                    member.offset[0] = static_cast<std::uint8_t>(first);
                    member.budget[0] = static_cast<std::uint8_t>(a);
                    member.offset[1] = 0;
                    member.budget[1] = detail::kNoRegion;
                }
                continue;
            }
            const std::size_t b = k - 1 - a;
            for (const std::size_t second : offsets) {
                if (second < first + h && first < second + h) continue;  // overlapping
                const double keys = keys_first + neighbourhood_size(member, second, h, b);
                if (keys < best) {
                    best = keys;
                    member.offset[0] = static_cast<std::uint8_t>(first);
                    member.budget[0] = static_cast<std::uint8_t>(a);
                    member.offset[1] = static_cast<std::uint8_t>(second);
                    member.budget[1] = static_cast<std::uint8_t>(b);
                }
            }
        }
    }
    return best;
}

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
    struct NeighbourPartData {
        detail::LargeArray<std::uint32_t> heads;  // 4^key_length + 1
        detail::LargeArray<std::uint32_t> entries;
        detail::NeighbourPart gate;  // its gate; the pointers are set per search
    };
    struct NeighbourTable {
        std::size_t key_length = 0;
        std::size_t max_offset = 0;
        std::size_t entries = 0;
        std::vector<NeighbourPartData> parts;
        std::vector<detail::NeighbourPattern> patterns;  // by ascending pattern number
        std::vector<detail::NeighbourSketch> sketches;   // beside patterns
        std::vector<std::uint32_t> members;              // their pattern numbers
    };
    std::vector<NeighbourTable> neighbours;

    std::size_t memory_bytes() const noexcept {
        std::size_t bytes = sizeof(*this) + tables.capacity() * sizeof(Table) +
                            neighbours.capacity() * sizeof(NeighbourTable);
        for (const Table& table : tables) {
            bytes += table.heads.capacity() * sizeof(std::uint32_t) +
                     table.records.capacity() * sizeof(std::uint64_t) +
                     table.members.capacity() * sizeof(std::uint32_t);
        }
        for (const NeighbourTable& table : neighbours) {
            bytes += table.members.capacity() * sizeof(std::uint32_t) +
                     table.parts.capacity() * sizeof(NeighbourPartData) +
                     table.patterns.capacity() * sizeof(detail::NeighbourPattern) +
                     table.sketches.capacity() * sizeof(detail::NeighbourSketch);
            for (const NeighbourPartData& part : table.parts) {
                bytes += (part.heads.capacity() + part.entries.capacity()) * sizeof(std::uint32_t);
            }
        }
        return bytes;
    }
};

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
        set->choose_neighbourhoods(path, by_key_length);
        set->merge_key_lengths(by_key_length);
        for (std::size_t q = 1; q <= detail::kLongestKey; ++q) {
            set->add_shared_table(q, by_key_length[q]);
        }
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
}

void PatternSet::choose_strategies(Path path, std::vector<std::uint32_t>* by_key_length) {
    const std::size_t k = max_mismatches_;
    const std::size_t count = size();
    strategy_.assign(count, PatternStrategy::scan);
    for (std::size_t p = 0; p < count; ++p) {
        const std::size_t m = lengths_[p];
        if (rule_ == MatchRule::degenerate || k >= m) continue;
        if (rule_ == MatchRule::exact && ngram_filter_preferred(path, m, k)) {
            strategy_[p] = PatternStrategy::filtered_ngrams;
        }
        const std::size_t q = std::min(m / (k + 1), detail::kLongestKey);
        if (m <= std::numeric_limits<std::uint32_t>::max() && count <= UINT32_MAX &&
            key_selective(sigma_, q, k)) {
            by_key_length[q].push_back(static_cast<std::uint32_t>(p));
        }
    }
}

void PatternSet::merge_key_lengths(std::vector<std::uint32_t>* by_key_length) const {
    // One pass serves a small set better than a pass per key length: when
    // the shortest key keeps the candidates rare, every candidate takes it.
    const std::size_t k = max_mismatches_;
    std::size_t shortest = 0, candidates_total = 0;
    for (std::size_t q = detail::kLongestKey; q >= 1; --q) {
        if (by_key_length[q].empty()) continue;
        shortest = q;
        candidates_total += by_key_length[q].size();
    }
    if (shortest != 0 && static_cast<double>(candidates_total * (k + 1)) <=
                             kMergedCandidateRate * std::pow(static_cast<double>(sigma_),
                                                             static_cast<double>(shortest))) {
        for (std::size_t q = shortest + 1; q <= detail::kLongestKey; ++q) {
            by_key_length[shortest].insert(by_key_length[shortest].end(), by_key_length[q].begin(),
                                           by_key_length[q].end());
            by_key_length[q].clear();
        }
        std::sort(by_key_length[shortest].begin(), by_key_length[shortest].end());
    }
}

void PatternSet::add_shared_table(std::size_t q, std::vector<std::uint32_t>& members) {
    const std::size_t k = max_mismatches_;
    if (members.size() < kFewestShared) return;
    const std::size_t entry_count = members.size() * (std::min(k, bytes_.size()) + 1);
    std::size_t record_total = 0;
    for (const std::uint32_t p : members) {
        record_total += (k + 1) * detail::record_words(lengths_[p]);
    }
    if (record_total >= std::numeric_limits<std::uint32_t>::max()) return;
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
        return static_cast<std::size_t>((key * detail::kPieceHashMultiplier) >> table.shift);
    };
    const auto key_of = [&](std::uint32_t p, std::size_t piece) {
        std::uint64_t key = 0;
        std::memcpy(&key, bytes_.data() + offsets_[p] + piece * (lengths_[p] / (k + 1)), q);
        return key;
    };
    // Counting sort of the records by bucket: sizes, then places.
    table.heads.assign((std::size_t{1} << bits) + 1, 0);
    for (const std::uint32_t p : members) {
        const std::uint32_t words = static_cast<std::uint32_t>(detail::record_words(lengths_[p]));
        for (std::size_t piece = 0; piece <= k; ++piece) {
            table.heads[bucket_of(key_of(p, piece)) + 1] += words;
        }
        strategy_[p] = PatternStrategy::shared_filter;
        table.max_offset = std::max(table.max_offset, k * (lengths_[p] / (k + 1)));
    }
    for (std::size_t b = 1; b < table.heads.size(); ++b) {
        table.heads[b] += table.heads[b - 1];
    }
    table.records.assign(record_total, 0);
    std::vector<std::uint32_t> fill(table.heads.begin(), table.heads.end() - 1);
    for (const std::uint32_t p : members) {
        const std::size_t m = lengths_[p];
        const std::size_t d = m / (k + 1);
        for (std::size_t piece = 0; piece <= k; ++piece) {
            const std::uint64_t key = key_of(p, piece);
            std::uint64_t* const record = table.records.data() + fill[bucket_of(key)];
            fill[bucket_of(key)] += static_cast<std::uint32_t>(detail::record_words(m));
            record[0] = key;
            record[1] = p | (static_cast<std::uint64_t>(piece * d) << 32);
            record[2] = m | (static_cast<std::uint64_t>(d) << 32);
            std::memcpy(record + detail::kRecordHeaderWords, bytes_.data() + offsets_[p], m);
        }
    }
    table.members = std::move(members);
    table.members.shrink_to_fit();
    filters_->tables.push_back(std::move(table));
}

void PatternSet::choose_neighbourhoods(Path path, std::vector<std::uint32_t>* by_key_length) {
    const std::size_t k = max_mismatches_;
    const std::size_t count = size();
    // What the patterns cost under the other strategies, per text byte.
    std::vector<double> present(count, 0.0);
    std::vector<bool> shared(count, false);
    const double sigma = static_cast<double>(std::max<std::size_t>(sigma_, 2));
    for (std::size_t q = 1; q <= detail::kLongestKey; ++q) {
        for (const std::uint32_t p : by_key_length[q]) {
            shared[p] = true;
            present[p] =
                20.0 * static_cast<double>(k + 1) / std::pow(sigma, static_cast<double>(q));
        }
    }
    const double scan_per_pattern_byte = path == Path::scalar ? 1.0 : 0.012;
    for (std::size_t p = 0; p < count; ++p) {
        if (shared[p]) continue;
        const double m = static_cast<double>(lengths_[p]);
        present[p] = strategy_[p] == PatternStrategy::filtered_ngrams ? 0.3
                     : rule_ == MatchRule::exact                      ? scan_per_pattern_byte * m
                                                                      : m;
    }
    std::vector<std::uint32_t> eligible;
    std::vector<detail::NeighbourPattern> members;
    for (std::size_t p = 0; p < count; ++p) {
        const std::size_t m = lengths_[p];
        if (m < 2 * kShortestNeighbourKey || m > detail::kLongestNeighbourPattern || k >= m ||
            m / (k + 1) >= detail::kLongestKey) {
            continue;
        }
        detail::NeighbourPattern member;
        const ExactRegion region = exact_.empty() ? ExactRegion{0, 0} : exact_[p];
        if (!neighbour_member(bytes_.data() + offsets_[p], m, rule_, region, member)) continue;
        member.pattern = static_cast<std::uint32_t>(p);
        eligible.push_back(static_cast<std::uint32_t>(p));
        members.push_back(member);
    }
    if (eligible.empty()) return;
    const std::size_t longest_key = eligible.size() > 16384 ? 12 : eligible.size() > 4096 ? 11 : 10;
    // A member whose fixed positions gate its probes goes into a table split
    // in parts of 4^h heads each: past kLongestGatedKey their heads outgrow
    // the caches (measured: 10,000 guides with NGG, k = 3, one core: 1.37 s
    // at h = 11, 0.50 s at 10; k = 5: 5.8 s and 3.2 s).
    const auto key_length_of = [longest_key](const detail::NeighbourPattern& member) {
        const bool gated = gate_of(member, 0).gate_count > 0;
        return std::min(
            {member.length / std::size_t{2}, longest_key, gated ? kLongestGatedKey : longest_key});
    };
    std::vector<bool> taken(count, false);
    for (std::size_t h = kShortestNeighbourKey; h <= longest_key; ++h) {
        std::vector<std::size_t> group;  // indices into eligible
        double keys = 0, before = 0;
        for (std::size_t i = 0; i < eligible.size(); ++i) {
            if (key_length_of(members[i]) != h) continue;
            group.push_back(i);
            keys += choose_regions(members[i], h, k);
            before += present[eligible[i]];
        }
        if (group.empty() || keys > static_cast<double>(kMostNeighbourEntries)) continue;
        const double buckets = std::pow(4.0, static_cast<double>(h));
        if (kNeighbourProbeCost + kNeighbourCandidateCost * keys / buckets >= before) continue;

        Filters::NeighbourTable table;
        table.key_length = h;
        // The part of each region's entries: by its gate, the fixed positions
        // its windows need relative to the key; one part without gates once
        // there would be more than kMostParts.
        std::vector<detail::NeighbourPart> gates;
        std::vector<std::uint8_t> part_of(2 * group.size(), 0);
        for (std::size_t g = 0; g < group.size(); ++g) {
            const detail::NeighbourPattern& member = members[group[g]];
            for (std::size_t r = 0; r < 2; ++r) {
                if (member.budget[r] == detail::kNoRegion) continue;
                const detail::NeighbourPart gate = gate_of(member, member.offset[r]);
                std::size_t j = 0;
                while (j < gates.size() && !same_gate(gates[j], gate)) ++j;
                if (j == gates.size()) gates.push_back(gate);
                part_of[2 * g + r] = static_cast<std::uint8_t>(std::min(j, detail::kMostParts));
            }
        }
        if (gates.size() > detail::kMostParts) {
            gates.assign(1, detail::NeighbourPart{});
            std::fill(part_of.begin(), part_of.end(), 0);
        }
        table.parts.resize(gates.size());
        for (std::size_t j = 0; j < gates.size(); ++j) {
            table.parts[j].gate = gates[j];
            table.parts[j].heads.assign(static_cast<std::size_t>(buckets) + 1, 0);
        }
        for (std::size_t g = 0; g < group.size(); ++g) {
            const detail::NeighbourPattern& member = members[group[g]];
            for (std::size_t r = 0; r < 2; ++r) {
                if (member.budget[r] == detail::kNoRegion) continue;
                detail::LargeArray<std::uint32_t>& heads = table.parts[part_of[2 * g + r]].heads;
                auto add = [&heads](std::uint32_t key) { ++heads[key + 1]; };
                each_key(member, member.offset[r], h, 0, 0, member.budget[r], add);
                table.max_offset = std::max<std::size_t>(table.max_offset, member.offset[r]);
            }
        }
        std::vector<std::vector<std::uint32_t>> fills;
        for (Filters::NeighbourPartData& part : table.parts) {
            for (std::size_t b = 1; b < part.heads.size(); ++b) part.heads[b] += part.heads[b - 1];
            part.entries.assign(part.heads.back(), 0);
            table.entries += part.entries.size();
            fills.emplace_back(part.heads.begin(), part.heads.end() - 1);
        }
        for (std::size_t g = 0; g < group.size(); ++g) {
            const std::size_t i = group[g];
            const detail::NeighbourPattern& member = members[i];
            const std::uint32_t slot = static_cast<std::uint32_t>(table.patterns.size());
            for (std::uint32_t r = 0; r < 2; ++r) {
                if (member.budget[r] == detail::kNoRegion) continue;
                const std::size_t j = part_of[2 * g + r];
                detail::LargeArray<std::uint32_t>& entries = table.parts[j].entries;
                std::vector<std::uint32_t>& fill = fills[j];
                auto add = [&](std::uint32_t key) { entries[fill[key]++] = slot * 2 + r; };
                each_key(member, member.offset[r], h, 0, 0, member.budget[r], add);
            }
            table.patterns.push_back(member);
            table.sketches.push_back(detail::sketch_of(member));
            table.members.push_back(eligible[i]);
            strategy_[eligible[i]] = PatternStrategy::neighbourhood;
            taken[eligible[i]] = true;
        }
        filters_->neighbours.push_back(std::move(table));
    }
    for (std::size_t q = 1; q <= detail::kLongestKey; ++q) {
        std::vector<std::uint32_t>& list = by_key_length[q];
        list.erase(std::remove_if(list.begin(), list.end(),
                                  [&taken](std::uint32_t p) { return taken[p]; }),
                   list.end());
    }
}

std::size_t PatternSet::memory_bytes() const noexcept {
    return sizeof(*this) + bytes_.capacity() +
           (offsets_.capacity() + lengths_.capacity()) * sizeof(std::size_t) +
           strategy_.capacity() * sizeof(PatternStrategy) +
           exact_.capacity() * sizeof(ExactRegion) + (filters_ ? filters_->memory_bytes() : 0);
}

double PatternSet::search_cost_per_byte(Path path) const noexcept {
    // From benchmarks/many: a probe of a table costs about 3 ns a position, a
    // candidate about 20 ns; the rolling scan as the parallel driver rates it.
    const double scan_per_pattern_byte = path == Path::scalar ? 1.0 : 0.012;
    double cost = 0;
    if (filters_) {
        for (const Filters::Table& table : filters_->tables) {
            const double keys = std::pow(static_cast<double>(std::max<std::size_t>(sigma_, 2)),
                                         static_cast<double>(table.key_length));
            cost += 3.0 + 20.0 * static_cast<double>(table.pieces) / keys;
        }
        for (const Filters::NeighbourTable& table : filters_->neighbours) {
            cost += kNeighbourProbeCost + kNeighbourCandidateCost *
                                              static_cast<double>(table.entries) /
                                              std::pow(4.0, static_cast<double>(table.key_length));
        }
    }
    for (std::size_t p = 0; p < size(); ++p) {
        if (strategy_[p] == PatternStrategy::shared_filter ||
            strategy_[p] == PatternStrategy::neighbourhood) {
            continue;
        }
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
    const std::uint8_t* const pattern = bytes_.data() + offsets_[p];
    const ExactRegion region = exact_.empty() ? ExactRegion{0, 0} : exact_[p];
    PatternHitSink pattern_sink(static_cast<std::uint32_t>(p), base, sink);
    const Path path = active_path();
    // A member of a table searched on its own takes the same path as a
    // pattern outside one.
    const bool in_table = strategy_[p] == PatternStrategy::shared_filter ||
                          strategy_[p] == PatternStrategy::neighbourhood;
    if (strategy_[p] == PatternStrategy::filtered_ngrams ||
        (in_table && rule_ == MatchRule::exact &&
         ngram_filter_preferred(path, m, max_mismatches_))) {
        return search_ngrams_filtered_using(path, pattern, m, text, searched, max_mismatches_,
                                            pattern_sink, region);
    }
    return search_lp_rule_using(path, rule_, pattern, m, text, searched, max_mismatches_,
                                pattern_sink, region);
}

namespace {

// The pass of a table's filter over a text, block by block: scan(from, to,
// hits) appends the hits of key positions [from, to) and returns its
// candidates; the hits are sorted and handed on once no later position can
// find an earlier one. A text on which the filter turns out dense goes on by
// alone(settled), the members' own searches from settled.
template <class Scan, class Alone>
SearchStatus drain_filter(std::size_t pos_end, std::size_t max_offset, std::size_t start_limit,
                          std::size_t members, MultiMatchSink& sink, Scan&& scan,
                          Alone&& alone) noexcept {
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
            const std::size_t candidates = scan(from, to, hits);
            const bool last_block = to == pos_end;
            // No later position finds a window that starts before settled.
            const std::size_t settled = last_block        ? std::numeric_limits<std::size_t>::max()
                                        : to > max_offset ? to - max_offset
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
                return alone(settled);
            }
            from = to;
            block = std::min(kLargestBlockPositions, block * 2);
        }
    } catch (const std::bad_alloc&) {
        return SearchStatus::out_of_memory;
    }
    return SearchStatus::finished;
}

}  // namespace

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
                                 table.heads.size() > kCachedBuckets,
                                 exact_.empty() ? nullptr : exact_.data()};
    const detail::PieceScanFunction scan_pieces = path_operations(active_path()).scan_pieces;
    const bool fold = rule_ == MatchRule::ignore_case;
    return drain_filter(
        pos_end, table.max_offset, start_limit, members, sink,
        [&](std::size_t from, std::size_t to, std::vector<detail::PieceHit>& hits) {
            return scan_pieces(scan, fold, from, to, hits);
        },
        [&](std::size_t settled) {
            return search_members_alone(table.members, first, last, text, n, start_limit, settled,
                                        sink);
        });
}

SearchStatus PatternSet::search_neighbours(std::size_t table_index, std::uint32_t first,
                                           std::uint32_t last, std::size_t members,
                                           const std::uint8_t* text, std::size_t n,
                                           std::size_t start_limit,
                                           MultiMatchSink& sink) const noexcept {
    const Filters::NeighbourTable& table = filters_->neighbours[table_index];
    if (n < table.key_length) return SearchStatus::finished;
    const std::size_t positions = n - table.key_length + 1;
    const std::size_t reach = start_limit > positions ? positions : start_limit;
    const std::size_t pos_end = std::min(positions, reach + table.max_offset);
    detail::NeighbourPart parts[detail::kMostParts];
    for (std::size_t j = 0; j < table.parts.size(); ++j) {
        parts[j] = table.parts[j].gate;
        parts[j].heads = table.parts[j].heads.data();
        parts[j].entries = table.parts[j].entries.data();
    }
    const double keys = std::pow(4.0, static_cast<double>(table.key_length));
    const bool batched = table.parts.size() > 1 || table.parts[0].gate.gate_count > 0 ||
                         static_cast<double>(table.entries) < kBatchedCandidateRate * keys;
    const detail::NeighbourScan scan{parts,
                                     table.parts.size(),
                                     table.patterns.data(),
                                     table.sketches.data(),
                                     table.max_offset,
                                     static_cast<unsigned>(table.key_length),
                                     reads_bases(rule_),
                                     table.parts[0].heads.size() > kCachedBuckets,
                                     batched,
                                     max_mismatches_,
                                     text,
                                     n,
                                     start_limit,
                                     first,
                                     last};
    const detail::NeighbourScanFunction scan_neighbours =
        path_operations(active_path()).scan_neighbours;
    return drain_filter(
        pos_end, table.max_offset, start_limit, members, sink,
        [&](std::size_t from, std::size_t to, std::vector<detail::PieceHit>& hits) {
            return scan_neighbours(scan, from, to, hits);
        },
        [&](std::size_t settled) {
            return search_members_alone(table.members, first, last, text, n, start_limit, settled,
                                        sink);
        });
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
        for (std::size_t t = 0; t < filters_->neighbours.size(); ++t) {
            const std::vector<std::uint32_t>& members = filters_->neighbours[t].members;
            const auto begin = std::lower_bound(members.begin(), members.end(), first);
            const auto end = std::lower_bound(begin, members.end(), last);
            const std::size_t in_range = static_cast<std::size_t>(end - begin);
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
        if (strategy_[p] == PatternStrategy::shared_filter ||
            strategy_[p] == PatternStrategy::neighbourhood) {
            continue;
        }
        const SearchStatus status = search_alone(p, text, n, start_limit, 0, sink);
        if (status != SearchStatus::finished) return status;
    }
    return SearchStatus::finished;
}

}  // namespace korvane
