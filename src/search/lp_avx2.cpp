// AVX2 pass of the rolling mismatch-counter search: 32 alignments per
// register, several registers per subsequence byte so that one broadcast
// serves them all. Lanes count equal bytes (a compare gives -1 there); the
// mismatch count of a lane is the number of bytes taken minus that.
#include "instruction_paths.hpp"
#include "lp_kernels.hpp"

#if defined(__x86_64__)

#include "compiler_workarounds.hpp"

#define KORVANE_AVX2_INLINE KORVANE_TARGET_AVX2 __attribute__((always_inline)) inline

namespace korvane {
namespace detail {
namespace {

constexpr std::size_t lanes = 32;
constexpr std::size_t counters_per_register = 8;

// acc[g] lane b += matches of sequence[base + 32g + b + q] with subsequence[q]
// for q < q_count.
template <int G>
KORVANE_AVX2_INLINE void add_matches(const std::uint8_t* subsequence, std::size_t q_count,
                                     const std::uint8_t* base, __m256i (&acc)[G]) {
    for (std::size_t q = 0; q < q_count; ++q) {
        const __m256i pattern = _mm256_set1_epi8(static_cast<char>(subsequence[q]));
        const std::uint8_t* window = base + q;
#pragma GCC unroll 16
        for (int g = 0; g < G; ++g) {
            const __m256i text =
                _mm256_loadu_si256(reinterpret_cast<const __m256i*>(window + lanes * g));
            acc[g] = workaround::subtract_bytes_in_place(acc[g], _mm256_cmpeq_epi8(pattern, text));
        }
    }
}

// Reports the set bits of hits[g] as starts first_start + 32g + b, in order.
template <int G>
bool report_group(const std::uint64_t (&hits)[G], std::size_t first_start, MatchSink& sink) {
    for (int g = 0; g < G; ++g) {
        if (!report_hits(hits[g], first_start + lanes * g, sink)) return false;
    }
    return true;
}

// m <= 255: a lane's count never leaves 8 bits, so the whole count of each
// alignment stays in its register. A window matches when at least
// m - max_l_dist of its bytes agree. Lanes below skip_lanes of the first
// register were reported already.
template <int G>
KORVANE_AVX2_INLINE bool scan_short_group(const std::uint8_t* subsequence, std::size_t m,
                                          const std::uint8_t* sequence, std::size_t first_start,
                                          unsigned skip_lanes, __m256i enough, MatchSink& sink) {
    __m256i acc[G];
#pragma GCC unroll 16
    for (int g = 0; g < G; ++g) acc[g] = _mm256_setzero_si256();
    add_matches<G>(subsequence, m, sequence + first_start, acc);
    // Most groups hold no match: one compare of the lane-wise greatest count
    // settles that. (Skipped lanes may pass it; they are masked below.)
    __m256i most[G];
#pragma GCC unroll 16
    for (int g = 0; g < G; ++g) most[g] = acc[g];
#pragma GCC unroll 16
    for (int step = 1; step < G; step *= 2) {
#pragma GCC unroll 16
        for (int g = 0; g + step < G; g += 2 * step) {
            most[g] = _mm256_max_epu8(most[g], most[g + step]);
        }
    }
    const __m256i reached = _mm256_cmpeq_epi8(_mm256_max_epu8(most[0], enough), most[0]);
    if (_mm256_movemask_epi8(reached) == 0) return true;
    std::uint64_t hits[G];
#pragma GCC unroll 16
    for (int g = 0; g < G; ++g) {
        const __m256i lane_reached = _mm256_cmpeq_epi8(_mm256_max_epu8(acc[g], enough), acc[g]);
        hits[g] = static_cast<std::uint32_t>(_mm256_movemask_epi8(lane_reached));
    }
    hits[0] &= ~std::uint64_t{0} << skip_lanes;
    return report_group(hits, first_start, sink);
}

// Adds (or, for the first part of the subsequence, stores) the mismatch counts
// of one register into the ring counters of its 32 alignments. Requires
// m > 32, so the lanes' slots differ.
KORVANE_AVX2_INLINE void flush_into_ring(__m256i mismatches, std::uint32_t* ring, std::size_t m,
                                         std::size_t first_slot, bool first) {
    alignas(32) std::uint8_t narrow[lanes];
    _mm256_store_si256(reinterpret_cast<__m256i*>(narrow), mismatches);
    for (std::size_t piece = 0; piece < lanes / counters_per_register; ++piece) {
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
KORVANE_AVX2_INLINE std::uint64_t ring_hits(const std::uint32_t* ring, std::size_t m,
                                            std::size_t first_slot, std::uint32_t limit) {
    const __m256i limits = _mm256_set1_epi32(static_cast<int>(limit));
    std::uint64_t hits = 0;
    for (std::size_t piece = 0; piece < lanes / counters_per_register; ++piece) {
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

// m > 255: the subsequence is taken in parts of at most 255 bytes; after each
// part the lane counts go into the ring. G * 32 <= 256 < m, so the group's
// alignments have distinct counters.
template <int G>
KORVANE_TARGET_AVX2 bool scan_long_group(const std::uint8_t* subsequence, std::size_t m,
                                         const std::uint8_t* sequence, std::size_t first_start,
                                         unsigned skip_lanes, std::uint32_t limit,
                                         std::uint32_t* ring, MatchSink& sink) {
    static_assert(G * lanes <= lp_lane_count_limit + 1, "the group must fit the ring");
    std::size_t slots[G];
    slots[0] = first_start % m;
    for (int g = 1; g < G; ++g) {
        slots[g] = slots[g - 1] + lanes;
        if (slots[g] >= m) slots[g] -= m;
    }
    for (std::size_t done = 0; done < m; done += lp_lane_count_limit) {
        const std::size_t part = (m - done < lp_lane_count_limit) ? m - done : lp_lane_count_limit;
        __m256i acc[G];
#pragma GCC unroll 16
        for (int g = 0; g < G; ++g) acc[g] = _mm256_setzero_si256();
        add_matches<G>(subsequence + done, part, sequence + first_start + done, acc);
        const __m256i taken = _mm256_set1_epi8(static_cast<char>(part));
        for (int g = 0; g < G; ++g) {
            flush_into_ring(_mm256_sub_epi8(taken, acc[g]), ring, m, slots[g], done == 0);
        }
    }
    for (int g = 0; g < G; ++g) {
        std::uint64_t hits = ring_hits(ring, m, slots[g], limit);
        if (g == 0) hits &= ~std::uint64_t{0} << skip_lanes;
        if (!report_hits(hits, first_start + lanes * g, sink)) return false;
    }
    return true;
}

// Fewer alignments than one register holds: each window counted on its own.
KORVANE_TARGET_AVX2 bool scan_few(const std::uint8_t* subsequence, std::size_t m,
                                  const std::uint8_t* sequence, std::size_t alignments,
                                  std::size_t max_l_dist, MatchSink& sink) {
    for (std::size_t start = 0; start < alignments; ++start) {
        const std::uint8_t* window = sequence + start;
        std::size_t mismatches = 0;
        for (std::size_t q = 0; q < m; ++q) mismatches += (window[q] != subsequence[q]);
        if (mismatches <= max_l_dist && !sink.accept(start)) return false;
    }
    return true;
}

// The hardware prefetcher alone falls behind the groups; lines are asked for
// this many alignments ahead.
constexpr std::size_t prefetch_distance = 2048;

// Asks for the cache lines of alignments [from, from + count) that exist.
KORVANE_AVX2_INLINE void prefetch_ahead(const std::uint8_t* sequence, std::size_t alignments,
                                        std::size_t from, std::size_t count) {
    if (from >= alignments) return;
    const std::size_t end = (alignments - from < count) ? alignments : from + count;
    for (std::size_t at = from; at < end; at += 64) {
        _mm_prefetch(reinterpret_cast<const char*>(sequence + at), _MM_HINT_T0);
    }
}

// Runs groups of G registers while G * 32 alignments remain; false when the
// sink asked to stop.
template <int G>
KORVANE_AVX2_INLINE bool scan_short_run(const std::uint8_t* subsequence, std::size_t m,
                                        const std::uint8_t* sequence, std::size_t alignments,
                                        std::size_t& start, __m256i enough, MatchSink& sink) {
    for (; alignments - start >= G * lanes; start += G * lanes) {
        prefetch_ahead(sequence, alignments, start + prefetch_distance, G * lanes);
        if (!scan_short_group<G>(subsequence, m, sequence, start, 0, enough, sink)) return false;
    }
    return true;
}

template <int G>
KORVANE_AVX2_INLINE bool scan_long_run(const std::uint8_t* subsequence, std::size_t m,
                                       const std::uint8_t* sequence, std::size_t alignments,
                                       std::size_t& start, std::uint32_t limit, std::uint32_t* ring,
                                       MatchSink& sink) {
    for (; alignments - start >= G * lanes; start += G * lanes) {
        prefetch_ahead(sequence, alignments, start + prefetch_distance, G * lanes);
        if (!scan_long_group<G>(subsequence, m, sequence, start, 0, limit, ring, sink)) {
            return false;
        }
    }
    return true;
}

}  // namespace

// Groups of 8 registers go first, then single ones; the last partial register
// is taken as the full one that ends at the last alignment, with its lanes
// that were reported already skipped.
KORVANE_TARGET_AVX2 SearchStatus scan_lp_avx2(const std::uint8_t* subsequence, std::size_t m,
                                              const std::uint8_t* sequence, std::size_t n,
                                              std::size_t max_l_dist, std::uint32_t* ring,
                                              MatchSink& sink) noexcept {
    const std::size_t alignments = n - m + 1;
    if (alignments < lanes) {
        return scan_few(subsequence, m, sequence, alignments, max_l_dist, sink)
                   ? SearchStatus::finished
                   : SearchStatus::stopped;
    }
    std::size_t start = 0;
    bool go_on = true;
    if (m <= lp_lane_count_limit) {
        const __m256i enough = _mm256_set1_epi8(static_cast<char>(m - max_l_dist));
        go_on = scan_short_run<8>(subsequence, m, sequence, alignments, start, enough, sink) &&
                scan_short_run<1>(subsequence, m, sequence, alignments, start, enough, sink);
        if (go_on && start < alignments) {
            const std::size_t last = alignments - lanes;
            go_on = scan_short_group<1>(subsequence, m, sequence, last,
                                        static_cast<unsigned>(start - last), enough, sink);
        }
    } else {
        // 8 registers hold 256 alignments, no more than m, so their counters differ.
        const auto limit = static_cast<std::uint32_t>(max_l_dist);
        go_on = scan_long_run<8>(subsequence, m, sequence, alignments, start, limit, ring, sink) &&
                scan_long_run<1>(subsequence, m, sequence, alignments, start, limit, ring, sink);
        if (go_on && start < alignments) {
            const std::size_t last = alignments - lanes;
            go_on = scan_long_group<1>(subsequence, m, sequence, last,
                                       static_cast<unsigned>(start - last), limit, ring, sink);
        }
    }
    return go_on ? SearchStatus::finished : SearchStatus::stopped;
}

}  // namespace detail
}  // namespace korvane

#endif  // __x86_64__
