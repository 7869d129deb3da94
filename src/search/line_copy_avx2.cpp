// AVX2 (and AVX-512) path of the line-break copy's packed step.
#if defined(__x86_64__)
#include <immintrin.h>

#include <array>

#include "instruction_paths.hpp"
#include "line_copy.hpp"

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

}  // namespace

KORVANE_TARGET_AVX2 void copy_lines_avx2(LineCopy& copy) noexcept {
    const __m128i newline = _mm_set1_epi8('\n');
    const __m128i header = _mm_set1_epi8('>');
    const std::uint8_t* const source = copy.source;
    std::size_t pos = copy.pos, out = copy.out, line_breaks = copy.line_breaks;
    unsigned carry = copy.line_start ? 1u : 0u;  // the byte before is '\n'
    while (copy.end - pos >= 16 && copy.capacity - out >= 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(source + pos));
        const auto breaks = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, newline)));
        const auto arrows = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, header)));
        const unsigned line_starts = ((breaks << 1) | carry) & 0xffffu;
        if ((breaks & (breaks - 1)) != 0 || (arrows & line_starts) != 0) break;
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
    if (pos != copy.pos) copy.line_start = carry != 0;
    copy.pos = pos;
    copy.out = out;
    copy.line_breaks = line_breaks;
}

}  // namespace detail
}  // namespace korvane
#endif
