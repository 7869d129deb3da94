// The command's rows, formatted from the hit columns, one format a unit in one
// table (row_formats, in row_format.cpp): TSV (1-based inclusive coordinates,
// a header line), BED and JSON lines (0-based half-open); and the lines of
// counts (-c: per record, pattern and strand; --summary: per file, pattern and
// strand), which every format but BED has. A call measures first (checking
// every row and counting the output's bytes exactly, so the caller allocates
// once) and then writes.
//
// Field texts, the same in every format and column:
// - names (records, patterns, strands, files) are bytes, UTF-8 as a rule:
//   each valid UTF-8 sequence is written as it is, and each byte below 0x20,
//   DEL (0x7F), the backslash and each byte of no valid UTF-8 sequence as
//   "\xNN" (lowercase hex), so that no column holds a tab, a line break or
//   bytes that are no UTF-8 (escape_name).
// - matched texts: printable ASCII as it is, any other byte and the backslash
//   as "\xNN".
// JSON writes either text as a string: its backslashes double and '"' gets one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "many/pattern_set.hpp"
#include "rows/hit_order.hpp"

namespace korvane {

// One hit a row; every column has `rows` items. strand: 0 '+', 1 '-'.
// matched: each row's text (end - start bytes) one after another; a format
// that does not read it (BED) takes it empty too.
struct HitColumns {
    const std::int64_t* record;
    const std::int64_t* pattern;
    const std::int64_t* strand;
    const std::int64_t* start;
    const std::int64_t* end;
    const std::int64_t* mismatches;
    std::size_t rows;
    const std::uint8_t* matched;
    std::size_t matched_size;
};

// One batch of a row order's plan (hit_order.hpp), whose rows a format
// reads straight from the request's columns and windows (a '-' row's text
// reverse-complemented as it is written): no columns of the batch between.
// Its records are the batch's slots, 0 the first; the request was measured
// without fault, so only the names are checked.
struct PlannedBatch {
    const HitOrderRequest* request;
    const HitOrderPlan* plan;
    std::size_t batch;
};

// What measuring found wrong, if anything; `row` is the first row at fault.
enum class RowFault {
    none,
    record,     // not an index of the record names
    pattern,    // not an index of the pattern names
    strand,     // neither 0 nor 1
    start,      // negative
    end,        // before start
    matched,    // the spans do not add up to matched_size
    too_large,  // the output would not fit in memory's address range
    out_of_memory,
};

struct RowMeasure {
    RowFault fault = RowFault::none;
    std::size_t row = 0;
    std::size_t size = 0;  // bytes of the output
    // size is room enough, not the exact size (the writer returns that).
    bool bound = false;
};

// Room the writers need past the output's last byte: they store in blocks.
constexpr std::size_t row_write_slack = 16;

// A name as the columns hold it (above), into out; with out null, only its
// length. json: as the inside of a JSON string.
std::size_t escape_name(const std::uint8_t* name, std::size_t length, char* out,
                        bool json) noexcept;

// A list of names as one format writes them: escaped, as they are or as JSON
// strings; each made once, when a row first refers to it, and kept padded
// for the writer's block copies.
class NameFields {
public:
    NameFields(bool json, const ByteSpan* names, std::size_t count) noexcept;

    std::size_t size() const noexcept { return count_; }
    // Makes name i's field (false when memory ran out) and gives its length.
    bool prepare(std::size_t index, std::size_t& length) noexcept {
        if (!at_.empty() && at_[index] != absent) {
            length = lengths_[index];
            return true;
        }
        return make(index, length);
    }
    // Name i's field, once prepared.
    ByteSpan field(std::size_t index) const noexcept;

private:
    static constexpr std::size_t absent = SIZE_MAX;
    bool make(std::size_t index, std::size_t& length) noexcept;

    bool json_;
    const ByteSpan* names_;
    std::size_t count_;
    std::string fields_;           // the fields one after another, each padded
    std::vector<std::size_t> at_;  // name i's field in fields_, or `absent`
    std::vector<std::size_t> lengths_;
};

// The lines of counts: their first column (`key`: the record or the file),
// then pattern and strand, then the numbers named `values`, then one number
// per mismatch count (columns "0", "1", ...) when the caller has them.
struct CountLines {
    const char* name;  // what the engine's callers ask for: "count", "summary"
    const char* key;
    const char* values[2];
    std::size_t value_count;
};

// Fields some rows add: the file's (TSV and JSON lines, before the record;
// one name, the same for every row of a call) and the pattern's sequence (JSON
// lines, after the pattern: one per pattern name). Null: none.
struct RowExtras {
    NameFields* file = nullptr;
    NameFields* sequences = nullptr;
};

// One output format: a unit of row_format.cpp's table.
struct RowFormat {
    const char* name;  // --format's choice
    bool json;         // names and texts as JSON strings
    bool header;       // a line of the column names first (of rows and count lines)
    bool counts;       // has count lines (of both kinds)
    RowMeasure (*measure_hits)(NameFields& records, NameFields& patterns, const HitColumns& hits,
                               const RowExtras& extras) noexcept;
    // Writes the rows of hits measured without fault into out (room for the
    // measured size + row_write_slack bytes); returns the bytes written, the
    // measured size.
    std::size_t (*write_hits)(const NameFields& records, const NameFields& patterns,
                              const HitColumns& hits, const RowExtras& extras, char* out) noexcept;
    // The same for the rows of a planned batch: `records` are its slots' names,
    // `patterns` one per pattern of the request; the measure may be a bound.
    RowMeasure (*measure_planned)(NameFields& records, NameFields& patterns,
                                  const PlannedBatch& rows, const RowExtras& extras) noexcept;
    std::size_t (*write_planned)(const NameFields& records, const NameFields& patterns,
                                 const PlannedBatch& rows, const RowExtras& extras,
                                 char* out) noexcept;
};

extern const RowFormat row_formats[];
extern const std::size_t row_format_count;
extern const CountLines count_lines_kinds[];
extern const std::size_t count_lines_kind_count;

// The format or kind of count lines named so, or null.
const RowFormat* find_row_format(const char* name) noexcept;
const CountLines* find_count_lines(const char* name) noexcept;

// The header line of a format's rows (lines null) or count lines with
// `mismatch_columns` columns of mismatch counts; empty when it has none.
std::string header_line(const RowFormat& format, const CountLines* lines,
                        std::size_t mismatch_columns);

// Count lines of one kind in one format (with counts): one per key, pattern
// and strand, in that nesting, each with `columns` numbers (lines.value_count
// + the mismatch columns): values[((k * patterns + p) * strands + s) *
// columns + c].
class CountLineWriter {
public:
    // False when memory ran out.
    bool prepare(const RowFormat& format, const CountLines& lines, std::size_t columns) noexcept;
    RowMeasure measure(NameFields& keys, NameFields& patterns, NameFields& strands,
                       const std::int64_t* values) const noexcept;
    std::size_t write(const NameFields& keys, const NameFields& patterns, const NameFields& strands,
                      const std::int64_t* values, char* out) const noexcept;

private:
    // Before the key, after it, after the pattern, before each number, at the end.
    std::string open_, after_key_, after_pattern_, end_;
    std::vector<std::string> before_;
    std::size_t fixed_ = 0;  // the separators' bytes on one line
};

}  // namespace korvane
