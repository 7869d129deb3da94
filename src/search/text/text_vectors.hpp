// The 16-byte steps of the FASTA text code (the line-break copy and its count,
// the FASTA scan), on SSE2: every x86-64 CPU has it, so they need no path of
// their own and are the one place where that code tests its compile target.
// Where SSE2 is missing, kTextVectors is false and each step has a plain form:
// the look-ahead ones go byte by byte, the others take no bytes, leaving them
// to the caller's byte-wise reading.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#define KORVANE_TEXT_VECTORS 1
#else
#define KORVANE_TEXT_VECTORS 0
#endif

namespace korvane {

inline constexpr bool kTextVectors = KORVANE_TEXT_VECTORS;

// NUL and bytes above 127 (the signed bytes below 1).
inline bool is_binary(std::uint8_t byte) noexcept { return static_cast<std::int8_t>(byte) < 1; }

// A binary byte or '\r': the bytes the line-break copy looks at closer.
inline bool is_special(std::uint8_t byte) noexcept { return is_binary(byte) || byte == '\r'; }

// Index of the first binary byte of p[0, n), or n.
inline std::size_t first_binary(const std::uint8_t* p, std::size_t n) noexcept {
    std::size_t i = 0;
#if defined(__SSE2__)
    const __m128i one = _mm_set1_epi8(1);
    for (; i + 16 <= n; i += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
        const int mask = _mm_movemask_epi8(_mm_cmpgt_epi8(one, v));
        if (mask != 0) return i + static_cast<std::size_t>(__builtin_ctz(mask));
    }
#endif
    for (; i < n; ++i) {
        if (is_binary(p[i])) return i;
    }
    return n;
}

// Index of the first special byte of p[0, n), or n. Inlined into both
// readings of the lines: a call per line costs the copy of short lines ending
// in "\r\n" 2%.
__attribute__((always_inline)) inline std::size_t first_special(const std::uint8_t* p,
                                                                std::size_t n) noexcept {
    std::size_t i = 0;
#if defined(__SSE2__)
    const __m128i carriage_return = _mm_set1_epi8('\r');
    const __m128i one = _mm_set1_epi8(1);
    const auto special = [&](std::size_t at) noexcept {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + at));
        return _mm_or_si128(_mm_cmpeq_epi8(v, carriage_return), _mm_cmpgt_epi8(one, v));
    };
    for (; i + 64 <= n; i += 64) {
        const __m128i any = _mm_or_si128(_mm_or_si128(special(i), special(i + 16)),
                                         _mm_or_si128(special(i + 32), special(i + 48)));
        if (_mm_movemask_epi8(any) != 0) break;
    }
    for (; i + 16 <= n; i += 16) {
        const int mask = _mm_movemask_epi8(special(i));
        if (mask != 0) return i + static_cast<std::size_t>(__builtin_ctz(mask));
    }
#endif
    for (; i < n; ++i) {
        if (is_special(p[i])) return i;
    }
    return n;
}

// Stores from[0, 16) whole at to and returns the index of the first '\n'
// among them, or 16. Callers use it where kTextVectors holds.
inline std::size_t copy_16_to_line_break(const std::uint8_t* from, std::uint8_t* to) noexcept {
#if defined(__SSE2__)
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(to), v);
    const unsigned breaks =
        static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_set1_epi8('\n'))));
    return breaks == 0 ? 16 : static_cast<std::size_t>(__builtin_ctz(breaks));
#else
    std::memcpy(to, from, 16);
    const void* newline = std::memchr(from, '\n', 16);
    return newline != nullptr
               ? static_cast<std::size_t>(static_cast<const std::uint8_t*>(newline) - from)
               : 16;
#endif
}

// From pos (at least 1) up to end, 16 bytes at a time, while none of them is
// binary or a '>' after a '\n': adds their '\n' to line_breaks and their '\n'
// and '\r' to dropped, and returns the position it stopped at (pos itself in
// the plain form).
inline std::size_t count_clean_vectors(const std::uint8_t* source, std::size_t pos, std::size_t end,
                                       std::size_t& line_breaks, std::size_t& dropped) noexcept {
#if defined(__SSE2__)
    // Each byte compared with the one before it (from pos - 1) for headers;
    // counts gather in bytes, 255 vectors at most, then in 64-bit sums.
    const __m128i newline = _mm_set1_epi8('\n'), carriage_return = _mm_set1_epi8('\r');
    const __m128i header = _mm_set1_epi8('>'), one = _mm_set1_epi8(1);
    const __m128i zero = _mm_setzero_si128();
    const auto total = [&](__m128i counts) noexcept {
        const __m128i sums = _mm_sad_epu8(counts, zero);
        return static_cast<std::size_t>(_mm_cvtsi128_si64(sums)) +
               static_cast<std::size_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(sums, sums)));
    };
    bool going = true;
    while (going && pos + 16 <= end) {
        __m128i breaks = zero, drops = zero;
        const std::size_t block_end = std::min(end - 15, pos + 255 * 16);
        for (; pos < block_end; pos += 16) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(source + pos));
            const __m128i before =
                _mm_loadu_si128(reinterpret_cast<const __m128i*>(source + pos - 1));
            const __m128i stop = _mm_or_si128(
                _mm_cmpgt_epi8(one, v),
                _mm_and_si128(_mm_cmpeq_epi8(v, header), _mm_cmpeq_epi8(before, newline)));
            if (_mm_movemask_epi8(stop) != 0) {
                going = false;
                break;
            }
            const __m128i is_break = _mm_cmpeq_epi8(v, newline);
            breaks = _mm_sub_epi8(breaks, is_break);
            drops = _mm_sub_epi8(drops, _mm_or_si128(is_break, _mm_cmpeq_epi8(v, carriage_return)));
        }
        line_breaks += total(breaks);
        dropped += total(drops);
    }
#else
    static_cast<void>(source);
    static_cast<void>(end);
    static_cast<void>(line_breaks);
    static_cast<void>(dropped);
#endif
    return pos;
}

}  // namespace korvane
