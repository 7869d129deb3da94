// AVX2 (and AVX-512) path of the line-break copy's packed step.
#if defined(__x86_64__)
#include <immintrin.h>

#include <array>

#include "dispatch/instruction_paths.hpp"
#include "text/line_copy.hpp"

namespace korvane {
namespace detail {
namespace {

// Shuffles that drop byte j of 16 (the bytes after it move down one); row 16
// keeps all.
constexpr std::array<std::array<std::uint8_t, 16>, 17> drop_byte() {
    std::array<std::array<std::uint8_t, 16>, 17> rows{};
    for (unsigned j = 0; j <= 16; ++j) {
        for (unsigned i = 0; i < 16; ++i) {
            rows[j][i] = static_cast<std::uint8_t>(i < j ? i : (i + 1 < 16 ? i + 1 : 0x80));
        }
    }
    return rows;
}
alignas(16) constexpr std::array<std::array<std::uint8_t, 16>, 17> kDropByte = drop_byte();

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

KORVANE_TARGET_AVX2 void copy_lines_avx2(LineCopy& copy) noexcept {
    const __m128i newline = _mm_set1_epi8('\n');
    const __m128i header = _mm_set1_epi8('>');
    const __m128i carriage_return = _mm_set1_epi8('\r'), one = _mm_set1_epi8(1);
    copy_short_lines_avx2(copy, 1);
    const std::uint8_t* const source = copy.source;
    std::size_t pos = copy.pos, out = copy.out, line_breaks = copy.line_breaks;
    unsigned carry = copy.line_start ? 1u : 0u;  // the byte before is '\n'
    const std::size_t start = pos;
    while (copy.end - pos >= 16 && copy.capacity - out >= 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(source + pos));
        const auto breaks = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, newline)));
        const auto arrows = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, header)));
        const unsigned line_starts = ((breaks << 1) | carry) & 0xffffu;
        // '\r', NUL and bytes above 127 (the signed bytes below 1) go to the
        // plain copy.
        const auto special = static_cast<unsigned>(_mm_movemask_epi8(
            _mm_or_si128(_mm_cmpeq_epi8(v, carriage_return), _mm_cmpgt_epi8(one, v))));
        if ((breaks & (breaks - 1)) != 0 || (arrows & line_starts) != 0 || special != 0) break;
        const unsigned dropped = breaks != 0 ? 1u : 0u;
        const unsigned at = breaks != 0 ? static_cast<unsigned>(__builtin_ctz(breaks)) : 16u;
        const __m128i order =
            _mm_load_si128(reinterpret_cast<const __m128i*>(kDropByte[at].data()));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(copy.dest + out), _mm_shuffle_epi8(v, order));
        out += 16 - dropped;
        pos += 16;
        line_breaks += dropped;
        carry = breaks >> 15;
    }
    if (pos != start) copy.line_start = carry != 0;
    copy.pos = pos;
    copy.out = out;
    copy.line_breaks = line_breaks;
}

}  // namespace detail
}  // namespace korvane
#endif
