// Rolling mismatch-counter search: one pass over the text with a mismatch
// count for every alignment still open.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/match_sink.hpp"
#include "dispatch/path_choice.hpp"

namespace korvane {

// Reports, in ascending order and each once, every start s with
// 0 <= s <= n - m whose window text[s, s + m) differs from the pattern
// in at most max_mismatches bytes. The counter ring is taken from the heap before
// the max_mismatches >= m shortcut, so a failed allocation is reported even there.
SearchStatus search_lp(const std::uint8_t* pattern, std::size_t pattern_length,
                       const std::uint8_t* text, std::size_t text_length,
                       std::size_t max_mismatches, MatchSink& sink) noexcept;

// The same search on a chosen path; an unsupported path runs the scalar one.
SearchStatus search_lp_using(Path path, const std::uint8_t* pattern, std::size_t pattern_length,
                             const std::uint8_t* text, std::size_t text_length,
                             std::size_t max_mismatches, MatchSink& sink) noexcept;

}  // namespace korvane
