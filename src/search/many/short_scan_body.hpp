// The pass of the short-pattern bitmap (short_filter.hpp), compiled per
// instruction set: included only by the short_scan_* files, after they define
// KORVANE_MULTI_TARGET, KORVANE_MULTI_WIDTH (multi_window.hpp) and
// KORVANE_MULTI_NAME(x). The vector paths make the keys of a block of
// positions at once and gather their bits; the plain path rolls one key.
#pragma once

#if !defined(KORVANE_MULTI_NAME)
#error "short_scan_body.hpp is included by a kernel file only"
#endif

#include <algorithm>

#include "many/multi_window.hpp"
#include "many/short_filter.hpp"

namespace korvane {
namespace detail {
namespace {

// Bit i set where window[i] is not the member's byte i, i < length (the
// window lies whole in the text, room bytes from its start to the text's end).
KORVANE_MULTI_TARGET inline std::uint32_t short_missed(const ShortMember& member,
                                                       const std::uint8_t* window, std::size_t room,
                                                       bool fold) noexcept {
    const std::size_t m = member.length;
    const std::uint32_t lanes = m == 32 ? ~0u : (1u << m) - 1;
#if KORVANE_MULTI_WIDTH == 64
    (void)room;
    __m256i bytes = _mm256_maskz_loadu_epi8(lanes, window);
    if (fold) bytes = _mm256_or_si256(bytes, _mm256_set1_epi8(0x20));
    const __m256i pattern = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(member.bytes));
    return ~static_cast<std::uint32_t>(_mm256_cmpeq_epi8_mask(bytes, pattern)) & lanes;
#elif KORVANE_MULTI_WIDTH == 32
    std::uint8_t copy[kLongestShortPattern];
    if (room < kLongestShortPattern) {
        std::memset(copy, 0, sizeof(copy));
        std::memcpy(copy, window, m);
        window = copy;
    }
    __m256i bytes = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(window));
    if (fold) bytes = _mm256_or_si256(bytes, _mm256_set1_epi8(0x20));
    const __m256i pattern = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(member.bytes));
    return ~static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(bytes, pattern))) &
           lanes;
#else
    (void)room;
    std::uint32_t missed = 0;
    const std::uint8_t set = fold ? 0x20 : 0;
    for (std::size_t i = 0; i < m; ++i) {
        missed |= static_cast<std::uint32_t>((window[i] | set) != member.bytes[i]) << i;
    }
    return missed & lanes;
#endif
}

// Whether the window that starts at start has its first region's key at a
// probed position within that region's budget: the pass finds the window
// there, so its second region does not report it.
inline bool first_region_keyed(const ShortScan& scan, const ShortMember& member,
                               std::size_t start) noexcept {
    const std::size_t region = start + member.offset[0];
    const std::size_t at = member.offset[0] + (scan.stride - region % scan.stride) % scan.stride;
    const std::uint8_t* const window = scan.text + start;
    std::size_t off = 0;
    for (std::size_t i = at; i < at + scan.key_length; ++i) {
        if (short_code(window[i]) != short_code(member.bytes[i]) && ++off > member.budget[0]) {
            return false;
        }
    }
    return true;
}

// The entries of the set bit of key at key position pos, verified.
KORVANE_MULTI_TARGET inline std::size_t probe_short(const ShortScan& scan, std::size_t pos,
                                                    std::uint32_t key,
                                                    std::vector<PieceHit>& hits) {
    const std::size_t word = key >> 6;
    const std::uint64_t below = scan.bits[word] & ((std::uint64_t{1} << (key & 63)) - 1);
    const std::size_t rank =
        scan.ranks[word] + static_cast<std::size_t>(__builtin_popcountll(below));
    std::size_t candidates = 0;
    for (std::uint32_t at = scan.heads[rank], end = scan.heads[rank + 1]; at < end; ++at) {
        const std::uint32_t entry = scan.entries[at];
        const ShortMember& member = scan.members[entry >> kShortEntryShift];
        const std::size_t region = entry >> kShortShiftBits & 1u;
        const std::size_t offset = member.offset[region] + (entry & kShortShiftMask);
        if (pos < offset) continue;
        const std::size_t start = pos - offset;
        if (start >= scan.start_limit || scan.n - start < member.length ||
            member.pattern - scan.first >= scan.last - scan.first) {
            continue;
        }
        ++candidates;
        const std::uint8_t* const window = scan.text + start;
        const std::uint32_t missed = short_missed(member, window, scan.n - start, scan.fold);
        if ((missed & member.fixed) != 0 ||
            static_cast<std::size_t>(__builtin_popcount(missed)) > scan.max_mismatches) {
            continue;
        }
        if (region == 1 && first_region_keyed(scan, member, start)) continue;
        hits.push_back(PieceHit{start, member.pattern});
    }
    return candidates;
}

