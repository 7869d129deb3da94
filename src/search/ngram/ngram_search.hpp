// N-gram partition search: the pattern is cut into max_mismatches + 1 or more
// equal pieces; a window with at most max_mismatches differences keeps at least one
// piece intact, so exact occurrences of the pieces locate every match.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/match_sink.hpp"
#include "dispatch/path_choice.hpp"

namespace korvane {

// Reports matching starts grouped by piece (pieces in ascending offset, each
// piece's occurrences in ascending position). A start is reported once for
// every piece that stands unchanged at its own offset in the window.
SearchStatus search_ngrams(const std::uint8_t* pattern, std::size_t pattern_length,
                           const std::uint8_t* text, std::size_t text_length,
                           std::size_t max_mismatches, MatchSink& sink) noexcept;

// The same search on a chosen path; an unsupported path runs the scalar one.
SearchStatus search_ngrams_using(Path path, const std::uint8_t* pattern, std::size_t pattern_length,
                                 const std::uint8_t* text, std::size_t text_length,
                                 std::size_t max_mismatches, MatchSink& sink) noexcept;

}  // namespace korvane
