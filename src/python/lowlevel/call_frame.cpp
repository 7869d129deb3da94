#include "call_frame.hpp"

#include "../../search/dispatch/path_choice.hpp"
#include "../common/python_ref.hpp"

namespace korvane {
namespace {

struct SearchArguments {
    const std::uint8_t* subsequence;
    std::size_t subsequence_length;
    const std::uint8_t* sequence;
    std::size_t sequence_length;
    std::size_t max_l_dist;
};

// Returns false with an exception set when the arguments are refused. The
// checks run in a fixed order: parser, max_l_dist, lengths, empty subsequence.
bool parse_search_arguments(PyObject* args, SearchArguments& parsed) noexcept {
    const char* subsequence = nullptr;
    Py_ssize_t subsequence_length = 0;
    const char* sequence = nullptr;
    Py_ssize_t sequence_length = 0;
    int max_l_dist = 0;
    if (!PyArg_ParseTuple(args, "y#y#i", &subsequence, &subsequence_length, &sequence,
                          &sequence_length, &max_l_dist)) {
        return false;
    }
    if (max_l_dist < 0) {
        PyErr_SetString(PyExc_ValueError, "max_l_dist must be non-negative");
        return false;
    }
    if (subsequence_length < 0 || sequence_length < 0) {
        PyErr_SetString(PyExc_Exception, "an unknown error occurred");
        return false;
    }
    if (subsequence_length == 0) {
        PyErr_SetString(PyExc_ValueError, "subsequence must not be empty");
        return false;
    }
    parsed.subsequence = reinterpret_cast<const std::uint8_t*>(subsequence);
    parsed.subsequence_length = static_cast<std::size_t>(subsequence_length);
    parsed.sequence = reinterpret_cast<const std::uint8_t*>(sequence);
    parsed.sequence_length = static_cast<std::size_t>(sequence_length);
    parsed.max_l_dist = static_cast<std::size_t>(max_l_dist);
    return true;
}

// Warns once per process, at the first search, when KORVANE_KERNEL asked for a
// path that the searches do not run. False with the warning raised when the
// warnings filter turns it into an error.
bool warn_if_kernel_request_ignored() noexcept {
    static bool checked = false;  // the interpreter lock orders every call
    if (checked) return true;
    checked = true;
    const PathChoice& choice = path_choice();
    if (choice.honoured) return true;
    // The environment's bytes, undecodable ones kept as escapes.
    OwnedRef requested(PyUnicode_DecodeFSDefault(choice.requested));
    if (!requested) return false;
    return PyErr_WarnFormat(PyExc_RuntimeWarning, 1,
                            "KORVANE_KERNEL=%R names no instruction-set path this CPU runs; "
                            "the searches use %s",
                            requested.get(), path_name(choice.path)) == 0;
}

SearchStatus run(const SearchArguments& arguments, SearchFunction search, MatchSink& sink) {
    return search(arguments.subsequence, arguments.subsequence_length, arguments.sequence,
                  arguments.sequence_length, arguments.max_l_dist, sink);
}

// Appends every start to a list; stops the search, with the interpreter's
// exception standing, when an int or the list's growth fails.
class ListSink final : public MatchSink {
public:
    explicit ListSink(PyObject* list) noexcept : list_(list) {}

    bool accept(std::size_t start) noexcept override {
        OwnedRef value(PyLong_FromSize_t(start));
        if (!value || PyList_Append(list_, value.get()) < 0) {
            failed_ = true;
            return false;
        }
        return true;
    }

    bool failed() const noexcept { return failed_; }

private:
    PyObject* list_;
    bool failed_ = false;
};

// Remembers that a start was accepted and stops the search there.
class FirstMatchSink final : public MatchSink {
public:
    bool accept(std::size_t) noexcept override {
        found_ = true;
        return false;
    }

    bool found() const noexcept { return found_; }

private:
    bool found_ = false;
};

}  // namespace

PyObject* find_near_matches(PyObject* args, SearchFunction search) noexcept {
    SearchArguments arguments{};
    if (!parse_search_arguments(args, arguments) || !warn_if_kernel_request_ignored()) {
        return nullptr;
    }
    OwnedRef list(PyList_New(0));
    if (!list) return nullptr;
    ListSink sink(list.get());
    if (run(arguments, search, sink) == SearchStatus::out_of_memory) return PyErr_NoMemory();
    if (sink.failed()) return nullptr;
    return list.release();
}

PyObject* has_near_matches(PyObject* args, SearchFunction search) noexcept {
    SearchArguments arguments{};
    if (!parse_search_arguments(args, arguments) || !warn_if_kernel_request_ignored()) {
        return nullptr;
    }
    FirstMatchSink sink;
    if (run(arguments, search, sink) == SearchStatus::out_of_memory) return PyErr_NoMemory();
    return PyBool_FromLong(sink.found() ? 1 : 0);
}

}  // namespace korvane
