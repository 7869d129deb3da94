// The step of the line-break copy (line_breaks.hpp) that each instruction-set
// path may do faster: 16 text bytes at a time, at most one of them a line
// break, packed without it, branch-free. It stops before any 16 bytes that
// hold two line breaks (short lines), a '>' at a line start, or too little
// room, and leaves those to the plain copy, which then comes back to it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace korvane {

// source[pos, end) holds no '\r' and no binary byte; dest has room up to
// capacity. pos, out and line_breaks move on by what was copied, and
// line_start stays whether source[pos - 1] is '\n' (at entry: the caller's).
struct LineCopy {
    const std::uint8_t* source;
    std::size_t pos;
    std::size_t end;
    std::uint8_t* dest;
    std::size_t out;
    std::size_t capacity;
    std::size_t line_breaks;
    bool line_start;
};

using LineCopyPass = void (*)(LineCopy& copy) noexcept;

namespace detail {

// The plain path leaves every byte to the plain copy.
void copy_lines_plain(LineCopy& copy) noexcept;
#if defined(__x86_64__)
void copy_lines_avx2(LineCopy& copy) noexcept;
#endif

}  // namespace detail
}  // namespace korvane
