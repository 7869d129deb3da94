// HitBuffer: a Python object that owns one block of results (a block from
// the parallel driver, or a vector a scan filled) and lends it out through
// the buffer protocol (one dimension, a struct format per item), so that
// numpy.frombuffer and the engine's own calls read it where it lies.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <vector>

#include "../../search/parallel/parallel_search.hpp"

namespace korvane {

// Creates the HitBuffer type for the module; null with an exception set.
PyObject* make_hit_buffer_type(PyObject* module) noexcept;

// A memoryview of a new HitBuffer of type `type` that takes the block from
// `items`, or null with an exception set (the block then stays with `items`
// when the owner could not be made).
PyObject* hit_buffer_from(PyObject* type, HeapArray<std::int64_t>& items) noexcept;
PyObject* hit_buffer_from(PyObject* type, HeapArray<std::uint32_t>& items) noexcept;

// The same for a vector's items, without a copy: the HitBuffer takes the
// vector's block (`items` is left empty), and gives it back when the owner
// could not be made. `format` is the struct format of one item (of
// sizeof(T) bytes): "q", "I" or "B".
template <typename T>
PyObject* hit_buffer_from(PyObject* type, std::vector<T>& items, const char* format) noexcept;

extern template PyObject* hit_buffer_from(PyObject*, std::vector<std::int64_t>&,
                                          const char*) noexcept;
extern template PyObject* hit_buffer_from(PyObject*, std::vector<std::uint64_t>&,
                                          const char*) noexcept;
extern template PyObject* hit_buffer_from(PyObject*, std::vector<std::uint32_t>&,
                                          const char*) noexcept;
extern template PyObject* hit_buffer_from(PyObject*, std::vector<std::uint8_t>&,
                                          const char*) noexcept;

}  // namespace korvane
