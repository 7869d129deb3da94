// korvane._engine.PatternSet: many patterns prepared once (the plain C++
// PatternSet) and searched in any number of texts through the parallel driver.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace korvane {

// Creates the PatternSet type for the module; null with an exception set.
PyObject* make_pattern_set_type(PyObject* module) noexcept;

}  // namespace korvane
