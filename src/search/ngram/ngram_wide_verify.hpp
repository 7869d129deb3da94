// Verification: the callbacks of the scan for the two entry points; for the
// piece search, the count of differences in the whole window around an
// occurrence.
// Part of the wide n-gram kernels: included by ngram_wide_kernels.hpp only.
#pragma once

#ifndef KORVANE_NGRAM_TARGET
#error "ngram_wide_verify.hpp is included by ngram_wide_kernels.hpp only"
#endif

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "common/match_sink.hpp"
#include "ngram/ngram_kernels.hpp"
#include "ngram/ngram_wide_sums.hpp"

namespace korvane {
namespace detail {
namespace {

// True when window[0, m) differs from pattern[0, m) in at most max_mismatches
// bytes; stops at the first 32-byte chunk that exceeds the budget. A window
// shorter than 32 bytes is compared with padded_head (the pattern's first
// bytes, zero padded).
KORVANE_NGRAM_TARGET inline bool within_budget(const std::uint8_t* pattern,
                                               const __m256i& padded_head,
                                               const std::uint8_t* window,
                                               const std::uint8_t* load_end, std::size_t m,
                                               std::size_t max_mismatches) noexcept {
    std::size_t mismatches = 0;
    std::size_t i = 0;
    for (; i + kBlock <= m; i += kBlock) {
        const std::uint32_t equal = static_cast<std::uint32_t>(_mm256_movemask_epi8(
            _mm256_cmpeq_epi8(load_block(window + i), load_block(pattern + i))));
        mismatches += static_cast<std::size_t>(_mm_popcnt_u32(~equal));
        if (mismatches > max_mismatches) return false;
    }
    if (i == m) return true;
    std::uint32_t unequal;
    if (m >= kBlock) {
        // The last 32 bytes again, counting only those not seen yet.
        unequal = ~static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(
                      load_block(window + m - kBlock), load_block(pattern + m - kBlock)))) &
                  ~low_bits(kBlock - (m - i));
    } else {
#if KORVANE_NGRAM_MASKED
        (void)load_end;
        const __m256i bytes = load_partial(window, m);
#else
        if (static_cast<std::size_t>(load_end - window) < kBlock) {
            for (std::size_t t = 0; t < m; ++t) {
                if (window[t] != pattern[t] && ++mismatches > max_mismatches) return false;
            }
            return true;
        }
        const __m256i bytes = load_block(window);
#endif
        unequal = ~static_cast<std::uint32_t>(
                      _mm256_movemask_epi8(_mm256_cmpeq_epi8(bytes, padded_head))) &
                  low_bits(m);
    }
    mismatches += static_cast<std::size_t>(_mm_popcnt_u32(unequal));
    return mismatches <= max_mismatches;
}

struct StopAtFirst {
    KORVANE_NGRAM_TARGET bool operator()(const std::uint8_t*) const noexcept { return false; }
};

struct AcceptWindows {
    const PieceSearch& piece;
    MatchSink& sink;
    __m256i padded_head;
    bool head_ready;  // made at the first occurrence: most calls on short reads see none

    // padded_head is left unset until then (see compiler_workarounds.hpp:
    // zeroing it here can become one 512-bit store).
    KORVANE_NGRAM_TARGET AcceptWindows(const PieceSearch& searched, MatchSink& to) noexcept
        : piece(searched), sink(to), head_ready(false) {
        if constexpr (!workaround::kLeaveVectorMembersUnset) padded_head = _mm256_setzero_si256();
    }

    KORVANE_NGRAM_TARGET bool operator()(const std::uint8_t* occurrence) noexcept {
        const std::size_t start = static_cast<std::size_t>(occurrence - piece.text) - piece.offset;
        if (!head_ready) {
            const std::size_t m = piece.pattern_length;
            if (m < kBlock) padded_head = load_partial(piece.pattern, m);
            head_ready = true;
        }
        if (!within_budget(piece.pattern, padded_head, piece.text + start,
                           piece.text + piece.text_length, piece.pattern_length,
                           piece.max_mismatches)) {
            return true;
        }
        return sink.accept(start);
    }
};

}  // namespace
}  // namespace detail
}  // namespace korvane
