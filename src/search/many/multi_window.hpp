// Window compares shared by the many-pattern filter and the filtered n-gram
// search, compiled per instruction set: included only by the multi_* and
// ngram_filter_* kernel files, after they define
//   KORVANE_MULTI_TARGET  the function attribute that enables the set (empty
//                         for the plain path),
//   KORVANE_MULTI_WIDTH   64 for AVX-512BW, 32 for AVX2, 0 for plain code.
// Everything here has internal linkage, so that no copy compiled for a wide
// set can stand in for another file's at link time.
#pragma once

#if !defined(KORVANE_MULTI_TARGET) || !defined(KORVANE_MULTI_WIDTH)
#error "multi_window.hpp is included by a kernel file only"
#endif

#include <cstddef>
#include <cstdint>
#include <cstring>

#if KORVANE_MULTI_WIDTH > 0
// GCC 12 takes the deliberately undefined vectors inside some AVX-512
// intrinsics for uninitialised variables.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
#endif

namespace korvane {
namespace detail {
namespace {

constexpr std::uint64_t kEveryByte = 0x0101010101010101ULL;

// ASCII upper-case letters of eight bytes made lower case, other bytes kept.
inline std::uint64_t fold_word(std::uint64_t word) noexcept {
    const std::uint64_t low7 = word & (0x7f * kEveryByte);
    const std::uint64_t at_least_a = low7 + (0x80 - 'A') * kEveryByte;
    const std::uint64_t past_z = low7 + (0x80 - 'Z' - 1) * kEveryByte;
    const std::uint64_t upper = at_least_a & ~past_z & ~word & (0x80 * kEveryByte);
    return word | (upper >> 2);
}

inline std::uint8_t fold_byte(std::uint8_t byte) noexcept {
    return (byte >= 'A' && byte <= 'Z') ? static_cast<std::uint8_t>(byte | 0x20) : byte;
}

// Bytes of eight that differ, as a count.
inline std::size_t differing_bytes(std::uint64_t a, std::uint64_t b) noexcept {
    const std::uint64_t x = a ^ b;
    const std::uint64_t nonzero =
        (((x & (0x7f * kEveryByte)) + 0x7f * kEveryByte) | x) & (0x80 * kEveryByte);
    return static_cast<std::size_t>(__builtin_popcountll(nonzero));
}

#if KORVANE_MULTI_WIDTH == 64
template <bool Fold>
KORVANE_MULTI_TARGET inline __m512i fold_vector(__m512i bytes) noexcept {
    if (!Fold) return bytes;
    const __mmask64 upper = _mm512_cmple_epu8_mask(_mm512_sub_epi8(bytes, _mm512_set1_epi8('A')),
                                                   _mm512_set1_epi8('Z' - 'A'));
    return _mm512_mask_blend_epi8(upper, bytes, _mm512_or_si512(bytes, _mm512_set1_epi8(0x20)));
}
#elif KORVANE_MULTI_WIDTH == 32
template <bool Fold>
KORVANE_MULTI_TARGET inline __m256i fold_vector(__m256i bytes) noexcept {
    if (!Fold) return bytes;
    const __m256i offset = _mm256_sub_epi8(bytes, _mm256_set1_epi8('A'));
    const __m256i upper =
        _mm256_cmpeq_epi8(_mm256_min_epu8(offset, _mm256_set1_epi8('Z' - 'A')), offset);
    return _mm256_or_si256(bytes, _mm256_and_si256(upper, _mm256_set1_epi8(0x20)));
}
#endif

// True when window[0, m) differs from pattern[0, m) in at most budget bytes,
// stopping past the budget. With Fold the pattern is already folded and the
// window's letters are folded as they are read.
template <bool Fold>
KORVANE_MULTI_TARGET inline bool within_budget(const std::uint8_t* pattern,
                                               const std::uint8_t* window, std::size_t m,
                                               std::size_t budget) noexcept {
    std::size_t mismatches = 0;
    std::size_t q = 0;
#if KORVANE_MULTI_WIDTH == 64
    for (; q < m; q += 64) {
        const __mmask64 lanes = _bzhi_u64(~0ULL, static_cast<unsigned>(m - q < 64 ? m - q : 64));
        const __m512i p = _mm512_maskz_loadu_epi8(lanes, pattern + q);
        const __m512i w = fold_vector<Fold>(_mm512_maskz_loadu_epi8(lanes, window + q));
        mismatches += static_cast<std::size_t>(
            __builtin_popcountll(_mm512_mask_cmpneq_epi8_mask(lanes, p, w)));
        if (mismatches > budget) return false;
    }
    return true;
#else
#if KORVANE_MULTI_WIDTH == 32
    for (; q + 32 <= m; q += 32) {
        const __m256i p = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(pattern + q));
        const __m256i w =
            fold_vector<Fold>(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(window + q)));
        const std::uint32_t equal =
            static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(p, w)));
        mismatches += static_cast<std::size_t>(__builtin_popcount(~equal));
        if (mismatches > budget) return false;
    }
#endif
    for (; q + 8 <= m; q += 8) {
        std::uint64_t p, w;
        std::memcpy(&p, pattern + q, 8);
        std::memcpy(&w, window + q, 8);
        mismatches += differing_bytes(p, Fold ? fold_word(w) : w);
        if (mismatches > budget) return false;
    }
    for (; q < m; ++q) mismatches += pattern[q] != (Fold ? fold_byte(window[q]) : window[q]);
    return mismatches <= budget;
#endif
}

}  // namespace
}  // namespace detail
}  // namespace korvane
