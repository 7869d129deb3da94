// Rolling mismatch-counter search under the case-blind and IUPAC rules, and
// under any rule with positions that must match, one pass per instruction
// set. The text is read through a byte map (its case folded, each base as one
// bit and others 0, or as it is), a block at a time into a small buffer; each
// pattern position becomes a key the mapped bytes are tested against, so the
// inner steps cost what the exact search's do.
//
// The positions that must match are counted last, each in one step as the
// others: a lane that misses one is blocked (on AVX-512 set past any budget,
// on AVX2 its match count cleared, the others' limit taken over the remaining
// positions; the scalar ring sets a counter's top bit), so the region costs
// no pass of its own and no check on the hits. The vector passes count them
// only in a group of alignments where a lane is within budget over the other
// positions: on most texts the region then costs nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "common/match_rule.hpp"
#include "common/match_sink.hpp"

namespace korvane {

// A pattern made ready for the rule passes.
struct RulePattern {
    MatchRule rule;  // exact (with an exact region only), ignore_case, degenerate or bases
    std::size_t m;
    // Positions [fixed_begin, fixed_end) allow no mismatch; when there are
    // any, m - (fixed_end - fixed_begin) exceeds the budget.
    std::size_t fixed_begin, fixed_end;
    // Per position: the folded byte (ignore_case), or its set of bases
    // (degenerate; under bases one bit, or none for a byte that is no base).
    const std::uint8_t* keys;
    // Degenerate and bases only, 16 bytes per position: 0xFF at index c when a mapped
    // text byte c matches the position, else 0.
    const std::uint8_t* tables;
};

// How the short vector passes (and the joint scan, lp_joint.hpp) count a
// pattern with an exact region: the positions outside it counted before the
// region is tested (early; 0 for no such test), chosen from the chance that a
// random base matches each position (a quarter under a byte rule) for the
// fewest expected steps per group of group_lanes alignments; and those steps
// per alignment, in positions. Without the test a pass counts the positions
// outside the region, and the region too where region_always_counted (the
// joint scan), else only in the rare groups still within budget.
struct RegionTrialPlan {
    std::size_t early;
    double positions;
};

RegionTrialPlan plan_region_trial(const RulePattern& pattern, std::size_t max_mismatches,
                                  std::size_t group_lanes,
                                  bool region_always_counted = false) noexcept;

// The mapped form of a text byte under the rule: folded, or its base bit
// (degenerate, bases).
std::uint8_t rule_text_map(MatchRule rule, std::uint8_t byte) noexcept;

// One heap block for the keys, the tables and the scalar pass's counter ring.
class RuleWorkspace {
public:
    // Requires 1 <= m <= UINT32_MAX, and rule != exact unless exact holds
    // positions (then m <= UINT32_MAX / 2); ready() is false when the memory
    // could not be had.
    RuleWorkspace(MatchRule rule, const std::uint8_t* pattern, std::size_t m,
                  ExactRegion exact = {0, 0}) noexcept;

    bool ready() const noexcept { return block_ != nullptr; }
    const RulePattern& pattern() const noexcept { return pattern_; }
    std::uint32_t* ring() const noexcept { return ring_; }

private:
    struct FreeDeleter {
        void operator()(void* block) const noexcept { std::free(block); }
    };
    std::unique_ptr<std::uint8_t, FreeDeleter> block_;
    RulePattern pattern_{};
    std::uint32_t* ring_ = nullptr;
};

// Each pass requires 1 <= m <= n, max_mismatches < m and m <= UINT32_MAX, and
// reports like search_lp_rule_using. Only the scalar pass uses the ring (the
// workspace's m counters); the vector passes count on the stack.
// path_operations() picks one; a vector pass is called only when the CPU runs
// its path.
using RulePass = SearchStatus (*)(const RulePattern& pattern, const std::uint8_t* text,
                                  std::size_t n, std::size_t max_mismatches, std::uint32_t* ring,
                                  MatchSink& sink) noexcept;

SearchStatus scan_lp_rule_scalar(const RulePattern& pattern, const std::uint8_t* text,
                                 std::size_t n, std::size_t max_mismatches, std::uint32_t* ring,
                                 MatchSink& sink) noexcept;

#if defined(__x86_64__)
SearchStatus scan_lp_rule_avx2(const RulePattern& pattern, const std::uint8_t* text, std::size_t n,
                               std::size_t max_mismatches, std::uint32_t* ring,
                               MatchSink& sink) noexcept;

SearchStatus scan_lp_rule_avx512(const RulePattern& pattern, const std::uint8_t* text,
                                 std::size_t n, std::size_t max_mismatches, std::uint32_t* ring,
                                 MatchSink& sink) noexcept;

// The avx512 path's pass: the 512-bit one on searches large enough to be
// worth its clock cost, as the exact search chooses, else the 256-bit one.
SearchStatus scan_lp_rule_avx512_sized(const RulePattern& pattern, const std::uint8_t* text,
                                       std::size_t n, std::size_t max_mismatches,
                                       std::uint32_t* ring, MatchSink& sink) noexcept;
#endif

}  // namespace korvane
