// What each instruction-set path runs: one row of functions per path, so that
// a search picks all of its code with one lookup and a new path adds a row
// instead of a branch in every search. The rows are filled in
// path_operations.cpp; the functions are declared in lp_kernels.hpp, lp_joint.hpp,
// ngram_kernels.hpp, lp_rule_kernels.hpp, ngram_filter.hpp, multi_filter.hpp,
// neighbour_filter.hpp, short_filter.hpp and line_copy.hpp.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/match_sink.hpp"
#include "dispatch/path_choice.hpp"
#include "lp/lp_joint.hpp"
#include "lp/lp_rule_kernels.hpp"
#include "many/multi_filter.hpp"
#include "many/neighbour_filter.hpp"
#include "many/short_filter.hpp"
#include "ngram/ngram_filter.hpp"
#include "ngram/ngram_kernels.hpp"
#include "text/line_copy.hpp"

namespace korvane {

// Every member of every row is set, none is null: each operation has a plain
// form, which the scalar row holds, and the callers call without a test.
struct PathOperations {
    Path path;  // the path of the row
    // The exact n-gram finder (find_exact_ngram's contract).
    const std::uint8_t* (*find_exact_ngram)(const std::uint8_t* haystack,
                                            std::size_t haystack_length, const std::uint8_t* needle,
                                            std::size_t needle_length,
                                            std::uint32_t needle_sum) noexcept;
    // One piece of the n-gram partition search; false when the sink asked to stop.
    bool (*search_piece)(const detail::PieceSearch& piece, MatchSink& sink) noexcept;
    // The lp scan with 32-bit counters (scan_lp_scalar's contract).
    SearchStatus (*scan_lp)(const std::uint8_t* pattern, std::size_t m, const std::uint8_t* text,
                            std::size_t n, std::size_t max_mismatches, std::uint32_t* ring,
                            MatchSink& sink) noexcept;
    // The lp scan under the case-blind and IUPAC rules (RulePass's contract).
    RulePass scan_lp_rule;
    // A few patterns counted in one pass (JointPass's contract).
    JointPass scan_joint;
    // The filtered n-gram search for one pattern (FilteredNgramPass's contract).
    detail::FilteredNgramPass search_filtered;
    // The many-pattern filter's probe loop (PieceScanFunction's contract).
    detail::PieceScanFunction scan_pieces;
    // The text map of the bases and degenerate rules' tables (BaseLetterMap's contract).
    detail::BaseLetterMap map_base_letters;
    // The neighbourhood filter's probe loop (NeighbourScanFunction's contract).
    detail::NeighbourScanFunction scan_neighbours;
    // The short-pattern bitmap's pass (ShortScanFunction's contract).
    detail::ShortScanFunction scan_short;
    // The packed step of the line-break copy (LineCopyPass's contract).
    LineCopyPass copy_lines;
};

// The row of path; the scalar row when this CPU does not run path, so
// that no entry point ever runs an instruction the CPU lacks. Every *_using
// entry point follows this rule.
const PathOperations& path_operations(Path path) noexcept;

}  // namespace korvane
