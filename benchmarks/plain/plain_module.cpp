// _korvane_plain: the four functions of _korvane, parsed and answered by the
// same frame, but always on the scalar kernel. It exists only as the
// benchmarks' baseline and is never installed.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <initializer_list>

#include "call_frame.hpp"
#include "kernel.hpp"
#include "lp_search.hpp"
#include "ngram_search.hpp"

namespace {

korvane::SearchStatus scalar_lp(const std::uint8_t* subsequence, std::size_t subsequence_length,
                                const std::uint8_t* sequence, std::size_t sequence_length,
                                std::size_t max_l_dist, korvane::MatchSink& sink) noexcept {
    return korvane::search_lp_using(korvane::Kernel::scalar, subsequence, subsequence_length,
                                    sequence, sequence_length, max_l_dist, sink);
}

korvane::SearchStatus scalar_ngrams(const std::uint8_t* subsequence,
                                    std::size_t subsequence_length, const std::uint8_t* sequence,
                                    std::size_t sequence_length, std::size_t max_l_dist,
                                    korvane::MatchSink& sink) noexcept {
    return korvane::search_ngrams_using(korvane::Kernel::scalar, subsequence, subsequence_length,
                                        sequence, sequence_length, max_l_dist, sink);
}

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

// The kernel the searches of this build would choose in this process (the
// same choice _korvane makes from the same sources and KORVANE_KERNEL), so
// that the benchmark can say which path it timed.
PyObject* active_kernel_name(PyObject*, PyObject*) {
    return PyUnicode_FromString(korvane::kernel_name(korvane::active_kernel()));
}

PyObject* supported_kernel_names(PyObject*, PyObject*) {
    PyObject* names = PyList_New(0);
    if (names == nullptr) return nullptr;
    for (korvane::Kernel kernel :
         {korvane::Kernel::scalar, korvane::Kernel::avx2, korvane::Kernel::avx512}) {
        if (!korvane::kernel_supported(kernel)) continue;
        PyObject* name = PyUnicode_FromString(korvane::kernel_name(kernel));
        if (name == nullptr || PyList_Append(names, name) < 0) {
            Py_XDECREF(name);
            Py_DECREF(names);
            return nullptr;
        }
        Py_DECREF(name);
    }
    return names;
}

PyMethodDef plain_methods[] = {
    {"korvane_find_near_matches_lp_byteslike", korvane_find_near_matches_lp_byteslike,
     METH_VARARGS, "Every matching start, ascending (scalar kernel)."},
    {"korvane_find_near_matches_ngrams_byteslike", korvane_find_near_matches_ngrams_byteslike,
     METH_VARARGS, "Matching starts grouped by piece (scalar kernel)."},
    {"korvane_has_near_matches_lp_byteslike", korvane_has_near_matches_lp_byteslike,
     METH_VARARGS, "Whether any window matches (scalar kernel)."},
    {"korvane_has_near_matches_ngrams_byteslike", korvane_has_near_matches_ngrams_byteslike,
     METH_VARARGS, "Whether any window matches (scalar kernel)."},
    {"active_kernel_name", active_kernel_name, METH_NOARGS,
     "The kernel this build picks on this CPU under KORVANE_KERNEL."},
    {"supported_kernel_names", supported_kernel_names, METH_NOARGS,
     "The kernels this CPU can run."},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef plain_module = {
    PyModuleDef_HEAD_INIT, "_korvane_plain", nullptr, -1, plain_methods,
    nullptr,               nullptr,          nullptr, nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit__korvane_plain(void) {
    return PyModule_Create(&plain_module);
}
