// AVX-512BW pass of the rolling mismatch-counter search: 64 alignments per
// register, several registers per pattern byte so that one broadcast
// serves them all. Lanes count differing bytes (one is added under a mask);
// the last partial register reads only its own lanes.
#include "dispatch/instruction_paths.hpp"
#include "lp/lp_kernels.hpp"

#if defined(__x86_64__)

#include "dispatch/compiler_workarounds.hpp"
#include "lp/lp_lane_counts.hpp"

#define KORVANE_LP_TARGET KORVANE_TARGET_AVX512
#include "lp/lp_scan.hpp"

namespace korvane {
namespace detail {
namespace {

// A counter is 32 bits; 16 of them fill a register.
constexpr std::size_t counters_per_register = 16;
constexpr std::size_t pieces_per_register = 64 / counters_per_register;

// Adds (or, for the first part of the pattern, stores) lanes
// 16 * Piece ... 16 * Piece + 15 of a register of lane counts into the ring
// counters of their alignments; slot is the counter of the first of them.
// Only the lanes in piece_bits are written.
template <int Piece>
KORVANE_LP_INLINE void flush_piece(__m512i counts, std::uint32_t piece_bits, std::uint32_t* ring,
                                   std::size_t m, std::size_t slot, bool first) {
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

struct Avx512Step : lane_counts::Avx512Mismatches {
    using Key = __m512i;
    using ShortGroups = Groups<16, 4>;
    using LongGroups = Groups<16, 8, 4>;
    static constexpr bool masked_loads = true;

    static KORVANE_LP_INLINE Key key(std::uint8_t byte) {
        return _mm512_set1_epi8(static_cast<char>(byte));
    }
    __m512i one;

    KORVANE_LP_INLINE Avx512Step() : one(_mm512_set1_epi8(1)) {}
    KORVANE_LP_INLINE Acc add(Acc acc, Key key, const std::uint8_t* bytes, bool masked,
                              std::uint64_t valid) const {
        const __m512i text =
            masked ? _mm512_maskz_loadu_epi8(valid, bytes) : _mm512_loadu_si512(bytes);
        const __mmask64 differ = _mm512_cmpneq_epi8_mask(key, text);
        return workaround::add_bytes_where(acc, differ, one);
    }
    // Only the lanes in valid are written. Requires m >= 64, so the lanes'
    // counters differ.
    static KORVANE_LP_INLINE void flush(Acc counts, std::size_t, std::uint64_t valid,
                                        std::uint32_t* ring, std::size_t m, std::size_t first_slot,
                                        bool first) {
        std::size_t slots[pieces_per_register];
        std::uint32_t bits[pieces_per_register];
        for (std::size_t piece = 0; piece < pieces_per_register; ++piece) {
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
    static KORVANE_LP_INLINE std::uint64_t ring_hits(const std::uint32_t* ring, std::size_t m,
                                                     std::size_t first_slot, std::uint64_t valid,
                                                     std::uint32_t limit) {
        const __m512i limits = _mm512_set1_epi32(static_cast<int>(limit));
        std::uint64_t hits = 0;
        for (std::size_t piece = 0; piece < pieces_per_register; ++piece) {
            const auto piece_bits =
                static_cast<std::uint32_t>(valid >> (piece * counters_per_register)) & 0xFFFFU;
            if (piece_bits == 0) break;
            const auto piece_lanes = static_cast<__mmask16>(piece_bits);
            std::size_t slot = first_slot + piece * counters_per_register;
            if (slot >= m) slot -= m;
            std::uint64_t piece_hits = 0;
            if (slot + counters_per_register <= m) {
                const __m512i counts = _mm512_maskz_loadu_epi32(piece_lanes, ring + slot);
                piece_hits = workaround::mask_bits(
                    _mm512_mask_cmple_epu32_mask(piece_lanes, counts, limits));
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
};

}  // namespace

KORVANE_TARGET_AVX512 SearchStatus scan_lp_avx512(const std::uint8_t* pattern, std::size_t m,
                                                  const std::uint8_t* text, std::size_t n,
                                                  std::size_t max_mismatches, std::uint32_t* ring,
                                                  MatchSink& sink) noexcept {
    return scan_lp_with<Avx512Step>(pattern, m, text, n, max_mismatches, ring, sink);
}

SearchStatus scan_lp_avx512_sized(const std::uint8_t* pattern, std::size_t m,
                                  const std::uint8_t* text, std::size_t n,
                                  std::size_t max_mismatches, std::uint32_t* ring,
                                  MatchSink& sink) noexcept {
    // 512-bit instructions lower the core's clock for some time after they
    // ran; below this many comparisons the 256-bit pass is as fast and leaves
    // the clock, and the caller's code, alone. The avx512 path's features
    // include the avx2 path's, so the 256-bit pass runs wherever this does.
    constexpr std::size_t wide_pass_comparisons = std::size_t{1} << 17;
    if (n - m + 1 >= (wide_pass_comparisons + m - 1) / m) {
        return scan_lp_avx512(pattern, m, text, n, max_mismatches, ring, sink);
    }
    return scan_lp_avx2(pattern, m, text, n, max_mismatches, ring, sink);
}

}  // namespace detail
}  // namespace korvane

#endif  // __x86_64__
