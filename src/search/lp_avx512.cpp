// AVX-512BW pass of the rolling mismatch-counter search: 64 alignments per
// register, several registers per subsequence byte so that one broadcast
// serves them all.
#include "instruction_paths.hpp"
#include "lp_kernels.hpp"

#if defined(__x86_64__)

#include "compiler_workarounds.hpp"

#define KORVANE_AVX512_INLINE KORVANE_TARGET_AVX512 __attribute__((always_inline)) inline

namespace korvane {
namespace detail {
namespace {

constexpr std::size_t lanes = 64;
// A counter is 32 bits; 16 of them fill a register.
constexpr std::size_t counters_per_register = 16;

// acc[g] lane b += mismatches of sequence[base + 64g + b + q] against
// subsequence[q] for q < q_count. With Masked, the last register reads only
// the lanes in last_lanes, so nothing beyond them is touched.
template <int G, bool Masked>
KORVANE_AVX512_INLINE void add_mismatches(const std::uint8_t* subsequence, std::size_t q_count,
                                          const std::uint8_t* base, __mmask64 last_lanes,
                                          __m512i (&acc)[G]) {
    const __m512i one = _mm512_set1_epi8(1);
    for (std::size_t q = 0; q < q_count; ++q) {
        const __m512i pattern = _mm512_set1_epi8(static_cast<char>(subsequence[q]));
        const std::uint8_t* window = base + q;
#pragma GCC unroll 16
        for (int g = 0; g < G; ++g) {
            const __m512i text = (Masked && g == G - 1)
                                     ? _mm512_maskz_loadu_epi8(last_lanes, window + lanes * g)
                                     : _mm512_loadu_si512(window + lanes * g);
            const __mmask64 differ = _mm512_cmpneq_epi8_mask(pattern, text);
            acc[g] = workaround::add_bytes_where(acc[g], differ, one);
        }
    }
}

// Reports the set bits of hits[g] as starts first_start + 64g + b, in order.
template <int G>
bool report_group(const std::uint64_t (&hits)[G], std::size_t first_start, MatchSink& sink) {
    for (int g = 0; g < G; ++g) {
        if (!report_hits(hits[g], first_start + lanes * g, sink)) return false;
    }
    return true;
}

// m <= 255: a lane's count never leaves 8 bits, so the whole count of each
// alignment stays in its register and is compared there.
template <int G, bool Masked>
KORVANE_AVX512_INLINE bool scan_short_group(const std::uint8_t* subsequence, std::size_t m,
                                            const std::uint8_t* sequence, std::size_t first_start,
                                            __mmask64 last_lanes, __m512i limit, MatchSink& sink) {
    __m512i acc[G];
#pragma GCC unroll 16
    for (int g = 0; g < G; ++g) acc[g] = _mm512_setzero_si512();
    add_mismatches<G, Masked>(subsequence, m, sequence + first_start, last_lanes, acc);
    // Most groups hold no match: one compare of the lane-wise least count
    // settles that. (Lanes outside last_lanes may pass it; they are masked below.)
    __m512i least[G];
#pragma GCC unroll 16
    for (int g = 0; g < G; ++g) least[g] = acc[g];
#pragma GCC unroll 16
    for (int step = 1; step < G; step *= 2) {
#pragma GCC unroll 16
        for (int g = 0; g + step < G; g += 2 * step) {
            least[g] = _mm512_min_epu8(least[g], least[g + step]);
        }
    }
    if (_mm512_cmple_epu8_mask(least[0], limit) == 0) return true;
    std::uint64_t hits[G];
#pragma GCC unroll 16
    for (int g = 0; g < G; ++g) {
        hits[g] = _mm512_cmple_epu8_mask(acc[g], limit);
        if (Masked && g == G - 1) hits[g] &= last_lanes;
    }
    return report_group(hits, first_start, sink);
}

// Adds (or, for the first part of the subsequence, stores) lanes
// 16 * Piece ... 16 * Piece + 15 of a register of lane counts into the ring
// counters of their alignments; slot is the counter of the first of them.
// Only the lanes in piece_bits are written.
template <int Piece>
KORVANE_AVX512_INLINE void flush_piece(__m512i counts, std::uint32_t piece_bits,
                                       std::uint32_t* ring, std::size_t m, std::size_t slot,
                                       bool first) {
    const __m128i narrow = _mm512_maskz_extracti32x4_epi32(0xF, counts, Piece);
    const auto piece_lanes = static_cast<__mmask16>(piece_bits);
    if (slot + counters_per_register <= m) {
        std::uint32_t* counters = ring + slot;
        __m512i sum = _mm512_maskz_cvtepu8_epi32(piece_lanes, narrow);
        if (!first) sum = _mm512_add_epi32(sum, _mm512_maskz_loadu_epi32(piece_lanes, counters));
        _mm512_mask_storeu_epi32(counters, piece_lanes, sum);
        return;
    }
    // The piece wraps around the end of the ring.
    alignas(16) std::uint8_t bytes[counters_per_register];
    _mm_store_si128(reinterpret_cast<__m128i*>(bytes), narrow);
    for (std::size_t b = 0; b < counters_per_register; ++b) {
        if (((piece_bits >> b) & 1U) == 0) continue;
        std::size_t at = slot + b;
        if (at >= m) at -= m;
        ring[at] = first ? bytes[b] : ring[at] + bytes[b];
    }
}

// Adds (or stores) one register of 64 lane counts into the ring counters of
// alignments first_start ..., whose counter is first_slot. Only the lanes in
// valid are written. Requires m >= 64, so the lanes' counters differ.
KORVANE_AVX512_INLINE void flush_into_ring(__m512i counts, __mmask64 valid, std::uint32_t* ring,
                                           std::size_t m, std::size_t first_slot, bool first) {
    std::size_t slots[lanes / counters_per_register];
    std::uint32_t bits[lanes / counters_per_register];
    for (std::size_t piece = 0; piece < lanes / counters_per_register; ++piece) {
        slots[piece] = first_slot + piece * counters_per_register;
        if (slots[piece] >= m) slots[piece] -= m;
        bits[piece] =
            static_cast<std::uint32_t>(valid >> (piece * counters_per_register)) & 0xFFFFU;
    }
    flush_piece<0>(counts, bits[0], ring, m, slots[0], first);
    if (bits[1] != 0) flush_piece<1>(counts, bits[1], ring, m, slots[1], first);
    if (bits[2] != 0) flush_piece<2>(counts, bits[2], ring, m, slots[2], first);
    if (bits[3] != 0) flush_piece<3>(counts, bits[3], ring, m, slots[3], first);
}

// Bit b set when the ring counter of alignment first_start + b is <= limit.
KORVANE_AVX512_INLINE std::uint64_t ring_hits(const std::uint32_t* ring, std::size_t m,
                                              std::size_t first_slot, __mmask64 valid,
                                              std::uint32_t limit) {
    const __m512i limits = _mm512_set1_epi32(static_cast<int>(limit));
    std::uint64_t hits = 0;
    for (std::size_t piece = 0; piece < lanes / counters_per_register; ++piece) {
        const auto piece_bits =
            static_cast<std::uint32_t>(valid >> (piece * counters_per_register)) & 0xFFFFU;
        if (piece_bits == 0) break;
        const auto piece_lanes = static_cast<__mmask16>(piece_bits);
        std::size_t slot = first_slot + piece * counters_per_register;
        if (slot >= m) slot -= m;
        std::uint64_t piece_hits = 0;
        if (slot + counters_per_register <= m) {
            const __m512i counts = _mm512_maskz_loadu_epi32(piece_lanes, ring + slot);
            piece_hits =
                workaround::mask_bits(_mm512_mask_cmple_epu32_mask(piece_lanes, counts, limits));
        } else {
            for (std::size_t b = 0; b < counters_per_register; ++b) {
                if (((piece_bits >> b) & 1U) == 0) continue;
                std::size_t at = slot + b;
                if (at >= m) at -= m;
                piece_hits |= static_cast<std::uint64_t>(ring[at] <= limit) << b;
            }
        }
        hits |= piece_hits << (piece * counters_per_register);
    }
    return hits;
}

// m > 255: the subsequence is taken in parts of at most 255 bytes; after each
// part the lane counts go into the ring. Requires G * 64 <= m, so that the
// group's alignments have distinct counters.
template <int G, bool Masked>
KORVANE_TARGET_AVX512 bool scan_long_group(const std::uint8_t* subsequence, std::size_t m,
                                           const std::uint8_t* sequence, std::size_t first_start,
                                           __mmask64 last_lanes, std::uint32_t limit,
                                           std::uint32_t* ring, MatchSink& sink) {
    std::size_t slots[G];
    slots[0] = first_start % m;
    for (int g = 1; g < G; ++g) {
        slots[g] = slots[g - 1] + lanes;
        if (slots[g] >= m) slots[g] -= m;
    }
    for (std::size_t done = 0; done < m; done += lp_lane_count_limit) {
        const std::size_t part = (m - done < lp_lane_count_limit) ? m - done : lp_lane_count_limit;
        __m512i acc[G];
#pragma GCC unroll 16
        for (int g = 0; g < G; ++g) acc[g] = _mm512_setzero_si512();
        add_mismatches<G, Masked>(subsequence + done, part, sequence + first_start + done,
                                  last_lanes, acc);
        for (int g = 0; g < G; ++g) {
            const __mmask64 valid = (Masked && g == G - 1) ? last_lanes : ~__mmask64{0};
            flush_into_ring(acc[g], valid, ring, m, slots[g], done == 0);
        }
    }
    for (int g = 0; g < G; ++g) {
        const __mmask64 valid = (Masked && g == G - 1) ? last_lanes : ~__mmask64{0};
        if (!report_hits(ring_hits(ring, m, slots[g], valid, limit), first_start + lanes * g,
                         sink)) {
            return false;
        }
    }
    return true;
}

// The hardware prefetcher alone falls behind the groups; lines are asked for
// this many alignments ahead.
constexpr std::size_t prefetch_distance = 2048;

// Asks for the cache lines of alignments [from, from + count) that exist.
KORVANE_AVX512_INLINE void prefetch_ahead(const std::uint8_t* sequence, std::size_t alignments,
                                          std::size_t from, std::size_t count) {
    if (from >= alignments) return;
    const std::size_t end = (alignments - from < count) ? alignments : from + count;
    for (std::size_t at = from; at < end; at += lanes) {
        _mm_prefetch(reinterpret_cast<const char*>(sequence + at), _MM_HINT_T0);
    }
}

// Runs groups of G registers while G * 64 alignments remain; false when the
// sink asked to stop.
template <int G>
KORVANE_AVX512_INLINE bool scan_short_run(const std::uint8_t* subsequence, std::size_t m,
                                          const std::uint8_t* sequence, std::size_t alignments,
                                          std::size_t& start, __m512i limit, MatchSink& sink) {
    for (; alignments - start >= G * lanes; start += G * lanes) {
        prefetch_ahead(sequence, alignments, start + prefetch_distance, G * lanes);
        if (!scan_short_group<G, false>(subsequence, m, sequence, start, ~__mmask64{0}, limit,
                                        sink)) {
            return false;
        }
    }
    return true;
}

template <int G>
KORVANE_AVX512_INLINE bool scan_long_run(const std::uint8_t* subsequence, std::size_t m,
                                         const std::uint8_t* sequence, std::size_t alignments,
                                         std::size_t& start, std::uint32_t limit,
                                         std::uint32_t* ring, MatchSink& sink) {
    for (; alignments - start >= G * lanes; start += G * lanes) {
        prefetch_ahead(sequence, alignments, start + prefetch_distance, G * lanes);
        if (!scan_long_group<G, false>(subsequence, m, sequence, start, ~__mmask64{0}, limit, ring,
                                       sink)) {
            return false;
        }
    }
    return true;
}

}  // namespace

// The widest groups go first; what remains runs in narrower ones, and the last
// partial register reads only its own lanes.
KORVANE_TARGET_AVX512 SearchStatus scan_lp_avx512(const std::uint8_t* subsequence, std::size_t m,
                                                  const std::uint8_t* sequence, std::size_t n,
                                                  std::size_t max_l_dist, std::uint32_t* ring,
                                                  MatchSink& sink) noexcept {
    const std::size_t alignments = n - m + 1;
    std::size_t start = 0;
    bool go_on = true;
    if (m <= lp_lane_count_limit) {
        const __m512i limit = _mm512_set1_epi8(static_cast<char>(max_l_dist));
        go_on = scan_short_run<16>(subsequence, m, sequence, alignments, start, limit, sink) &&
                scan_short_run<4>(subsequence, m, sequence, alignments, start, limit, sink) &&
                scan_short_run<1>(subsequence, m, sequence, alignments, start, limit, sink);
        if (go_on && start < alignments) {
            const __mmask64 tail = _bzhi_u64(~0ULL, static_cast<unsigned>(alignments - start));
            go_on = scan_short_group<1, true>(subsequence, m, sequence, start, tail, limit, sink);
        }
    } else {
        // A group's alignments need distinct counters: no more of them than m.
        const auto limit = static_cast<std::uint32_t>(max_l_dist);
        if (m >= 16 * lanes) {
            go_on =
                scan_long_run<16>(subsequence, m, sequence, alignments, start, limit, ring, sink);
        } else if (m >= 8 * lanes) {
            go_on =
                scan_long_run<8>(subsequence, m, sequence, alignments, start, limit, ring, sink);
        }
        go_on = go_on &&
                scan_long_run<4>(subsequence, m, sequence, alignments, start, limit, ring, sink) &&
                scan_long_run<1>(subsequence, m, sequence, alignments, start, limit, ring, sink);
        if (go_on && start < alignments) {
            const __mmask64 tail = _bzhi_u64(~0ULL, static_cast<unsigned>(alignments - start));
            go_on =
                scan_long_group<1, true>(subsequence, m, sequence, start, tail, limit, ring, sink);
        }
    }
    return go_on ? SearchStatus::finished : SearchStatus::stopped;
}

SearchStatus scan_lp_avx512_sized(const std::uint8_t* subsequence, std::size_t m,
                                  const std::uint8_t* sequence, std::size_t n,
                                  std::size_t max_l_dist, std::uint32_t* ring,
                                  MatchSink& sink) noexcept {
    // 512-bit instructions lower the core's clock for some time after they
    // ran; below this many comparisons the 256-bit pass is as fast and leaves
    // the clock, and the caller's code, alone. The avx512 path's features
    // include the avx2 path's, so the 256-bit pass runs wherever this does.
    constexpr std::size_t wide_pass_comparisons = std::size_t{1} << 17;
    if (n - m + 1 >= (wide_pass_comparisons + m - 1) / m) {
        return scan_lp_avx512(subsequence, m, sequence, n, max_l_dist, ring, sink);
    }
    return scan_lp_avx2(subsequence, m, sequence, n, max_l_dist, ring, sink);
}

}  // namespace detail
}  // namespace korvane

#endif  // __x86_64__
