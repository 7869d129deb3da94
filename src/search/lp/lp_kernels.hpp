// Vector passes of the rolling mismatch-counter search, one per instruction
// set. Each counts blocks of consecutive alignments at once: one pattern
// byte is broadcast against the block's text bytes, one 8-bit lane count
// per alignment. Up to 255 pattern bytes a lane count is the whole count
// and is compared where it is; beyond that, lane counts are added into the
// counter ring every 255 bytes, before they can overflow. The driver is
// written once (lp_scan.hpp) over each set's primitives (lp_avx2.cpp,
// lp_avx512.cpp), as the rule passes are.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/match_sink.hpp"

namespace korvane {

// 8-bit lane counts take at most this many pattern bytes between flushes.
constexpr std::size_t lp_lane_count_limit = 255;

namespace detail {

// Every lp scan below: requires 1 <= m <= n, max_mismatches < m and
// m <= UINT32_MAX; ring holds m counters, the counter of alignment s at
// s mod m. path_operations() picks one; a wide one is called only when the CPU
// runs its path.
SearchStatus scan_lp_scalar(const std::uint8_t* pattern, std::size_t m, const std::uint8_t* text,
                            std::size_t n, std::size_t max_mismatches, std::uint32_t* ring,
                            MatchSink& sink) noexcept;

#if defined(__x86_64__)
SearchStatus scan_lp_avx2(const std::uint8_t* pattern, std::size_t m, const std::uint8_t* text,
                          std::size_t n, std::size_t max_mismatches, std::uint32_t* ring,
                          MatchSink& sink) noexcept;

// The 512-bit pass on its own.
SearchStatus scan_lp_avx512(const std::uint8_t* pattern, std::size_t m, const std::uint8_t* text,
                            std::size_t n, std::size_t max_mismatches, std::uint32_t* ring,
                            MatchSink& sink) noexcept;

// The avx512 path's scan: the 512-bit pass for large searches, the 256-bit one
// below the size where the wider pass pays.
SearchStatus scan_lp_avx512_sized(const std::uint8_t* pattern, std::size_t m,
                                  const std::uint8_t* text, std::size_t n,
                                  std::size_t max_mismatches, std::uint32_t* ring,
                                  MatchSink& sink) noexcept;
#endif

}  // namespace detail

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
