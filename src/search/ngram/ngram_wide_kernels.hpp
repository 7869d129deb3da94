// The body of the wide n-gram kernels, written once on 256-bit vectors and
// compiled per instruction set: included only by ngram_avx2.cpp and
// ngram_avx512.cpp, after they define
//   KORVANE_NGRAM_TARGET  the function attribute that enables the set,
//   KORVANE_NGRAM_MASKED  1 where AVX-512BW/VL byte-masked loads exist, else 0,
//   KORVANE_NGRAM_NAME(x) the name of x for that set.
// Everything here but the two entry points, which carry the set's name, has
// internal linkage, so no function compiled for a wide set can stand in for
// another file's copy at link time.
//
// The byte sums of 32 consecutive windows come from one prefix scan: the sum
// of window a + j + 1 is the sum of window a plus x[a + d + l] - x[a + l] for
// l <= j. Bytes are compared only at windows whose sum equals the needle's, in
// ascending order, so the first occurrence is the one found.
//
// 256-bit vectors on purpose: 512-bit ones run on fewer ports and lower the
// clock, which costs more than the wider step gains here.
//
// The parts, by role: ngram_wide_sums.hpp (window sums and loads),
// ngram_wide_heads.hpp (head checks), ngram_wide_scan.hpp (the scan),
// ngram_wide_verify.hpp (verification); this file holds the entry points.
#pragma once

#if !defined(KORVANE_NGRAM_TARGET) || !defined(KORVANE_NGRAM_MASKED) || !defined(KORVANE_NGRAM_NAME)
#error "ngram_wide_kernels.hpp is included by a kernel file only"
#endif

#include <cstdint>

#include "ngram/ngram_kernels.hpp"
#include "ngram/ngram_wide_scan.hpp"
#include "ngram/ngram_wide_verify.hpp"

namespace korvane {
namespace detail {

KORVANE_NGRAM_TARGET const std::uint8_t* KORVANE_NGRAM_NAME(find_exact_ngram)(
    const std::uint8_t* haystack, std::size_t haystack_length, const std::uint8_t* needle,
    std::size_t needle_length, std::uint32_t needle_sum) noexcept {
    StopAtFirst stop;
    return scan_occurrences(haystack, haystack_length, haystack + haystack_length, needle,
                            needle_length, needle_sum, stop);
}

KORVANE_NGRAM_TARGET bool KORVANE_NGRAM_NAME(search_piece)(const PieceSearch& piece,
                                                           MatchSink& sink) noexcept {
    const std::size_t m = piece.pattern_length;
    const std::size_t n = piece.text_length;
    AcceptWindows accept(piece, sink);
    return scan_occurrences(piece.text + piece.offset, n - m + piece.piece_length, piece.text + n,
                            piece.pattern + piece.offset, piece.piece_length, piece.piece_sum,
                            accept) == nullptr;
}

}  // namespace detail
}  // namespace korvane
