// _korvane_plain: the four functions of _korvane, parsed and answered by the
// same frame, but always on the scalar kernel. It exists only as the
// benchmarks' baseline and is never installed.
#define PY_SSIZE_T_CLEAN
#include <Python.h>


#include "call_frame.hpp"
#include "dispatch/path_choice.hpp"
#include "lp/lp_search.hpp"
#include "ngram/ngram_search.hpp"

namespace {

korvane::SearchStatus scalar_lp(const std::uint8_t* subsequence, std::size_t subsequence_length,
                                const std::uint8_t* sequence, std::size_t sequence_length,
                                std::size_t max_l_dist, korvane::MatchSink& sink) noexcept {
    return korvane::search_lp_using(korvane::Path::scalar, subsequence, subsequence_length,
                                    sequence, sequence_length, max_l_dist, sink);
}

korvane::SearchStatus scalar_ngrams(const std::uint8_t* subsequence,
                                    std::size_t subsequence_length, const std::uint8_t* sequence,
                                    std::size_t sequence_length, std::size_t max_l_dist,
                                    korvane::MatchSink& sink) noexcept {
    return korvane::search_ngrams_using(korvane::Path::scalar, subsequence, subsequence_length,
                                        sequence, sequence_length, max_l_dist, sink);
}

// With METH_VARARGS, args is the tuple of positional arguments; the first parameter, the module,
// is not needed.
PyObject* korvane_find_near_matches_lp_byteslike(PyObject*, PyObject* args) {
    return korvane::find_near_matches(args, scalar_lp);
}

PyObject* korvane_find_near_matches_ngrams_byteslike(PyObject*, PyObject* args) {
    return korvane::find_near_matches(args, scalar_ngrams);
}

PyObject* korvane_has_near_matches_lp_byteslike(PyObject*, PyObject* args) {
    return korvane::has_near_matches(args, scalar_lp);
}

PyObject* korvane_has_near_matches_ngrams_byteslike(PyObject*, PyObject* args) {
    return korvane::has_near_matches(args, scalar_ngrams);
}

// The function objects keep pointers into this table, so it must have static storage. The null
// entry at the end is what stops Python's scan.
PyMethodDef plain_methods[] = {
    {"korvane_find_near_matches_lp_byteslike", korvane_find_near_matches_lp_byteslike,
     METH_VARARGS, "Every matching start, ascending (scalar kernel)."},
    {"korvane_find_near_matches_ngrams_byteslike", korvane_find_near_matches_ngrams_byteslike,
     METH_VARARGS, "Matching starts grouped by piece (scalar kernel)."},
    {"korvane_has_near_matches_lp_byteslike", korvane_has_near_matches_lp_byteslike,
     METH_VARARGS, "Whether any window matches (scalar kernel)."},
    {"korvane_has_near_matches_ngrams_byteslike", korvane_has_near_matches_ngrams_byteslike,
     METH_VARARGS, "Whether any window matches (scalar kernel)."},
    {nullptr, nullptr, 0, nullptr},
};

// A size of -1 means that the module keeps no per-module state and does not support
// sub-interpreters.
PyModuleDef plain_module = {
    PyModuleDef_HEAD_INIT, "_korvane_plain", nullptr, -1, plain_methods,
    nullptr,               nullptr,          nullptr, nullptr,
};

}  // namespace

// The import system looks for PyInit_ followed by the module name, hence the double underscore;
// renaming the module means changing this too. On failure it returns null with a Python exception
// set.
PyMODINIT_FUNC PyInit__korvane_plain(void) {
    return PyModule_Create(&plain_module);
}
