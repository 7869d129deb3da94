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

#include "common/match_rule.hpp"
#include "many/multi_window.hpp"
#include "many/short_filter.hpp"

namespace korvane {
namespace detail {
namespace {

// Bit i set where window[i] is not the member's byte i, i < length (the
// window lies whole in the text, room bytes from its start to the text's end);
// with fold, the window's letters read lower case, with letters, capital
// and U as T.
KORVANE_MULTI_TARGET inline std::uint32_t short_missed(const ShortMember& member,
                                                       const std::uint8_t* window, std::size_t room,
                                                       bool fold, bool letters) noexcept {
    const std::size_t m = member.length;
    const std::uint32_t lanes = m == 32 ? ~0u : (1u << m) - 1;
#if KORVANE_MULTI_WIDTH == 64
    (void)room;
    __m256i bytes = _mm256_maskz_loadu_epi8(lanes, window);
    if (fold) bytes = _mm256_or_si256(bytes, _mm256_set1_epi8(0x20));
    if (letters) {
        bytes = _mm256_and_si256(bytes, _mm256_set1_epi8(static_cast<char>(0xDF)));
        bytes = _mm256_mask_mov_epi8(bytes, _mm256_cmpeq_epi8_mask(bytes, _mm256_set1_epi8('U')),
                                     _mm256_set1_epi8('T'));
    }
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
    if (letters) {
        bytes = _mm256_and_si256(bytes, _mm256_set1_epi8(static_cast<char>(0xDF)));
        bytes = _mm256_blendv_epi8(bytes, _mm256_set1_epi8('T'),
                                   _mm256_cmpeq_epi8(bytes, _mm256_set1_epi8('U')));
    }
    const __m256i pattern = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(member.bytes));
    return ~static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(bytes, pattern))) &
           lanes;
#else
    (void)room;
    std::uint32_t missed = 0;
    const std::uint8_t set = fold ? 0x20 : 0;
    const std::uint8_t kept = letters ? 0xDF : 0xFF;
    for (std::size_t i = 0; i < m; ++i) {
        std::uint8_t byte = static_cast<std::uint8_t>((window[i] | set) & kept);
        if (letters && byte == 'U') byte = 'T';
        missed |= static_cast<std::uint32_t>(byte != member.bytes[i]) << i;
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

// Whether each window byte of the member's exact region is a base that its
// code there stands for.
inline bool region_bases_match(const ShortMember& member, const std::uint8_t* window) noexcept {
    for (std::uint32_t left = member.fixed; left != 0; left &= left - 1) {
        const unsigned i = static_cast<unsigned>(__builtin_ctz(left));
        if ((text_base(window[i]) & member.bytes[i]) == 0) return false;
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
        const std::uint32_t missed =
            short_missed(member, window, scan.n - start, scan.fold, scan.region_codes);
        if (scan.region_codes) {
            if (static_cast<std::size_t>(__builtin_popcount(missed & ~member.fixed)) >
                    scan.max_mismatches ||
                !region_bases_match(member, window)) {
                continue;
            }
        } else if ((missed & member.fixed) != 0 ||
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
using Lanes = __m512i;
constexpr std::size_t kGatherLanes = 16;

// The 16-bit lanes of the low or high half of words as 32-bit lanes.
KORVANE_MULTI_TARGET inline __m512i widen_low_half(__m512i words) noexcept {
    return _mm512_cvtepu16_epi32(_mm512_castsi512_si256(words));
}
KORVANE_MULTI_TARGET inline __m512i widen_high_half(__m512i words) noexcept {
    return _mm512_cvtepu16_epi32(_mm512_extracti64x4_epi64(words, 1));
}

// The bits of 16 keys at once: lane j set where keys[j]'s bit is.
KORVANE_MULTI_TARGET inline std::uint32_t gathered_bits(const ShortScan& scan,
                                                        __m512i keys) noexcept {
    const __m512i words = _mm512_i32gather_epi32(_mm512_srli_epi32(keys, 5), scan.bits, 4);
    return _mm512_test_epi32_mask(
        _mm512_srlv_epi32(words, _mm512_and_si512(keys, _mm512_set1_epi32(31))),
        _mm512_set1_epi32(1));
}

KORVANE_MULTI_TARGET inline void store_lanes(std::uint32_t* out, __m512i keys) noexcept {
    _mm512_store_si512(out, keys);
}

// A block's four-base codes at each probed position, 4 and 8 bytes on: the
// first bytes of their 32-bit lanes (stride 4) or 16-bit lanes (stride 2).
struct StrideCodes {
    __m512i at, four_on, eight_on;
};

KORVANE_MULTI_TARGET inline StrideCodes stride_codes(const ShortScan& scan, std::size_t base,
                                                     std::size_t stride) noexcept {
    const __m512i first_bytes = _mm512_set1_epi32(stride == 4 ? 0xff : 0x00ff00ff);
    const __m512i low = four_codes_512(scan.text + base);
    const __m512i high = _mm512_castsi128_si512(four_codes_128(scan.text + base + kShortBlock));
    return {_mm512_and_si512(low, first_bytes),
            _mm512_and_si512(_mm512_alignr_epi32(high, low, 1), first_bytes),
            _mm512_and_si512(_mm512_alignr_epi32(high, low, 2), first_bytes)};
}

// The keys of the group-th 16 probed positions of a block.
KORVANE_MULTI_TARGET inline __m512i stride_keys(const ShortScan& scan, const StrideCodes& codes,
                                                std::size_t stride, int group) noexcept {
    __m512i at = codes.at, four_on = codes.four_on, eight_on = codes.eight_on;
    if (stride == 2) {
        at = group == 0 ? widen_low_half(at) : widen_high_half(at);
        four_on = group == 0 ? widen_low_half(four_on) : widen_high_half(four_on);
        eight_on = group == 0 ? widen_low_half(eight_on) : widen_high_half(eight_on);
    }
    const __m512i mask = _mm512_set1_epi32(static_cast<int>((1u << (2 * scan.key_length)) - 1));
    return _mm512_and_si512(_mm512_or_si512(at, _mm512_or_si512(_mm512_slli_epi32(four_on, 8),
                                                                _mm512_slli_epi32(eight_on, 16))),
                            mask);
}
#elif KORVANE_MULTI_WIDTH == 32
constexpr std::size_t kShortBlock = 32;

// The 16-bit lanes of the low or high half of words as 32-bit lanes.
KORVANE_MULTI_TARGET inline __m256i widen_low_half(__m256i words) noexcept {
    return _mm256_cvtepu16_epi32(_mm256_castsi256_si128(words));
}
KORVANE_MULTI_TARGET inline __m256i widen_high_half(__m256i words) noexcept {
    return _mm256_cvtepu16_epi32(_mm256_extracti128_si256(words, 1));
}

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

using Lanes = __m256i;
constexpr std::size_t kGatherLanes = 8;

// The bits of 8 keys at once: lane j set where keys[j]'s bit is.
KORVANE_MULTI_TARGET inline std::uint32_t gathered_bits(const ShortScan& scan,
                                                        __m256i keys) noexcept {
    const __m256i words = _mm256_i32gather_epi32(reinterpret_cast<const int*>(scan.bits),
                                                 _mm256_srli_epi32(keys, 5), 4);
    const __m256i one = _mm256_set1_epi32(1);
    const __m256i bit = _mm256_and_si256(
        _mm256_srlv_epi32(words, _mm256_and_si256(keys, _mm256_set1_epi32(31))), one);
    return static_cast<std::uint32_t>(
        _mm256_movemask_ps(_mm256_castsi256_ps(_mm256_cmpeq_epi32(bit, one))));
}

KORVANE_MULTI_TARGET inline void store_lanes(std::uint32_t* out, __m256i keys) noexcept {
    _mm256_store_si256(reinterpret_cast<__m256i*>(out), keys);
}

// As on AVX-512: the 32-bit lanes of a block's four-base codes moved on by
// one and two lanes, the codes past the block entering.
struct StrideCodes {
    __m256i at, four_on, eight_on;
};

KORVANE_MULTI_TARGET inline StrideCodes stride_codes(const ShortScan& scan, std::size_t base,
                                                     std::size_t stride) noexcept {
    const __m256i first_bytes = _mm256_set1_epi32(stride == 4 ? 0xff : 0x00ff00ff);
    const __m256i low = four_codes_256(scan.text + base);
    const __m256i next = _mm256_castsi128_si256(four_codes_128(scan.text + base + kShortBlock));
    // Lanes 6 and 7: the first two lanes past the block.
    const __m256i past =
        _mm256_permutevar8x32_epi32(next, _mm256_setr_epi32(0, 0, 0, 0, 0, 0, 0, 1));
    const __m256i by_one =
        _mm256_permutevar8x32_epi32(low, _mm256_setr_epi32(1, 2, 3, 4, 5, 6, 7, 7));
    const __m256i by_two =
        _mm256_permutevar8x32_epi32(low, _mm256_setr_epi32(2, 3, 4, 5, 6, 7, 7, 7));
    return {
        _mm256_and_si256(low, first_bytes),
        _mm256_and_si256(
            _mm256_blend_epi32(by_one, _mm256_broadcastd_epi32(_mm256_castsi256_si128(next)), 0x80),
            first_bytes),
        _mm256_and_si256(_mm256_blend_epi32(by_two, past, 0xc0), first_bytes)};
}

// The keys of the group-th 8 probed positions of a block.
KORVANE_MULTI_TARGET inline __m256i stride_keys(const ShortScan& scan, const StrideCodes& codes,
                                                std::size_t stride, int group) noexcept {
    __m256i at = codes.at, four_on = codes.four_on, eight_on = codes.eight_on;
    if (stride == 2) {
        at = group == 0 ? widen_low_half(at) : widen_high_half(at);
        four_on = group == 0 ? widen_low_half(four_on) : widen_high_half(four_on);
        eight_on = group == 0 ? widen_low_half(eight_on) : widen_high_half(eight_on);
    }
    const __m256i mask = _mm256_set1_epi32(static_cast<int>((1u << (2 * scan.key_length)) - 1));
    return _mm256_and_si256(_mm256_or_si256(at, _mm256_or_si256(_mm256_slli_epi32(four_on, 8),
                                                                _mm256_slli_epi32(eight_on, 16))),
                            mask);
}
#endif

#if KORVANE_MULTI_WIDTH > 0
// Probes the lanes of set among kGatherLanes keys of positions base + stride * j.
KORVANE_MULTI_TARGET inline std::size_t probe_lanes(const ShortScan& scan, std::uint32_t set,
                                                    Lanes keys, std::size_t base,
                                                    std::size_t stride,
                                                    std::vector<PieceHit>& hits) {
    if (set == 0) return 0;
    alignas(64) std::uint32_t lanes[kGatherLanes];
    store_lanes(lanes, keys);
    std::size_t candidates = 0;
    for (; set != 0; set &= set - 1) {
        const unsigned j = static_cast<unsigned>(__builtin_ctz(set));
        candidates += probe_short(scan, base + stride * j, lanes[j], hits);
    }
    return candidates;
}

// Key positions [base, to), base a multiple of the stride (2 or 4), a block at
// a time: the keys of the probed positions straight from the four-base codes
// (stride_codes), their bits gathered kGatherLanes at once.
KORVANE_MULTI_TARGET inline std::size_t scan_gathered(const ShortScan& scan, std::size_t& base,
                                                      std::size_t to, std::vector<PieceHit>& hits) {
    const std::size_t stride = scan.stride;
    const int groups = static_cast<int>(kShortBlock / (kGatherLanes * stride));
    std::size_t candidates = 0;
    for (; base < to && base + kShortBlock + 16 + 3 <= scan.n; base += kShortBlock) {
        const StrideCodes codes = stride_codes(scan, base, stride);
        // Probed positions below to.
        const std::size_t probed = (to - base + stride - 1) / stride;
        for (int group = 0; group < groups; ++group) {
            const Lanes keys = stride_keys(scan, codes, stride, group);
            std::uint32_t set = gathered_bits(scan, keys);
            const std::size_t first = kGatherLanes * static_cast<std::size_t>(group);
            if (probed < first + kGatherLanes) {
                set &= probed <= first ? 0u : (1u << (probed - first)) - 1;
            }
            candidates += probe_lanes(scan, set, keys, base + stride * first, stride, hits);
        }
    }
    return candidates;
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
    if (stride == 2 || stride == 4) {
        candidates = scan_gathered(scan, base, to, hits);
        return candidates + scan_rolling(scan, std::min(base, to), to, hits);
    }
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
