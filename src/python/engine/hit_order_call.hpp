// korvane._engine.order_hits, ordered_rows and count_hits: a searched
// stretch's hits in the command's row order with their matched texts (all at
// once, or planned once and written a batch at a time), and per-record counts
// (src/search/rows/hit_order.hpp), with the interpreter lock released for
// large stretches.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "../../search/rows/hit_order.hpp"

namespace korvane {

PyObject* engine_order_hits(PyObject* module, PyObject* args) noexcept;
PyObject* engine_ordered_rows(PyObject* module, PyObject* args) noexcept;
PyObject* engine_count_hits(PyObject* module, PyObject* args) noexcept;

// The request and plan held by what order_hits(..., True) gave (`ordered`),
// for as long as the caller holds `ordered`; null with TypeError set when it
// is something else.
const HitOrderRequest* planned_order(PyObject* ordered, const HitOrderPlan*& plan) noexcept;
// Batch `batch` of a plan, checked: false with IndexError set.
bool check_planned_batch(const HitOrderPlan& plan, Py_ssize_t batch) noexcept;

}  // namespace korvane
