/*
 * Takes one buffer export of a Python object, holds it until release(), and turns down what cannot
 * be read as a flat run of bytes. acquire() drops an earlier export first, then goes from type
 * checks to properties that can be read only from the filled view_. A refusal leaves an exception
 * set and nothing held, so data() and size() may be used only after it returned true.
 */
#include "buffer_view.hpp"

namespace korvane {

bool BufferView::acquire(PyObject* object, const char* name, bool writable) noexcept {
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
    if (view_.itemsize != 1) {
        PyErr_Format(PyExc_TypeError, "%s must have 1-byte items, not %zd-byte items (format '%s')",
                     name, view_.itemsize, view_.format != nullptr ? view_.format : "B");
        release();
        return false;
    }
    if (!PyBuffer_IsContiguous(&view_, 'C')) {
        PyErr_Format(PyExc_TypeError,
                     "%s must be a C-contiguous buffer, not a strided one; copy it first, "
                     "e.g. bytes(%s)",
                     name, name);
        release();
        return false;
    }
    // The export was requested without asking for write access, so a read-only object such as
    // bytes gets this far and is turned down here.
    if (writable && view_.readonly) {
        PyErr_Format(PyExc_TypeError, "%s must be a writable buffer, not a read-only '%.100s'",
                     name, Py_TYPE(object)->tp_name);
        release();
        return false;
    }
    return true;
}

void BufferView::release() noexcept {
    if (held_) {
        PyBuffer_Release(&view_);
        held_ = false;
    }
}

}  // namespace korvane