inline bool short_bit(const ShortScan& scan, std::uint32_t key) noexcept {
    return (scan.bits[key >> 6] >> (key & 63) & 1u) != 0;
}

// Key positions [from, to) one at a time, the key rolled along; those on
// the stride probed.
inline std::size_t scan_rolling(const ShortScan& scan, std::size_t from, std::size_t to,
                                std::vector<PieceHit>& hits) {
    if (from >= to) return 0;
    const unsigned h = scan.key_length;
    const std::uint8_t* const text = scan.text;
    std::uint32_t key = 0;
    for (unsigned j = 0; j < h; ++j) key |= short_code(text[from + j]) << (2 * j);
    std::size_t candidates = 0;
    std::size_t phase = from % scan.stride;
    for (std::size_t pos = from;; ++pos) {
        if (phase == 0 && short_bit(scan, key)) candidates += probe_short(scan, pos, key, hits);
        if (pos + 1 >= to) break;
        key = key >> 2 | short_code(text[pos + h]) << (2 * h - 2);
        if (++phase == scan.stride) phase = 0;
    }
    return candidates;
}

#if KORVANE_MULTI_WIDTH > 0
// The codes of four bases in a byte: lane i holds those of text[i, i + 4),
// the first in the low bits.
KORVANE_MULTI_TARGET inline __m256i four_codes_256(const std::uint8_t* text) noexcept {
    const __m256i three = _mm256_set1_epi8(3);
    __m256i out = _mm256_setzero_si256();
    for (int o = 0; o < 4; ++o) {
        const __m256i bytes = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(text + o));
        out = _mm256_or_si256(
            out, _mm256_slli_epi16(_mm256_and_si256(_mm256_srli_epi16(bytes, 1), three), 2 * o));
    }
    return out;
}

KORVANE_MULTI_TARGET inline __m128i four_codes_128(const std::uint8_t* text) noexcept {
    const __m128i three = _mm_set1_epi8(3);
    __m128i out = _mm_setzero_si128();
    for (int o = 0; o < 4; ++o) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + o));
        out = _mm_or_si128(out,
                           _mm_slli_epi16(_mm_and_si128(_mm_srli_epi16(bytes, 1), three), 2 * o));
    }
    return out;
}
#endif

#if KORVANE_MULTI_WIDTH == 64
constexpr std::size_t kShortBlock = 64;

KORVANE_MULTI_TARGET inline __m512i four_codes_512(const std::uint8_t* text) noexcept {
    const __m512i three = _mm512_set1_epi8(3);
    __m512i out = _mm512_setzero_si512();
    for (int o = 0; o < 4; ++o) {
        const __m512i bytes = _mm512_loadu_si512(text + o);
        out = _mm512_or_si512(
            out, _mm512_slli_epi16(_mm512_and_si512(_mm512_srli_epi16(bytes, 1), three),
                                   static_cast<unsigned>(2 * o)));
    }
    return out;
}

