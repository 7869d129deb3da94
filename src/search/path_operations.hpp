// What each instruction-set path runs: one row of functions per path, so that
// a search picks all of its code with one lookup. The rows are filled in
// path_operations.cpp; the functions are declared in lp_kernels.hpp and
// ngram_kernels.hpp.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kernel.hpp"
#include "match_sink.hpp"
#include "ngram_kernels.hpp"

namespace korvane {

struct PathOperations {
    // The exact n-gram finder (find_exact_ngram's contract).
    const std::uint8_t* (*find_exact_ngram)(const std::uint8_t* haystack,
                                            std::size_t haystack_length, const std::uint8_t* needle,
                                            std::size_t needle_length,
                                            std::uint32_t needle_sum) noexcept;
    // One piece of the n-gram partition search; false when the sink asked to stop.
    bool (*search_piece)(const detail::PieceSearch& piece, MatchSink& sink) noexcept;
    // The lp scan with 32-bit counters (scan_lp_scalar's contract).
    SearchStatus (*scan_lp)(const std::uint8_t* subsequence, std::size_t m,
                            const std::uint8_t* sequence, std::size_t n, std::size_t max_l_dist,
                            std::uint32_t* ring, MatchSink& sink) noexcept;
};

// The row of kernel; the scalar row when this CPU does not run kernel, so
// that no entry point ever runs an instruction the CPU lacks. Every *_using
// entry point follows this rule.
const PathOperations& path_operations(Kernel kernel) noexcept;

}  // namespace korvane
