// libFuzzer target: FASTA sequence text without its line breaks
// (line_breaks.hpp) against a byte-by-byte model, in one call and in calls
// resumed where the last stopped with destinations of random sizes, in one
// thread and in tiny parts on several; and each path's packed step on its
// own (whatever path the process runs), against the model of the bytes it
// took. Any difference aborts.
//
// Input layout: byte 0 chooses the threads, byte 1 the part size, byte 2
// whether the text starts a line and how its bytes are mapped (onto the bytes
// that matter: line breaks, '>', binary; onto long lines of bases with those
// now and then; or not at all), bytes 3-4 the first destination sizes (later
// ones come from the text); the rest is the text.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "dispatch/path_choice.hpp"
#include "dispatch/path_operations.hpp"
#include "fuzz_support.hpp"
#include "text/line_breaks.hpp"
#include "text/line_copy.hpp"

namespace {

using korvane::SequenceCopy;

struct Copied {
    SequenceCopy step;
    std::vector<std::uint8_t> bytes;
};

Copied model(const std::uint8_t* source, std::size_t n, std::size_t capacity, bool line_start) {
    Copied copied;
    bool at_line_start = line_start;
    std::size_t pos = 0;
    for (; pos < n; ++pos) {
        const std::uint8_t byte = source[pos];
        if (byte == '>' && at_line_start) {
            copied.step.header = true;
            break;
        }
        if (byte == 0 || byte > 127) {
            copied.step.binary = true;
            break;
        }
        if (byte == '\n') {
            ++copied.step.line_breaks;
        } else if (byte != '\r') {
            if (copied.bytes.size() == capacity) break;
            copied.bytes.push_back(byte);
        }
        at_line_start = byte == '\n';
    }
    copied.step.consumed = pos;
    copied.step.written = copied.bytes.size();
    return copied;
}

[[noreturn]] void fail(const char* what, std::size_t n, std::size_t capacity, std::size_t threads,
                       std::size_t part) {
    std::fprintf(stderr, "MISMATCH: %s (n=%zu capacity=%zu threads=%zu part=%zu)\n", what, n,
                 capacity, threads, part);
    std::abort();
}

bool same(const SequenceCopy& a, const SequenceCopy& b) {
    return a.consumed == b.consumed && a.written == b.written && a.line_breaks == b.line_breaks &&
           a.header == b.header && a.binary == b.binary;
}

// One call into a destination of exactly `capacity` bytes, against the model.
SequenceCopy check_call(const std::uint8_t* source, std::size_t n, std::size_t capacity,
                        bool line_start, std::size_t threads, std::size_t part) {
    const Copied expected = model(source, n, capacity, line_start);
    std::vector<std::uint8_t> zeros(capacity, 0);
    korvane_fuzz::ExactBlock dest(zeros.data(), capacity);
    const SequenceCopy got =
        korvane::copy_sequence(source, n, dest.data, capacity, line_start, threads, part);
    if (!same(got, expected.step)) fail("counts", n, capacity, threads, part);
    for (std::size_t i = 0; i < got.written; ++i) {
        if (dest.data[i] != expected.bytes[i]) fail("bytes", n, capacity, threads, part);
    }
    return got;
}

// Each supported path's packed step from the text's start: the bytes it took
// are bytes the model takes, giving the same bytes and counts; it writes
// nothing past the destination (an exact block).
void check_steps(const std::uint8_t* source, std::size_t n, std::size_t capacity, bool line_start) {
    using korvane::Path;
    for (Path path : {Path::scalar, Path::avx2, Path::avx512}) {
        if (!korvane::path_supported(path)) continue;
        std::vector<std::uint8_t> zeros(capacity, 0);
        korvane_fuzz::ExactBlock dest(zeros.data(), capacity);
        korvane::LineCopy copy{source, 0, n, dest.data, 0, capacity, 0, line_start};
        korvane::path_operations(path).copy_lines(copy);
        const Copied expected = model(source, copy.pos, capacity, line_start);
        const bool starts = copy.pos == 0 ? line_start : source[copy.pos - 1] == '\n';
        if (copy.pos > n || expected.step.consumed != copy.pos ||
            expected.bytes.size() != copy.out || expected.step.line_breaks != copy.line_breaks ||
            copy.line_start != starts) {
            fail(korvane::path_name(path), n, capacity, 1, 0);
        }
        for (std::size_t i = 0; i < copy.out; ++i) {
            if (dest.data[i] != expected.bytes[i])
                fail(korvane::path_name(path), n, capacity, 1, 0);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 5) return 0;
    const std::size_t threads = 1 + data[0] % 6;
    // Parts of 8 bytes or more: a round of tiny parts costs a wait of every
    // thread, and the resumed calls below make hundreds of calls.
    const std::size_t part = 8 + data[1] % 57;
    const bool line_start = (data[2] & 1) != 0;
    const unsigned mapping = (data[2] >> 1) % 3;
    std::size_t sizes[2] = {data[3] % 64u, data[4] % 64u};
    data += 5;
    size -= 5;
    // Mapped, most bytes are the ones that matter, or (long lines, for the
    // 32- and 64-byte steps) few of them are; else the text is as given.
    static const std::uint8_t alphabet[] = {'A', 'C', 'G', '\n', '\n', '\r', '>', 0, 0x80, 'T'};
    std::vector<std::uint8_t> text(size);
    for (std::size_t i = 0; i < size; ++i) {
        const std::uint8_t byte = data[i];
        if (mapping == 0) {
            text[i] = alphabet[byte % sizeof(alphabet)];
        } else if (mapping == 1) {
            text[i] = byte < 248 ? "ACGT"[byte & 3] : alphabet[3 + byte % 7];
        } else {
            text[i] = byte;
        }
    }
    korvane_fuzz::ExactBlock source(text.data(), size);
    check_steps(source.data, size, size, line_start);
    check_steps(source.data, size, sizes[0] + (size > 64 ? size / 2 : 0), line_start);

    // One call with room for everything, in one thread and in parts.
    const SequenceCopy whole = check_call(source.data, size, size, line_start, 1, 0);
    check_call(source.data, size, size, line_start, threads, part);

    // Resumed calls, as the readers make them, add up to the one call.
    std::size_t pos = 0, written = 0, line_breaks = 0;
    for (std::size_t round = 0;; ++round) {
        const std::size_t capacity =
            round < 2 ? sizes[round] : (pos < size ? data[pos] % 32u : 1) + (round % 3 == 0);
        const bool starts = pos == 0 ? line_start : source.data[pos - 1] == '\n';
        const SequenceCopy step =
            check_call(source.data + pos, size - pos, capacity, starts, threads, part);
        pos += step.consumed;
        written += step.written;
        line_breaks += step.line_breaks;
        if (step.header || step.binary || pos == size) {
            if (step.header != whole.header || step.binary != whole.binary) {
                fail("resumed stop", size, capacity, threads, part);
            }
            break;
        }
        if (round > 3 * size + 6) fail("no progress", size, capacity, threads, part);
    }
    if (pos != whole.consumed || written != whole.written || line_breaks != whole.line_breaks) {
        fail("resumed totals", size, size, threads, part);
    }
    return 0;
}
