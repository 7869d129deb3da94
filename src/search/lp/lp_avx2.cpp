// AVX2 pass of the rolling mismatch-counter search: 32 alignments per
// register, several registers per pattern byte so that one broadcast
// serves them all. Lanes count equal bytes (a compare gives -1 there); the
// mismatch count of a lane is the number of bytes taken minus that. AVX2 has
// no byte-masked loads: the last partial register is the full one that ends
// at the last alignment, its lanes reported already skipped.
#include "dispatch/instruction_paths.hpp"
#include "lp/lp_kernels.hpp"

#if defined(__x86_64__)

#include "dispatch/compiler_workarounds.hpp"
#include "lp/lp_lane_counts.hpp"

#define KORVANE_LP_TARGET KORVANE_TARGET_AVX2
#include "lp/lp_scan.hpp"

namespace korvane {
namespace detail {
namespace {

constexpr std::size_t counters_per_register = 8;

// Adds (or, for the first part of the pattern, stores) the mismatch counts
// of one register into the ring counters of its 32 alignments. Requires
// m > 32, so the lanes' slots differ.
KORVANE_LP_INLINE void flush_into_ring(__m256i mismatches, std::uint32_t* ring, std::size_t m,
                                       std::size_t first_slot, bool first) {
    alignas(32) std::uint8_t narrow[32];
    _mm256_store_si256(reinterpret_cast<__m256i*>(narrow), mismatches);
    for (std::size_t piece = 0; piece < 32 / counters_per_register; ++piece) {
        const std::uint8_t* piece_counts = narrow + piece * counters_per_register;
        std::size_t slot = first_slot + piece * counters_per_register;
        if (slot >= m) slot -= m;
        if (slot + counters_per_register <= m) {
            auto* counters = reinterpret_cast<__m256i*>(ring + slot);
            __m256i sum = _mm256_cvtepu8_epi32(
                _mm_loadl_epi64(reinterpret_cast<const __m128i*>(piece_counts)));
            if (!first) sum = _mm256_add_epi32(sum, _mm256_loadu_si256(counters));
            _mm256_storeu_si256(counters, sum);
        } else {  // the piece wraps around the end of the ring
            for (std::size_t b = 0; b < counters_per_register; ++b) {
                std::size_t at = slot + b;
                if (at >= m) at -= m;
                ring[at] = first ? piece_counts[b] : ring[at] + piece_counts[b];
            }
        }
    }
}

// Bit b set when the ring counter of alignment first_start + b is <= limit.
KORVANE_LP_INLINE std::uint64_t hits_in_ring(const std::uint32_t* ring, std::size_t m,
                                             std::size_t first_slot, std::uint32_t limit) {
    const __m256i limits = _mm256_set1_epi32(static_cast<int>(limit));
    std::uint64_t hits = 0;
    for (std::size_t piece = 0; piece < 32 / counters_per_register; ++piece) {
        std::size_t slot = first_slot + piece * counters_per_register;
        if (slot >= m) slot -= m;
        std::uint64_t piece_hits = 0;
        if (slot + counters_per_register <= m) {
            const __m256i counts =
                _mm256_loadu_si256(reinterpret_cast<const __m256i*>(ring + slot));
            const __m256i within = _mm256_cmpeq_epi32(_mm256_min_epu32(counts, limits), counts);
            piece_hits = static_cast<unsigned>(_mm256_movemask_ps(_mm256_castsi256_ps(within)));
        } else {
            for (std::size_t b = 0; b < counters_per_register; ++b) {
                std::size_t at = slot + b;
                if (at >= m) at -= m;
                piece_hits |= static_cast<std::uint64_t>(ring[at] <= limit) << b;
            }
        }
        hits |= piece_hits << (piece * counters_per_register);
    }
    return hits;
}

struct Avx2Step : lane_counts::Avx2Matches {
    using Key = __m256i;
    // 8 registers hold 256 alignments, no more than m on the long scan.
    using ShortGroups = Groups<8>;
    using LongGroups = Groups<8>;
    static constexpr bool masked_loads = false;

    static KORVANE_LP_INLINE Key key(std::uint8_t byte) {
        return _mm256_set1_epi8(static_cast<char>(byte));
    }
    KORVANE_LP_INLINE Acc add(Acc acc, Key key, const std::uint8_t* bytes, bool,
                              std::uint64_t) const {
        const __m256i text = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(bytes));
        return workaround::subtract_bytes_in_place(acc, _mm256_cmpeq_epi8(key, text));
    }
    // Every lane is written; the lanes outside valid belong to alignments
    // whose counters are not read again.
    static KORVANE_LP_INLINE void flush(Acc matches, std::size_t taken, std::uint64_t,
                                        std::uint32_t* ring, std::size_t m, std::size_t slot,
                                        bool first) {
        const __m256i mismatches =
            _mm256_sub_epi8(_mm256_set1_epi8(static_cast<char>(taken)), matches);
        flush_into_ring(mismatches, ring, m, slot, first);
    }
    static KORVANE_LP_INLINE std::uint64_t ring_hits(const std::uint32_t* ring, std::size_t m,
                                                     std::size_t slot, std::uint64_t valid,
                                                     std::uint32_t limit) {
        return hits_in_ring(ring, m, slot, limit) & valid;
    }
};

}  // namespace

KORVANE_TARGET_AVX2 SearchStatus scan_lp_avx2(const std::uint8_t* pattern, std::size_t m,
                                              const std::uint8_t* text, std::size_t n,
                                              std::size_t max_mismatches, std::uint32_t* ring,
                                              MatchSink& sink) noexcept {
    return scan_lp_with<Avx2Step>(pattern, m, text, n, max_mismatches, ring, sink);
}

}  // namespace detail
}  // namespace korvane

#endif  // __x86_64__
