#include "engine_call.hpp"

#include <chrono>

#include "../../search/parallel/usable_cpus.hpp"
#include "../common/python_ref.hpp"
#include "../common/released_lock.hpp"
#include "hit_buffer.hpp"

namespace korvane {
namespace {

// An integer argument (an int, or any object with __index__, as numpy's integers) as a
// size_t; false with an exception for another type or a bool. Sets negative when it is
// below zero; clamps values past SIZE_MAX.
bool parse_size(PyObject* object, const char* name, std::size_t& value, bool& negative) noexcept {
    if (PyBool_Check(object) || !PyIndex_Check(object)) {
        PyErr_Format(PyExc_TypeError, "%s must be an int, not '%.100s'", name,
                     Py_TYPE(object)->tp_name);
        return false;
    }
    OwnedRef number_object(PyNumber_Index(object));
    if (!number_object) return false;
    int overflow = 0;
    const long long number = PyLong_AsLongLongAndOverflow(number_object.get(), &overflow);
    if (number == -1 && PyErr_Occurred()) return false;
    negative = overflow < 0 || (overflow == 0 && number < 0);
    value = overflow > 0 ? SIZE_MAX : (negative ? 0 : static_cast<std::size_t>(number));
    return true;
}

}  // namespace

EngineState* engine_state(PyObject* module) noexcept {
    return static_cast<EngineState*>(PyModule_GetState(module));
}

bool parse_max_mismatches(PyObject* object, std::size_t& value) noexcept {
    bool negative = false;
    if (!parse_size(object, "max_mismatches", value, negative)) return false;
    if (negative) {
        PyErr_SetString(PyExc_ValueError, "max_mismatches must be non-negative");
        return false;
    }
    return true;
}

bool parse_threads(PyObject* object, std::size_t& value) noexcept {
    if (object == Py_None) {
        value = usable_cpus();
        return true;
    }
    bool negative = false;
    if (PyBool_Check(object) || !PyIndex_Check(object)) {
        PyErr_Format(PyExc_TypeError, "threads must be an int or None, not '%.100s'",
                     Py_TYPE(object)->tp_name);
        return false;
    }
    if (!parse_size(object, "threads", value, negative)) return false;
    if (negative || value == 0) {
        PyErr_SetString(PyExc_ValueError, "threads must be at least 1");
        return false;
    }
    return true;
}

bool parse_chunk_size(PyObject* object, std::size_t& value) noexcept {
    // Set before the null test, so an absent argument yields 0, the value for automatic sizing.
    value = 0;
    if (object == nullptr) return true;
    bool negative = false;
    if (!parse_size(object, "chunk_size", value, negative)) return false;
    if (negative) {
        PyErr_SetString(PyExc_ValueError, "chunk_size must be non-negative");
        return false;
    }
    return true;
}

namespace {

struct RuleName {
    const char* name;
    MatchRule rule;
};

// One row per rule: the name the package gives it.
constexpr RuleName rule_names[] = {
    {"exact", MatchRule::exact},
    {"ignore_case", MatchRule::ignore_case},
    {"degenerate", MatchRule::degenerate},
    {"bases", MatchRule::bases},
};

}  // namespace

bool parse_rule(PyObject* object, MatchRule& rule) noexcept {
    rule = MatchRule::exact;
    if (object == nullptr) return true;
    if (!PyUnicode_Check(object)) {
        PyErr_Format(PyExc_TypeError, "rule must be a str, not '%.100s'", Py_TYPE(object)->tp_name);
        return false;
    }
    for (const RuleName& row : rule_names) {
        if (PyUnicode_CompareWithASCIIString(object, row.name) == 0) {
            rule = row.rule;
            return true;
        }
    }
    PyErr_Format(PyExc_ValueError,
                 "rule must be 'exact', 'ignore_case', 'degenerate' or 'bases', not %R", object);
    return false;
}

bool check_codes(MatchRule rule, const BufferView& pattern, const char* prefix) noexcept {
    if (rule != MatchRule::degenerate) return true;
    const std::size_t bad = first_non_iupac_code(pattern.data(), pattern.size());
    if (bad == pattern.size()) return true;
    OwnedRef byte(
        PyBytes_FromStringAndSize(reinterpret_cast<const char*>(pattern.data()) + bad, 1));
    if (!byte) return false;
    PyErr_Format(PyExc_ValueError,
                 "%spattern byte %R at position %zu is not an IUPAC nucleotide code", prefix,
                 byte.get(), bad + 1);
    return false;
}

bool check_signals(void* released) noexcept {
    return static_cast<ReleasedLock*>(released)->holding([] { return PyErr_CheckSignals(); }) == 0;
}

bool in_main_thread(const EngineState* state) noexcept {
    return PyThread_get_thread_ident() == state->main_thread;
}

bool run_released(EngineState* state, ParallelSearch& search, SearchResult& result) noexcept {
    // Elsewhere than in the main thread the lock is not taken back at all
    // during the search.
    const bool main_thread = in_main_thread(state);
    SearchStatus status;
    {
        ReleasedLock released;
        search.run(main_thread ? check_signals : nullptr, &released, signal_poll);
        status = search.finish(result);
    }
    switch (status) {
        case SearchStatus::finished:
            return true;
        case SearchStatus::out_of_memory:
            PyErr_NoMemory();
            return false;
        case SearchStatus::stopped:
            if (PyErr_Occurred()) return false;  // a signal handler raised
            break;
    }
    PyErr_SetString(PyExc_RuntimeError, "the search stopped without a cause");
    return false;
}

PyObject* starts_and_mismatches(EngineState* state, SearchResult& result,
                                bool want_mismatches) noexcept {
    OwnedRef starts(hit_buffer_from(state->hit_buffer_type, result.starts));
    if (!starts) return nullptr;
    // OwnedRef drops one reference when it goes, so None needs one of its own here. PyTuple_Pack()
    // below adds its own references to both items, which leaves the two handles free to drop
    // theirs.
    if (!want_mismatches) Py_INCREF(Py_None);
    OwnedRef mismatches(want_mismatches ? hit_buffer_from(state->hit_buffer_type, result.mismatches)
                                        : Py_None);
    if (!mismatches) return nullptr;
    return PyTuple_Pack(2, starts.get(), mismatches.get());
}

}  // namespace korvane
