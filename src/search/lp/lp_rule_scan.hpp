// The driver of the vector rule passes, written once and compiled per
// instruction set: define KORVANE_RULE_TARGET (the target attribute of the
// instruction set), then include it; its templates have internal linkage.
//
// A Step type carries one instruction set and one rule:
//   Acc, Limit, Key; lanes (alignments per register); group and long_group
//   (registers per group on the short and the long scan)
//   map(text, count, readable, mapped)   maps count text bytes in whole registers,
//                                reading past count up to readable bytes
//   unchanged                    whether map leaves every byte as it is
//   key(pattern, q)              what position q's test needs, ready in a register
//   add(acc, key, mapped)        counts position q for the register's alignments
//   block(acc, key, mapped)      position q of the exact region, counted after
//                                all others and only in a group where a lane is
//                                within budget over them: a lane that misses it
//                                can no longer pass limit(m - region length, k)
//   zero(), limit(m, k), best(a, b), within(acc, limit)   lanes whose window matches
//   mismatches(acc, taken, out)  the register's lane mismatch counts, as bytes
// Lane counts are 8 bits: up to 255 positions they are whole counts; beyond,
// every 255 positions go into 32-bit totals of the group's alignments.
// (No include guard: each instruction set's file includes it once.)

#include <immintrin.h>

#include <algorithm>
#include <cstring>

#include "lp/lp_kernels.hpp"
#include "lp/lp_rule_kernels.hpp"

#define KORVANE_RULE_INLINE KORVANE_RULE_TARGET __attribute__((always_inline)) inline
#define KORVANE_GROUP_INLINE KORVANE_RULE_INLINE
#include "lp/lp_lane_groups.hpp"

