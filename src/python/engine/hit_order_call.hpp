// korvane._engine.order_hits, ordered_rows and count_hits: a searched
// stretch's hits in the command's row order with their matched texts (all at
// once, or planned once and written a batch at a time), and per-record counts
// (src/search/rows/hit_order.hpp), with the interpreter lock released for
// large stretches.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace korvane {

PyObject* engine_order_hits(PyObject* module, PyObject* args) noexcept;
PyObject* engine_ordered_rows(PyObject* module, PyObject* args) noexcept;
PyObject* engine_count_hits(PyObject* module, PyObject* args) noexcept;

}  // namespace korvane
