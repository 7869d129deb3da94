// The driver of the joint scan (lp_joint.hpp), written once and compiled per
// instruction set: define KORVANE_JOINT_TARGET (the target attribute of the
// instruction set), then include it; its templates have internal linkage.
//
// A Step type carries one instruction set:
//   Word; words (64-bit words per Word); group (Words counted side by side)
//   load(at), zero(), ones(), both(a, b), either(a, b), differ(a, b)   a & b, a | b, a ^ b
//   sum3(a, b, c), majority(a, b, c), either_both(a, b, c)   a ^ b ^ c, the carry of
//                                a + b + c, a | (b & c)
//   Shift; shift_by(s); bits_from(lo, hi, shift)   per 64-bit lane, bits s.. of hi:lo
//   store(out, word)
//   build(keys, text, bytes, rows, stride, words)  for each key i, words words of
//                                set bits at rows + i * stride: bit j of word w set
//                                when text[64 w + j] does not match key i (text
//                                past bytes read as 0)
// (No include guard: each instruction set's file includes it once.)

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "lp/lp_joint.hpp"
#include "lp/lp_kernels.hpp"
#include "lp/lp_rule_kernels.hpp"

#define KORVANE_JOINT_INLINE KORVANE_JOINT_TARGET __attribute__((always_inline)) inline

