// How a pattern byte matches a text byte: exactly, without ASCII case, as an
// IUPAC nucleotide code that stands for one or more bases, or as a base.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/match_sink.hpp"
#include "dispatch/path_choice.hpp"

namespace korvane {

enum class MatchRule : std::uint8_t {
    exact,        // equal bytes
    ignore_case,  // ASCII letters without case, other bytes exactly
    // The pattern byte is a code (A C G T U R Y S W K M B D H V N, either
    // case); it matches a text base (A C G T, U read as T, either case) that
    // it stands for. A text byte that is not a base matches no code.
    degenerate,
    // Pattern and text bytes are bases (A C G T, U read as T, either case); a
    // pattern base matches the same text base, and any other byte on either
    // side (N, the other codes, gaps) matches nothing: the aligners' rule.
    bases,
};

// Positions [begin, end) of a pattern that allow no mismatch, whatever the
// search's k; begin == end for none.
struct ExactRegion {
    std::size_t begin;
    std::size_t end;
};

// Whether the rule compares the bases that bytes stand for (degenerate,
// bases), which its passes test as one bit per base.
constexpr bool reads_bases(MatchRule rule) noexcept {
    return rule == MatchRule::degenerate || rule == MatchRule::bases;
}

// The bases a code stands for as a 4-bit set (A 1, C 2, G 4, T 8), or 0 when
// the byte is not a code.
std::uint8_t iupac_code_bases(std::uint8_t code) noexcept;

// The base a text byte is, as one bit of that set, or 0 when it is none.
std::uint8_t text_base(std::uint8_t byte) noexcept;

// Index of the first byte of pattern[0, length) that is not an IUPAC code,
// or length when every byte is one.
std::size_t first_non_iupac_code(const std::uint8_t* pattern, std::size_t length) noexcept;

// Whether a text byte matches a pattern byte under the rule.
bool bytes_match(MatchRule rule, std::uint8_t pattern_byte, std::uint8_t text_byte) noexcept;

// Positions q < m at which window[q] does not match pattern[q].
std::size_t window_mismatches(MatchRule rule, const std::uint8_t* pattern,
                              const std::uint8_t* window, std::size_t m) noexcept;

// The rolling-scan search under a rule: reports in ascending order, each once,
// every start s <= n - m whose window has at most max_mismatches positions
// that do not match and matches every position of exact (end <= m). The exact
// rule without an exact region is search_lp_using. Under the degenerate rule
// every pattern byte must be a code.
SearchStatus search_lp_rule_using(Path path, MatchRule rule, const std::uint8_t* pattern,
                                  std::size_t m, const std::uint8_t* text, std::size_t n,
                                  std::size_t max_mismatches, MatchSink& sink,
                                  ExactRegion exact = {0, 0}) noexcept;

}  // namespace korvane
