// Vector passes of the rolling mismatch-counter search, one per instruction
// set. Each counts blocks of consecutive alignments at once: one subsequence
// byte is broadcast against the block's sequence bytes, one 8-bit lane count
// per alignment. Up to 255 subsequence bytes a lane count is the whole count
// and is compared where it is; beyond that, lane counts are added into the
// counter ring every 255 bytes, before they can overflow.
#pragma once

#include <cstddef>
#include <cstdint>

#include "match_sink.hpp"

namespace korvane {

// 8-bit lane counts take at most this many subsequence bytes between flushes.
constexpr std::size_t lp_lane_count_limit = 255;

#if defined(__x86_64__)
// Requires 1 <= m <= n, max_l_dist < m and m <= UINT32_MAX; ring holds m
// counters, the counter of alignment s at s mod m. Call only when the CPU
// runs the instruction set (kernel_supported).
SearchStatus scan_lp_avx2(const std::uint8_t* subsequence, std::size_t m,
                          const std::uint8_t* sequence, std::size_t n, std::size_t max_l_dist,
                          std::uint32_t* ring, MatchSink& sink) noexcept;

SearchStatus scan_lp_avx512(const std::uint8_t* subsequence, std::size_t m,
                            const std::uint8_t* sequence, std::size_t n, std::size_t max_l_dist,
                            std::uint32_t* ring, MatchSink& sink) noexcept;
#endif

// Reports first_start + b for every set bit b of hits, lowest first; false
// when the sink asks to stop.
inline bool report_hits(std::uint64_t hits, std::size_t first_start, MatchSink& sink) noexcept {
    while (hits != 0) {
        if (!sink.accept(first_start + static_cast<std::size_t>(__builtin_ctzll(hits)))) {
            return false;
        }
        hits &= hits - 1;
    }
    return true;
}

}  // namespace korvane
