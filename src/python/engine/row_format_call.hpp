// korvane._engine.format_hits and format_counts: the command's rows
// (src/search/rows/row_format.hpp) from a batch's hit columns, as bytes, with
// the interpreter lock released for large batches; escape_name, a name as the
// rows' columns hold it, for every other writer of such columns.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace korvane {

PyObject* engine_escape_name(PyObject* module, PyObject* name) noexcept;
PyObject* engine_format_hits(PyObject* module, PyObject* args) noexcept;
PyObject* engine_format_counts(PyObject* module, PyObject* args) noexcept;

}  // namespace korvane
