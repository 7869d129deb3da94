// What the files of a pattern set share: its tables (PatternSet::Filters),
// the pass of a table over a text (drain_filter) and the rule's forms of the
// patterns. The choice between the strategies is in pattern_set.cpp; each
// strategy's building and driving is in its own file (docs/many-patterns.md,
// "The strategies").
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <new>
#include <vector>

#include "many/multi_filter.hpp"
#include "many/neighbour_filter.hpp"
#include "many/pattern_set.hpp"
#include "many/short_filter.hpp"

namespace korvane {
namespace set_parts {

// A table is probed in one pass when at least this many of its members are
// in the range searched.
constexpr std::size_t kFewestShared = 4;
// A pass that finds more than one candidate per member in this many positions
// hands the rest of the text to the members' own searches.
constexpr std::size_t kDenseCandidateRatio = 8;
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

// A shared table's probe of a position, through its key bits, on the scale of
// the other costs (measured 0.8-0.9 ns, where the rolling scan of a 20-base
// pattern, rated 0.24, takes 0.13).
constexpr double kTableProbeCost = 1.5;

inline std::uint8_t fold_byte(std::uint8_t byte) noexcept {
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

inline std::uint8_t pattern_base_letter(std::uint8_t byte) noexcept {
    const std::uint8_t letter = base_letters.text[byte];
    return letter != 0 ? letter : static_cast<std::uint8_t>('N');
}

// The positions a shared table cuts a pattern's pieces from: all of them,
// except under the degenerate rule, where a pattern joins only when the
// positions outside its exact region are plain bases and the region (if any)
// lies at one end. Its pieces are then cut from those positions, compared as
// base letters on the text mapped as for the bases rule, and its region is
// verified by its codes. length 0: the pattern cannot join.
struct PieceSpan {
    std::size_t begin;
    std::size_t length;
};

inline PieceSpan piece_span(MatchRule rule, const std::uint8_t* pattern, std::size_t m,
                            ExactRegion region) noexcept {
    if (rule != MatchRule::degenerate) return {0, m};
    const std::size_t fixed = region.end - region.begin;
    if (fixed != 0 && region.begin != 0 && region.end != m) return {0, 0};
    const PieceSpan span{fixed != 0 && region.begin == 0 ? region.end : 0, m - fixed};
    for (std::size_t i = span.begin; i < span.begin + span.length; ++i) {
        if (base_letters.text[pattern[i]] == 0) return {0, 0};
    }
    return span;
}

// The key positions a table's pass probes over text[0, n) (n >= key_length) for
// the windows that start below start_limit: a window's key lies up to
// max_offset past its start.
inline std::size_t pass_end(std::size_t n, std::size_t key_length, std::size_t start_limit,
                            std::size_t max_offset) noexcept {
    const std::size_t positions = n - key_length + 1;
    const std::size_t reach = start_limit > positions ? positions : start_limit;
    return std::min(positions, reach + max_offset);
}

inline std::vector<detail::PieceHit>& hit_buffer() {
    thread_local std::vector<detail::PieceHit> hits;
    return hits;
}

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

}  // namespace set_parts

struct PatternSet::Filters {
    struct Table {
        std::size_t key_length = 0;
        std::uint64_t key_mask = 0;
        std::uint64_t key_mask_high = 0;  // the key's bytes past the first word
        unsigned shift = 0;
        std::size_t max_offset = 0;
        std::vector<std::uint32_t> heads;
        std::vector<std::uint64_t> records;
        // A bit per key hash (detail::PieceScan::key_bits).
        std::vector<std::uint64_t> key_bits;
        unsigned bit_shift = 0;
        std::size_t pieces = 0;
        std::vector<std::uint32_t> members;  // ascending pattern numbers
    };
    std::vector<Table> tables;
    struct NeighbourPartData {
        detail::LargeArray<std::uint32_t> heads;  // 4^key_length + 1
        detail::LargeArray<std::uint32_t> entries;
        std::vector<std::uint64_t> key_bits;  // of a sparse table (NeighbourPart::key_bits)
        detail::NeighbourPart gate;           // its gate; the pointers are set per search
    };
    struct NeighbourTable {
        std::size_t key_length = 0;
        std::size_t max_offset = 0;
        std::size_t entries = 0;
        std::vector<NeighbourPartData> parts;
        // With one part: the gates of its entries' regions, a position
        // probed where one passes (empty: every position).
        std::vector<detail::NeighbourPart> filter_gates;
        std::vector<detail::NeighbourPattern> patterns;  // by ascending pattern number
        std::vector<detail::NeighbourSketch> sketches;   // beside patterns
        std::vector<std::uint32_t> members;              // their pattern numbers
    };
    std::vector<NeighbourTable> neighbours;
    struct ShortTable {
        std::size_t key_length = 0;
        std::size_t stride = 1;
        std::size_t max_offset = 0;
        std::vector<std::uint64_t> bits;            // 4^key_length bits
        std::vector<std::uint32_t> ranks;           // per word of bits
        std::vector<std::uint32_t> heads;           // per set bit, and one past the last
        std::vector<std::uint32_t> entries;         // member * 2 + region, by key
        std::vector<detail::ShortMember> patterns;  // by ascending pattern number
        std::vector<std::uint32_t> members;         // their pattern numbers
    };
    std::vector<ShortTable> shorts;

    std::size_t memory_bytes() const noexcept {
        std::size_t bytes = sizeof(*this) + tables.capacity() * sizeof(Table) +
                            neighbours.capacity() * sizeof(NeighbourTable) +
                            shorts.capacity() * sizeof(ShortTable);
        for (const ShortTable& table : shorts) {
            bytes += table.bits.capacity() * sizeof(std::uint64_t) +
                     (table.ranks.capacity() + table.heads.capacity() + table.entries.capacity() +
                      table.members.capacity()) *
                         sizeof(std::uint32_t) +
                     table.patterns.capacity() * sizeof(detail::ShortMember);
        }
        for (const Table& table : tables) {
            bytes +=
                table.heads.capacity() * sizeof(std::uint32_t) +
                (table.records.capacity() + table.key_bits.capacity()) * sizeof(std::uint64_t) +
                table.members.capacity() * sizeof(std::uint32_t);
        }
        for (const NeighbourTable& table : neighbours) {
            bytes += table.members.capacity() * sizeof(std::uint32_t) +
                     table.parts.capacity() * sizeof(NeighbourPartData) +
                     table.filter_gates.capacity() * sizeof(detail::NeighbourPart) +
                     table.patterns.capacity() * sizeof(detail::NeighbourPattern) +
                     table.sketches.capacity() * sizeof(detail::NeighbourSketch);
            for (const NeighbourPartData& part : table.parts) {
                bytes += (part.heads.capacity() + part.entries.capacity()) * sizeof(std::uint32_t) +
                         part.key_bits.capacity() * sizeof(std::uint64_t);
            }
        }
        return bytes;
    }
};

}  // namespace korvane
