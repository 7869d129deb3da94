// The per-path functions of the exact n-gram finder and of the per-piece loop
// of the n-gram search. Each wide one is compiled for its instruction set
// inside its own file; path_operations() calls it only when the CPU runs it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/match_sink.hpp"

namespace korvane {
namespace detail {

// One piece of the partition search: the piece pattern[offset, offset +
// piece_length), with piece_sum = ngram_byte_sum of it, and everything needed
// to verify the windows around its occurrences.
struct PieceSearch {
    const std::uint8_t* pattern;
    std::size_t pattern_length;
    const std::uint8_t* text;
    std::size_t text_length;
    std::size_t max_mismatches;
    std::size_t offset;
    std::size_t piece_length;  // at least 1
    std::uint32_t piece_sum;
};

// Report every accepted start for one piece, in ascending order; false when
// the sink asked to stop. The plain path, one finder call per occurrence.
bool search_piece_scalar(const PieceSearch& piece, MatchSink& sink) noexcept;

#if defined(__x86_64__)
const std::uint8_t* find_exact_ngram_avx2(const std::uint8_t* haystack, std::size_t haystack_length,
                                          const std::uint8_t* needle, std::size_t needle_length,
                                          std::uint32_t needle_sum) noexcept;
const std::uint8_t* find_exact_ngram_avx512(const std::uint8_t* haystack,
                                            std::size_t haystack_length, const std::uint8_t* needle,
                                            std::size_t needle_length,
                                            std::uint32_t needle_sum) noexcept;

// The same for the wide paths.
bool search_piece_avx2(const PieceSearch& piece, MatchSink& sink) noexcept;
bool search_piece_avx512(const PieceSearch& piece, MatchSink& sink) noexcept;
#endif

}  // namespace detail
}  // namespace korvane
