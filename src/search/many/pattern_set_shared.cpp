// The shared piece table of a pattern set: which patterns share a table of
// their pieces' keys, the table's building, and its pass over a text (plain,
// or over the text mapped for the bases rule). docs/many-patterns.md, "The
// shared piece table"; the probe loops are multi_scan_body.hpp.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>

#include "dispatch/path_operations.hpp"
#include "many/pattern_set_parts.hpp"

namespace korvane {
namespace {

using set_parts::drain_filter;
using set_parts::kCachedBuckets;
using set_parts::kFewestShared;

// Key lengths share one table while a random window would pass one of its
// pieces' keys at most this often.
constexpr double kMergedCandidateRate = 0.25;
// Keys past one word are cut to one while a random window would pass one of
// their pieces' one-word keys at most this often (measured, DNA, k = 3, one
// core: 100 patterns of 100 bases 1.37 ns a position with one-word keys, 1.70
// with two; 1,000 of them 3.09 and 2.79).
constexpr double kWordKeyCandidateRate = 1.0 / 64;
// The key bits of a table: 2^this a bucket.
constexpr unsigned kKeyBitsPerBucketShift = 4;
constexpr std::size_t kSparseTableEntries = std::size_t{1} << 12;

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

// The set of base letters a code stands for, as the records hold it.
std::uint8_t region_letters(std::uint8_t code) noexcept {
    std::uint8_t set = 0;
    for (const std::uint8_t letter : {'A', 'C', 'G', 'T'}) {
        if ((iupac_code_bases(code) & text_base(letter)) != 0) {
            set |= static_cast<std::uint8_t>(1u << detail::region_base_bit(letter));
        }
    }
    return set;
}

std::vector<std::uint8_t>& mapped_buffer() {
    thread_local std::vector<std::uint8_t> mapped;
    return mapped;
}

}  // namespace

void PatternSet::merge_key_lengths(std::vector<std::uint32_t>* by_key_length) const {
    const std::size_t k = max_mismatches_;
    // A key of two words costs more a position than one of one word; it pays
    // only once the one-word key would bring candidates.
    std::size_t keyed = 0;
    for (std::size_t q = detail::kWordKey; q <= detail::kLongestKey; ++q) {
        keyed += by_key_length[q].size();
    }
    if (static_cast<double>(keyed * (k + 1)) <=
        kWordKeyCandidateRate *
            std::pow(static_cast<double>(sigma_), static_cast<double>(detail::kWordKey))) {
        for (std::size_t q = detail::kWordKey + 1; q <= detail::kLongestKey; ++q) {
            by_key_length[detail::kWordKey].insert(by_key_length[detail::kWordKey].end(),
                                                   by_key_length[q].begin(),
                                                   by_key_length[q].end());
            by_key_length[q].clear();
        }
        std::sort(by_key_length[detail::kWordKey].begin(), by_key_length[detail::kWordKey].end());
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

void PatternSet::add_shared_table(Path path, std::size_t q, std::vector<std::uint32_t>& members) {
    const std::size_t k = max_mismatches_;
    if (members.size() < kFewestShared) return;
    const std::size_t entry_count = members.size() * (std::min(k, bytes_.size()) + 1);
    // Few patterns whose own searches cost less than a pass of the table
    // keep them (measured, 4 patterns of 20 at k = 2 over 100 MiB, one core:
    // the table 0.13 s, their scans 0.056 s).
    double alone = 0;
    for (const std::uint32_t p : members) alone += alone_cost(path, p, true);
    if (alone < table_cost(q, entry_count)) return;
    std::size_t record_total = 0;
    for (const std::uint32_t p : members) {
        record_total += (k + 1) * detail::record_words(lengths_[p]);
    }
    if (record_total >= std::numeric_limits<std::uint32_t>::max()) return;
    Filters::Table table;
    table.key_length = q;
    table.pieces = entry_count;
    std::memset(&table.key_mask, 0xff, std::min(q, detail::kWordKey));
    if (q > detail::kWordKey) std::memset(&table.key_mask_high, 0xff, q - detail::kWordKey);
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
    // The patterns as their records hold them: under the degenerate rule the
    // positions its pieces are cut from as base letters, its exact region as
    // the sets of letters its codes stand for (detail::region_base_bit), which
    // the pass verifies apart and counts as mismatches.
    const bool region_codes = rule_ == MatchRule::degenerate;
    std::vector<std::uint8_t> recorded;
    std::vector<set_parts::PieceSpan> spans;
    for (const std::uint32_t p : members) {
        const ExactRegion region = exact_.empty() ? ExactRegion{0, 0} : exact_[p];
        const std::uint8_t* const pattern = bytes_.data() + offsets_[p];
        spans.push_back(set_parts::piece_span(rule_, pattern, lengths_[p], region));
        if (!region_codes) continue;
        for (std::size_t i = 0; i < lengths_[p]; ++i) {
            recorded.push_back(i >= region.begin && i < region.end
                                   ? region_letters(pattern[i])
                                   : set_parts::pattern_base_letter(pattern[i]));
        }
    }
    std::vector<const std::uint8_t*> bytes_of(members.size());
    for (std::size_t i = 0, at = 0; i < members.size(); ++i) {
        bytes_of[i] = region_codes ? recorded.data() + at : bytes_.data() + offsets_[members[i]];
        at += lengths_[members[i]];
    }
    // Piece number piece of members[i]: where it starts, and its key.
    const auto piece_offset = [&](std::size_t i, std::size_t piece) {
        return spans[i].begin + piece * (spans[i].length / (k + 1));
    };
    const auto key_of = [&](std::size_t i, std::size_t piece) {
        std::uint64_t words[2] = {0, 0};
        std::memcpy(words, bytes_of[i] + piece_offset(i, piece), q);
        return detail::piece_key(words[0], words[1]);
    };
    // Counting sort of the records by bucket: sizes, then places.
    table.heads.assign((std::size_t{1} << bits) + 1, 0);
    for (std::size_t i = 0; i < members.size(); ++i) {
        const std::uint32_t p = members[i];
        const std::uint32_t words = static_cast<std::uint32_t>(detail::record_words(lengths_[p]));
        for (std::size_t piece = 0; piece <= k; ++piece) {
            table.heads[bucket_of(key_of(i, piece)) + 1] += words;
        }
        strategy_[p] = PatternStrategy::shared_filter;
        table.max_offset = std::max(table.max_offset, piece_offset(i, k));
    }
    for (std::size_t b = 1; b < table.heads.size(); ++b) {
        table.heads[b] += table.heads[b - 1];
    }
    table.records.assign(record_total, 0);
    std::vector<std::uint32_t> fill(table.heads.begin(), table.heads.end() - 1);
    for (std::size_t i = 0; i < members.size(); ++i) {
        const std::uint32_t p = members[i];
        const std::size_t m = lengths_[p];
        const std::size_t d = spans[i].length / (k + 1);
        for (std::size_t piece = 0; piece <= k; ++piece) {
            const std::uint64_t key = key_of(i, piece);
            std::uint64_t* const record = table.records.data() + fill[bucket_of(key)];
            fill[bucket_of(key)] += static_cast<std::uint32_t>(detail::record_words(m));
            record[0] = key;
            record[1] = p | (static_cast<std::uint64_t>(piece_offset(i, piece)) << 32);
            record[2] = m | (static_cast<std::uint64_t>(d) << 32);
            std::memcpy(record + detail::kRecordHeaderWords, bytes_of[i], m);
        }
    }
    {
        // 16 bits a bucket: about one in 25 set for the fullest tables
        // (measured, 100,000 reads of 100 bases at k = 3 on both strands, one
        // core: 4 bits a bucket 1.52 s over 100 MiB, 8 1.00 s, 16 0.73 s, 32
        // 0.65 s); in a small table they spare the branch on a bucket.
        const unsigned key_bits = bits + kKeyBitsPerBucketShift;
        table.bit_shift = 64 - key_bits;
        table.key_bits.assign((std::size_t{1} << key_bits) / 64, 0);
        for (std::size_t word = 0; word < table.records.size();) {
            const std::uint64_t* const record = table.records.data() + word;
            const std::size_t bit = static_cast<std::size_t>(
                (record[0] * detail::kKeyBitMultiplier) >> table.bit_shift);
            table.key_bits[bit / 64] |= std::uint64_t{1} << (bit % 64);
            word += detail::record_words(static_cast<std::uint32_t>(record[2]));
        }
    }
    table.members = std::move(members);
    table.members.shrink_to_fit();
    filters_->tables.push_back(std::move(table));
}

SearchStatus PatternSet::search_shared(std::size_t table_index, std::uint32_t first,
                                       std::uint32_t last, std::size_t members,
                                       const std::uint8_t* text, std::size_t n,
                                       std::size_t start_limit,
                                       MultiMatchSink& sink) const noexcept {
    const Filters::Table& table = filters_->tables[table_index];
    if (n < table.key_length) return SearchStatus::finished;
    const std::size_t pos_end =
        set_parts::pass_end(n, table.key_length, start_limit, table.max_offset);
    const detail::PieceScan scan{table.heads.data(),
                                 table.records.data(),
                                 table.shift,
                                 table.key_mask,
                                 table.key_mask_high,
                                 max_mismatches_,
                                 text,
                                 n,
                                 start_limit,
                                 first,
                                 last,
                                 table.heads.size() > kCachedBuckets,
                                 table.key_bits.data(),
                                 table.bit_shift,
                                 exact_.empty() ? nullptr : exact_.data(),
                                 rule_ == MatchRule::degenerate};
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

SearchStatus PatternSet::search_shared_mapped(std::size_t table_index, std::uint32_t first,
                                              std::uint32_t last, std::size_t members,
                                              const std::uint8_t* text, std::size_t n,
                                              std::size_t start_limit,
                                              MultiMatchSink& sink) const noexcept {
    // The mapped text searches as the text does under the bases rule, so a
    // dense segment's per-pattern searches may read it too.
    std::vector<std::uint8_t>& mapped = mapped_buffer();
    const detail::BaseLetterMap map_letters = path_operations(active_path()).map_base_letters;
    const std::size_t reach = std::min(start_limit, n);
    try {
        for (std::size_t from = 0; from < reach; from += kMappedSegmentPositions) {
            const std::size_t starts = std::min(kMappedSegmentPositions, reach - from);
            const std::size_t length = std::min(n - from, starts - 1 + longest_);
            mapped.resize(length);
            map_letters(text + from, length, mapped.data());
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

}  // namespace korvane
