// The step of the line-break copy (line_breaks.hpp) that each instruction-set
// path may do faster, without a branch per byte: lines shorter than 64 bytes
// go one a step; the rest 32 bytes at a time, '\r' dropped as '\n' is (the
// wide step: one more store for each dropped byte; where dropped bytes lie
// close together, one compress a step on the AVX-512 path, four 8-byte
// shuffles a step on AVX2). A step stops before
// bytes it cannot take (binary data), a '>' at a line start, or too little
// room, and leaves those to the plain copy, which then comes back to it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace korvane {

// dest has room up to capacity. pos, out and line_breaks move on by what was
// copied, and line_start stays whether source[pos - 1] is '\n' (at entry: the
// caller's).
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
// Lines of `narrowest` to 64 bytes (with their '\n'; the rest of a line begun
// before pos of any width), one a step, each stored whole; both wide paths use it. A step guesses
// that a line is as wide as the one before, so that its loads need not wait for the last step's
// compares (a branch on the guess instead); a line of another width takes a step to learn.
void copy_short_lines_avx2(LineCopy& copy, unsigned narrowest) noexcept;
// Any lines, '\r' dropped too, 32 bytes a step: a step stores its 32 bytes and
// then, after each byte it drops, the next 32 bytes of the text where they
// belong, each store overwriting the last one's bytes past its own: one store
// a step where nothing is dropped. Both wide paths use it.
void copy_lines_wide_avx2(LineCopy& copy) noexcept;
void copy_lines_avx512(LineCopy& copy) noexcept;
#endif

}  // namespace detail
}  // namespace korvane
