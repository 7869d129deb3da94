// libFuzzer target: a stretch's hits put in row order with their texts
// (hit_order.hpp) against a model that sorts field by field and complements
// byte by byte, in both orders, with windows in a block of text or one after
// another. The texts lie in a heap block of exactly their size and the output
// texts in one of exactly the measured size, so a read or write past either is
// caught by ASan. Any difference aborts.
//
// Input layout: byte 0 chooses the order, the window kind, the strands, the
// number of patterns and whether there are many hits (drawn, then, from a
// generator the input seeds); byte 1 the number of hits, byte 2 the seed,
// byte 3 the batch rows, byte 4 a cut; then a length byte per pattern, then 4
// bytes a hit (record, set index, start, mismatches) and, with windows, one
// for its window, then the text's bytes (repeated when too few).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <tuple>
#include <vector>

#include "rows/hit_order.hpp"

namespace {

using korvane::HitOrderFault;
using korvane::HitOrderRequest;
using korvane::IndexColumn;
using korvane::OrderedHits;
using korvane::RowOrder;

struct Input {
    const std::uint8_t* data;
    std::size_t size;
    std::size_t at = 0;
    std::uint8_t next() { return at < size ? data[at++] : 0; }
};

[[noreturn]] void mismatch(const char* what) {
    std::fprintf(stderr, "MISMATCH: %s\n", what);
    std::abort();
}

std::uint8_t complement(std::uint8_t byte, bool rna) {
    static const char codes[] = "ACGTURYSWKMBDHVNacgturyswkmbdhvn";
    static const char dna[] = "TGCAAYRSWMKVHDBNtgcaayrswmkvhdbn";
    for (std::size_t i = 0; codes[i] != '\0'; ++i) {
        if (static_cast<std::uint8_t>(codes[i]) != byte) continue;
        if (rna && (dna[i] == 'T' || dna[i] == 't')) return dna[i] == 'T' ? 'U' : 'u';
        return static_cast<std::uint8_t>(dna[i]);
    }
    return byte;
}

std::vector<std::uint8_t> read_on(const std::uint8_t* window, std::size_t length, bool reverse) {
    std::vector<std::uint8_t> out(window, window + length);
    if (!reverse) return out;
    bool t = false, u = false;
    for (std::uint8_t byte : out) {
        t = t || byte == 'T' || byte == 't';
        u = u || byte == 'U' || byte == 'u';
    }
    for (std::uint8_t& byte : out) byte = complement(byte, u && !t);
    std::reverse(out.begin(), out.end());
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Input in{data, size};
    const std::uint8_t mode = in.next();
    HitOrderRequest request;
    request.order = (mode & 1) ? RowOrder::pattern : RowOrder::start;
    const bool windows = (mode & 2) != 0;
    const std::uint8_t reverse_both[] = {0, 1}, reverse_one[] = {1};
    request.strands = (mode & 4) ? 2 : 1;
    request.reverse = request.strands == 2 ? reverse_both : reverse_one;
    request.patterns = 1 + ((mode >> 3) & 3);
    // Bit 7: many rows (past the comparison sort of small records, into the radix
    // sort), their fields drawn from a generator seeded by the input.
    const bool many = (mode & 0x80) != 0;
    const std::size_t rows = many ? 256 + std::size_t{in.next()} * 8 : in.next() % 64;
    std::uint64_t seed = 0x9E3779B97F4A7C15ull ^ in.next();
    const auto draw = [&]() -> std::uint8_t {
        if (!many) return in.next();
        seed ^= seed << 13;
        seed ^= seed >> 7;
        seed ^= seed << 17;
        return static_cast<std::uint8_t>(seed >> 24);
    };
    request.batch_rows = 1 + in.next() % 9;
    const std::int64_t cut = in.next() % 5;
    std::vector<std::int64_t> lengths(request.patterns);
    for (auto& length : lengths) length = in.next() % 9;
    std::vector<std::int64_t> record(rows), start(rows), window(rows);
    std::vector<std::uint32_t> pattern(rows), mismatches(rows);
    for (std::size_t i = 0; i < rows; ++i) {
        record[i] = draw() % 5;
        pattern[i] = draw() % (request.patterns * request.strands);
        const std::uint8_t at = draw();
        // Now and then a start far out: keys too wide to pack, compared field by field.
        // Many rows spread their starts wider (the radix sort's several digits).
        start[i] = (at & 0x80) && !(many && (mode & 0x40)) ? (std::int64_t{1} << 61) + (at & 0x7F)
                   : many ? (std::int64_t{at} << 12 | draw() << 4 | (draw() & 15))
                          : at % 24;
        mismatches[i] = draw();
    }
    // Distinct hits only, as a search gives them.
    std::set<std::tuple<std::int64_t, std::uint32_t, std::int64_t>> seen;
    std::size_t kept = 0;
    for (std::size_t i = 0; i < rows; ++i) {
        if (!seen.insert(std::make_tuple(record[i], pattern[i], start[i])).second) continue;
        record[kept] = record[i];
        pattern[kept] = pattern[i];
        start[kept] = start[i];
        mismatches[kept] = mismatches[i];
        ++kept;
    }
    request.rows = kept;
    std::size_t text_size = 0;
    for (std::size_t i = 0; i < kept; ++i) {
        const std::size_t length = static_cast<std::size_t>(lengths[pattern[i] % request.patterns]);
        window[i] = windows ? static_cast<std::int64_t>(draw() % 16) : 0;
        text_size = windows ? 32 : text_size + length;
    }
    if (windows) text_size = 32;
    std::unique_ptr<std::uint8_t[]> source(new std::uint8_t[text_size + 1]);
    const std::size_t rest = in.size - std::min(in.size, in.at);
    for (std::size_t i = 0; i < text_size; ++i) {
        source[i] = rest ? in.data[in.at + i % rest] : static_cast<std::uint8_t>('A' + i % 3);
    }
    request.lengths = lengths.data();
    request.record = record.data();
    request.pattern = IndexColumn{pattern.data(), false};
    request.start = start.data();
    request.mismatches = IndexColumn{mismatches.data(), false};
    request.text = source.get();
    request.text_size = text_size;
    request.has_window = windows;
    request.window = window.data();
    request.cuts = &cut;
    request.cut_count = 1;

    const korvane::HitOrderMeasure measure = korvane::measure_hit_order(request);
    if (measure.fault != HitOrderFault::none) {
        std::fprintf(stderr, "fault %d row %zu of %zu\n", static_cast<int>(measure.fault),
                     measure.row, kept);
        mismatch("a good request measured at fault");
    }

    // The model: hits sorted field by field, each text read on its strand.
    std::vector<std::size_t> model(kept);
    std::vector<std::size_t> text_at(kept);
    for (std::size_t i = 0, at = 0; i < kept; ++i) {
        model[i] = i;
        text_at[i] = windows ? static_cast<std::size_t>(window[i]) : at;
        at += static_cast<std::size_t>(lengths[pattern[i] % request.patterns]);
    }
    const auto key = [&](std::size_t i) {
        const std::int64_t p = pattern[i] % request.patterns;
        const std::int64_t s = pattern[i] / request.patterns;
        return request.order == RowOrder::start ? std::make_tuple(record[i], start[i], p, s)
                                                : std::make_tuple(record[i], p, s, start[i]);
    };
    std::sort(model.begin(), model.end(),
              [&](std::size_t a, std::size_t b) { return key(a) < key(b); });

    std::vector<std::int64_t> columns(6 * kept + 1);
    std::unique_ptr<std::uint8_t[]> matched(new std::uint8_t[measure.text_size + 1]);
    OrderedHits out{{columns.data(), columns.data() + kept, columns.data() + 2 * kept,
                     columns.data() + 3 * kept, columns.data() + 4 * kept,
                     columns.data() + 5 * kept, matched.get()},
                    {},
                    {}};
    if (!korvane::order_hits(request, out)) mismatch("out of memory");

    std::size_t row = 0, written = 0;
    for (const korvane::RowBatch& batch : out.batches) {
        if (batch.row_begin != static_cast<std::int64_t>(row) || batch.row_end <= batch.row_begin ||
            static_cast<std::size_t>(batch.row_end - batch.row_begin) > request.batch_rows ||
            batch.text_begin != static_cast<std::int64_t>(written)) {
            mismatch("batch bounds");
        }
        const std::int64_t first = out.slots[static_cast<std::size_t>(batch.slot_begin)];
        const std::int64_t last = out.slots[static_cast<std::size_t>(batch.slot_end - 1)];
        if (first < cut && cut <= last) mismatch("a batch across the cut");
        for (; row < static_cast<std::size_t>(batch.row_end); ++row) {
            const std::size_t hit = model[row];
            const std::uint32_t p = pattern[hit] % request.patterns;
            const std::uint32_t s = pattern[hit] / request.patterns;
            const std::size_t slot =
                static_cast<std::size_t>(batch.slot_begin + out.columns.record[row]);
            if (out.columns.record[row] < 0 || slot >= static_cast<std::size_t>(batch.slot_end) ||
                out.slots[slot] != record[hit] || out.columns.pattern[row] != p ||
                out.columns.strand[row] != request.reverse[s] ||
                out.columns.start[row] != start[hit] ||
                out.columns.end[row] != start[hit] + lengths[p] ||
                out.columns.mismatches[row] != mismatches[hit]) {
                mismatch("row fields");
            }
            const std::vector<std::uint8_t> expected =
                read_on(text_at[hit] + request.text, static_cast<std::size_t>(lengths[p]),
                        request.reverse[s] != 0);
            if (!expected.empty() &&
                std::memcmp(expected.data(), out.columns.matched + written, expected.size()) != 0) {
                mismatch("matched text");
            }
            written += expected.size();
        }
        if (batch.text_end != static_cast<std::int64_t>(written)) mismatch("batch text end");
    }
    if (row != kept || written != measure.text_size) mismatch("rows or texts left out");
    return 0;
}