// keys[i]: the key of position base + i, i < 64, made in registers from the
// block's four-base codes and the 16 past it, shifted by whole 32-bit lanes.
KORVANE_MULTI_TARGET inline void block_keys(const ShortScan& scan, std::size_t base,
                                            std::uint32_t* keys) noexcept {
    const __m512i low = four_codes_512(scan.text + base);
    const __m512i high = _mm512_castsi128_si512(four_codes_128(scan.text + base + kShortBlock));
    const __m512i mask = _mm512_set1_epi32(static_cast<int>((1u << (2 * scan.key_length)) - 1));
    const __m512i widened[5] = {_mm512_cvtepu8_epi32(_mm512_castsi512_si128(low)),
                                _mm512_cvtepu8_epi32(_mm512_extracti32x4_epi32(low, 1)),
                                _mm512_cvtepu8_epi32(_mm512_extracti32x4_epi32(low, 2)),
                                _mm512_cvtepu8_epi32(_mm512_extracti32x4_epi32(low, 3)),
                                _mm512_cvtepu8_epi32(_mm512_castsi512_si128(high))};
    for (std::size_t g = 0; g < 4; ++g) {
        // Lane j: the codes at 16g + j, + 4 and + 8.
        const __m512i here = widened[g];
        const __m512i next = widened[g + 1];
        const __m512i ahead =
            _mm512_or_si512(_mm512_slli_epi32(_mm512_alignr_epi32(next, here, 4), 8),
                            _mm512_slli_epi32(_mm512_alignr_epi32(next, here, 8), 16));
        _mm512_store_si512(keys + 16 * g, _mm512_and_si512(_mm512_or_si512(here, ahead), mask));
    }
}
// The bits of 16 keys at once: lane j set where keys[j]'s bit is.
KORVANE_MULTI_TARGET inline std::uint32_t gathered_bits(const ShortScan& scan,
                                                        __m512i keys) noexcept {
    const __m512i words = _mm512_i32gather_epi32(_mm512_srli_epi32(keys, 5), scan.bits, 4);
    return _mm512_test_epi32_mask(
        _mm512_srlv_epi32(words, _mm512_and_si512(keys, _mm512_set1_epi32(31))),
        _mm512_set1_epi32(1));
}

// The 16-bit lanes of one half of words as 32-bit lanes.
KORVANE_MULTI_TARGET inline __m512i widen_half(__m512i words, int half) noexcept {
    return _mm512_cvtepu16_epi32(half == 0 ? _mm512_castsi512_si256(words)
                                           : _mm512_extracti64x4_epi64(words, 1));
}

// Probes the lanes of set among 16 keys of positions base + stride * j.
KORVANE_MULTI_TARGET inline std::size_t probe_lanes(const ShortScan& scan, std::uint32_t set,
                                                    __m512i keys, std::size_t base,
                                                    std::size_t stride,
                                                    std::vector<PieceHit>& hits) {
    if (set == 0) return 0;
    alignas(64) std::uint32_t lanes[16];
    _mm512_store_si512(lanes, keys);
    std::size_t candidates = 0;
    for (; set != 0; set &= set - 1) {
        const unsigned j = static_cast<unsigned>(__builtin_ctz(set));
        candidates += probe_short(scan, base + stride * j, lanes[j], hits);
    }
    return candidates;
}

// Key positions [base, to), base a multiple of the stride (2 or 4), 64 at a
// time: the keys of the probed positions are the first bytes of the four-base
// codes at them and 4 and 8 bytes on (those of 32-bit lanes at stride 4, of
// 16-bit lanes at stride 2), and their bits are gathered 16 at once.
KORVANE_MULTI_TARGET inline std::size_t scan_gathered(const ShortScan& scan, std::size_t& base,
                                                      std::size_t to, std::vector<PieceHit>& hits) {
    const std::size_t stride = scan.stride;
    const __m512i mask = _mm512_set1_epi32(static_cast<int>((1u << (2 * scan.key_length)) - 1));
    const __m512i first_bytes = _mm512_set1_epi32(stride == 4 ? 0xff : 0x00ff00ff);
    std::size_t candidates = 0;
    for (; base < to && base + kShortBlock + 16 + 3 <= scan.n; base += kShortBlock) {
        const __m512i low = four_codes_512(scan.text + base);
        const __m512i high = _mm512_castsi128_si512(four_codes_128(scan.text + base + kShortBlock));
        const __m512i at = _mm512_and_si512(low, first_bytes);
        const __m512i four_on = _mm512_and_si512(_mm512_alignr_epi32(high, low, 1), first_bytes);
        const __m512i eight_on = _mm512_and_si512(_mm512_alignr_epi32(high, low, 2), first_bytes);
        // Probed positions below to.
        const std::size_t probed = (to - base + stride - 1) / stride;
        if (stride == 4) {
            const __m512i keys = _mm512_and_si512(
                _mm512_or_si512(at, _mm512_or_si512(_mm512_slli_epi32(four_on, 8),
                                                    _mm512_slli_epi32(eight_on, 16))),
                mask);
            std::uint32_t set = gathered_bits(scan, keys);
            if (probed < 16) set &= (1u << probed) - 1;
            candidates += probe_lanes(scan, set, keys, base, 4, hits);
            continue;
        }
        for (int half = 0; half < 2; ++half) {
            const __m512i keys = _mm512_and_si512(
                _mm512_or_si512(widen_half(at, half),
                                _mm512_or_si512(_mm512_slli_epi32(widen_half(four_on, half), 8),
                                                _mm512_slli_epi32(widen_half(eight_on, half), 16))),
                mask);
            std::uint32_t set = gathered_bits(scan, keys);
            const std::size_t first = 16 * static_cast<std::size_t>(half);
            if (probed < first + 16) set &= probed <= first ? 0u : (1u << (probed - first)) - 1;
            candidates += probe_lanes(scan, set, keys, base + 2 * first, 2, hits);
        }
    }
    return candidates;
}
#elif KORVANE_MULTI_WIDTH == 32
constexpr std::size_t kShortBlock = 32;

