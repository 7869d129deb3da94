// AVX2 (and AVX-512) path of the line-break copy's packed step.
#if defined(__x86_64__)
#include <immintrin.h>

#include "dispatch/instruction_paths.hpp"
#include "text/line_copy.hpp"

namespace korvane {
namespace detail {
namespace {

// One bit a byte of 64: the low half's bytes, then the high half's.
KORVANE_TARGET_AVX2 inline std::uint64_t mask(__m256i low, __m256i high) noexcept {
    return static_cast<std::uint32_t>(_mm256_movemask_epi8(low)) |
           (std::uint64_t{static_cast<std::uint32_t>(_mm256_movemask_epi8(high))} << 32);
}

}  // namespace

KORVANE_TARGET_AVX2 void copy_short_lines_avx2(LineCopy& copy, unsigned narrowest) noexcept {
    const __m256i newline = _mm256_set1_epi8('\n');
    const __m256i carriage_return = _mm256_set1_epi8('\r'), one = _mm256_set1_epi8(1);
    const std::uint8_t* const source = copy.source;
    std::uint8_t* const dest = copy.dest;
    const std::size_t end = copy.end, capacity = copy.capacity;
    std::size_t pos = copy.pos, out = copy.out, line_breaks = copy.line_breaks;
    bool line_start = copy.line_start;
    // The guess: bytes up to and with the next '\n'; `within` has their bits.
    unsigned width = 0;
    std::uint64_t within = 0;
    while (end - pos >= 64 && capacity - out >= 64) {
        if (line_start && source[pos] == '>') break;
        const __m256i low = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(source + pos));
        const __m256i high =
            _mm256_loadu_si256(reinterpret_cast<const __m256i*>(source + pos + 32));
        const std::uint64_t breaks =
            mask(_mm256_cmpeq_epi8(low, newline), _mm256_cmpeq_epi8(high, newline));
        // '\r', NUL and bytes above 127 (the signed bytes below 1).
        const std::uint64_t special = mask(
            _mm256_or_si256(_mm256_cmpeq_epi8(low, carriage_return), _mm256_cmpgt_epi8(one, low)),
            _mm256_or_si256(_mm256_cmpeq_epi8(high, carriage_return),
                            _mm256_cmpgt_epi8(one, high)));
        if (width == 0 || (breaks & within) != (std::uint64_t{1} << (width - 1)) ||
            (special & within) != 0) {
            if (breaks == 0) break;  // a longer line
            width = static_cast<unsigned>(__builtin_ctzll(breaks)) + 1;
            within = ~std::uint64_t{0} >> (64 - width);
            if ((special & within) != 0 || width < narrowest) break;
        }
        // At most 32 bytes past the line's are written over.
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(dest + out), low);
        if (width > 33) _mm256_storeu_si256(reinterpret_cast<__m256i*>(dest + out + 32), high);
        out += width - 1;
        pos += width;
        ++line_breaks;
        line_start = true;
    }
    copy.line_start = line_start;
    copy.pos = pos;
    copy.out = out;
    copy.line_breaks = line_breaks;
}

KORVANE_TARGET_AVX2 void copy_lines_wide_avx2(LineCopy& copy) noexcept {
    const __m256i newline = _mm256_set1_epi8('\n'), header = _mm256_set1_epi8('>');
    const __m256i carriage_return = _mm256_set1_epi8('\r'), one = _mm256_set1_epi8(1);
    const std::uint8_t* const source = copy.source;
    std::uint8_t* const dest = copy.dest;
    const std::size_t end = copy.end, capacity = copy.capacity;
    std::size_t pos = copy.pos, out = copy.out, line_breaks = copy.line_breaks;
    unsigned carry = copy.line_start ? 1u : 0u;  // the byte before pos is '\n'
    const std::size_t start = pos;
    // A stretch's loads reach 32 bytes past its 32, its stores 32 past the
    // bytes it keeps.
    while (end - pos >= 64 && capacity - out >= 64) {
        const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(source + pos));
        const auto breaks =
            static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(v, newline)));
        const auto arrows =
            static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(v, header)));
        // NUL and bytes above 127 (the signed bytes below 1) go to the plain copy.
        const auto binary =
            static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpgt_epi8(one, v)));
        const std::uint32_t line_starts = (breaks << 1) | carry;
        if ((binary | (arrows & line_starts)) != 0) break;
        const std::uint32_t dropped =
            breaks |
            static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(v, carriage_return)));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(dest + out), v);
        // The bytes after each dropped one, stored over the rest from where
        // they belong: each store is overwritten past its bytes by the next.
        unsigned before = 0;
        for (std::uint32_t rest = dropped; rest != 0; rest &= rest - 1) {
            const unsigned at = static_cast<unsigned>(__builtin_ctz(rest)) + 1;
            ++before;
            _mm256_storeu_si256(
                reinterpret_cast<__m256i*>(dest + out + at - before),
                _mm256_loadu_si256(reinterpret_cast<const __m256i*>(source + pos + at)));
        }
        out += 32 - before;
        pos += 32;
        line_breaks += static_cast<std::size_t>(__builtin_popcount(breaks));
        carry = breaks >> 31;
    }
    if (pos != start) copy.line_start = carry != 0;
    copy.pos = pos;
    copy.out = out;
    copy.line_breaks = line_breaks;
}

KORVANE_TARGET_AVX2 void copy_lines_avx2(LineCopy& copy) noexcept {
    copy_short_lines_avx2(copy, 1);
    copy_lines_wide_avx2(copy);
}

}  // namespace detail
}  // namespace korvane
#endif
