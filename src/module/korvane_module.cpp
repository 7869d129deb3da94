// The _korvane module: its definition, method table and entry point.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "../search/instruction_paths.hpp"
#include "../search/lp_search.hpp"
#include "../search/ngram_search.hpp"
#include "call_frame.hpp"
#include "python_ref.hpp"

namespace {

PyObject* korvane_find_near_matches_lp_byteslike(PyObject*, PyObject* args) {
    return korvane::find_near_matches(args, korvane::search_lp);
}

PyObject* korvane_find_near_matches_ngrams_byteslike(PyObject*, PyObject* args) {
    return korvane::find_near_matches(args, korvane::search_ngrams);
}

PyObject* korvane_has_near_matches_lp_byteslike(PyObject*, PyObject* args) {
    return korvane::has_near_matches(args, korvane::search_lp);
}

PyObject* korvane_has_near_matches_ngrams_byteslike(PyObject*, PyObject* args) {
    return korvane::has_near_matches(args, korvane::search_ngrams);
}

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

// Adds value to the module under name; false with an exception set when
// either fails.
bool add_attribute(PyObject* module, const char* name, korvane::OwnedRef value) {
    if (!value || PyModule_AddObject(module, name, value.get()) < 0) return false;
    value.release();  // the module holds it now
    return true;
}

// _kernels: the names of the paths this CPU runs, best first; _kernel: the one
// the searches use. Private, for the tests, the CI scripts and benchmark labels.
bool add_kernel_attributes(PyObject* module) {
    korvane::OwnedRef names(PyList_New(0));
    if (!names) return false;
    for (const korvane::InstructionPath& path : korvane::kInstructionPaths) {
        if (!korvane::kernel_supported(path.kernel)) continue;
        korvane::OwnedRef name(PyUnicode_FromString(path.name));
        if (!name || PyList_Append(names.get(), name.get()) < 0) return false;
    }
    return add_attribute(module, "_kernels", korvane::OwnedRef(PyList_AsTuple(names.get()))) &&
           add_attribute(module, "_kernel",
                         korvane::OwnedRef(
                             PyUnicode_FromString(korvane::kernel_name(korvane::active_kernel()))));
}

}  // namespace

PyMODINIT_FUNC PyInit__korvane(void) {
    korvane::OwnedRef module(PyModule_Create2(&korvane_module, 1013));
    if (!module || !add_kernel_attributes(module.get())) return nullptr;
    return module.release();
}
