// A FASTA text searched where it lies, for a file mapped in memory. The text
// is cut into parts that threads take one at a time; a thread copies its
// part's sequence without line breaks into a buffer small enough for its
// core's own cache and searches it there at once, so each byte comes from
// memory once. A part may begin inside a line: it reads the rest of that line
// as sequence and learns, once the parts before it are known, whether the
// line was a header's (its hits are then dropped). Hits are the same for
// every number of threads and every part size. Raw text (any bytes, one
// record, no lines) goes through the same parts and threads, each searched in
// place (or where its read put it), without a copy.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/match_sink.hpp"
#include "many/pattern_set.hpp"

namespace korvane {

// Small enough that the last parts of a stretch keep every thread busy.
constexpr std::size_t default_scan_part = 128 * 1024;
constexpr std::size_t no_position = SIZE_MAX;

// Asked by the calling thread between its searches and while it waits for the
// other threads; false stops the scan (a signal to answer).
using ScanBetween = bool (*)(void* context) noexcept;

struct FastaScanRequest {
    // The whole file: header lines and the windows of a part's last hits
    // may be read past `end`, up to `size`.
    const std::uint8_t* text = nullptr;
    std::size_t size = 0;
    // The same file open for reading, or -1. Threads then read every byte
    // with pread() and `text` is never read: a mapping whose file shrinks
    // faults (SIGBUS) where its pages are gone, a read just comes up short.
    int fd = -1;
    // text[begin] is at a line start or inside a sequence line (never inside
    // a header line); begin <= end <= size.
    std::size_t begin = 0;
    std::size_t end = 0;
    // Position in its record of the first sequence byte from begin on.
    std::uint64_t offset = 0;
    const PatternSet* set = nullptr;
    const ByteSpan* patterns = nullptr;  // the set's patterns, for mismatch counts
    std::size_t threads = 1;
    std::size_t part_bytes = 0;  // 0: default_scan_part
    bool want_text = true;       // the matched windows too
    // Raw bytes: text[begin, end) is the sequence of the record going on, as
    // it lies (no headers, line breaks or binary data); hits are its slot 0,
    // line_breaks is 0 and binary_at no_position.
    bool raw = false;
    // between(between_context), at most every `poll` (null: never asked).
    // Every thread searches a few milliseconds of work at a time (by the
    // set's cost), so a stop is answered that soon however long the patterns.
    ScanBetween between = nullptr;
    void* between_context = nullptr;
    std::chrono::milliseconds poll{25};
};

// A record that begins in the scan: its '>' and the end of its header line
// (the index of the '\n', or the file's size).
struct FastaHeader {
    std::size_t begin;
    std::size_t end;
};

// Records are numbered in the scan: 0 the record going on at `begin` (empty
// when a header starts there), r + 1 the one of headers[r].
struct FastaScanResult {
    // Where the next scan begins: `end`, or past a header line that crosses it.
    std::size_t stop = 0;
    // The first byte of binary data (NUL; above 127 outside header lines), or
    // no_position. Then only records that begin before it are given, and the
    // one it lies in is not whole.
    std::size_t binary_at = no_position;
    std::size_t line_breaks = 0;  // '\n' in text[begin, stop) (not set with binary_at)
    // With fd: a read came up short of `size` (the file shrank), or failed
    // with read_errno; the rest of the result is then unusable.
    bool file_changed = false;
    int read_errno = 0;
    std::vector<FastaHeader> headers;
    std::vector<std::uint64_t> lengths;  // sequence bytes in the scan, per record
    // The hits, by record in order; within a record in no set order.
    std::vector<std::int64_t> hit_record;
    std::vector<std::uint32_t> hit_pattern;
    std::vector<std::int64_t> hit_start;  // in the record
    std::vector<std::uint32_t> hit_mismatches;
    std::vector<std::uint8_t> matched;  // want_text: each hit's window, one after another
};

// Scans text[begin, end) as described above. Returns finished; stopped when
// between() said so, or out_of_memory, with the result unusable; never throws.
SearchStatus scan_fasta(const FastaScanRequest& request, FastaScanResult& result) noexcept;

}  // namespace korvane
