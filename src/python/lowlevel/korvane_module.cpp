// The _korvane module: its definition, method table and entry point.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "../../search/lp/lp_search.hpp"
#include "../../search/ngram/ngram_search.hpp"
#include "call_frame.hpp"

namespace {

// Binds the shared call frame to one search; the frame parses args and builds the list. The module
// argument is not used.
PyObject* korvane_find_near_matches_lp_byteslike(PyObject*, PyObject* args) {
    return korvane::find_near_matches(args, korvane::search_lp);
}

PyObject* korvane_find_near_matches_ngrams_byteslike(PyObject*, PyObject* args) {
    return korvane::find_near_matches(args, korvane::search_ngrams);
}

// Uses the same search as the find function, but its sink stops at the first accepted start, so no
// list is built.
PyObject* korvane_has_near_matches_lp_byteslike(PyObject*, PyObject* args) {
    return korvane::has_near_matches(args, korvane::search_lp);
}

PyObject* korvane_has_near_matches_ngrams_byteslike(PyObject*, PyObject* args) {
    return korvane::has_near_matches(args, korvane::search_ngrams);
}

// METH_VARARGS delivers the arguments as one tuple, which the frame's PyArg_ParseTuple needs. The
// all-null entry ends the table and must stay last.
PyMethodDef korvane_methods[] = {
    {"korvane_find_near_matches_lp_byteslike", korvane_find_near_matches_lp_byteslike, METH_VARARGS,
     "DOCSTRING."},
    {"korvane_find_near_matches_ngrams_byteslike", korvane_find_near_matches_ngrams_byteslike,
     METH_VARARGS, "DOCSTRING."},
    {"korvane_has_near_matches_lp_byteslike", korvane_has_near_matches_lp_byteslike, METH_VARARGS,
     "DOCSTRING."},
    {"korvane_has_near_matches_ngrams_byteslike", korvane_has_near_matches_ngrams_byteslike,
     METH_VARARGS, "DOCSTRING."},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef korvane_module = {
    PyModuleDef_HEAD_INIT,
    "_korvane",       // name
    nullptr,          // no docstring
    -1,               // no per-module state
    korvane_methods,  // methods
    nullptr,          // slots
    nullptr,          // traverse
    nullptr,          // clear
    nullptr,          // free
};

}  // namespace

// The import system looks this function up by name: PyInit_ followed by _korvane, hence the two
// underscores. A null result carries the exception that the import raises.
PyMODINIT_FUNC PyInit__korvane(void) { return PyModule_Create2(&korvane_module, 1013); }
