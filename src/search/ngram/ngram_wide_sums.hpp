// Window sums: the byte sums of 32 consecutive windows from one prefix scan
// (the sum of window a + j + 1 is the sum of window a plus x[a + d + l] -
// x[a + l] for l <= j), compared with the needle's in 16-bit lanes, and the
// loads they read.
// Part of the wide n-gram kernels: included by ngram_wide_kernels.hpp only.
#pragma once

#ifndef KORVANE_NGRAM_TARGET
#error "ngram_wide_sums.hpp is included by ngram_wide_kernels.hpp only"
#endif

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "dispatch/compiler_workarounds.hpp"

namespace korvane {
namespace detail {
namespace {

constexpr std::size_t kBlock = 32;
// A block's lanes hold at most 32 differences of magnitude 255.
constexpr std::int32_t kLargestBlockDelta = 32 * 255;
// Windows this long keep byte sums below 2^16, so 16-bit lanes compare them
// exactly.
constexpr std::size_t kLongestWrapFreeWindow = 65535 / 255;

inline std::uint32_t low_bits(std::size_t count) noexcept {
    return count >= kBlock ? ~0U : (1U << count) - 1U;
}

KORVANE_NGRAM_TARGET inline __m256i load_block(const std::uint8_t* bytes) noexcept {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(bytes));
}

// bytes[0, count) with zeros after; reads nothing else. count < 32.
KORVANE_NGRAM_TARGET inline __m256i load_partial(const std::uint8_t* bytes,
                                                 std::size_t count) noexcept {
#if KORVANE_NGRAM_MASKED
    return _mm256_maskz_loadu_epi8(low_bits(count), bytes);
#else
    alignas(32) std::uint8_t padded[kBlock] = {};
    std::memcpy(padded, bytes, count);
    return _mm256_load_si256(reinterpret_cast<const __m256i*>(padded));
#endif
}

// Prefix sums of the differences hi - lo, as two vectors of 16-bit lanes:
// even lane w holds the sum over l <= 2w, odd lane w the sum over l <= 2w + 1.
// Splitting even and odd bytes lets one 16-lane scan serve 32 windows.
struct BlockPrefix {
    __m256i even;
    __m256i odd;
};

KORVANE_NGRAM_TARGET inline BlockPrefix block_prefix(__m256i lo, __m256i hi) noexcept {
    // Pair sums hi[2w] + hi[2w + 1] minus the same for lo, and the odd bytes'
    // differences on their own.
    const __m256i ones = _mm256_set1_epi8(1);
    const __m256i odd_diff = _mm256_sub_epi16(_mm256_srli_epi16(hi, 8), _mm256_srli_epi16(lo, 8));
    // Inclusive scan of the pair sums: inside each qword by 64-bit shifts;
    // then each half's high qword gets the low qword's total (one shuffle,
    // whose 0x80 indices give zeros), and the high half the low half's total.
    __m256i scan = _mm256_sub_epi16(_mm256_maddubs_epi16(hi, ones), _mm256_maddubs_epi16(lo, ones));
    scan = _mm256_add_epi16(scan, _mm256_slli_epi64(scan, 16));
    scan = _mm256_add_epi16(scan, _mm256_slli_epi64(scan, 32));
    const __m256i low_qword_total =
        _mm256_set_epi64x(0x0706070607060706LL, static_cast<long long>(0x8080808080808080ULL),
                          0x0706070607060706LL, static_cast<long long>(0x8080808080808080ULL));
    scan = _mm256_add_epi16(scan, _mm256_shuffle_epi8(scan, low_qword_total));
    const __m256i half_total = _mm256_shuffle_epi8(scan, _mm256_set1_epi16(0x0f0e));
    scan = _mm256_add_epi16(scan, _mm256_permute2x128_si256(half_total, half_total, 0x08));
    BlockPrefix prefix;
    prefix.odd = scan;
    prefix.even = _mm256_sub_epi16(prefix.odd, odd_diff);
    return prefix;
}

// Bit j set: lane j of the block (even lane j / 2 or odd lane j / 2) equals
// wanted.
KORVANE_NGRAM_TARGET inline std::uint32_t lanes_equal(const BlockPrefix& prefix,
                                                      __m256i wanted) noexcept {
    const __m256i even_equal = _mm256_cmpeq_epi16(prefix.even, wanted);
    const __m256i odd_equal = _mm256_cmpeq_epi16(prefix.odd, wanted);
    // Byte 2w from the even lane w, byte 2w + 1 from the odd lane w.
    const __m256i in_order =
        _mm256_blendv_epi8(even_equal, odd_equal, _mm256_set1_epi16(static_cast<short>(0xff00)));
    return static_cast<std::uint32_t>(_mm256_movemask_epi8(in_order));
}

// The wanted sum relative to the current block's base window, for windows
// short enough that sums compare exactly in 16 bits: carried in a vector.
struct LaneCarry {
    __m256i wanted;

    KORVANE_NGRAM_TARGET LaneCarry(std::uint32_t needle_sum, std::uint32_t base_sum) noexcept
        : wanted(_mm256_set1_epi16(static_cast<short>(needle_sum - base_sum))) {}

    KORVANE_NGRAM_TARGET __m256i block_target() const noexcept { return wanted; }

    KORVANE_NGRAM_TARGET void advance(const BlockPrefix& prefix) noexcept {
        // Every lane gets the block's total, the odd lane 15.
        const __m256i last_in_half = _mm256_shuffle_epi8(prefix.odd, _mm256_set1_epi16(0x0f0e));
        wanted = _mm256_sub_epi16(wanted,
                                  _mm256_permute4x64_epi64(last_in_half, _MM_SHUFFLE(3, 3, 3, 3)));
    }
};

// The same for any window length and needle sum: the base window's sum is
// carried exactly in 32 bits, and a block whose target lies beyond what its
// lanes can reach compares against a value that none holds.
struct ExactCarry {
    std::uint32_t needle_sum;
    std::uint32_t base_sum;

    KORVANE_NGRAM_TARGET __m256i block_target() const noexcept {
        const std::int32_t target = static_cast<std::int32_t>(needle_sum - base_sum);
        const bool reachable = target >= -kLargestBlockDelta && target <= kLargestBlockDelta;
        return _mm256_set1_epi16(static_cast<short>(reachable ? target : 0x7fff));
    }

    KORVANE_NGRAM_TARGET void advance(const BlockPrefix& prefix) noexcept {
        base_sum += static_cast<std::uint32_t>(
            static_cast<std::int16_t>(_mm256_extract_epi16(prefix.odd, 15)));
    }
};

}  // namespace
}  // namespace detail
}  // namespace korvane
