// libFuzzer target: the command's rows (row_format.hpp) against a byte-by-
// byte model, in every format, hits and count lines. The texts lie in a heap
// block of exactly their size and the output in one of exactly the measured
// size and the slack, so a read or write past either is caught by ASan. Any
// difference aborts.
//
// Input layout: byte 0 chooses the format and the number of names, byte 1 the
// number of rows; then each name (a length byte and its bytes), then 4 bytes
// a row (record, pattern, strand and start, text length), then the texts'
// bytes (repeated when too few).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "rows/row_format.hpp"

namespace {

using korvane::ByteSpan;

// The models below know the formats by name: one that is new to them fails.
enum class Model { tsv, bed, jsonl };

Model model_of(const korvane::RowFormat& format) {
    const std::string name = format.name;
    if (name == "tsv") return Model::tsv;
    if (name == "bed") return Model::bed;
    if (name != "jsonl") {
        std::fprintf(stderr, "MISMATCH: no model of the format %s\n", format.name);
        std::abort();
    }
    return Model::jsonl;
}

// Reads the input byte by byte and yields 0 once it is used up. Short inputs therefore still
// decode to a complete set of rows, and no read needs a length check.
struct Input {
    const std::uint8_t* data;
    std::size_t size;
    std::size_t at = 0;
    std::uint8_t next() { return at < size ? data[at++] : 0; }
};

// Writes a backslash, an x and two lower-case hex digits, so byte 10 becomes \x0a. That is four
// characters and the terminator, which fit in `code`.
void put_escape(std::string& out, std::uint8_t byte) {
    char code[8];
    std::snprintf(code, sizeof code, "\\x%02x", byte);
    out += code;
}

// Printable ASCII without the backslash. The backslash itself has to be escaped, or a text holding
// the characters \x0a would look the same as an escaped line feed.
bool plain(std::uint8_t byte) { return byte >= 0x20 && byte < 0x7F && byte != '\\'; }

std::string text_field(Model format, const std::uint8_t* text, std::size_t length) {
    std::string out;
    for (std::size_t i = 0; i < length; ++i) {
        const std::uint8_t byte = text[i];
        if (format != Model::jsonl) {
            if (plain(byte)) {
                out += static_cast<char>(byte);
            } else {
                put_escape(out, byte);
            }
        } else if (byte == '"') {
            out += "\\\"";
        } else if (plain(byte)) {
            out += static_cast<char>(byte);
        } else {
            out += '\\';
            put_escape(out, byte);
        }
    }
    return out;
}

// The length of the valid UTF-8 sequence at name[i], found by decoding it.
std::size_t utf8_length(const std::string& name, std::size_t i) {
    const auto lead = static_cast<std::uint8_t>(name[i]);
    if (lead < 0x80) return 1;
    const std::size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 0;
    if (length == 0 || lead > 0xF7 || i + length > name.size()) return 0;
    std::uint32_t code = lead & (0xFFu >> (length + 1));
    for (std::size_t k = 1; k < length; ++k) {
        const auto byte = static_cast<std::uint8_t>(name[i + k]);
        if ((byte & 0xC0) != 0x80) return 0;
        code = code << 6 | (byte & 0x3F);
    }
    static const std::uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
    if (code < least[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
    return length;
}

std::string name_field(Model format, const std::string& name) {
    std::string text;
    for (std::size_t i = 0; i < name.size();) {
        const auto byte = static_cast<std::uint8_t>(name[i]);
        const std::size_t length =
            byte < 0x20 || byte == 0x7F || byte == '\\' ? 0 : utf8_length(name, i);
        if (length == 0) {
            put_escape(text, byte);
            ++i;
        } else {
            text += name.substr(i, length);
            i += length;
        }
    }
    if (format != Model::jsonl) return text;
    std::string out = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

std::string model_hits(Model format, const std::vector<std::string>& names,
                       const std::vector<std::string>& patterns, const korvane::HitColumns& hits,
                       const std::string* file, const std::vector<std::string>* sequences) {
    std::string out;
    const std::uint8_t* text = hits.matched;
    for (std::size_t row = 0; row < hits.rows; ++row) {
        const std::string record = name_field(format, names[hits.record[row]]);
        const std::string pattern = name_field(format, patterns[hits.pattern[row]]);
        const char* strand = hits.strand[row] == 0 ? "+" : "-";
        const long long start = hits.start[row], end = hits.end[row];
        const std::string mismatches = std::to_string(hits.mismatches[row]);
        const std::string matched = text_field(format, text, static_cast<std::size_t>(end - start));
        text += end - start;
        // TSV and JSON lines: the file first; JSON lines: the sequence after the pattern.
        const std::string file_field = file != nullptr ? name_field(format, *file) : "";
        const std::string sequence =
            sequences != nullptr
                ? ",\"sequence\":" + name_field(format, (*sequences)[hits.pattern[row]])
                : "";
        if (format == Model::tsv) {
            if (file != nullptr) out += file_field + "\t";
            out += record + "\t" + pattern + "\t" + strand + "\t" +
                   std::to_string(static_cast<unsigned long long>(start) + 1) + "\t" +
                   std::to_string(end) + "\t" + mismatches + "\t" + matched + "\n";
        } else if (format == Model::bed) {
            out += record + "\t" + std::to_string(start) + "\t" + std::to_string(end) + "\t" +
                   pattern + "\t" + mismatches + "\t" + strand + "\n";
        } else {
            out += (file != nullptr ? "{\"file\":" + file_field + ",\"record\":" : "{\"record\":") +
                   record + ",\"pattern\":" + pattern + sequence + ",\"strand\":\"" + strand +
                   "\",\"start\":" + std::to_string(start) + ",\"end\":" + std::to_string(end) +
                   ",\"mismatches\":" + mismatches + ",\"matched\":\"" + matched + "\"}\n";
        }
    }
    return out;
}

// Count lines of `lines` with `columns` numbers each.
std::string model_counts(Model format, const korvane::CountLines& lines, std::size_t columns,
                         const std::vector<std::string>& names,
                         const std::vector<std::string>& patterns,
                         const std::vector<std::string>& strands, const std::int64_t* counts) {
    std::vector<std::string> column_names(lines.values, lines.values + lines.value_count);
    while (column_names.size() < columns) {
        column_names.push_back(std::to_string(column_names.size() - lines.value_count));
    }
    std::string out;
    for (const std::string& name : names) {
        for (const std::string& pattern : patterns) {
            for (const std::string& strand : strands) {
                if (format == Model::tsv) {
                    out += name_field(format, name) + "\t" + name_field(format, pattern) + "\t" +
                           name_field(format, strand);
                    for (std::size_t c = 0; c < columns; ++c) {
                        out += "\t" + std::to_string(*counts++);
                    }
                    out += "\n";
                } else {
                    out += std::string("{\"") + lines.key + "\":" + name_field(format, name) +
                           ",\"pattern\":" + name_field(format, pattern) +
                           ",\"strand\":" + name_field(format, strand);
                    for (std::size_t c = 0; c < columns; ++c) {
                        out += ",\"" + column_names[c] + "\":" + std::to_string(*counts++);
                    }
                    out += "}\n";
                }
            }
        }
    }
    return out;
}

// The spans point into the strings, so the strings must outlive them and must not be changed or
// moved afterwards.
std::vector<ByteSpan> spans_of(const std::vector<std::string>& names) {
    std::vector<ByteSpan> spans;
    for (const std::string& name : names) {
        spans.push_back({reinterpret_cast<const std::uint8_t*>(name.data()), name.size()});
    }
    return spans;
}

[[noreturn]] void fail(const char* what, int format, std::size_t rows) {
    std::fprintf(stderr, "MISMATCH: %s (format %d, %zu rows)\n", what, format, rows);
    std::abort();
}

// The writer's output in a block of exactly its size and the slack.
template <typename Write>
std::string written(std::size_t size, Write&& write) {
    // The writer may use the slack as scratch room, but the length it returns has to equal the
    // measured size. The bytes it leaves in the slack are not looked at.
    std::vector<char> out(size + korvane::row_write_slack);
    const std::size_t length = write(out.data());
    if (length != size) std::abort();
    return std::string(out.data(), length);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Input input{data, size};
    const std::uint8_t shape = input.next();
    const korvane::RowFormat& unit = korvane::row_formats[shape % korvane::row_format_count];
    const Model format = model_of(unit);
    const std::size_t name_count = 1 + (shape / 3) % 4;
    const std::size_t rows = input.next() % 40;
    std::vector<std::string> names(name_count);
    for (std::string& name : names) {
        const std::size_t length = input.next() % 24;
        for (std::size_t i = 0; i < length; ++i) name += static_cast<char>(input.next());
    }
    const std::vector<std::string> patterns = {names.back(), "p\t\"\\"};
    const std::vector<std::string> strands = {"+", "-"};
    std::vector<std::int64_t> record, pattern, strand, start, end, mismatches;
    std::size_t total = 0;
    for (std::size_t row = 0; row < rows; ++row) {
        const std::uint8_t a = input.next(), b = input.next(), c = input.next();
        const std::uint8_t span = input.next() % 40;
        record.push_back(a % name_count);
        pattern.push_back(b % 2);
        strand.push_back(c & 1);
        // Starts of every number of digits, up to the largest a row can have.
        start.push_back(c < 250 ? static_cast<std::int64_t>(std::uint64_t{a} << ((c >> 2) % 56))
                                : INT64_MAX - span * (c - 249));
        end.push_back(start.back() + span);
        mismatches.push_back(static_cast<std::int8_t>(b) * (1LL << (a % 56)));
        total += span;
    }
    // The texts: the input's remaining bytes, repeated; in a block of their size.
    std::vector<std::uint8_t> matched(total);
    const std::size_t rest = input.size - input.at;
    for (std::size_t i = 0; i < total; ++i) {
        matched[i] = rest ? input.data[input.at + i % rest] : static_cast<std::uint8_t>(i * 37);
    }
    const korvane::HitColumns hits{record.data(), pattern.data(), strand.data(),
                                   start.data(),  end.data(),     mismatches.data(),
                                   rows,          matched.data(), matched.size()};
    const std::vector<ByteSpan> name_spans = spans_of(names), pattern_spans = spans_of(patterns),
                                strand_spans = spans_of(strands);
    korvane::NameFields record_fields(unit.json, name_spans.data(), name_spans.size());
    korvane::NameFields pattern_fields(unit.json, pattern_spans.data(), pattern_spans.size());
    // A file field and the patterns' sequences where the input's shape byte asks.
    const std::vector<std::string> file = {"f\t" + names.front()};
    const std::vector<std::string> sequences = {"ACGT", names.front()};
    const std::vector<ByteSpan> file_spans = spans_of(file), sequence_spans = spans_of(sequences);
    korvane::NameFields file_field(unit.json, file_spans.data(), file_spans.size());
    korvane::NameFields sequence_fields(unit.json, sequence_spans.data(), sequence_spans.size());
    const bool with_file = (shape & 0x40) != 0, with_sequences = (shape & 0x80) != 0;
    const korvane::RowExtras extras{with_file ? &file_field : nullptr,
                                    with_sequences ? &sequence_fields : nullptr};
    const korvane::RowMeasure measure =
        unit.measure_hits(record_fields, pattern_fields, hits, extras);
    if (measure.fault != korvane::RowFault::none) fail("a fault in good rows", shape % 3, rows);
    const std::string rows_text = written(measure.size, [&](char* out) {
        return unit.write_hits(record_fields, pattern_fields, hits, extras, out);
    });
    const std::string expected =
        model_hits(format, names, patterns, hits, with_file ? &file.front() : nullptr,
                   with_sequences ? &sequences : nullptr);
    if (rows_text != expected) fail("rows", shape % 3, rows);

    if (!unit.counts) return 0;
    const korvane::CountLines& lines =
        korvane::count_lines_kinds[(shape / 12) % korvane::count_lines_kind_count];
    const std::size_t columns = lines.value_count + (shape >> 5) % 4;
    std::vector<std::int64_t> counts(names.size() * patterns.size() * strands.size() * columns);
    for (std::size_t i = 0; i < counts.size(); ++i) {
        counts[i] = i < mismatches.size() ? mismatches[i] : static_cast<std::int64_t>(i);
    }
    korvane::NameFields count_records(unit.json, name_spans.data(), name_spans.size());
    korvane::NameFields count_patterns(unit.json, pattern_spans.data(), pattern_spans.size());
    korvane::NameFields count_strands(unit.json, strand_spans.data(), strand_spans.size());
    korvane::CountLineWriter writer;
    if (!writer.prepare(unit, lines, columns)) fail("out of memory", shape % 3, rows);
    const korvane::RowMeasure measured =
        writer.measure(count_records, count_patterns, count_strands, counts.data());
    if (measured.fault != korvane::RowFault::none) fail("a fault in counts", shape % 3, rows);
    const std::string lines_text = written(measured.size, [&](char* out) {
        return writer.write(count_records, count_patterns, count_strands, counts.data(), out);
    });
    if (lines_text !=
        model_counts(format, lines, columns, names, patterns, strands, counts.data())) {
        fail("count lines", shape % 3, rows);
    }
    return 0;
}
