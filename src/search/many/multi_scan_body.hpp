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

// Whether each mapped text byte (a base letter, or 0) is a base of the set at
// its position (multi_filter.hpp, region_base_bit), without a branch a byte.
inline bool codes_match(const std::uint8_t* sets, const std::uint8_t* window,
                        std::size_t count) noexcept {
    unsigned missed = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint8_t byte = window[i];
        missed |= static_cast<unsigned>(byte == 0) | (~sets[i] >> region_base_bit(byte) & 1u);
    }
    return missed == 0;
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
        const ExactRegion region = scan.exact != nullptr ? scan.exact[pattern] : ExactRegion{0, 0};
        const std::size_t fixed = region.end - region.begin;
        if (scan.region_codes) {
            // The window's vector compare first (the region's sets of bases
            // differ from every mapped byte), which rejects most candidates
            // sooner than the region's codes a byte at a time.
            if (!within_budget<Fold>(bytes, window, length, scan.max_mismatches + fixed) ||
                !codes_match(bytes + region.begin, window + region.begin, fixed)) {
                continue;
            }
        } else if (!within_budget<Fold>(bytes + region.begin, window + region.begin, fixed, 0) ||
                   !within_budget<Fold>(bytes, window, length, scan.max_mismatches)) {
            continue;
        }
        bool leftmost = true;
        const std::size_t first_piece = scan.region_codes && region.begin == 0 ? region.end : 0;
        for (std::size_t o = first_piece; o < offset; o += piece_length) {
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

// A byte as the bases rule's letter, in steps the compiler turns into
// vector compares on the plain path (a lookup table would cost a load a byte).
inline std::uint8_t base_letter_of(std::uint8_t byte) noexcept {
    const std::uint8_t upper = byte & 0xDF;
    const std::uint8_t letter = upper == 'U' ? static_cast<std::uint8_t>('T') : upper;
    const bool base = letter == 'A' || letter == 'C' || letter == 'G' || letter == 'T';
    return base ? letter : 0;
}

}  // namespace

KORVANE_MULTI_TARGET void KORVANE_MULTI_NAME(map_base_letters)(const std::uint8_t* text,
                                                               std::size_t n,
                                                               std::uint8_t* out) noexcept {
    std::size_t i = 0;
#if KORVANE_MULTI_WIDTH == 64
    const __m512i case_bit_off = _mm512_set1_epi8(static_cast<char>(0xDF));
    const auto map = [&](__m512i bytes) KORVANE_MULTI_TARGET {
        __m512i upper = _mm512_and_si512(bytes, case_bit_off);
        upper = _mm512_mask_mov_epi8(upper, _mm512_cmpeq_epi8_mask(upper, _mm512_set1_epi8('U')),
                                     _mm512_set1_epi8('T'));
        const __mmask64 base = _mm512_cmpeq_epi8_mask(upper, _mm512_set1_epi8('A')) |
                               _mm512_cmpeq_epi8_mask(upper, _mm512_set1_epi8('C')) |
                               _mm512_cmpeq_epi8_mask(upper, _mm512_set1_epi8('G')) |
                               _mm512_cmpeq_epi8_mask(upper, _mm512_set1_epi8('T'));
        return _mm512_maskz_mov_epi8(base, upper);
    };
    for (; i + 64 <= n; i += 64) _mm512_storeu_si512(out + i, map(_mm512_loadu_si512(text + i)));
    if (i < n) {
        const __mmask64 tail = _bzhi_u64(~0ULL, static_cast<unsigned>(n - i));
        _mm512_mask_storeu_epi8(out + i, tail, map(_mm512_maskz_loadu_epi8(tail, text + i)));
    }
    return;
#elif KORVANE_MULTI_WIDTH == 32
    const __m256i case_bit_off = _mm256_set1_epi8(static_cast<char>(0xDF));
    for (; i + 32 <= n; i += 32) {
        __m256i upper = _mm256_and_si256(
            _mm256_loadu_si256(reinterpret_cast<const __m256i*>(text + i)), case_bit_off);
        upper = _mm256_blendv_epi8(upper, _mm256_set1_epi8('T'),
                                   _mm256_cmpeq_epi8(upper, _mm256_set1_epi8('U')));
        const __m256i base =
            _mm256_or_si256(_mm256_or_si256(_mm256_cmpeq_epi8(upper, _mm256_set1_epi8('A')),
                                            _mm256_cmpeq_epi8(upper, _mm256_set1_epi8('C'))),
                            _mm256_or_si256(_mm256_cmpeq_epi8(upper, _mm256_set1_epi8('G')),
                                            _mm256_cmpeq_epi8(upper, _mm256_set1_epi8('T'))));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), _mm256_and_si256(upper, base));
    }
#endif
    for (; i < n; ++i) out[i] = base_letter_of(text[i]);
}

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
