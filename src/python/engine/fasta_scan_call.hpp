// PatternSet.scan_fasta: a FASTA text (a mapped file) searched where it lies
// (src/search/text/fasta_scan.hpp), with the interpreter lock released.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "../../search/many/pattern_set.hpp"

namespace korvane {

// The method of a PatternSet whose prepared set and patterns are given.
PyObject* scan_fasta_call(const PatternSet* set, const ByteSpan* patterns, PyObject* args,
                          PyObject* kwargs) noexcept;

}  // namespace korvane
