// What every search entry point of the engine shares: the module's state, the
// checks of the common arguments with messages that name them, and a search
// run with the interpreter lock released that answers signals meanwhile.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <chrono>
#include <cstddef>

#include "../../search/common/match_rule.hpp"
#include "../../search/parallel/parallel_search.hpp"
#include "buffer_view.hpp"

namespace korvane {

struct EngineState {
    PyObject* hit_buffer_type;
    PyObject* pattern_set_type;
    unsigned long main_thread;  // threading.main_thread().ident
};

EngineState* engine_state(PyObject* module) noexcept;

// max_mismatches: an int >= 0 (bool refused); values past what fits in a
// size_t are clamped, as every start matches from len(pattern) on.
bool parse_max_mismatches(PyObject* object, std::size_t& value) noexcept;

// threads: None for the CPUs this process may run on, else an int >= 1.
bool parse_threads(PyObject* object, std::size_t& value) noexcept;

// chunk size: 0 (or absent, null) to size chunks from the cost, else window
// starts per chunk.
bool parse_chunk_size(PyObject* object, std::size_t& value) noexcept;

// The rule a name gives ("exact", "ignore_case", "degenerate", "bases": korvane._query.Rule's
// values); null (the argument left out) is "exact". False with a TypeError for a non-str,
// a ValueError for another name.
bool parse_rule(PyObject* object, MatchRule& rule) noexcept;

// Under the degenerate rule every pattern byte must be an IUPAC code; false
// with a ValueError naming the first that is not (after `prefix`).
bool check_codes(MatchRule rule, const BufferView& pattern, const char* prefix) noexcept;

// How often a call without the lock looks at signals: well inside the ~100 ms
// in which Ctrl-C must be answered, rare enough to cost nothing.
constexpr std::chrono::milliseconds signal_poll(25);

// Takes the interpreter lock back for a moment to run the signal handlers;
// false when one raised (its exception stays set). `released`: the
// ReleasedLock of the call.
bool check_signals(void* released) noexcept;

// Whether this thread runs signal handlers (the main thread): only there does
// a call without the lock take it back to run them.
bool in_main_thread(const EngineState* state) noexcept;

// Runs the search with the interpreter lock released, the calling thread
// working too; in the main thread it takes the lock back every 25 ms, between
// its chunks and while it waits for the other workers, to run the signal
// handlers. False with an exception set when a handler raised (the workers
// are then stopped) or memory ran out.
bool run_released(EngineState* state, ParallelSearch& search, SearchResult& result) noexcept;

// (starts, mismatches or None) as HitBuffers; null with an exception set.
PyObject* starts_and_mismatches(EngineState* state, SearchResult& result,
                                bool want_mismatches) noexcept;

}  // namespace korvane
