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

namespace korvane {
namespace detail {
namespace {

template <bool Fold>
KORVANE_MULTI_TARGET std::size_t scan_pieces_body(const PieceScan& scan, std::size_t from,
                                                  std::size_t to, std::vector<PieceHit>& hits) {
    const std::uint8_t* const text = scan.text;
    const std::size_t n = scan.n;
    const std::uint32_t range = scan.last - scan.first;
    std::size_t candidates = 0;
    for (std::size_t pos = from; pos < to; ++pos) {
        std::uint64_t key = 0;
        if (n - pos >= kLongestKey) {
            std::memcpy(&key, text + pos, kLongestKey);
        } else {
            std::memcpy(&key, text + pos, n - pos);
        }
        if (Fold) key = fold_word(key);
        key &= scan.key_mask;
        const std::size_t bucket = static_cast<std::size_t>((key * kPieceHashMultiplier) >>
                                                            scan.shift);
        const std::uint32_t end = scan.heads[bucket + 1];
        for (std::uint32_t e = scan.heads[bucket]; e < end; ++e) {
            const PieceEntry& entry = scan.entries[e];
            if (entry.key != key || pos < entry.offset) continue;
            const std::size_t start = pos - entry.offset;
            const FilterPattern& pattern = scan.patterns[entry.pattern];
            if (start >= scan.start_limit || n - start < pattern.length ||
                entry.pattern - scan.first >= range) {
                continue;
            }
            ++candidates;
            const std::uint8_t* const window = text + start;
            // Reported only through the leftmost intact piece: once. The key
            // is only the piece's first bytes.
            if (!within_budget<Fold>(pattern.bytes + entry.offset, text + pos,
                                     pattern.piece_length, 0) ||
                !within_budget<Fold>(pattern.bytes, window, pattern.length,
                                     scan.max_mismatches)) {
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
