// The driver of the vector lp passes, written once and compiled per
// instruction set: include compiler_workarounds.hpp, define KORVANE_LP_TARGET
// (the target attribute of the instruction set), then include it; its
// templates have internal linkage.
//
// A Step type carries one instruction set:
//   Acc, Key, Limit; lanes (alignments per register)
//   ShortGroups, LongGroups     Groups<G...>: registers per group, widest first;
//                               each runs while that many alignments remain
//                               (a long one only while its alignments fit in m),
//                               then single registers
//   masked_loads                whether a register can read only some lanes;
//                               without, the last partial register is the full
//                               one that ends at the last alignment
//   key(byte)                   the byte in every lane
//   zero(); step.add(acc, key, bytes, masked, valid)  counts one pattern
//                               byte against a register of text bytes (with
//                               masked, reading only the lanes of valid); a Step
//                               object holds the constants add needs
//   limit(m, k), best(a, b), within(acc, limit)   lanes whose window matches
//   flush(acc, taken, valid, ring, m, slot, first)  a register's mismatch counts
//                               after taken bytes into its alignments' counters
//   ring_hits(ring, m, slot, valid, limit)        bits of the lanes of valid
//                               whose counter is at most limit
// Up to 255 pattern bytes a lane count is the whole count and is compared
// where it is; beyond that, lane counts are added into the counter ring every
// 255 bytes, before they can overflow.
// (No include guard: each instruction set's file includes it once.)

#include <cstddef>
#include <cstdint>

#include "lp/lp_kernels.hpp"

#define KORVANE_LP_INLINE KORVANE_LP_TARGET __attribute__((always_inline)) inline
#define KORVANE_GROUP_INLINE KORVANE_LP_INLINE
#include "lp/lp_lane_groups.hpp"

