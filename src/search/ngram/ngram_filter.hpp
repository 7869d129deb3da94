// Filtered n-gram search for one pattern: the pattern is cut into k + 1
// pieces as the partition search cuts them, and one pass over the text tests
// every piece at once for 64 (AVX-512), 32 (AVX2) or one (plain) positions.
// A window with at most k mismatches keeps one piece intact, so it passes the
// test of that piece; windows that pass are verified against the whole
// pattern. Pieces of eight bytes or more are tested by 64-bit words: on
// AVX-512 the text's words at 64 positions, from four or eight loads, against
// every piece's words (ngram_filter_body.hpp, the sweep); shorter pieces by
// four of their bytes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/match_rule.hpp"
#include "common/match_sink.hpp"
#include "dispatch/path_choice.hpp"

namespace korvane {

// The vector test takes patterns cut into at most this many pieces; more
// (k + 1 above it) run the rolling scan instead.
constexpr std::size_t kFilteredNgramMostPieces = 16;

// Reports in ascending order, each once, every start s <= n - m whose window
// text[s, s + m) differs from pattern[0, m) in at most k bytes and in none of
// exact (end <= m): the same starts as search_lp_rule_using under the exact
// rule. A candidate's region is verified before the rest of its window. An
// unsupported path runs the plain one.
SearchStatus search_ngrams_filtered_using(Path path, const std::uint8_t* pattern, std::size_t m,
                                          const std::uint8_t* text, std::size_t n, std::size_t k,
                                          MatchSink& sink, ExactRegion exact = {0, 0}) noexcept;

// Whether the filtered search is expected to beat the rolling scan on the
// path for a pattern of m bytes with k mismatches: a wide path, pieces
// long enough that the test is selective, and not too many of them.
bool ngram_filter_preferred(Path path, std::size_t m, std::size_t k) noexcept;

namespace detail {

// The bytes the vector test compares: for each piece, kFilterProbes bytes in
// a row from its start (its last byte repeated when the piece is shorter),
// so that one load of the text serves them all and the later bytes' compare
// masks are shifted into place.
constexpr std::size_t kFilterProbes = 4;

struct FilterPlan {
    std::size_t pieces;
    bool word_pieces;  // pieces of eight bytes or more, tested by their first eight
    std::uint32_t offset[kFilteredNgramMostPieces];                // piece starts
    std::uint8_t shift[kFilteredNgramMostPieces * kFilterProbes];  // from the piece start
    std::uint8_t byte[kFilteredNgramMostPieces * kFilterProbes];   // wanted there
    std::size_t exact_begin, exact_length;                         // the positions that must match
};

// The pass of a path: reports every matching start in ascending order, each
// once. Requires 1 <= m <= n, k < m and the plan of pattern, m and k.
// path_operations() picks one; a wide one is called only when the CPU runs its
// path.
using FilteredNgramPass = SearchStatus (*)(const FilterPlan& plan, const std::uint8_t* pattern,
                                           std::size_t m, const std::uint8_t* text, std::size_t n,
                                           std::size_t k, MatchSink& sink) noexcept;

SearchStatus search_filtered_scalar(const FilterPlan& plan, const std::uint8_t* pattern,
                                    std::size_t m, const std::uint8_t* text, std::size_t n,
                                    std::size_t k, MatchSink& sink) noexcept;
#if defined(__x86_64__)
SearchStatus search_filtered_avx2(const FilterPlan& plan, const std::uint8_t* pattern,
                                  std::size_t m, const std::uint8_t* text, std::size_t n,
                                  std::size_t k, MatchSink& sink) noexcept;
SearchStatus search_filtered_avx512(const FilterPlan& plan, const std::uint8_t* pattern,
                                    std::size_t m, const std::uint8_t* text, std::size_t n,
                                    std::size_t k, MatchSink& sink) noexcept;
#endif

}  // namespace detail
}  // namespace korvane
