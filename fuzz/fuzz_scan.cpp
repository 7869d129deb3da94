// libFuzzer target: the FASTA scan (fasta_scan.hpp) against a model that
// parses the text line by line and searches each record whole, in stretches
// that resume where the last one stopped, on several threads with tiny parts,
// from memory or read with pread from a file in memory; and its raw mode
// (the text one record's sequence, any bytes) against the same search of the
// whole text. Any difference aborts.
//
// Input layout: byte 0 chooses the threads, byte 1 the part size, byte 2 the
// stretch (0: the whole text at once), byte 3 the mismatches, the number of
// patterns, whether the text's bytes are mapped onto the bytes that matter
// (line breaks, '>', binary), whether a file is read and whether the text is
// raw; then per pattern a length byte and its bases; the rest is the text.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <tuple>
#include <vector>

#include "fuzz_support.hpp"
#include "many/pattern_set.hpp"
#include "text/fasta_scan.hpp"

namespace {

// Asked as often as the scan asks (poll 0) and never stopping it: the result
// stays the model's while the calling thread polls between its searches and
// while it waits for its helpers.
bool go_on(void*) noexcept { return true; }

using Hit = std::tuple<std::uint32_t, std::int64_t, std::uint32_t, std::vector<std::uint8_t>>;

// One stretch of sequence between headers. The model fills it in one go, while the scan's side
// grows it over several calls.
struct Record {
    // Counts sequence bytes only: header lines, '\n' and '\r' are left out, so positions in hits
    // don't depend on how lines are wrapped.
    std::uint64_t length = 0;
    // Both sides sort this before comparing, so the order in which threads or patterns report hits
    // doesn't matter.
    std::vector<Hit> hits;
};

struct Parsed {
    std::vector<Record> records;  // [0] the sequence before the first header
    // An offset into the whole text, not into a record; no_position when the text has no binary
    // byte.
    std::size_t binary_at = korvane::no_position;
};

// Every hit of the patterns in one record's sequence, sorted.
Record searched(const std::vector<std::uint8_t>& sequence,
                const std::vector<std::vector<std::uint8_t>>& patterns, std::size_t k) {
    Record record;
    record.length = sequence.size();
    for (std::uint32_t p = 0; p < patterns.size(); ++p) {
        const std::vector<std::uint8_t>& pattern = patterns[p];
        for (std::size_t s = 0; s + pattern.size() <= sequence.size(); ++s) {
            std::uint32_t mismatches = 0;
            for (std::size_t q = 0; q < pattern.size(); ++q) {
                mismatches += pattern[q] != sequence[s + q];
            }
            if (mismatches <= k) {
                record.hits.emplace_back(
                    p, static_cast<std::int64_t>(s), mismatches,
                    std::vector<std::uint8_t>(sequence.begin() + s,
                                              sequence.begin() + s + pattern.size()));
            }
        }
    }
    std::sort(record.hits.begin(), record.hits.end());
    return record;
}

Parsed model(const std::vector<std::uint8_t>& text,
             const std::vector<std::vector<std::uint8_t>>& patterns, std::size_t k) {
    Parsed parsed;
    std::vector<std::vector<std::uint8_t>> sequences(1);
    bool line_start = true, header = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const std::uint8_t byte = text[i];
        if (line_start) header = byte == '>';
        if (line_start && header) sequences.emplace_back();
        if (byte == 0 || (!header && byte > 127)) {
            parsed.binary_at = i;
            break;
        }
        if (!header && byte != '\n' && byte != '\r') sequences.back().push_back(byte);
        line_start = byte == '\n';
    }
    for (const std::vector<std::uint8_t>& sequence : sequences) {
        parsed.records.push_back(searched(sequence, patterns, k));
    }
    return parsed;
}

