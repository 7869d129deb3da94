// The frame every module function runs: argument parsing and validation with
// fixed messages, and the two ways a search's starts become a Python result.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>
#include <cstdint>

#include "../../search/common/match_sink.hpp"

namespace korvane {

using SearchFunction = SearchStatus (*)(const std::uint8_t* subsequence,
                                        std::size_t subsequence_length,
                                        const std::uint8_t* sequence, std::size_t sequence_length,
                                        std::size_t max_l_dist, MatchSink& sink) noexcept;

// f(subsequence, sequence, max_l_dist) -> list of every accepted start, in the
// order the search accepts them.
PyObject* find_near_matches(PyObject* args, SearchFunction search) noexcept;

// f(subsequence, sequence, max_l_dist) -> whether any start is accepted.
PyObject* has_near_matches(PyObject* args, SearchFunction search) noexcept;

}  // namespace korvane
