// Rolling mismatch-counter search: one pass over the sequence with a mismatch
// count for every alignment still open.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/match_sink.hpp"
#include "dispatch/kernel.hpp"

namespace korvane {

// Reports, in ascending order and each once, every start s with
// 0 <= s <= n - m whose window sequence[s, s + m) differs from the subsequence
// in at most max_l_dist bytes. The counter ring is taken from the heap before
// the max_l_dist >= m shortcut, so a failed allocation is reported even there.
SearchStatus search_lp(const std::uint8_t* subsequence, std::size_t subsequence_length,
                       const std::uint8_t* sequence, std::size_t sequence_length,
                       std::size_t max_l_dist, MatchSink& sink) noexcept;

// The same search on a chosen kernel; an unsupported kernel runs the scalar one.
SearchStatus search_lp_using(Kernel kernel, const std::uint8_t* subsequence,
                             std::size_t subsequence_length, const std::uint8_t* sequence,
                             std::size_t sequence_length, std::size_t max_l_dist,
                             MatchSink& sink) noexcept;

}  // namespace korvane