[[noreturn]] void fail(const char* what, std::size_t threads, std::size_t part,
                       std::size_t stretch) {
    std::fprintf(stderr, "MISMATCH: %s (threads=%zu part=%zu stretch=%zu)\n", what, threads, part,
                 stretch);
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 4) return 0;
    const std::size_t threads = 1 + data[0] % 6;
    const std::size_t part = 1 + data[1] % 64;
    const std::size_t stretch = data[2];
    const std::size_t k = data[3] % 3;
    const std::size_t count = 1 + (data[3] >> 2) % 3;
    const bool mapped = (data[3] & 16) == 0;
    const bool from_file = (data[3] & 32) != 0;
    const bool raw = (data[3] & 64) != 0;
    data += 4;
    size -= 4;
    static const std::uint8_t bases[] = {'A', 'C', 'G', 'T'};
    std::vector<std::vector<std::uint8_t>> patterns;
    for (std::size_t p = 0; p < count && size > 0; ++p) {
        const std::size_t length = std::min<std::size_t>(1 + data[0] % 6, size - 1);
        std::vector<std::uint8_t> pattern;
        for (std::size_t i = 1; i <= length; ++i) pattern.push_back(bases[data[i] % 4]);
        if (pattern.empty()) break;
        patterns.push_back(pattern);
        data += length + 1;
        size -= length + 1;
    }
    if (patterns.empty()) return 0;
    static const std::uint8_t alphabet[] = {'A',  'C', 'G', 'T', '\n', '\n', '\n',
                                            '\r', '>', ' ', 0,   0x80, 'A',  'C'};
    std::vector<std::uint8_t> text(size);
    for (std::size_t i = 0; i < size; ++i) {
        text[i] = mapped ? alphabet[data[i] % sizeof(alphabet)] : data[i];
    }
    Parsed expected;
    if (raw) {
        expected.records.push_back(searched(text, patterns, k));
    } else {
        expected = model(text, patterns, k);
    }

    std::vector<korvane::ByteSpan> spans;
    for (const std::vector<std::uint8_t>& pattern : patterns) {
        spans.push_back({pattern.data(), pattern.size()});
    }
    const std::unique_ptr<korvane::PatternSet> set =
        korvane::PatternSet::build(spans.data(), spans.size(), k, korvane::MatchRule::exact);
    if (!set) return 0;
    korvane_fuzz::ExactBlock block(text.data(), text.size());
    int fd = -1;
    if (from_file) {
        fd = memfd_create("fuzz_scan", 0);
        if (fd >= 0 && write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
            close(fd);
            fd = -1;
        }
    }

    std::vector<Record> records(1);
    std::size_t binary_at = korvane::no_position;
    std::size_t pos = 0;
    for (std::size_t calls = 0; pos < size; ++calls) {
        if (calls > size + 1) fail("no progress", threads, part, stretch);
        korvane::FastaScanRequest request;
        request.text = block.data;
        request.size = size;
        request.fd = fd;
        request.begin = pos;
        request.end = stretch == 0 ? size : std::min(size, pos + stretch);
        request.offset = records.back().length;
        request.set = set.get();
        request.patterns = spans.data();
        request.threads = threads;
        request.part_bytes = part;
        request.raw = raw;
        if (calls % 2 == 1) {
            request.between = go_on;
            request.poll = std::chrono::milliseconds(0);
        }
        korvane::FastaScanResult result;
        if (korvane::scan_fasta(request, result) != korvane::SearchStatus::finished) return 0;
        const std::size_t first = records.size() - 1;
        records.back().length += result.lengths[0];
        for (std::size_t r = 0; r < result.headers.size(); ++r) {
            records.emplace_back();
            records.back().length = result.lengths[r + 1];
        }
        std::size_t at = 0;
        for (std::size_t i = 0; i < result.hit_record.size(); ++i) {
            const std::uint32_t p = result.hit_pattern[i];
            const std::size_t length = patterns[p].size();
            records[first + static_cast<std::size_t>(result.hit_record[i])].hits.emplace_back(
                p, result.hit_start[i], result.hit_mismatches[i],
                std::vector<std::uint8_t>(result.matched.begin() + at,
                                          result.matched.begin() + at + length));
            at += length;
        }
        if (result.binary_at != korvane::no_position) {
            binary_at = result.binary_at;
            break;
        }
        if (result.stop < request.end || result.stop > size) fail("stop", threads, part, stretch);
        if (raw) {
            if (result.stop != request.end || result.line_breaks != 0 || !result.headers.empty() ||
                result.lengths.size() != 1) {
                fail("raw stretch", threads, part, stretch);
            }
        } else if (result.line_breaks !=
                   static_cast<std::size_t>(
                       std::count(text.begin() + static_cast<std::ptrdiff_t>(pos),
                                  text.begin() + static_cast<std::ptrdiff_t>(result.stop), '\n'))) {
            fail("line breaks", threads, part, stretch);
        }
        pos = result.stop;
    }
    if (fd >= 0) close(fd);

    if (binary_at != expected.binary_at) fail("binary data", threads, part, stretch);
    if (records.size() != expected.records.size()) fail("records", threads, part, stretch);
    // With binary data the last record is not whole.
    const std::size_t whole = records.size() - (binary_at != korvane::no_position ? 1 : 0);
    for (std::size_t r = 0; r < whole; ++r) {
        std::sort(records[r].hits.begin(), records[r].hits.end());
        if (records[r].length != expected.records[r].length) {
            fail("record length", threads, part, stretch);
        }
        if (records[r].hits != expected.records[r].hits) fail("hits", threads, part, stretch);
    }
    return 0;
}