// Eight bytes as 32-bit lanes.
KORVANE_MULTI_TARGET inline __m256i widen_256(const std::uint8_t* bytes) noexcept {
    return _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(bytes)));
}

// keys[i]: the key of position base + i, i < 32.
KORVANE_MULTI_TARGET inline void block_keys(const ShortScan& scan, std::size_t base,
                                            std::uint32_t* keys) noexcept {
    alignas(32) std::uint8_t fours[kShortBlock + 16];
    _mm256_store_si256(reinterpret_cast<__m256i*>(fours), four_codes_256(scan.text + base));
    _mm_store_si128(reinterpret_cast<__m128i*>(fours + kShortBlock),
                    four_codes_128(scan.text + base + kShortBlock));
    const __m256i mask = _mm256_set1_epi32(static_cast<int>((1u << (2 * scan.key_length)) - 1));
    for (std::size_t g = 0; g < kShortBlock; g += 8) {
        const __m256i ahead = _mm256_or_si256(_mm256_slli_epi32(widen_256(fours + g + 4), 8),
                                              _mm256_slli_epi32(widen_256(fours + g + 8), 16));
        _mm256_store_si256(reinterpret_cast<__m256i*>(keys + g),
                           _mm256_and_si256(_mm256_or_si256(widen_256(fours + g), ahead), mask));
    }
}
#endif

}  // namespace

KORVANE_MULTI_TARGET std::size_t KORVANE_MULTI_NAME(scan_short)(const ShortScan& scan,
                                                                std::size_t from, std::size_t to,
                                                                std::vector<PieceHit>& hits) {
    const std::size_t stride = scan.stride;
    from += (stride - from % stride) % stride;
#if KORVANE_MULTI_WIDTH > 0
    std::size_t candidates = 0;
    std::size_t base = from;
#if KORVANE_MULTI_WIDTH == 64
    if (stride == 2 || stride == 4) {
        candidates = scan_gathered(scan, base, to, hits);
        return candidates + scan_rolling(scan, std::min(base, to), to, hits);
    }
#endif
    // A block reads its four-base codes 16 positions past itself, each 3 bytes on.
    for (; base < to && base + kShortBlock + 16 + 3 <= scan.n; base += kShortBlock) {
        alignas(64) std::uint32_t keys[kShortBlock];
        block_keys(scan, base, keys);
        const std::size_t count = std::min(kShortBlock, to - base);
        // The bits first, without a branch, then the probes of those set.
        const std::uint64_t* const bits = scan.bits;
        std::uint64_t set = 0;
        for (std::size_t i = (stride - base % stride) % stride; i < count; i += stride) {
            set |= (bits[keys[i] >> 6] >> (keys[i] & 63) & 1u) << i;
        }
        for (; set != 0; set &= set - 1) {
            const std::size_t i = static_cast<std::size_t>(__builtin_ctzll(set));
            candidates += probe_short(scan, base + i, keys[i], hits);
        }
    }
    return candidates + scan_rolling(scan, std::min(base, to), to, hits);
#else
    return scan_rolling(scan, from, to, hits);
#endif
}

}  // namespace detail
}  // namespace korvane