namespace korvane {
namespace detail {
namespace {

template <int... G>
struct Groups {};

// acc[g] counts pattern[q] against text byte base + lanes * g + b + q
// in lane b, for q < q_count. With Masked, the last register reads only the
// lanes of last_lanes.
template <class Step, int G, bool Masked>
KORVANE_LP_INLINE void count_bytes(const std::uint8_t* pattern, std::size_t q_count,
                                   const std::uint8_t* base, std::uint64_t last_lanes,
                                   typename Step::Acc (&acc)[G]) {
    const Step step;
    // Pointers rather than an index: with an index GCC 12 kept the loop's end
    // on the stack, a load per step of the AVX-512 loop.
    const std::uint8_t* const end = pattern + q_count;
    const std::uint8_t* window = base;
    for (const std::uint8_t* byte = pattern; byte != end; ++byte, ++window) {
        const typename Step::Key key = Step::key(*byte);
#pragma GCC unroll 16
        for (int g = 0; g < G; ++g) {
            acc[g] =
                step.add(acc[g], key, window + Step::lanes * g, Masked && g == G - 1, last_lanes);
        }
    }
}

// Reports the set bits of hits[g] as starts first_start + lanes * g + b, in order.
template <class Step, int G>
bool report_group(const std::uint64_t (&hits)[G], std::size_t first_start, MatchSink& sink) {
    for (int g = 0; g < G; ++g) {
        if (!report_hits(hits[g], first_start + Step::lanes * g, sink)) return false;
    }
    return true;
}

// m <= 255: a lane's count never leaves 8 bits, so the whole count of each
// alignment stays in its register and is compared there. With Masked, only
// the lanes of last_lanes of the last register are reported.
template <class Step, int G, bool Masked>
KORVANE_LP_INLINE bool scan_short_group(const std::uint8_t* pattern, std::size_t m,
                                        const std::uint8_t* text, std::size_t first_start,
                                        std::uint64_t last_lanes, typename Step::Limit limit,
                                        MatchSink& sink) {
    typename Step::Acc acc[G];
#pragma GCC unroll 16
    for (int g = 0; g < G; ++g) acc[g] = Step::zero();
    count_bytes<Step, G, Masked>(pattern, m, text + first_start, last_lanes, acc);
    // (Lanes outside last_lanes may pass the test; they are masked below.)
    if (!any_lane_within<Step, G>(acc, limit)) return true;
    std::uint64_t hits[G];
#pragma GCC unroll 16
    for (int g = 0; g < G; ++g) {
        hits[g] = Step::within(acc[g], limit);
        if (Masked && g == G - 1) hits[g] &= last_lanes;
    }
    return report_group<Step, G>(hits, first_start, sink);
}

// m > 255: the pattern is taken in parts of at most 255 bytes; after each
// part the lane counts go into the ring. Requires G * lanes <= m, so that the
// group's alignments have distinct counters.
template <class Step, int G, bool Masked>
KORVANE_LP_TARGET bool scan_long_group(const std::uint8_t* pattern, std::size_t m,
                                       const std::uint8_t* text, std::size_t first_start,
                                       std::uint64_t last_lanes, std::uint32_t limit,
                                       std::uint32_t* ring, MatchSink& sink) {
    std::size_t slots[G];
    slots[0] = first_start % m;
    for (int g = 1; g < G; ++g) {
        slots[g] = slots[g - 1] + Step::lanes;
        if (slots[g] >= m) slots[g] -= m;
    }
    for (std::size_t done = 0; done < m; done += lp_lane_count_limit) {
        const std::size_t part = (m - done < lp_lane_count_limit) ? m - done : lp_lane_count_limit;
        typename Step::Acc acc[G];
#pragma GCC unroll 16
        for (int g = 0; g < G; ++g) acc[g] = Step::zero();
        count_bytes<Step, G, Masked>(pattern + done, part, text + first_start + done, last_lanes,
                                     acc);
        for (int g = 0; g < G; ++g) {
            const std::uint64_t valid = (Masked && g == G - 1) ? last_lanes : ~std::uint64_t{0};
            Step::flush(acc[g], part, valid, ring, m, slots[g], done == 0);
        }
    }
    for (int g = 0; g < G; ++g) {
        const std::uint64_t valid = (Masked && g == G - 1) ? last_lanes : ~std::uint64_t{0};
        if (!report_hits(Step::ring_hits(ring, m, slots[g], valid, limit),
                         first_start + Step::lanes * g, sink)) {
            return false;
        }
    }
    return true;
}

// Fewer alignments than one register holds: each window counted on its own.
KORVANE_LP_TARGET bool scan_few(const std::uint8_t* pattern, std::size_t m,
                                const std::uint8_t* text, std::size_t alignments,
                                std::size_t max_mismatches, MatchSink& sink) {
    for (std::size_t start = 0; start < alignments; ++start) {
        const std::uint8_t* window = text + start;
        std::size_t mismatches = 0;
        for (std::size_t q = 0; q < m; ++q) mismatches += (window[q] != pattern[q]);
        if (mismatches <= max_mismatches && !sink.accept(start)) return false;
    }
    return true;
}

// The hardware prefetcher alone falls behind the groups; lines are asked for
// this many alignments ahead.
constexpr std::size_t prefetch_distance = 2048;

// Asks for the cache lines of alignments [from, from + count) that exist.
KORVANE_LP_INLINE void prefetch_ahead(const std::uint8_t* text, std::size_t alignments,
                                      std::size_t from, std::size_t count) {
    if (from >= alignments) return;
    const std::size_t end = (alignments - from < count) ? alignments : from + count;
    for (std::size_t at = from; at < end; at += 64) {
        _mm_prefetch(reinterpret_cast<const char*>(text + at), _MM_HINT_T0);
    }
}

// Runs groups of G registers while G * lanes alignments remain; false when
// the sink asked to stop.
template <class Step, int G>
KORVANE_LP_INLINE bool scan_short_run(const std::uint8_t* pattern, std::size_t m,
                                      const std::uint8_t* text, std::size_t alignments,
                                      std::size_t& start, typename Step::Limit limit,
                                      MatchSink& sink) {
    for (; alignments - start >= G * Step::lanes; start += G * Step::lanes) {
        prefetch_ahead(text, alignments, start + prefetch_distance, G * Step::lanes);
        if (!scan_short_group<Step, G, false>(pattern, m, text, start, ~std::uint64_t{0}, limit,
                                              sink)) {
            return false;
        }
    }
    return true;
}

// The same for m > 255, when the group's alignments fit in m.
template <class Step, int G>
KORVANE_LP_INLINE bool scan_long_run(const std::uint8_t* pattern, std::size_t m,
                                     const std::uint8_t* text, std::size_t alignments,
                                     std::size_t& start, std::uint32_t limit, std::uint32_t* ring,
                                     MatchSink& sink) {
    if (G * Step::lanes > m) return true;
    for (; alignments - start >= G * Step::lanes; start += G * Step::lanes) {
        prefetch_ahead(text, alignments, start + prefetch_distance, G * Step::lanes);
        if (!scan_long_group<Step, G, false>(pattern, m, text, start, ~std::uint64_t{0}, limit,
                                             ring, sink)) {
            return false;
        }
    }
    return true;
}

template <class Step, int... G>
KORVANE_LP_INLINE bool scan_short_runs(Groups<G...>, const std::uint8_t* pattern, std::size_t m,
                                       const std::uint8_t* text, std::size_t alignments,
                                       std::size_t& start, typename Step::Limit limit,
                                       MatchSink& sink) {
    return (scan_short_run<Step, G>(pattern, m, text, alignments, start, limit, sink) && ...);
}

template <class Step, int... G>
KORVANE_LP_INLINE bool scan_long_runs(Groups<G...>, const std::uint8_t* pattern, std::size_t m,
                                      const std::uint8_t* text, std::size_t alignments,
                                      std::size_t& start, std::uint32_t limit, std::uint32_t* ring,
                                      MatchSink& sink) {
    return (scan_long_run<Step, G>(pattern, m, text, alignments, start, limit, ring, sink) && ...);
}

// The alignments [start, alignments) left after the runs, fewer than a
// register holds: the register's first start and its lanes to report.
template <class Step>
KORVANE_LP_INLINE void last_register(std::size_t start, std::size_t alignments,
                                     std::size_t& first_start, std::uint64_t& valid) {
    if constexpr (Step::masked_loads) {
        first_start = start;
        valid = (std::uint64_t{1} << (alignments - start)) - 1;  // fewer than 64
    } else {
        first_start = alignments - Step::lanes;
        valid = ~std::uint64_t{0} << (start - first_start);
    }
}

// Groups go first, then single registers, then the last partial register.
template <class Step>
KORVANE_LP_INLINE SearchStatus scan_lp_with(const std::uint8_t* pattern, std::size_t m,
                                            const std::uint8_t* text, std::size_t n,
                                            std::size_t max_mismatches, std::uint32_t* ring,
                                            MatchSink& sink) {
    const std::size_t alignments = n - m + 1;
    if (!Step::masked_loads && alignments < Step::lanes) {
        return scan_few(pattern, m, text, alignments, max_mismatches, sink) ? SearchStatus::finished
                                                                            : SearchStatus::stopped;
    }
    std::size_t start = 0;
    bool go_on = true;
    std::size_t last_start = 0;
    std::uint64_t last_lanes = 0;
    if (m <= lp_lane_count_limit) {
        const typename Step::Limit limit = Step::limit(m, max_mismatches);
        go_on = scan_short_runs<Step>(typename Step::ShortGroups{}, pattern, m, text, alignments,
                                      start, limit, sink) &&
                scan_short_run<Step, 1>(pattern, m, text, alignments, start, limit, sink);
        if (go_on && start < alignments) {
            last_register<Step>(start, alignments, last_start, last_lanes);
            go_on = scan_short_group<Step, 1, true>(pattern, m, text, last_start, last_lanes, limit,
                                                    sink);
        }
    } else {
        const auto limit = static_cast<std::uint32_t>(max_mismatches);
        go_on = scan_long_runs<Step>(typename Step::LongGroups{}, pattern, m, text, alignments,
                                     start, limit, ring, sink) &&
                scan_long_run<Step, 1>(pattern, m, text, alignments, start, limit, ring, sink);
        if (go_on && start < alignments) {
            last_register<Step>(start, alignments, last_start, last_lanes);
            go_on = scan_long_group<Step, 1, true>(pattern, m, text, last_start, last_lanes, limit,
                                                   ring, sink);
        }
    }
    return go_on ? SearchStatus::finished : SearchStatus::stopped;
}

}  // namespace
}  // namespace detail
}  // namespace korvane
