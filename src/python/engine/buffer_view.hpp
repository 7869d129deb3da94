// A held export of an argument's buffer: C-contiguous, 1-byte items (or, for
// columns of numbers, 8-byte signed integers), released when the holder goes,
// so that the object cannot be resized or closed while a search reads it.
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
    // Exports a column of int64 (a numpy int64 array, a memoryview or array of
    // format 'q', any C-contiguous buffer of native 8-byte signed integers);
    // false, with a TypeError naming the argument, for any other.
    bool acquire_int64(PyObject* object, const char* name) noexcept;
    // Exports a column of int64 (as acquire_int64) or of native uint32 (format
    // 'I', as the engine's scans give pattern indices and mismatch counts);
    // `wide()` tells which.
    bool acquire_int64_or_uint32(PyObject* object, const char* name) noexcept;
    bool wide() const noexcept { return view_.itemsize == 8; }
    void release() noexcept;

    const std::uint8_t* data() const noexcept {
        return static_cast<const std::uint8_t*>(view_.buf);
    }
    std::size_t size() const noexcept { return static_cast<std::size_t>(view_.len); }
    // Only for a view acquired by acquire_int64.
    const std::int64_t* int64_data() const noexcept {
        return static_cast<const std::int64_t*>(view_.buf);
    }
    // Items of a column (acquire_int64 or acquire_int64_or_uint32).
    std::size_t items() const noexcept {
        return view_.itemsize > 0 ? size() / static_cast<std::size_t>(view_.itemsize) : 0;
    }
    // Only for a view acquired as writable.
    std::uint8_t* writable_data() const noexcept { return static_cast<std::uint8_t*>(view_.buf); }

private:
    // A column of int64 items (or_uint32: or of uint32 items).
    bool acquire_column(PyObject* object, const char* name, bool or_uint32) noexcept;
    // The export itself, refused for a str, a non-buffer or a strided buffer.
    bool export_contiguous(PyObject* object, const char* name) noexcept;

    Py_buffer view_{};
    bool held_ = false;
};

}  // namespace korvane
