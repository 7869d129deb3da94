// The joint scan: a few patterns (a pattern and its reverse complement, say)
// counted in one pass over the text. The text is read once per block of 4096
// alignments into one bit per text byte and key (a key is what a pattern
// position asks of a text byte: an equal byte, a folded one, or one of a set of
// bases), set where the byte does not match. A pattern position q then gives
// the mismatch bits of 64 alignments at once, the key's bits from q on, and
// each alignment's count is kept across the bits of a few words (bit planes),
// saturating past the budget. Per 64 alignments a position costs a handful of
// word operations instead of 64 byte comparisons, so the pass runs well above
// the rolling scan's speed for each pattern, on the plain path too.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/match_rule.hpp"
#include "common/match_sink.hpp"
#include "lp/lp_rule_kernels.hpp"

namespace korvane {

// Limits of one joint pass: more distinct keys, longer patterns or larger
// budgets are searched one pattern at a time.
constexpr std::size_t kJointMostKeys = 8;
constexpr std::size_t kJointMostPatterns = 8;
constexpr std::size_t kJointLongest = 256;
constexpr std::size_t kJointMostMismatches = 15;

// The distinct keys of the patterns that a pass reads, under one rule.
struct JointKeys {
    MatchRule rule = MatchRule::exact;
    std::size_t count = 0;
    // Per key: the byte the text must equal (exact), its folded form
    // (ignore_case) or the set of bases that match (degenerate, bases; A 1,
    // C 2, G 4, T 8; 0 matches nothing).
    std::uint8_t values[kJointMostKeys] = {};
    // Per text byte: bit i set when it matches key i (the plain pass's map).
    std::uint8_t matches[256] = {};

    // The key of a pattern byte (a code under degenerate), added when new;
    // false when the keys are full.
    bool add(std::uint8_t pattern_byte, std::uint8_t& key) noexcept;
};

// One pattern of a pass: its positions as key numbers.
struct JointPattern {
    const std::uint8_t* keys;
    std::size_t m;
    ExactRegion fixed;       // positions that allow no mismatch ({0, 0}: none)
    std::size_t alignments;  // starts reported: those below this (each window within the text)
    MatchSink* sink;
};

// Reports, for each pattern, every start s < alignments whose window of
// text[0, n) has at most max_mismatches mismatching positions (none in
// fixed), in ascending order within each pattern. Requires 1 <= count <=
// kJointMostPatterns, every m <= kJointLongest with alignments + m - 1 <= n,
// keys.count <= kJointMostKeys and max_mismatches <= kJointMostMismatches.
// path_operations() picks one; a vector pass is called only when the CPU runs
// its path.
// For a pattern without an exact region: the positions a group counts before it
// tests whether any of its windows is still within budget, ending there when
// none is (0: no test), for the fewest expected steps per group of group_lanes
// alignments, from the chance that a random base matches each position (a
// quarter under a byte rule). Most windows of a random text are past a budget of
// 2 after 12 of 20 positions.
std::size_t joint_prefix_trial(const RulePattern& pattern, std::size_t max_mismatches,
                               std::size_t group_lanes) noexcept;

using JointPass = SearchStatus (*)(const JointKeys& keys, const JointPattern* patterns,
                                   std::size_t count, const std::uint8_t* text, std::size_t n,
                                   std::size_t max_mismatches) noexcept;

SearchStatus scan_joint_scalar(const JointKeys& keys, const JointPattern* patterns,
                               std::size_t count, const std::uint8_t* text, std::size_t n,
                               std::size_t max_mismatches) noexcept;

#if defined(__x86_64__)
SearchStatus scan_joint_avx2(const JointKeys& keys, const JointPattern* patterns, std::size_t count,
                             const std::uint8_t* text, std::size_t n,
                             std::size_t max_mismatches) noexcept;

SearchStatus scan_joint_avx512(const JointKeys& keys, const JointPattern* patterns,
                               std::size_t count, const std::uint8_t* text, std::size_t n,
                               std::size_t max_mismatches) noexcept;
#endif

}  // namespace korvane