namespace korvane {
namespace {

// Alignments per block: the text's key bits of a block stay in the core's cache
// while every pattern is counted over them.
constexpr std::size_t joint_block = 4096;
constexpr std::size_t joint_block_words = joint_block / 64;
// Words of a key's row: the block's, the longest window's beyond it, and the
// word each load reads past its own.
constexpr std::size_t joint_stride = joint_block_words + kJointLongest / 64 + 2;

// Bits of the 64 alignments from first_lane that lie below valid.
inline std::uint64_t joint_lanes_below(std::size_t valid, std::size_t first_lane) {
    if (valid <= first_lane) return 0;
    const std::size_t count = valid - first_lane;
    return count >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << count) - 1;
}

// The mismatch bits of position q for the group's Words from word first_word.
template <class Step>
KORVANE_JOINT_INLINE void position_bits(const std::uint8_t* keys, std::size_t q,
                                        const std::uint64_t* rows, std::size_t first_word,
                                        typename Step::Word (&missed)[Step::group]) {
    const std::uint64_t* row = rows + keys[q] * joint_stride + first_word + (q >> 6);
    const typename Step::Shift shift = Step::shift_by(static_cast<unsigned>(q & 63));
#pragma GCC unroll 4
    for (int g = 0; g < Step::group; ++g) {
        const std::uint64_t* at = row + g * Step::words;
        missed[g] = Step::bits_from(Step::load(at), Step::load(at + 1), shift);
    }
}

// Adds carry, of the weight of plane `from`, into planes [from, Planes); what
// passes the last plane sets over.
template <class Step, unsigned Planes>
KORVANE_JOINT_INLINE void carry_up(typename Step::Word (&planes)[Planes + 1],
                                   typename Step::Word& over, typename Step::Word carry,
                                   unsigned from) {
#pragma GCC unroll 4
    for (unsigned plane = from; plane + 1 < Planes; ++plane) {
        const typename Step::Word next = Step::both(planes[plane], carry);
        planes[plane] = Step::differ(planes[plane], carry);
        carry = next;
    }
    if constexpr (Planes > 0) {
        if (from < Planes) {
            over = Step::either_both(over, planes[Planes - 1], carry);
            planes[Planes - 1] = Step::differ(planes[Planes - 1], carry);
            return;
        }
    }
    over = Step::either(over, carry);
}

// Counts positions [from, to) of the pattern into the bit planes of the
// Step::group Words of alignments from word first_word of the block: Planes
// bit planes (the count's low bits), over set once a count passes them. Two
// positions go in at a time, a full adder with the lowest plane. With Fixed,
// a mismatch sets over at once.
template <class Step, unsigned Planes, bool Fixed>
KORVANE_JOINT_INLINE void count_positions(const std::uint8_t* keys, std::size_t from,
                                          std::size_t to, const std::uint64_t* rows,
                                          std::size_t first_word,
                                          typename Step::Word (&planes)[Step::group][Planes + 1],
                                          typename Step::Word (&over)[Step::group]) {
    using Word = typename Step::Word;
    constexpr int G = Step::group;
    std::size_t q = from;
    if constexpr (Planes > 0 && !Fixed) {
        for (; q + 2 <= to; q += 2) {
            Word first[G], second[G];
            position_bits<Step>(keys, q, rows, first_word, first);
            position_bits<Step>(keys, q + 1, rows, first_word, second);
#pragma GCC unroll 4
            for (int g = 0; g < G; ++g) {
                const Word carry = Step::majority(planes[g][0], first[g], second[g]);
                planes[g][0] = Step::sum3(planes[g][0], first[g], second[g]);
                carry_up<Step, Planes>(planes[g], over[g], carry, 1);
            }
        }
    }
    for (; q < to; ++q) {
        Word missed[G];
        position_bits<Step>(keys, q, rows, first_word, missed);
#pragma GCC unroll 4
        for (int g = 0; g < G; ++g) {
            if constexpr (Fixed) {
                over[g] = Step::either(over[g], missed[g]);
            } else {
                carry_up<Step, Planes>(planes[g], over[g], missed[g], 0);
            }
        }
    }
}

// Positions [from, to) of those outside the pattern's exact region, in order
// (those before it, then those after it), counted as count_positions does.
template <class Step, unsigned Planes>
KORVANE_JOINT_INLINE void count_outside(const JointPattern& pattern, std::size_t from,
                                        std::size_t to, const std::uint64_t* rows,
                                        std::size_t first_word,
                                        typename Step::Word (&planes)[Step::group][Planes + 1],
                                        typename Step::Word (&over)[Step::group]) {
    const std::size_t before = pattern.fixed.begin;
    const std::size_t fixed = pattern.fixed.end - pattern.fixed.begin;
    if (from < before) {
        const std::size_t end = (to < before) ? to : before;
        count_positions<Step, Planes, false>(pattern.keys, from, end, rows, first_word, planes,
                                             over);
        from = end;
    }
    if (from < to) {
        count_positions<Step, Planes, false>(pattern.keys, from + fixed, to + fixed, rows,
                                             first_word, planes, over);
    }
}

// The windows whose counts are at most max_mismatches, a bit per alignment,
// into out (group * words words); returns whether any is.
template <class Step, unsigned Planes>
KORVANE_JOINT_INLINE bool store_within(const typename Step::Word (&planes)[Step::group][Planes + 1],
                                       const typename Step::Word (&over)[Step::group],
                                       std::size_t max_mismatches, std::uint64_t* out) {
    using Word = typename Step::Word;
    constexpr int G = Step::group;
#pragma GCC unroll 4
    for (int g = 0; g < G; ++g) {
        // count > max_mismatches, from the low plane up: where the budget's
        // bit is set a count exceeds it only with that bit set too and the
        // lower bits exceeding; where it is clear, with that bit or them.
        Word above = Step::zero();
        for (unsigned plane = 0; plane < Planes; ++plane) {
            above = ((max_mismatches >> plane) & 1) != 0 ? Step::both(above, planes[g][plane])
                                                         : Step::either(above, planes[g][plane]);
        }
        const Word within = Step::differ(Step::either(above, over[g]), Step::ones());
        Step::store(out + g * Step::words, within);
    }
    std::uint64_t any = 0;
    for (std::size_t w = 0; w < G * Step::words; ++w) any |= out[w];
    return any != 0;
}

// The windows of the group at first_word that have at most max_mismatches
// mismatches, a bit per alignment, into out (group * words words). With early
// (plan_region_trial's), the exact region is counted first, then early
// positions outside it, and a group where no window is still within budget
// ends there: the region as a filter.
template <class Step, unsigned Planes>
KORVANE_JOINT_INLINE void match_group(const JointPattern& pattern, std::size_t early,
                                      const std::uint64_t* rows, std::size_t first_word,
                                      std::size_t max_mismatches, std::uint64_t* out) {
    using Word = typename Step::Word;
    constexpr int G = Step::group;
    Word planes[G][Planes + 1];
    Word over[G];
#pragma GCC unroll 4
    for (int g = 0; g < G; ++g) {
        over[g] = Step::zero();
        for (unsigned plane = 0; plane <= Planes; ++plane) planes[g][plane] = Step::zero();
    }
    // A miss in the region sets over, which no later count clears.
    const std::size_t outside = pattern.m - (pattern.fixed.end - pattern.fixed.begin);
    count_positions<Step, Planes, true>(pattern.keys, pattern.fixed.begin, pattern.fixed.end, rows,
                                        first_word, planes, over);
    if (early != 0) {
        count_outside<Step, Planes>(pattern, 0, early, rows, first_word, planes, over);
        if (!store_within<Step, Planes>(planes, over, max_mismatches, out)) return;
    }
    count_outside<Step, Planes>(pattern, early, outside, rows, first_word, planes, over);
    store_within<Step, Planes>(planes, over, max_mismatches, out);
}

template <class Step, unsigned Planes>
KORVANE_JOINT_TARGET SearchStatus scan_joint_planes(const JointKeys& keys,
                                                    const JointPattern* patterns, std::size_t count,
                                                    const std::uint8_t* text, std::size_t n,
                                                    std::size_t max_mismatches) {
    constexpr std::size_t group_words = Step::group * Step::words;
    static_assert(joint_block_words % group_words == 0, "blocks hold whole groups");
    alignas(64) std::uint64_t rows[kJointMostKeys * joint_stride];
    // Words a group reads past the block's valid ones are read, never used.
    std::memset(rows, 0, keys.count * joint_stride * sizeof(std::uint64_t));
    std::size_t most_alignments = 0, longest = 0;
    for (std::size_t p = 0; p < count; ++p) {
        if (patterns[p].alignments > most_alignments) most_alignments = patterns[p].alignments;
        if (patterns[p].m > longest) longest = patterns[p].m;
    }
    alignas(64) std::uint64_t within[group_words];
    // Each pattern's test of its exact region part way (lp_rule_kernels.hpp),
    // from the chance that a random base matches its positions.
    std::size_t early[kJointMostPatterns];
    for (std::size_t p = 0; p < count; ++p) {
        std::uint8_t sets[kJointLongest];
        for (std::size_t q = 0; q < patterns[p].m; ++q) sets[q] = keys.values[patterns[p].keys[q]];
        const RulePattern rule_pattern{
            keys.rule, patterns[p].m, patterns[p].fixed.begin, patterns[p].fixed.end,
            sets,      nullptr};
        early[p] =
            patterns[p].fixed.end == patterns[p].fixed.begin
                ? joint_prefix_trial(rule_pattern, max_mismatches, group_words * 64)
                : plan_region_trial(rule_pattern, max_mismatches, group_words * 64, true).early;
    }
    for (std::size_t block = 0; block < most_alignments; block += joint_block) {
        const std::size_t block_alignments =
            (most_alignments - block < joint_block) ? most_alignments - block : joint_block;
        // The words of the windows' bytes and the one loaded past them.
        std::size_t words = (block_alignments + longest - 1 + 63) / 64 + 1;
        if (words > joint_stride) words = joint_stride;
        const std::size_t bytes = (n - block < words * 64) ? n - block : words * 64;
        Step::build(keys, text + block, bytes, rows, joint_stride, words);
        for (std::size_t p = 0; p < count; ++p) {
            const JointPattern& pattern = patterns[p];
            if (pattern.alignments <= block) continue;
            const std::size_t valid = (pattern.alignments - block < joint_block)
                                          ? pattern.alignments - block
                                          : joint_block;
            for (std::size_t word = 0; word * 64 < valid; word += group_words) {
                match_group<Step, Planes>(pattern, early[p], rows, word, max_mismatches, within);
                for (std::size_t w = 0; w < group_words; ++w) {
                    const std::size_t first_lane = (word + w) * 64;
                    if (!report_hits(within[w] & joint_lanes_below(valid, first_lane),
                                     block + first_lane, *pattern.sink)) {
                        return SearchStatus::stopped;
                    }
                }
            }
        }
    }
    return SearchStatus::finished;
}

// Planes enough for every count up to the budget: its bit width.
template <class Step>
KORVANE_JOINT_TARGET SearchStatus scan_joint_with(const JointKeys& keys,
                                                  const JointPattern* patterns, std::size_t count,
                                                  const std::uint8_t* text, std::size_t n,
                                                  std::size_t max_mismatches) {
    if (max_mismatches == 0) {
        return scan_joint_planes<Step, 0>(keys, patterns, count, text, n, max_mismatches);
    }
    if (max_mismatches == 1) {
        return scan_joint_planes<Step, 1>(keys, patterns, count, text, n, max_mismatches);
    }
    if (max_mismatches <= 3) {
        return scan_joint_planes<Step, 2>(keys, patterns, count, text, n, max_mismatches);
    }
    if (max_mismatches <= 7) {
        return scan_joint_planes<Step, 3>(keys, patterns, count, text, n, max_mismatches);
    }
    return scan_joint_planes<Step, 4>(keys, patterns, count, text, n, max_mismatches);
}

}  // namespace
}  // namespace korvane

#undef KORVANE_JOINT_INLINE
