// The probe loop of the shared filter (multi_filter.hpp), compiled per
// instruction set: included only by the multi_scan_* files, after they define
// the macros of multi_window.hpp and KORVANE_MULTI_NAME(x), the name of x for
// that set.
#pragma once

#if !defined(KORVANE_MULTI_NAME)
#error "multi_scan_body.hpp is included by a kernel file only"
#endif

#include "many/multi_filter.hpp"
#include "many/multi_window.hpp"

#include <algorithm>

namespace korvane {
namespace detail {
namespace {

constexpr std::size_t kPrefetchDistance = 8;

inline std::size_t bucket_of(const PieceScan& scan, std::uint64_t key) noexcept {
    return static_cast<std::size_t>((key * kPieceHashMultiplier) >> scan.shift);
}

// The key of text position pos, whose words (one, or two when Wide) lie whole
// in the text; the masks as PieceScan has them.
template <bool Fold, bool Wide>
inline std::uint64_t word_key(const std::uint8_t* text, std::size_t pos, std::uint64_t mask,
                              std::uint64_t mask_high) noexcept {
    std::uint64_t word;
    std::memcpy(&word, text + pos, kWordKey);
    word = (Fold ? fold_word(word) : word) & mask;
    if (!Wide) return word;
    std::uint64_t high;
    std::memcpy(&high, text + pos + kWordKey, kWordKey);
    return piece_key(word, (Fold ? fold_word(high) : high) & mask_high);
}

// The entries of key's bucket at text position pos: candidates compared,
// hits appended.
template <bool Fold>
KORVANE_MULTI_TARGET inline std::size_t probe_position(const PieceScan& scan, std::size_t pos,
                                                       std::uint64_t key,
                                                       std::vector<PieceHit>& hits) {
    const std::size_t bucket = static_cast<std::size_t>((key * kPieceHashMultiplier) >> scan.shift);
    std::uint32_t word = scan.heads[bucket];
    const std::uint32_t end = scan.heads[bucket + 1];
    if (word == end) return 0;
    std::size_t candidates = 0;
    while (word < end) {
        const std::uint64_t* const record = scan.records + word;
        const std::uint32_t pattern = static_cast<std::uint32_t>(record[1]);
        const std::size_t offset = static_cast<std::size_t>(record[1] >> 32);
        const std::size_t length = static_cast<std::uint32_t>(record[2]);
        const std::size_t piece_length = static_cast<std::size_t>(record[2] >> 32);
        word += static_cast<std::uint32_t>(record_words(length));
        if (record[0] != key || pos < offset) continue;
        const std::size_t start = pos - offset;
        if (start >= scan.start_limit || scan.n - start < length ||
            pattern - scan.first >= scan.last - scan.first) {
            continue;
        }
        ++candidates;
        const std::uint8_t* const bytes =
            reinterpret_cast<const std::uint8_t*>(record + kRecordHeaderWords);
        const std::uint8_t* const window = scan.text + start;
        // Reported only through the leftmost intact piece: once. The key is
        // only the piece's first bytes.
        if (!within_budget<Fold>(bytes + offset, scan.text + pos, piece_length, 0)) continue;
        if (scan.exact != nullptr) {
            const ExactRegion region = scan.exact[pattern];
            if (!within_budget<Fold>(bytes + region.begin, window + region.begin,
                                     region.end - region.begin, 0)) {
                continue;
            }
        }
        if (!within_budget<Fold>(bytes, window, length, scan.max_mismatches)) continue;
        bool leftmost = true;
        for (std::size_t o = 0; o < offset; o += piece_length) {
            if (within_budget<Fold>(bytes + o, window + o, piece_length, 0)) {
                leftmost = false;
                break;
            }
        }
        if (leftmost) hits.push_back(PieceHit{start, pattern});
    }
    return candidates;
}

template <bool Fold, bool Wide>
KORVANE_MULTI_TARGET std::size_t scan_pieces_body(const PieceScan& scan, std::size_t from,
                                                  std::size_t to, std::vector<PieceHit>& hits) {
    const std::uint8_t* const text = scan.text;
    constexpr std::size_t loaded = Wide ? 2 * kWordKey : kWordKey;
    std::size_t candidates = 0;
    // Whole words while they fit, then the last positions from a copy.
    const std::size_t whole_end = scan.n >= loaded ? std::min(to, scan.n - loaded + 1) : from;
    std::size_t pos = from;
    // Held apart from scan, so that the hits' stores do not make the loops
    // read them again.
    const std::uint64_t mask = scan.key_mask, mask_high = scan.key_mask_high;
    const std::uint64_t* const key_bits = scan.key_bits;
    const unsigned bit_shift = scan.bit_shift;
    const auto key_at = [text, mask, mask_high](std::size_t at) {
        return word_key<Fold, Wide>(text, at, mask, mask_high);
    };
    const auto bit_of = [bit_shift](std::uint64_t key) {
        return static_cast<std::size_t>((key * kKeyBitMultiplier) >> bit_shift);
    };
    const auto bit_set = [key_bits, &bit_of](std::uint64_t key) {
        const std::size_t bit = bit_of(key);
        return (key_bits[bit / 64] >> (bit % 64) & 1u) != 0;
    };
    // Only a position whose key bit is set is probed.
    if (scan.prefetch) {
        // A table larger than the caches: the key bit of the position 16
        // ahead is fetched early, and the bucket heads of the one 8 ahead
        // where its bit is set.
        for (; pos + 2 * kPrefetchDistance < whole_end; ++pos) {
            __builtin_prefetch(key_bits + bit_of(key_at(pos + 2 * kPrefetchDistance)) / 64);
            const std::uint64_t ahead = key_at(pos + kPrefetchDistance);
            if (bit_set(ahead)) __builtin_prefetch(scan.heads + bucket_of(scan, ahead));
            const std::uint64_t key = key_at(pos);
            if (bit_set(key)) candidates += probe_position<Fold>(scan, pos, key, hits);
        }
    }
    for (; pos < whole_end; ++pos) {
        const std::uint64_t key = key_at(pos);
        if (bit_set(key)) candidates += probe_position<Fold>(scan, pos, key, hits);
    }
    for (; pos < to; ++pos) {
        std::uint8_t tail[2 * kWordKey] = {};
        std::memcpy(tail, text + pos, std::min(loaded, scan.n - pos));
        candidates +=
            probe_position<Fold>(scan, pos, word_key<Fold, Wide>(tail, 0, mask, mask_high), hits);
    }
    return candidates;
}

}  // namespace

KORVANE_MULTI_TARGET std::size_t KORVANE_MULTI_NAME(scan_pieces)(const PieceScan& scan, bool fold,
                                                                 std::size_t from, std::size_t to,
                                                                 std::vector<PieceHit>& hits) {
    if (scan.key_mask_high != 0) {
        return fold ? scan_pieces_body<true, true>(scan, from, to, hits)
                    : scan_pieces_body<false, true>(scan, from, to, hits);
    }
    return fold ? scan_pieces_body<true, false>(scan, from, to, hits)
                : scan_pieces_body<false, false>(scan, from, to, hits);
}

}  // namespace detail
}  // namespace korvane
