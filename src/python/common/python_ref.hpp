// Owning handle for one strong reference to a Python object.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace korvane {

class OwnedRef {
public:
    explicit OwnedRef(PyObject* object = nullptr) noexcept : object_(object) {}
    ~OwnedRef() { Py_XDECREF(object_); }
    OwnedRef(const OwnedRef&) = delete;
    OwnedRef& operator=(const OwnedRef&) = delete;

    PyObject* get() const noexcept { return object_; }
    explicit operator bool() const noexcept { return object_ != nullptr; }

    // Hands the reference to the caller.
    PyObject* release() noexcept {
        PyObject* object = object_;
        object_ = nullptr;
        return object;
    }

    // Takes over a new reference (or none), dropping the one held.
    void reset(PyObject* object) noexcept {
        Py_XDECREF(object_);
        object_ = object;
    }

private:
    PyObject* object_;
};

}  // namespace korvane
