#include "line_breaks_call.hpp"

#include <cstddef>

#include "../../search/text/line_breaks.hpp"
#include "../common/released_lock.hpp"
#include "buffer_view.hpp"
#include "engine_call.hpp"

namespace korvane {
namespace {

// An offset into a buffer of `size` bytes: 0 .. size.
bool check_offset(Py_ssize_t offset, std::size_t size, const char* name,
                  const char* buffer) noexcept {
    // An offset equal to size is allowed and leaves an empty rest. The sign is tested first, since
    // a negative value would turn into a huge one in the cast.
    if (offset < 0 || static_cast<std::size_t>(offset) > size) {
        PyErr_Format(PyExc_ValueError, "%s must be in 0..len(%s) = %zu, not %zd", name, buffer,
                     size, offset);
        return false;
    }
    return true;
}

// part_size: an int >= 0, 0 for the default.
bool parse_part_size(PyObject* object, std::size_t& value) noexcept {
    // bool is a subclass of int in Python, so True would pass as 1 without the second test.
    if (!PyLong_Check(object) || PyBool_Check(object)) {
        PyErr_Format(PyExc_TypeError, "part_size must be an int, not '%.100s'",
                     Py_TYPE(object)->tp_name);
        return false;
    }
    const Py_ssize_t size = PyLong_AsSsize_t(object);
    // -1 is also the error mark of PyLong_AsSsize_t. Without an exception it is a real -1, which
    // the next test rejects.
    if (size == -1 && PyErr_Occurred()) return false;
    if (size < 0) {
        PyErr_SetString(PyExc_ValueError, "part_size must be non-negative");
        return false;
    }
    value = static_cast<std::size_t>(size);
    return true;
}

}  // namespace

PyObject* engine_copy_sequence(PyObject*, PyObject* args) noexcept {
    PyObject *source_object, *dest_object, *threads_object, *part_object;
    Py_ssize_t start = 0, dest_start = 0;
    int line_start = 0;
    if (!PyArg_ParseTuple(args, "OnOnpOO:copy_sequence", &source_object, &start, &dest_object,
                          &dest_start, &line_start, &threads_object, &part_object)) {
        return nullptr;
    }
    BufferView source, dest;
    std::size_t threads = 1, part_bytes = 0;
    if (!source.acquire(source_object, "source") || !dest.acquire(dest_object, "dest", true) ||
        !check_offset(start, source.size(), "start", "source") ||
        !check_offset(dest_start, dest.size(), "dest_start", "dest") ||
        !parse_threads(threads_object, threads) || !parse_part_size(part_object, part_bytes)) {
        return nullptr;
    }
    const auto from = static_cast<std::size_t>(start);
    const auto into = static_cast<std::size_t>(dest_start);
    // Before the start, a line break is read from the source itself.
    const bool starts_line = from == 0 ? line_start != 0 : source.data()[from - 1] == '\n';
    SequenceCopy copied;
    {
        ReleasedLock released;
        copied =
            copy_sequence(source.data() + from, source.size() - from, dest.writable_data() + into,
                          dest.size() - into, starts_line, threads, part_bytes);
    }
    return Py_BuildValue("(nnnOO)", static_cast<Py_ssize_t>(copied.consumed),
                         static_cast<Py_ssize_t>(copied.written),
                         static_cast<Py_ssize_t>(copied.line_breaks),
                         copied.header ? Py_True : Py_False, copied.binary ? Py_True : Py_False);
}

}  // namespace korvane
