// The probe loop of the shared filter (multi_filter.hpp), compiled per
// instruction set: included only by the multi_scan_* files, after they define
// the macros of multi_window.hpp and KORVANE_MULTI_NAME(x), the name of x for
// that set.
#pragma once

#if !defined(KORVANE_MULTI_NAME)
#error "multi_scan_body.hpp is included by a kernel file only"
#endif

#include "multi_filter.hpp"
#include "multi_window.hpp"

#include <algorithm>

namespace korvane {
namespace detail {
namespace {

// The entries of key's bucket at text position pos: candidates compared,
// hits appended.
template <bool Fold>
KORVANE_MULTI_TARGET inline std::size_t probe_position(const PieceScan& scan, std::size_t pos,
                                                       std::uint64_t key,
                                                       std::vector<PieceHit>& hits) {
    const std::size_t bucket = static_cast<std::size_t>((key * kPieceHashMultiplier) >> scan.shift);
    std::uint32_t e = scan.heads[bucket];
    const std::uint32_t end = scan.heads[bucket + 1];
    if (e == end) return 0;
    std::size_t candidates = 0;
    for (; e < end; ++e) {
        const PieceEntry& entry = scan.entries[e];
        if (entry.key != key || pos < entry.offset) continue;
        const std::size_t start = pos - entry.offset;
        const FilterPattern& pattern = scan.patterns[entry.pattern];
        if (start >= scan.start_limit || scan.n - start < pattern.length ||
            entry.pattern - scan.first >= scan.last - scan.first) {
            continue;
        }
        ++candidates;
        const std::uint8_t* const window = scan.text + start;
        // Reported only through the leftmost intact piece: once. The key is
        // only the piece's first bytes.
        if (!within_budget<Fold>(pattern.bytes + entry.offset, scan.text + pos,
                                 pattern.piece_length, 0) ||
            !within_budget<Fold>(pattern.bytes, window, pattern.length, scan.max_mismatches)) {
            continue;
        }
        bool leftmost = true;
        for (std::size_t o = 0; o < entry.offset; o += pattern.piece_length) {
            if (within_budget<Fold>(pattern.bytes + o, window + o, pattern.piece_length, 0)) {
                leftmost = false;
                break;
            }
        }
        if (leftmost) hits.push_back(PieceHit{start, entry.pattern});
    }
    return candidates;
}

template <bool Fold>
KORVANE_MULTI_TARGET std::size_t scan_pieces_body(const PieceScan& scan, std::size_t from,
                                                  std::size_t to, std::vector<PieceHit>& hits) {
    const std::uint8_t* const text = scan.text;
    const std::uint64_t key_mask = scan.key_mask;
    std::size_t candidates = 0;
    // Whole words while they fit, then the last bytes one by one.
    const std::size_t whole_end =
        scan.n >= kLongestKey ? std::min(to, scan.n - kLongestKey + 1) : from;
    std::size_t pos = from;
    for (; pos < whole_end; ++pos) {
        std::uint64_t word;
        std::memcpy(&word, text + pos, kLongestKey);
        const std::uint64_t key = (Fold ? fold_word(word) : word) & key_mask;
        candidates += probe_position<Fold>(scan, pos, key, hits);
    }
    for (; pos < to; ++pos) {
        std::uint64_t word = 0;
        std::memcpy(&word, text + pos, scan.n - pos);
        const std::uint64_t key = (Fold ? fold_word(word) : word) & key_mask;
        candidates += probe_position<Fold>(scan, pos, key, hits);
    }
    return candidates;
}

}  // namespace

KORVANE_MULTI_TARGET std::size_t KORVANE_MULTI_NAME(scan_pieces)(const PieceScan& scan, bool fold,
                                                                 std::size_t from, std::size_t to,
                                                                 std::vector<PieceHit>& hits) {
    return fold ? scan_pieces_body<true>(scan, from, to, hits)
                : scan_pieces_body<false>(scan, from, to, hits);
}

}  // namespace detail
}  // namespace korvane
