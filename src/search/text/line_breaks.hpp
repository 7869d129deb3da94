// FASTA sequence text without its line breaks: copies a stretch of a record's
// lines into a destination, dropping '\n' and '\r', and stops where the record
// ends (a '>' that begins a line), where binary data begins, or where the
// destination is full. Large stretches are cut into parts that threads count
// and then copy, each part to its own place; the result is the same for every
// number of threads and every part size.
#pragma once

#include <cstddef>
#include <cstdint>

namespace korvane {

// The bytes are taken in order, `at line start` being true when the byte
// before is '\n' (for source[0]: the caller's `line_start`):
//   '>' at line start   stop (header)
//   NUL, above 127      stop (binary)
//   '\n', '\r'          dropped ('\n' counted in line_breaks)
//   any other byte      copied; when the destination is already full, stop
// So once the destination is full the line breaks after it are still taken,
// and source[consumed] shows whether the record goes on. Up to 32 bytes of the
// destination past those written may be written over too (vectors are stored
// whole), never past its capacity.
struct SequenceCopy {
    std::size_t consumed = 0;     // source bytes taken (copied or dropped)
    std::size_t written = 0;      // bytes written to the destination
    std::size_t line_breaks = 0;  // '\n' among the bytes taken
    bool header = false;          // source[consumed] is a '>' at line start
    bool binary = false;          // source[consumed] is NUL or above 127
};

// Least source bytes a thread is given: below this, starting it costs more
// than the work.
constexpr std::size_t default_copy_part = std::size_t{1} << 20;
// Parts of one round at most, whatever the number of threads asked for.
constexpr std::size_t most_copy_parts = 64;

// Copies from source[0, n) into dest[0, capacity) as described above, with up
// to `threads` threads (the calling thread one of them) on parts of at least
// `part_bytes` source bytes (0: default_copy_part). Never throws; without
// threads to be had, the calling thread does every part.
SequenceCopy copy_sequence(const std::uint8_t* source, std::size_t n, std::uint8_t* dest,
                           std::size_t capacity, bool line_start, std::size_t threads = 1,
                           std::size_t part_bytes = 0) noexcept;

}  // namespace korvane
