#include "buffer_view.hpp"

#include <cstring>

namespace korvane {

bool BufferView::export_contiguous(PyObject* object, const char* name) noexcept {
    release();
    if (PyUnicode_Check(object)) {
        PyErr_Format(PyExc_TypeError,
                     "%s must be a bytes-like object, not str; encode it first, e.g. %s.encode()",
                     name, name);
        return false;
    }
    if (!PyObject_CheckBuffer(object)) {
        PyErr_Format(PyExc_TypeError, "%s must be a bytes-like object, not '%.100s'", name,
                     Py_TYPE(object)->tp_name);
        return false;
    }
    // Strides and format are asked for so that a strided or wide buffer is
    // exported as it is and refused here with a reason.
    if (PyObject_GetBuffer(object, &view_, PyBUF_RECORDS_RO) < 0) return false;
    held_ = true;
    return true;
}

namespace {

bool contiguous(Py_buffer& view, const char* name) noexcept {
    if (PyBuffer_IsContiguous(&view, 'C')) return true;
    PyErr_Format(PyExc_TypeError,
                 "%s must be a C-contiguous buffer, not a strided one; copy it first, "
                 "e.g. bytes(%s)",
                 name, name);
    return false;
}

// A struct format of one native 8-byte signed integer ('q', and 'l' or 'n'
// where they are 8 bytes), with an optional native-order prefix.
bool native_int64_format(const char* format) noexcept {
    // By the buffer protocol a null format means unsigned bytes, so it cannot describe int64
    // items.
    if (format == nullptr) return false;
    if (*format == '@') ++format;
    const bool native_size = *format != '=' && *format != '<';
    if (!native_size) ++format;
    // Exactly one type code may remain: '2q' fails because format[1] is not the terminator, and so
    // does '>q', whose prefix was not skipped above.
    if (format[0] == '\0' || format[1] != '\0') return false;
    if (format[0] == 'q') return true;
    if (!native_size) return false;  // standard sizes: 'l' is 4 bytes there
    return (format[0] == 'l' && sizeof(long) == 8) || (format[0] == 'n' && sizeof(Py_ssize_t) == 8);
}

}  // namespace

bool BufferView::acquire(PyObject* object, const char* name, bool writable) noexcept {
    if (!export_contiguous(object, name)) return false;
    if (view_.itemsize != 1) {
        PyErr_Format(PyExc_TypeError, "%s must have 1-byte items, not %zd-byte items (format '%s')",
                     name, view_.itemsize, view_.format != nullptr ? view_.format : "B");
        release();
        return false;
    }
    if (!contiguous(view_, name)) {
        release();
        return false;
    }
    if (writable && view_.readonly) {
        PyErr_Format(PyExc_TypeError, "%s must be a writable buffer, not a read-only '%.100s'",
                     name, Py_TYPE(object)->tp_name);
        release();
        return false;
    }
    return true;
}

bool BufferView::acquire_column(PyObject* object, const char* name, bool or_uint32) noexcept {
    if (!export_contiguous(object, name)) return false;
    const char* format = view_.format != nullptr ? view_.format : "B";
    const char* bare = *format == '@' ? format + 1 : format;
    const bool uint32 = or_uint32 && view_.itemsize == 4 && std::strcmp(bare, "I") == 0;
    if (!uint32 && (view_.itemsize != 8 || !native_int64_format(view_.format))) {
        PyErr_Format(PyExc_TypeError,
                     "%s must be a buffer of %s items, not %zd-byte items (format '%s')", name,
                     or_uint32 ? "int64 or uint32" : "int64", view_.itemsize, format);
        release();
        return false;
    }
    if (!contiguous(view_, name)) {
        release();
        return false;
    }
    return true;
}

bool BufferView::acquire_int64(PyObject* object, const char* name) noexcept {
    return acquire_column(object, name, false);
}

bool BufferView::acquire_int64_or_uint32(PyObject* object, const char* name) noexcept {
    return acquire_column(object, name, true);
}

void BufferView::release() noexcept {
    // The flag makes a repeated call do nothing, so a refusal, a new acquire and the destructor
    // can each call this without giving the same export back twice.
    if (held_) {
        PyBuffer_Release(&view_);
        held_ = false;
    }
}

}  // namespace korvane
