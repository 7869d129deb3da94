// PatternSet.scan_fasta: a FASTA text (a mapped file) searched where it lies
// (src/search/text/fasta_scan.hpp), with the interpreter lock released.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "../../search/many/pattern_set.hpp"
#include "engine_call.hpp"

namespace korvane {

// The method of a PatternSet whose prepared set and patterns are given. In
// the main thread the scan takes the lock back every 25 ms to run the signal
// handlers, and stops when one raised.
PyObject* scan_fasta_call(const EngineState* state, const PatternSet* set, const ByteSpan* patterns,
                          PyObject* args, PyObject* kwargs) noexcept;

}  // namespace korvane
