// korvane._engine.format_hits, format_planned, format_counts and row_header:
// the command's rows (src/search/rows/row_format.hpp) from a batch's hit
// columns or a planned batch of the row order, as bytes, with
// the interpreter lock released for large batches; escape_name, a name as the
// rows' columns hold it, for every other writer of such columns.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace korvane {

PyObject* engine_escape_name(PyObject* module, PyObject* name) noexcept;
PyObject* engine_format_hits(PyObject* module, PyObject* args) noexcept;
// The rows of one batch of order_hits(..., True)'s plan, formatted straight
// from the plan's request (no columns of the batch between).
PyObject* engine_format_planned(PyObject* module, PyObject* args) noexcept;
PyObject* engine_format_counts(PyObject* module, PyObject* args) noexcept;
PyObject* engine_row_header(PyObject* module, PyObject* args) noexcept;
// The module's ROW_FORMATS (every format, the table's order) and COUNT_FORMATS
// (those with count lines), from the table.
bool add_row_format_names(PyObject* module) noexcept;

}  // namespace korvane