namespace korvane {
namespace {

// Alignments mapped at once on the short scan: a multiple of every group's.
constexpr std::size_t rule_block_alignments = 4096;
// Room for the whole registers a map writes past its last byte.
constexpr std::size_t rule_map_slack = 64;

constexpr std::size_t round_up(std::size_t count, std::size_t step) {
    return (count + step - 1) / step * step;
}

// The base bit of a text byte is the AND of two nibble lookups: the low
// nibble tells A (1), C (3), G (7) from T and U (4, 5); the high one, capital
// or small letter, whether the byte is in the row of A C G (4, 6) or of T U
// (5, 7). A shuffle gives 0 for bytes from 0x80 on.
alignas(16) constexpr std::uint8_t base_bit_by_low_nibble[16] = {0, 1, 0, 2, 8, 8, 0, 4};
alignas(16) constexpr std::uint8_t base_bits_by_high_nibble[16] = {0, 0, 0, 0, 7, 8, 7, 8};

inline __m128i nibble_table(const std::uint8_t (&table)[16]) {
    return _mm_load_si128(reinterpret_cast<const __m128i*>(table));
}

// Bits of the lanes of the register at lane first_lane that lie below valid.
inline std::uint64_t lanes_below(std::size_t valid, std::size_t first_lane) {
    if (valid <= first_lane) return 0;
    const std::size_t count = valid - first_lane;
    return count >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << count) - 1;
}

// Asks for the cache lines of bytes [from, from + count) of the first `size`.
inline void prefetch_lines(const std::uint8_t* bytes, std::size_t size, std::size_t from,
                           std::size_t count) {
    const std::size_t end = (size < from + count) ? size : from + count;
    for (std::size_t at = from; at < end; at += 64) __builtin_prefetch(bytes + at);
}

// mapped[i] for i < read: text[from + i] mapped, or 0 past the text's end;
// returns where they are. A Step whose map leaves bytes as they are
// (Step::unchanged) reads the text in place where it holds all of them.
template <class Step>
KORVANE_RULE_INLINE const std::uint8_t* map_window(const std::uint8_t* text, std::size_t n,
                                                   std::size_t from, std::size_t read,
                                                   std::uint8_t* mapped) {
    if (Step::unchanged && read <= n - from) return text + from;
    const std::size_t bytes = (n - from < read) ? n - from : read;
    Step::map(text + from, bytes, n - from, mapped);
    if (read > bytes) std::memset(mapped + bytes, 0, read - bytes);
    return mapped;
}

// acc[g] lane b counts positions q_begin + q, q < q_count, of the alignment
// whose byte for position q_begin is mapped[lanes * g + b]; with Block, they
// are positions of the exact region (Step::block).
template <class Step, int G, bool Block = false>
KORVANE_RULE_INLINE void count_positions(const RulePattern& pattern, std::size_t q_begin,
                                         std::size_t q_count, const std::uint8_t* mapped,
                                         typename Step::Acc (&acc)[G]) {
    for (std::size_t q = 0; q < q_count; ++q) {
        const typename Step::Key key = Step::key(pattern, q_begin + q);
        const std::uint8_t* window = mapped + q;
#pragma GCC unroll 16
        for (int g = 0; g < G; ++g) {
            acc[g] = Block ? Step::block(acc[g], key, window + Step::lanes * g)
                           : Step::add(acc[g], key, window + Step::lanes * g);
        }
    }
}

// Positions [from, to) of those outside the exact region, in order (those
// before it, then those after it), counted as count_positions does.
template <class Step, int G>
KORVANE_RULE_INLINE void count_outside(const RulePattern& pattern, std::size_t from, std::size_t to,
                                       const std::uint8_t* mapped, typename Step::Acc (&acc)[G]) {
    const std::size_t before = pattern.fixed_begin;
    const std::size_t fixed = pattern.fixed_end - pattern.fixed_begin;
    if (from < before) {
        const std::size_t end = (to < before) ? to : before;
        count_positions<Step, G>(pattern, from, end - from, mapped + from, acc);
        from = end;
    }
    if (from < to) {
        count_positions<Step, G>(pattern, from + fixed, to - from, mapped + from + fixed, acc);
    }
}

// Whether a lane may still pass once the exact region is counted on a copy of
// its counts: the region as a filter before the last positions are counted.
template <class Step, int G>
KORVANE_RULE_INLINE bool region_trial_passes(const RulePattern& pattern, const std::uint8_t* mapped,
                                             const typename Step::Acc (&acc)[G],
                                             typename Step::Limit limit) {
    typename Step::Acc best = Step::zero();
#pragma GCC unroll 16
    for (int g = 0; g < G; ++g) {
        typename Step::Acc trial = acc[g];
        for (std::size_t q = pattern.fixed_begin; q < pattern.fixed_end; ++q) {
            trial = Step::block(trial, Step::key(pattern, q), mapped + q + Step::lanes * g);
        }
        best = (g == 0) ? trial : Step::best(best, trial);
    }
    return Step::within(best, limit) != 0;
}

// How the short scan counts a pattern with an exact region: the first `early`
// positions outside it (0: no trial), the region on a copy of the counts
// tested against trial_limit, then the rest.
template <class Step>
struct RegionTrial {
    std::size_t early;
    typename Step::Limit trial_limit;
};

// m <= 255: reports first_start + i for each lane i < valid whose window matches.
template <class Step, int G>
KORVANE_RULE_INLINE bool scan_short_group(const RulePattern& pattern, const std::uint8_t* mapped,
                                          std::size_t first_start, std::size_t valid,
                                          typename Step::Limit limit,
                                          const RegionTrial<Step>& region_trial, MatchSink& sink) {
    typename Step::Acc acc[G];
#pragma GCC unroll 16
    for (int g = 0; g < G; ++g) acc[g] = Step::zero();
    // The positions outside the exact region first, the region tested on the
    // way where that pays; where no lane is within budget over them, as in
    // most groups, the region costs nothing more.
    // (Lanes past valid may pass the tests; they are masked below.)
    const std::size_t fixed_begin = pattern.fixed_begin, fixed_end = pattern.fixed_end;
    const std::size_t outside = pattern.m - (fixed_end - fixed_begin);
    const std::size_t early = region_trial.early;
    if (early != 0) {
        count_outside<Step, G>(pattern, 0, early, mapped, acc);
        if (!region_trial_passes<Step, G>(pattern, mapped, acc, region_trial.trial_limit)) {
            return true;
        }
    }
    count_outside<Step, G>(pattern, early, outside, mapped, acc);
    if (!any_lane_within<Step, G>(acc, limit)) return true;
    if (fixed_end != fixed_begin) {
        count_positions<Step, G, true>(pattern, fixed_begin, fixed_end - fixed_begin,
                                       mapped + fixed_begin, acc);
        if (!any_lane_within<Step, G>(acc, limit)) return true;
    }
    std::uint64_t hits[G];
#pragma GCC unroll 16
    for (int g = 0; g < G; ++g) hits[g] = Step::within(acc[g], limit);
    for (int g = 0; g < G; ++g) {
        const std::size_t first_lane = Step::lanes * g;
        if (!report_hits(hits[g] & lanes_below(valid, first_lane), first_start + first_lane,
                         sink)) {
            return false;
        }
    }
    return true;
}

// m <= 255: the text is mapped a block at a time; the block's alignments run
// in groups, then in single registers, the last one partly valid.
template <class Step>
KORVANE_RULE_TARGET SearchStatus scan_short(const RulePattern& pattern, const std::uint8_t* text,
                                            std::size_t n, std::size_t max_mismatches,
                                            MatchSink& sink) {
    constexpr std::size_t lanes = Step::lanes;
    constexpr std::size_t group_lanes = Step::group * lanes;
    static_assert(rule_block_alignments % group_lanes == 0, "blocks hold whole groups");
    alignas(64) std::uint8_t mapped[rule_block_alignments + lp_lane_count_limit + rule_map_slack];
    const std::size_t m = pattern.m;
    const std::size_t alignments = n - m + 1;
    const typename Step::Limit limit =
        Step::limit(m - (pattern.fixed_end - pattern.fixed_begin), max_mismatches);
    // A lane that misses the region is past any budget once the region is
    // counted (on AVX2, cleared below early - max_mismatches equal bytes).
    const std::size_t early = plan_region_trial(pattern, max_mismatches, group_lanes).early;
    const RegionTrial<Step> region_trial{early,
                                         Step::limit(early != 0 ? early : m, max_mismatches)};
    for (std::size_t block = 0; block < alignments; block += rule_block_alignments) {
        const std::size_t count = (alignments - block < rule_block_alignments)
                                      ? alignments - block
                                      : rule_block_alignments;
        const std::uint8_t* const bytes =
            map_window<Step>(text, n, block, round_up(count, lanes) + m - 1, mapped);
        // The map reads a block in one burst; the lines of the next block are
        // asked for a group at a time, between the groups' counting.
        const std::size_t next_block = block + rule_block_alignments;
        std::size_t start = 0;
        for (; count - start >= group_lanes; start += group_lanes) {
            prefetch_lines(text, n, next_block + start, group_lanes);
            if (!scan_short_group<Step, Step::group>(pattern, bytes + start, block + start,
                                                     group_lanes, limit, region_trial, sink)) {
                return SearchStatus::stopped;
            }
        }
        for (; start < count; start += lanes) {
            if (!scan_short_group<Step, 1>(pattern, bytes + start, block + start, count - start,
                                           limit, region_trial, sink)) {
                return SearchStatus::stopped;
            }
        }
    }
    return SearchStatus::finished;
}

// m > 255: a group of alignments at a time, the pattern in parts of 255
// positions, each part's text mapped on its own; the lane counts go into the
// group's 32-bit totals after each part.
template <class Step>
KORVANE_RULE_TARGET SearchStatus scan_long(const RulePattern& pattern, const std::uint8_t* text,
                                           std::size_t n, std::size_t max_mismatches,
                                           MatchSink& sink) {
    constexpr std::size_t lanes = Step::lanes;
    constexpr int G = Step::long_group;
    constexpr std::size_t group_lanes = G * lanes;
    static_assert(group_lanes <= lp_lane_count_limit + 1, "m > 255 exceeds the group");
    alignas(64) std::uint8_t mapped[group_lanes + lp_lane_count_limit + rule_map_slack];
    alignas(64) std::uint8_t counts[lanes];
    std::uint32_t totals[group_lanes];
    const std::size_t m = pattern.m;
    const std::size_t alignments = n - m + 1;
    for (std::size_t start = 0; start < alignments; start += group_lanes) {
        const std::size_t valid =
            (alignments - start < group_lanes) ? alignments - start : group_lanes;
        for (std::size_t done = 0; done < m; done += lp_lane_count_limit) {
            const std::size_t part =
                (m - done < lp_lane_count_limit) ? m - done : lp_lane_count_limit;
            const std::uint8_t* const bytes =
                map_window<Step>(text, n, start + done, group_lanes + part - 1, mapped);
            typename Step::Acc acc[G];
#pragma GCC unroll 16
            for (int g = 0; g < G; ++g) acc[g] = Step::zero();
            count_positions<Step, G>(pattern, done, part, bytes, acc);
            for (int g = 0; g < G && lanes * g < valid; ++g) {
                Step::mismatches(acc[g], part, counts);
                std::uint32_t* group_totals = totals + lanes * g;
                for (std::size_t b = 0; b < lanes; ++b) {
                    group_totals[b] = (done == 0 ? 0 : group_totals[b]) + counts[b];
                }
            }
        }
        // The exact region, where a lane is within budget: counted again on
        // its own, a lane that misses any of its positions is left out.
        std::uint64_t intact[G];
        for (int g = 0; g < G; ++g) intact[g] = ~std::uint64_t{0};
        bool any_within = false;
        for (std::size_t i = 0; i < valid; ++i) any_within |= totals[i] <= max_mismatches;
        if (!any_within) continue;
        for (std::size_t done = pattern.fixed_begin; done < pattern.fixed_end;
             done += lp_lane_count_limit) {
            const std::size_t part = (pattern.fixed_end - done < lp_lane_count_limit)
                                         ? pattern.fixed_end - done
                                         : lp_lane_count_limit;
            const std::uint8_t* const bytes =
                map_window<Step>(text, n, start + done, group_lanes + part - 1, mapped);
            typename Step::Acc acc[G];
#pragma GCC unroll 16
            for (int g = 0; g < G; ++g) acc[g] = Step::zero();
            count_positions<Step, G>(pattern, done, part, bytes, acc);
            for (int g = 0; g < G; ++g) intact[g] &= Step::within(acc[g], Step::limit(part, 0));
        }
        for (std::size_t i = 0; i < valid; ++i) {
            if (totals[i] <= max_mismatches && (intact[i / lanes] >> (i % lanes) & 1u) != 0 &&
                !sink.accept(start + i)) {
                return SearchStatus::stopped;
            }
        }
    }
    return SearchStatus::finished;
}

template <class Step>
KORVANE_RULE_TARGET SearchStatus scan_with(const RulePattern& pattern, const std::uint8_t* text,
                                           std::size_t n, std::size_t max_mismatches,
                                           MatchSink& sink) {
    if (pattern.m <= lp_lane_count_limit) {
        return scan_short<Step>(pattern, text, n, max_mismatches, sink);
    }
    return scan_long<Step>(pattern, text, n, max_mismatches, sink);
}

// The pass of an instruction set: its Folded steps, its Bases steps (the
// bases rule is the degenerate one with a single bit, or none, per position)
// or its Same steps (the exact rule: Folded's on the text as it is).
template <class Folded, class Bases, class Same>
KORVANE_RULE_TARGET SearchStatus scan_rule(const RulePattern& pattern, const std::uint8_t* text,
                                           std::size_t n, std::size_t max_mismatches,
                                           MatchSink& sink) {
    if (reads_bases(pattern.rule)) {
        return scan_with<Bases>(pattern, text, n, max_mismatches, sink);
    }
    if (pattern.rule == MatchRule::exact) {
        return scan_with<Same>(pattern, text, n, max_mismatches, sink);
    }
    return scan_with<Folded>(pattern, text, n, max_mismatches, sink);
}

}  // namespace
}  // namespace korvane
