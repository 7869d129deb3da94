// A held export of an argument's buffer: C-contiguous, 1-byte items, released
// when the holder goes, so that the object cannot be resized or closed while a
// search reads it.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>
#include <cstdint>

namespace korvane {

class BufferView {
public:
    BufferView() noexcept = default;
    ~BufferView() { release(); }
    BufferView(const BufferView&) = delete;
    BufferView& operator=(const BufferView&) = delete;

    // Exports object's buffer; false, with a TypeError naming the argument,
    // when it is a str, has no buffer, is not C-contiguous or has wider items
    // (or, when `writable` is asked for, is read-only).
    bool acquire(PyObject* object, const char* name, bool writable = false) noexcept;
    void release() noexcept;

    const std::uint8_t* data() const noexcept {
        return static_cast<const std::uint8_t*>(view_.buf);
    }
    std::size_t size() const noexcept { return static_cast<std::size_t>(view_.len); }
    // Only for a view acquired as writable.
    std::uint8_t* writable_data() const noexcept { return static_cast<std::uint8_t*>(view_.buf); }

private:
    Py_buffer view_{};
    bool held_ = false;
};

}  // namespace korvane
