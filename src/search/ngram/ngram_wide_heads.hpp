// Head checks: whether a window whose sum equals the needle's also holds the
// needle's bytes (all but the last, which follows from the sums).
// Part of the wide n-gram kernels: included by ngram_wide_kernels.hpp only.
#pragma once

#ifndef KORVANE_NGRAM_TARGET
#error "ngram_wide_heads.hpp is included by ngram_wide_kernels.hpp only"
#endif

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "ngram/ngram_wide_sums.hpp"

namespace korvane {
namespace detail {
namespace {

// The first needle_length - 1 bytes of the needle (the last follows from the
// sums), the first 32 of them in a vector.
struct NeedleHead {
    __m256i bytes;
    std::uint32_t mask;
    const std::uint8_t* needle;
    std::size_t compared;
};

KORVANE_NGRAM_TARGET inline NeedleHead make_head(const std::uint8_t* needle,
                                                 std::size_t needle_length) noexcept {
    NeedleHead head;
    head.compared = needle_length - 1;
    head.mask = low_bits(head.compared);
    head.bytes = head.compared >= kBlock ? load_block(needle) : load_partial(needle, head.compared);
    head.needle = needle;
    return head;
}

KORVANE_NGRAM_TARGET inline bool same_head(const NeedleHead& head, const std::uint8_t* window,
                                           const std::uint8_t* load_end) noexcept {
    __m256i bytes;
#if KORVANE_NGRAM_MASKED
    (void)load_end;
    bytes = _mm256_maskz_loadu_epi8(head.mask, window);
#else
    if (static_cast<std::size_t>(load_end - window) < kBlock) {
        return std::memcmp(window, head.needle, head.compared) == 0;
    }
    bytes = load_block(window);
#endif
    const std::uint32_t equal =
        static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(bytes, head.bytes)));
    if ((~equal & head.mask) != 0) return false;
    return head.compared <= kBlock ||
           std::memcmp(window + kBlock, head.needle + kBlock, head.compared - kBlock) == 0;
}

// 1 << j when window first + j agrees with the needle's first 32 bytes.
KORVANE_NGRAM_TARGET inline std::uint64_t head_agrees_at(const NeedleHead& head,
                                                         const std::uint8_t* first,
                                                         std::uint64_t j) noexcept {
    const std::uint32_t equal = static_cast<std::uint32_t>(
        _mm256_movemask_epi8(_mm256_cmpeq_epi8(load_block(first + j), head.bytes)));
    return static_cast<std::uint64_t>((~equal & head.mask) == 0) << j;
}

// Bit j set: window first + j, a candidate in hits, agrees with the needle's
// first 32 bytes. Plain register work, so that the block loop keeps its
// vectors in registers; 32 bytes are read at each candidate, so first + 94
// must be readable. A step mostly holds none to two candidates, at random:
// two are tested without a branch (a missing one tests window first + 63 and
// is masked off), since a branch on their number is mispredicted often.
KORVANE_NGRAM_TARGET inline std::uint64_t heads_agreeing(const NeedleHead& head,
                                                         const std::uint8_t* first,
                                                         std::uint64_t hits) noexcept {
    constexpr std::uint64_t kLastWindow = std::uint64_t{1} << 63;
    std::uint64_t left = hits;
    std::uint64_t agreeing = head_agrees_at(head, first, _tzcnt_u64(left | kLastWindow));
    left = _blsr_u64(left);
    agreeing |= head_agrees_at(head, first, _tzcnt_u64(left | kLastWindow));
    left = _blsr_u64(left);
    for (; left != 0; left = _blsr_u64(left)) {
        agreeing |= head_agrees_at(head, first, _tzcnt_u64(left));
    }
    return agreeing & hits;
}

// Reports the candidates in agreeing whose heads agree beyond 32 bytes too;
// out of line, since it calls out and is rarely needed.
template <class OnOccurrence>
KORVANE_NGRAM_TARGET __attribute__((noinline)) const std::uint8_t* report_agreeing(
    const NeedleHead& head, const std::uint8_t* first, std::uint64_t agreeing,
    OnOccurrence& on_occurrence) noexcept {
    for (; agreeing != 0; agreeing = _blsr_u64(agreeing)) {
        const std::uint8_t* const window = first + _tzcnt_u64(agreeing);
        if ((head.compared <= kBlock ||
             std::memcmp(window + kBlock, head.needle + kBlock, head.compared - kBlock) == 0) &&
            !on_occurrence(window)) {
            return window;
        }
    }
    return nullptr;
}

}  // namespace
}  // namespace detail
}  // namespace korvane
