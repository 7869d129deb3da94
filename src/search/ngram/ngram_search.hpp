// N-gram partition search: the subsequence is cut into max_l_dist + 1 or more
// equal pieces; a window with at most max_l_dist differences keeps at least one
// piece intact, so exact occurrences of the pieces locate every match.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/match_sink.hpp"
#include "dispatch/kernel.hpp"

namespace korvane {

// Reports matching starts grouped by piece (pieces in ascending offset, each
// piece's occurrences in ascending position). A start is reported once for
// every piece that stands unchanged at its own offset in the window.
SearchStatus search_ngrams(const std::uint8_t* subsequence, std::size_t subsequence_length,
                           const std::uint8_t* sequence, std::size_t sequence_length,
                           std::size_t max_l_dist, MatchSink& sink) noexcept;

// The same search on a chosen kernel; an unsupported kernel runs the scalar one.
SearchStatus search_ngrams_using(Kernel kernel, const std::uint8_t* subsequence,
                                 std::size_t subsequence_length, const std::uint8_t* sequence,
                                 std::size_t sequence_length, std::size_t max_l_dist,
                                 MatchSink& sink) noexcept;

}  // namespace korvane
