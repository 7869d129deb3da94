// AVX-512 path of the line-break copy's packed step: lines of 24 to 64 bytes
// go one a step (the AVX2 short-line step), longer ones by the AVX2 wide
// step, and where bytes to drop lie close together 32 bytes go at a time,
// each step dropping every line break and '\r' it holds with VBMI2's byte
// compress.
// 256-bit vectors only, as the n-gram kernels this copy feeds: 512-bit
// instructions would lower the clock of some cores for the search that
// follows. A CPU without VBMI2 runs the AVX2 step.
#if defined(__x86_64__)
#include <immintrin.h>

#include <algorithm>

#include "dispatch/instruction_paths.hpp"
#include "text/line_copy.hpp"

namespace korvane {
namespace detail {
namespace {

// The copy's place, held apart from LineCopy: stores through the byte
// pointer could alias its members and force a reload after each.
struct CompressState {
    std::size_t pos, out, line_breaks;
    unsigned carry;  // the byte before pos is '\n'
};

// One step over source[pos, pos + n), n <= 32, `in` the mask of those bytes;
// false, having copied nothing, at a '>' that starts a line or a byte that
// is not simply copied or dropped. A step writes at most the bytes it reads.
// A whole step stores a whole vector; a shorter one reads and writes under
// masks, touching nothing past its bytes.
template <bool whole>
KORVANE_TARGET_AVX512_VBMI2 __attribute__((always_inline)) inline bool compress_step(
    const std::uint8_t* source, std::uint8_t* dest, CompressState& at, __mmask32 in,
    std::size_t n) noexcept {
    const __m256i v = whole ? _mm256_loadu_si256(reinterpret_cast<const __m256i*>(source + at.pos))
                            : _mm256_maskz_loadu_epi8(in, source + at.pos);
    const __mmask32 breaks = _mm256_cmpeq_epi8_mask(v, _mm256_set1_epi8('\n'));
    const __mmask32 arrows = _mm256_cmpeq_epi8_mask(v, _mm256_set1_epi8('>'));
    // NUL and bytes above 127 (the signed bytes below 1) go to the plain copy.
    const __mmask32 binary = _mm256_mask_cmplt_epi8_mask(in, v, _mm256_set1_epi8(1));
    if (((arrows & ((breaks << 1) | at.carry)) | binary) != 0) return false;
    const __mmask32 kept = in & ~(breaks | _mm256_cmpeq_epi8_mask(v, _mm256_set1_epi8('\r')));
    const auto written = static_cast<unsigned>(__builtin_popcount(kept));
    const __m256i packed = _mm256_maskz_compress_epi8(kept, v);
    if (whole) {
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(dest + at.out), packed);
    } else {
        _mm256_mask_storeu_epi8(dest + at.out, _bzhi_u32(~0u, written), packed);
    }
    at.out += written;
    at.pos += n;
    at.line_breaks += static_cast<std::size_t>(__builtin_popcount(breaks));
    at.carry = (breaks >> (n - 1)) & 1u;
    return true;
}

// Compress steps over up to `most` bytes; false when one stopped.
KORVANE_TARGET_AVX512_VBMI2 bool compress_steps(LineCopy& copy, std::size_t most) noexcept {
    const std::uint8_t* const source = copy.source;
    std::uint8_t* const dest = copy.dest;
    const std::size_t end = std::min(copy.end, copy.pos + most), capacity = copy.capacity;
    CompressState at{copy.pos, copy.out, copy.line_breaks, copy.line_start ? 1u : 0u};
    const std::size_t start = copy.pos;
    bool going = true;
    while (going) {
        // Whole steps counted ahead, so that their loads do not wait for the
        // count of bytes written before them.
        const std::size_t steps = std::min(end - at.pos, capacity - at.out) / 32;
        if (steps == 0) break;
        for (std::size_t i = 0; going && i < steps; ++i) {
            going = compress_step<true>(source, dest, at, ~__mmask32{0}, 32);
        }
    }
    // The last bytes of the text or of the room, fewer than a whole step.
    const std::size_t rest = std::min(copy.end - at.pos, capacity - at.out);
    if (going && rest > 0 && rest < 32) {
        going = compress_step<false>(source, dest, at, _bzhi_u32(~0u, static_cast<unsigned>(rest)),
                                     rest);
    }
    if (at.pos != start) copy.line_start = at.carry != 0;
    copy.pos = at.pos;
    copy.out = at.out;
    copy.line_breaks = at.line_breaks;
    return going && at.pos != start;
}

// Whether the next 32 bytes hold more than one byte to drop.
KORVANE_TARGET_AVX512_VBMI2 inline bool dense_drops(const std::uint8_t* at) noexcept {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at));
    const __mmask32 dropped = _mm256_cmpeq_epi8_mask(v, _mm256_set1_epi8('\n')) |
                              _mm256_cmpeq_epi8_mask(v, _mm256_set1_epi8('\r'));
    return __builtin_popcount(dropped) > 1;
}

KORVANE_TARGET_AVX512_VBMI2 void copy_lines_compress(LineCopy& copy) noexcept {
    // Lines of 24 to 64 bytes go one a step. Where bytes to drop come closer
    // than one in 16 (narrower lines, CRLF ends of short ones), compress
    // steps take the text, a while at a time; elsewhere (longer lines, the
    // odd blank line) the AVX2 wide step, which stores once more for each
    // dropped byte, takes it faster.
    constexpr unsigned narrowest_line = 24;
    constexpr std::size_t compressed_bytes = 4096;
    copy_short_lines_avx2(copy, narrowest_line);
    if (copy.end - copy.pos >= 32 && dense_drops(copy.source + copy.pos)) {
        while (compress_steps(copy, compressed_bytes)) {
            copy_short_lines_avx2(copy, narrowest_line);
        }
        return;
    }
    copy_lines_wide_avx2(copy);
}

}  // namespace

void copy_lines_avx512(LineCopy& copy) noexcept {
    static const bool has_compress = sub_feature_supported(SubFeature::avx512_vbmi2);
    if (has_compress) {
        copy_lines_compress(copy);
    } else {
        copy_lines_avx2(copy);
    }
}

}  // namespace detail
}  // namespace korvane
#endif
