// HitBuffer: a Python object that owns one block of hits from the parallel
// driver and lends it out through the buffer protocol (one dimension, a
// struct format per item), so that numpy.frombuffer wraps it without a copy.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>

#include "../../search/parallel/parallel_search.hpp"

namespace korvane {

// Creates the HitBuffer type for the module; null with an exception set.
PyObject* make_hit_buffer_type(PyObject* module) noexcept;

// A memoryview of a new HitBuffer of type `type` that takes the block from
// `items`, or null with an exception set (the block then stays with `items`
// when the owner could not be made).
PyObject* hit_buffer_from(PyObject* type, HeapArray<std::int64_t>& items) noexcept;
PyObject* hit_buffer_from(PyObject* type, HeapArray<std::uint32_t>& items) noexcept;

}  // namespace korvane
