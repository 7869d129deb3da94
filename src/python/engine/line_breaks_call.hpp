// korvane._engine.copy_sequence: FASTA sequence text without its line breaks
// (src/search/text/line_breaks.hpp), from any buffer into a writable one, with
// the interpreter lock released.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace korvane {

PyObject* engine_copy_sequence(PyObject* module, PyObject* args) noexcept;

}  // namespace korvane
