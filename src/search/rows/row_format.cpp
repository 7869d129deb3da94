#include "rows/row_format.hpp"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <new>

namespace korvane {
namespace {

// Fields are copied in blocks of this many bytes (each is stored with the
// padding that needs, and the output has row_write_slack bytes of room).
constexpr std::size_t field_padding = 16;
static_assert(row_write_slack >= field_padding, "room for a field's last block");

// The columns of a hit row, in TSV's order: TSV's header and JSON's keys.
constexpr const char* hit_columns[] = {"record", "pattern",    "strand", "start",
                                       "end",    "mismatches", "matched"};

// JSON's keys and separators of a row, counted beside the names, numbers
// and texts they hold.
constexpr char json_record[] = "{\"record\":";
constexpr char json_pattern[] = ",\"pattern\":";
constexpr char json_strand[] = ",\"strand\":";
constexpr char json_start[] = ",\"start\":";
constexpr char json_end[] = ",\"end\":";
constexpr char json_mismatches[] = ",\"mismatches\":";
constexpr char json_matched[] = ",\"matched\":\"";
constexpr char json_file[] = "{\"file\":";
constexpr char json_file_record[] = ",\"record\":";
constexpr char json_sequence[] = ",\"sequence\":";
template <std::size_t N>
constexpr std::size_t length_of(const char (&)[N]) {
    return N - 1;
}

constexpr char hex_digits[] = "0123456789abcdef";

constexpr std::uint64_t byte_ones = ~std::uint64_t{0} / 255;
constexpr std::uint64_t byte_highs = byte_ones * 0x80;

// The high bit of each byte of x that is below 0x20, above 0x7E or `also`
// (and of some bytes above such a byte): 0 when x holds none of them.
inline std::uint64_t unusual_bytes(std::uint64_t x, std::uint8_t also) noexcept {
    const std::uint64_t below = (x - byte_ones * 0x20) & ~x;
    const std::uint64_t above = (x + byte_ones * (0x7F - 0x7E)) | x;
    const std::uint64_t backslash = x ^ (byte_ones * '\\');
    const std::uint64_t other = x ^ (byte_ones * also);
    return (below | above | ((backslash - byte_ones) & ~backslash) |
            ((other - byte_ones) & ~other)) &
           byte_highs;
}

constexpr bool little_endian = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__;

// Bytes that matched texts keep as they are: printable ASCII but the backslash.
struct PlainBytes {
    bool plain[256] = {};
    constexpr PlainBytes() {
        for (int byte = 0x20; byte < 0x7F; ++byte) plain[byte] = byte != '\\';
    }
};
constexpr PlainBytes plain_bytes;

// A field from NameFields: copied 16 bytes at a time, which its padding
// and the output's slack (row_write_slack) allow.
inline char* put(char* out, ByteSpan field) noexcept {
    if (field.length <= field_padding) {  // most names: one block
        std::memcpy(out, field.data, field_padding);
        return out + field.length;
    }
    for (std::size_t i = 0; i < field.length; i += field_padding) {
        std::memcpy(out + i, field.data + i, field_padding);
    }
    return out + field.length;
}

template <std::size_t N>
inline char* put(char* out, const char (&text)[N]) noexcept {
    std::memcpy(out, text, N - 1);
    return out + N - 1;
}

// "00" "01" ... "99": two digits a step.
struct DigitPairs {
    char pairs[200] = {};
    constexpr DigitPairs() {
        for (int i = 0; i < 100; ++i) {
            pairs[2 * i] = static_cast<char>('0' + i / 10);
            pairs[2 * i + 1] = static_cast<char>('0' + i % 10);
        }
    }
};
constexpr DigitPairs digit_pairs;

inline unsigned decimal_length(std::uint64_t value) noexcept {
    unsigned length = 1;
    for (;;) {
        if (value < 10) return length;
        if (value < 100) return length + 1;
        if (value < 1000) return length + 2;
        if (value < 10000) return length + 3;
        value /= 10000;
        length += 4;
    }
}

// The eight decimal digits of value (below 10^8, leading zeros kept) as the
// bytes of a little-endian word, the most significant first: the two halves
// of four digits, then their pairs, then their digits, split in parallel.
inline std::uint64_t eight_digits(std::uint64_t value) noexcept {
    std::uint64_t x = value / 10000 | (value % 10000) << 32;
    const std::uint64_t hundreds = ((x * 10486) >> 20) & 0x0000007F0000007FULL;  // x / 100
    x = hundreds | (x - hundreds * 100) << 16;
    const std::uint64_t tens = ((x * 103) >> 10) & 0x000F000F000F000FULL;  // x / 10
    return tens | (x - tens * 10) << 8;
}

// A number below 10^8 without its leading zeros: eight bytes stored (the
// output's slack holds those past it).
KORVANE_ROW_INLINE inline char* put_short_number(char* out, std::uint64_t value) noexcept {
    const std::uint64_t digits = eight_digits(value);
    const unsigned zeros = value == 0 ? 7 : static_cast<unsigned>(__builtin_ctzll(digits)) / 8;
    const std::uint64_t text = (digits + byte_ones * '0') >> (8 * zeros);
    std::memcpy(out, &text, 8);
    return out + 8 - zeros;
}

// Decimal digits as Python's str(int) gives them (std::to_chars is the same,
// but a call a number).
KORVANE_ROW_INLINE inline char* put_number(char* out, std::uint64_t value) noexcept {
    constexpr std::uint64_t eight = 100000000;
    if (value < 10) {  // mismatch counts, mostly
        *out = static_cast<char>('0' + value);
        return out + 1;
    }
    if (little_endian && value < eight) return put_short_number(out, value);
    if (little_endian && value < eight * eight) {
        out = put_short_number(out, value / eight);
        const std::uint64_t text = eight_digits(value % eight) + byte_ones * '0';
        std::memcpy(out, &text, 8);
        return out + 8;
    }
    const unsigned length = decimal_length(value);
    char* at = out + length;
    while (value >= 100) {
        at -= 2;
        std::memcpy(at, digit_pairs.pairs + 2 * (value % 100), 2);
        value /= 100;
    }
    if (value >= 10) {
        std::memcpy(at - 2, digit_pairs.pairs + 2 * value, 2);
    } else {
        at[-1] = static_cast<char>('0' + value);
    }
    return out + length;
}

inline std::size_t number_length(std::int64_t value) noexcept {
    if (value >= 0) return decimal_length(static_cast<std::uint64_t>(value));
    return 1 + decimal_length(std::uint64_t{0} - static_cast<std::uint64_t>(value));
}

KORVANE_ROW_INLINE inline char* put_number(char* out, std::int64_t value) noexcept {
    if (value >= 0) return put_number(out, static_cast<std::uint64_t>(value));
    *out = '-';
    return put_number(out + 1, std::uint64_t{0} - static_cast<std::uint64_t>(value));
}

inline char* put_escape(char* out, std::uint8_t byte) noexcept {
    out[0] = '\\';
    out[1] = 'x';
    out[2] = hex_digits[byte >> 4];
    out[3] = hex_digits[byte & 15];
    return out + 4;
}

inline char* put_text_byte(char* out, std::uint8_t byte) noexcept {
    if (plain_bytes.plain[byte]) {
        *out = static_cast<char>(byte);
        return out + 1;
    }
    return put_escape(out, byte);
}

// The same byte inside a JSON string: the escape's backslash doubles, '"'
// gets one.
inline char* put_json_text_byte(char* out, std::uint8_t byte) noexcept {
    if (plain_bytes.plain[byte] && byte != '"') {
        *out = static_cast<char>(byte);
        return out + 1;
    }
    *out++ = '\\';
    if (byte == '"') {
        *out = '"';
        return out + 1;
    }
    return put_escape(out, byte);
}

// Bytes the matched texts take once written: eight at a time while plain.
std::size_t text_length(const std::uint8_t* text, std::size_t size, bool json) noexcept {
    std::size_t length = 0, i = 0;
    if (little_endian) {
        for (; i + 8 <= size; i += 8) {
            std::uint64_t word;
            std::memcpy(&word, text + i, 8);
            if (unusual_bytes(word, json ? '"' : '\\') != 0) break;
        }
        length = i;
    }
    for (; i < size; ++i) {
        const std::uint8_t byte = text[i];
        length += !plain_bytes.plain[byte] ? (json ? 5 : 4) : (json && byte == '"') ? 2 : 1;
    }
    return length;
}

// A matched text, eight bytes at a time while they are plain: the bytes after
// it up to text_end (the next rows' texts) may be read, and eight bytes are
// stored where fewer are kept, within the output's slack.
template <bool json>
char* put_matched(char* out, const std::uint8_t* text, std::size_t length,
                  const std::uint8_t* text_end) noexcept {
    std::size_t i = 0;
    while (i < length) {
        const std::size_t take = length - i < 8 ? length - i : 8;
        if (little_endian && text_end - (text + i) >= 8) {
            std::uint64_t word;
            std::memcpy(&word, text + i, 8);
            const std::uint64_t kept =
                take == 8 ? ~std::uint64_t{0} : (std::uint64_t{1} << (8 * take)) - 1;
            if ((unusual_bytes(word, json ? '"' : '\\') & kept) == 0) {
                std::memcpy(out, &word, 8);
                out += take;
                i += take;
                continue;
            }
        }
        for (const std::size_t stop = i + take; i < stop; ++i) {
            out = json ? put_json_text_byte(out, text[i]) : put_text_byte(out, text[i]);
        }
    }
    return out;
}

// The length of the valid UTF-8 sequence that begins at s (left bytes on),
// or 0: the decoder's strict rules (no overlong forms, no surrogates, nothing
// past U+10FFFF).
inline std::size_t utf8_sequence(const std::uint8_t* s, std::size_t left) noexcept {
    const std::uint8_t lead = s[0];
    if (lead < 0x80) return 1;
    std::size_t length = 0;
    std::uint8_t low = 0x80, high = 0xBF;  // the second byte's range
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        return 0;
    }
    if (left < length || s[1] < low || s[1] > high) return 0;
    for (std::size_t i = 2; i < length; ++i) {
        if (s[i] < 0x80 || s[i] > 0xBF) return 0;
    }
    return length;
}

inline bool add(std::size_t& total, std::size_t more) noexcept {
    return !__builtin_add_overflow(total, more, &total);
}

}  // namespace

std::size_t escape_name(const std::uint8_t* name, std::size_t length, char* out,
                        bool json) noexcept {
    std::size_t size = 0;
    for (std::size_t i = 0; i < length;) {
        const std::uint8_t byte = name[i];
        const std::size_t sequence =
            byte < 0x20 || byte == 0x7F || byte == '\\' ? 0 : utf8_sequence(name + i, length - i);
        if (sequence == 0) {
            size += json ? 5 : 4;
            if (out != nullptr) {
                if (json) *out++ = '\\';
                out = put_escape(out, byte);
            }
            ++i;
            continue;
        }
        const bool quote = json && byte == '"';
        size += sequence + quote;
        if (out != nullptr) {
            if (quote) *out++ = '\\';
            std::memcpy(out, name + i, sequence);
            out += sequence;
        }
        i += sequence;
    }
    return size;
}

NameFields::NameFields(bool json, const ByteSpan* names, std::size_t count) noexcept
    : json_(json), names_(names), count_(count) {}

bool NameFields::make(std::size_t index, std::size_t& length) noexcept {
    try {
        if (at_.empty() && count_ > 0) {
            at_.assign(count_, absent);
            lengths_.assign(count_, 0);
        }
        if (at_[index] == absent) {
            const ByteSpan name = names_[index];
            const std::size_t quotes = json_ ? 2 : 0;
            const std::size_t size = escape_name(name.data, name.length, nullptr, json_) + quotes;
            const std::size_t at = fields_.size();
            fields_.resize(at + size + field_padding);
            char* field = &fields_[at];
            if (json_) *field++ = '"';
            field += escape_name(name.data, name.length, field, json_);
            if (json_) *field = '"';
            at_[index] = at;
            lengths_[index] = size;
        }
    } catch (const std::bad_alloc&) {
        return false;
    }
    length = lengths_[index];
    return true;
}

ByteSpan NameFields::field(std::size_t index) const noexcept {
    return {reinterpret_cast<const std::uint8_t*>(fields_.data()) + at_[index], lengths_[index]};
}

namespace {

// A row's fields as a unit's writer takes them.
struct RowFields {
    ByteSpan file;      // empty: no file field
    ByteSpan sequence;  // JSON lines: empty, no sequence field
    ByteSpan record, pattern;
    char strand;
    std::int64_t start, end, mismatches;
    const std::uint8_t* text;  // its span's bytes, then the next rows' texts up to text_end
    std::size_t span;
    const std::uint8_t* text_end;
    // Non-null: the text is written reverse-complemented with this table.
    const std::uint8_t* table;
    // The text holds only A, C, G and T: copied without a look for bytes to escape.
    bool plain;
};

// A row's text: as it is, or (table) complemented from its end, a byte at a
// time (only windows too long for a buffer on the stack come so).
template <bool json>
inline char* put_row_text(char* out, const RowFields& row) noexcept {
    if (row.plain) {  // eight bytes a step: its buffer and the output have room past it
        for (std::size_t i = 0; i < row.span; i += 8) std::memcpy(out + i, row.text + i, 8);
        return out + row.span;
    }
    if (row.table == nullptr) return put_matched<json>(out, row.text, row.span, row.text_end);
    for (std::size_t i = row.span; i-- > 0;) {
        const std::uint8_t byte = row.table[row.text[i]];
        out = json ? put_json_text_byte(out, byte) : put_text_byte(out, byte);
    }
    return out;
}

// The units. Each: its name and traits, the bytes of a row beyond its names
// and text (`fixed` plus `numbers`) and the row's writer (`put`); a text the
// unit reads is measured by text_length(.., json).

struct TsvRows {
    static constexpr const char* name = "tsv";
    static constexpr bool json = false, header = true, counts = true, reads_text = true;
    static constexpr std::size_t fixed = 6 + 1 + 1;  // tabs, strand, newline
    static std::size_t numbers(std::int64_t start, std::int64_t end, std::int64_t mismatches) {
        // start + 1: start is at most end, so below INT64_MAX or equal to it.
        return decimal_length(static_cast<std::uint64_t>(start) + 1) + number_length(end) +
               number_length(mismatches);
    }
    // A file field and its tab, when the row has one.
    static std::size_t extra(const RowFields& row) noexcept {
        return row.file.length == 0 ? 0 : row.file.length + 1;
    }
    KORVANE_ROW_INLINE static char* put_row(char* at, const RowFields& row) noexcept {
        if (row.file.length != 0) {
            at = put(at, row.file);
            *at++ = '\t';
        }
        at = put(at, row.record);
        *at++ = '\t';
        at = put(at, row.pattern);
        *at++ = '\t';
        *at++ = row.strand;
        *at++ = '\t';
        at = put_number(at, static_cast<std::uint64_t>(row.start) + 1);
        *at++ = '\t';
        at = put_number(at, row.end);
        *at++ = '\t';
        at = put_number(at, row.mismatches);
        *at++ = '\t';
        at = put_row_text<false>(at, row);
        *at++ = '\n';
        return at;
    }
};

struct BedRows {
    static constexpr const char* name = "bed";
    static constexpr bool json = false, header = false, counts = false, reads_text = false;
    static constexpr std::size_t fixed = 5 + 1 + 1;
    static std::size_t extra(const RowFields&) noexcept { return 0; }  // six fields always
    static std::size_t numbers(std::int64_t start, std::int64_t end, std::int64_t mismatches) {
        return number_length(start) + number_length(end) + number_length(mismatches);
    }
    KORVANE_ROW_INLINE static char* put_row(char* at, const RowFields& row) noexcept {
        at = put(at, row.record);
        *at++ = '\t';
        at = put_number(at, row.start);
        *at++ = '\t';
        at = put_number(at, row.end);
        *at++ = '\t';
        at = put(at, row.pattern);
        *at++ = '\t';
        at = put_number(at, row.mismatches);
        *at++ = '\t';
        *at++ = row.strand;
        *at++ = '\n';
        return at;
    }
};

struct JsonRows {
    static constexpr const char* name = "jsonl";
    static constexpr bool json = true, header = false, counts = true, reads_text = true;
    static constexpr std::size_t fixed =
        length_of(json_record) + length_of(json_pattern) + length_of(json_strand) + 3 +
        length_of(json_start) + length_of(json_end) + length_of(json_mismatches) +
        length_of(json_matched) + 2 + 1;  // the text's closing '"', '}', newline
    static std::size_t numbers(std::int64_t start, std::int64_t end, std::int64_t mismatches) {
        return number_length(start) + number_length(end) + number_length(mismatches);
    }
    // The file's key and field before the record, the sequence's after the pattern.
    static std::size_t extra(const RowFields& row) noexcept {
        return (row.file.length == 0 ? 0
                                     : length_of(json_file) + row.file.length +
                                           length_of(json_file_record) - length_of(json_record)) +
               (row.sequence.length == 0 ? 0 : length_of(json_sequence) + row.sequence.length);
    }
    KORVANE_ROW_INLINE static char* put_row(char* at, const RowFields& row) noexcept {
        if (row.file.length != 0) {
            at = put(at, json_file);
            at = put(at, row.file);
            at = put(at, json_file_record);
        } else {
            at = put(at, json_record);
        }
        at = put(at, row.record);
        at = put(at, json_pattern);
        at = put(at, row.pattern);
        if (row.sequence.length != 0) {
            at = put(at, json_sequence);
            at = put(at, row.sequence);
        }
        at = put(at, json_strand);
        *at++ = '"';
        *at++ = row.strand;
        *at++ = '"';
        at = put(at, json_start);
        at = put_number(at, row.start);
        at = put(at, json_end);
        at = put_number(at, row.end);
        at = put(at, json_mismatches);
        at = put_number(at, row.mismatches);
        at = put(at, json_matched);
        at = put_row_text<true>(at, row);
        at = put(at, "\"}\n");
        return at;
    }
};

// A row's file field (one for every row of a call) and its pattern's sequence.
inline void extras_of(const RowExtras& extras, std::size_t pattern, RowFields& row) noexcept {
    row.file = extras.file != nullptr && extras.file->size() != 0 ? extras.file->field(0)
                                                                  : ByteSpan{nullptr, 0};
    row.sequence =
        extras.sequences != nullptr ? extras.sequences->field(pattern) : ByteSpan{nullptr, 0};
}

// The file's field made, when the rows have one (false when memory ran out).
inline bool file_prepared(const RowExtras& extras) noexcept {
    std::size_t length = 0;
    return extras.file == nullptr || extras.file->size() == 0 || extras.file->prepare(0, length);
}

template <typename Unit>
RowMeasure measure_rows(NameFields& records, NameFields& patterns, const HitColumns& hits,
                        const RowExtras& extras) noexcept {
    RowMeasure measure;
    if (!file_prepared(extras)) {
        measure.fault = RowFault::out_of_memory;
        return measure;
    }
    std::size_t spans = 0;  // matched bytes the rows take
    std::size_t size = 0;
    for (std::size_t row = 0; row < hits.rows; ++row) {
        measure.row = row;
        const std::int64_t record = hits.record[row], pattern = hits.pattern[row];
        const std::int64_t start = hits.start[row], end = hits.end[row];
        if (record < 0 || static_cast<std::uint64_t>(record) >= records.size()) {
            measure.fault = RowFault::record;
        } else if (pattern < 0 || static_cast<std::uint64_t>(pattern) >= patterns.size()) {
            measure.fault = RowFault::pattern;
        } else if (hits.strand[row] != 0 && hits.strand[row] != 1) {
            measure.fault = RowFault::strand;
        } else if (start < 0) {
            measure.fault = RowFault::start;
        } else if (end < start) {
            measure.fault = RowFault::end;
        }
        if (measure.fault != RowFault::none) return measure;
        if (!add(spans, static_cast<std::uint64_t>(end - start)) ||
            (Unit::reads_text && spans > hits.matched_size)) {
            measure.fault = RowFault::matched;
            return measure;
        }
        std::size_t record_bytes = 0, pattern_bytes = 0, sequence_bytes = 0;
        if (!records.prepare(static_cast<std::size_t>(record), record_bytes) ||
            !patterns.prepare(static_cast<std::size_t>(pattern), pattern_bytes) ||
            (extras.sequences != nullptr &&
             !extras.sequences->prepare(static_cast<std::size_t>(pattern), sequence_bytes))) {
            measure.fault = RowFault::out_of_memory;
            return measure;
        }
        RowFields fields{};
        extras_of(extras, static_cast<std::size_t>(pattern), fields);
        if (!add(size, Unit::fixed + Unit::numbers(start, end, hits.mismatches[row])) ||
            !add(size, record_bytes) || !add(size, pattern_bytes) ||
            !add(size, Unit::extra(fields))) {
            measure.fault = RowFault::too_large;
            return measure;
        }
    }
    measure.row = hits.rows;
    if (!Unit::reads_text) {
        if (spans != hits.matched_size && hits.matched_size != 0) measure.fault = RowFault::matched;
    } else if (spans != hits.matched_size) {
        measure.fault = RowFault::matched;
    } else if (!add(size, text_length(hits.matched, hits.matched_size, Unit::json))) {
        measure.fault = RowFault::too_large;
    }
    measure.size = size;
    return measure;
}

template <typename Unit>
std::size_t write_rows(const NameFields& records, const NameFields& patterns,
                       const HitColumns& hits, const RowExtras& extras, char* out) noexcept {
    char* at = out;
    RowFields row{};
    row.text = hits.matched;
    row.text_end = hits.matched + hits.matched_size;
    for (std::size_t i = 0; i < hits.rows; ++i) {
        extras_of(extras, static_cast<std::size_t>(hits.pattern[i]), row);
        row.record = records.field(static_cast<std::size_t>(hits.record[i]));
        row.pattern = patterns.field(static_cast<std::size_t>(hits.pattern[i]));
        row.strand = hits.strand[i] == 0 ? '+' : '-';
        row.start = hits.start[i];
        row.end = hits.end[i];
        row.mismatches = hits.mismatches[i];
        row.span = static_cast<std::size_t>(row.end - row.start);
        at = Unit::put_row(at, row);
        if (Unit::reads_text) row.text += row.span;
    }
    return static_cast<std::size_t>(at - out);
}

// Names a row refers to, made (measure) or looked up.
inline bool prepared(NameFields& records, NameFields& patterns, const RowExtras& extras,
                     std::size_t record, std::size_t pattern, std::size_t& bytes) noexcept {
    std::size_t record_bytes = 0, pattern_bytes = 0, sequence_bytes = 0;
    if (!records.prepare(record, record_bytes) || !patterns.prepare(pattern, pattern_bytes) ||
        (extras.sequences != nullptr && !extras.sequences->prepare(pattern, sequence_bytes))) {
        return false;
    }
    bytes = record_bytes + pattern_bytes;
    return true;
}

// Room for a planned batch's rows without a pass over them, when it is no
// more than this: each row as long as its longest names, numbers of 20
// characters and every text byte escaped.
constexpr std::size_t bounded_room = 32 << 20;

template <typename Unit>
RowMeasure measure_planned(NameFields& records, NameFields& patterns, const PlannedBatch& rows,
                           const RowExtras& extras) noexcept {
    RowMeasure measure;
    if (!file_prepared(extras)) {
        measure.fault = RowFault::out_of_memory;
        return measure;
    }
    const HitOrderRequest& request = *rows.request;
    const RowBatch& bounds = rows.plan->batches[rows.batch];
    const auto count = static_cast<std::size_t>(bounds.row_end - bounds.row_begin);
    std::size_t longest_record = 0, longest_pattern = 0, longest_text = 0;
    for (std::size_t r = 0; r < records.size(); ++r) {
        std::size_t length = 0;
        if (!records.prepare(r, length)) {
            measure.fault = RowFault::out_of_memory;
            return measure;
        }
        longest_record = std::max(longest_record, length);
    }
    for (std::size_t p = 0; p < request.patterns; ++p) {
        std::size_t length = 0, sequence = 0;
        if (!patterns.prepare(p, length) ||
            (extras.sequences != nullptr && !extras.sequences->prepare(p, sequence))) {
            measure.fault = RowFault::out_of_memory;
            return measure;
        }
        RowFields fields{};
        extras_of(extras, p, fields);
        longest_pattern = std::max(longest_pattern, length + Unit::extra(fields));
        longest_text = std::max(longest_text, static_cast<std::size_t>(request.lengths[p]));
    }
    const std::size_t row_room = Unit::fixed + 3 * 20 + longest_record + longest_pattern +
                                 (Unit::reads_text ? (Unit::json ? 5 : 4) : 0) * longest_text;
    if (longest_text < bounded_room && row_room < bounded_room &&
        count <= bounded_room / row_room) {
        measure.row = count;
        measure.size = count * row_room;
        measure.bound = true;
        return measure;
    }
    std::size_t size = 0;
    bool fits = true, made = true;
    visit_batch(
        *rows.request, *rows.plan, rows.batch, [&](const PlannedRow& row) KORVANE_ROW_INLINE {
            const SetIndex& index = *row.index;
            const auto end = row.start + static_cast<std::int64_t>(index.length);
            std::size_t names = 0;
            made = made && prepared(records, patterns, extras, row.slot, index.pattern, names);
            RowFields fields{};
            extras_of(extras, index.pattern, fields);
            fits =
                fits && add(size, Unit::fixed + Unit::numbers(row.start, end, row.mismatches)) &&
                add(size, names) && add(size, Unit::extra(fields)) &&
                (!Unit::reads_text || add(size, text_length(row.window, index.length, Unit::json)));
        });
    measure.row = static_cast<std::size_t>(rows.plan->batches[rows.batch].row_end -
                                           rows.plan->batches[rows.batch].row_begin);
    measure.fault = !made ? RowFault::out_of_memory : !fits ? RowFault::too_large : RowFault::none;
    measure.size = size;
    return measure;
}

// Windows up to this long are reverse-complemented into a buffer on the stack
// and written as the forward ones are; longer ones a byte at a time.
constexpr std::size_t stacked_window = 256;

template <typename Unit>
std::size_t write_planned(const NameFields& records, const NameFields& patterns,
                          const PlannedBatch& rows, const RowExtras& extras, char* out) noexcept {
    char* at = out;
    // Set once, so that the word reads past a short window see known bytes.
    std::uint8_t flipped[stacked_window + 8] = {};
    const HitOrderRequest& request = *rows.request;
    const std::uint8_t* text_end = request.text + request.text_size;
    // The fields of a few names looked up once, not row by row.
    constexpr std::size_t kept_names = 16;
    ByteSpan record_fields[kept_names], pattern_fields[kept_names];
    const bool keep_records = records.size() <= kept_names;
    const bool keep_patterns = patterns.size() <= kept_names;
    for (std::size_t i = 0; keep_records && i < records.size(); ++i) {
        record_fields[i] = records.field(i);
    }
    for (std::size_t i = 0; keep_patterns && i < patterns.size(); ++i) {
        pattern_fields[i] = patterns.field(i);
    }
    visit_batch(request, *rows.plan, rows.batch, [&](const PlannedRow& planned) KORVANE_ROW_INLINE {
        const SetIndex& index = *planned.index;
        const std::size_t length = index.length;
        // A row of its own, not one outside the loop: the writer's stores through
        // char* could alias that, and would reload every field after each byte.
        RowFields row{};
        extras_of(extras, index.pattern, row);
        row.record = keep_records ? record_fields[planned.slot] : records.field(planned.slot);
        row.pattern = keep_patterns ? pattern_fields[index.pattern] : patterns.field(index.pattern);
        row.strand = planned.reverse ? '-' : '+';
        row.start = planned.start;
        row.end = planned.start + static_cast<std::int64_t>(length);
        row.mismatches = planned.mismatches;
        row.span = length;
        row.text = planned.window;
        row.text_end = text_end;
        if (Unit::reads_text && planned.reverse) {
            if (length <= stacked_window) {
                row.plain = acgt::reverse_complement_acgt(planned.window, length, flipped);
                if (!row.plain) reverse_complement_by_tables(planned.window, length, flipped);
                row.text = flipped;
                row.text_end = flipped + sizeof flipped;
            } else {
                row.table = complement_table_of(planned.window, length);
            }
        }
        at = Unit::put_row(at, row);
    });
    return static_cast<std::size_t>(at - out);
}

template <typename Unit>
constexpr RowFormat unit() {
    return {Unit::name,          Unit::json,        Unit::header,           Unit::counts,
            &measure_rows<Unit>, &write_rows<Unit>, &measure_planned<Unit>, &write_planned<Unit>};
}

inline char* put(char* out, const std::string& text) noexcept {
    std::memcpy(out, text.data(), text.size());
    return out + text.size();
}

}  // namespace

const RowFormat row_formats[] = {unit<TsvRows>(), unit<BedRows>(), unit<JsonRows>()};
const std::size_t row_format_count = sizeof row_formats / sizeof row_formats[0];

const CountLines count_lines_kinds[] = {
    {"count", "record", {"count", nullptr}, 1},
    {"summary", "file", {"hits", "records"}, 2},
};
const std::size_t count_lines_kind_count = sizeof count_lines_kinds / sizeof count_lines_kinds[0];

const RowFormat* find_row_format(const char* name) noexcept {
    for (const RowFormat& format : row_formats) {
        if (std::strcmp(format.name, name) == 0) return &format;
    }
    return nullptr;
}

const CountLines* find_count_lines(const char* name) noexcept {
    for (const CountLines& lines : count_lines_kinds) {
        if (std::strcmp(lines.name, name) == 0) return &lines;
    }
    return nullptr;
}

std::string header_line(const RowFormat& format, const CountLines* lines,
                        std::size_t mismatch_columns) {
    if (!format.header) return std::string();
    std::vector<std::string> names;
    if (lines == nullptr) {
        names.assign(std::begin(hit_columns), std::end(hit_columns));
    } else {
        names = {lines->key, "pattern", "strand"};
        names.insert(names.end(), lines->values, lines->values + lines->value_count);
        for (std::size_t m = 0; m < mismatch_columns; ++m) names.push_back(std::to_string(m));
    }
    std::string line;
    for (const std::string& name : names) line += (line.empty() ? "" : "\t") + name;
    return line + "\n";
}

bool CountLineWriter::prepare(const RowFormat& format, const CountLines& lines,
                              std::size_t columns) noexcept {
    try {
        before_.clear();
        if (format.json) {
            open_ = std::string("{\"") + lines.key + "\":";
            after_key_ = ",\"pattern\":";
            after_pattern_ = ",\"strand\":";
            for (std::size_t c = 0; c < columns; ++c) {
                const std::string name =
                    c < lines.value_count ? lines.values[c] : std::to_string(c - lines.value_count);
                before_.push_back(",\"" + name + "\":");
            }
            end_ = "}\n";
        } else {
            open_.clear();
            after_key_ = after_pattern_ = "\t";
            before_.assign(columns, "\t");
            end_ = "\n";
        }
    } catch (const std::bad_alloc&) {
        return false;
    }
    fixed_ = open_.size() + after_key_.size() + after_pattern_.size() + end_.size();
    for (const std::string& before : before_) fixed_ += before.size();
    return true;
}

RowMeasure CountLineWriter::measure(NameFields& keys, NameFields& patterns, NameFields& strands,
                                    const std::int64_t* values) const noexcept {
    RowMeasure measure;
    const std::size_t columns = before_.size();
    // Every pattern and strand name is on every key's lines.
    const std::size_t per_key_lines = patterns.size() * strands.size();
    std::size_t per_key = 0;  // the lines of a key but its name and numbers
    for (std::size_t p = 0; p < patterns.size(); ++p) {
        for (std::size_t s = 0; s < strands.size(); ++s) {
            std::size_t pattern_bytes = 0, strand_bytes = 0;
            if (!patterns.prepare(p, pattern_bytes) || !strands.prepare(s, strand_bytes)) {
                measure.fault = RowFault::out_of_memory;
                return measure;
            }
            if (!add(per_key, fixed_) || !add(per_key, pattern_bytes) ||
                !add(per_key, strand_bytes)) {
                measure.fault = RowFault::too_large;
                return measure;
            }
        }
    }
    std::size_t size = 0;
    for (std::size_t k = 0; k < keys.size(); ++k) {
        measure.row = k;
        std::size_t key_bytes = 0;
        if (!keys.prepare(k, key_bytes)) {
            measure.fault = RowFault::out_of_memory;
            return measure;
        }
        std::size_t numbers = 0;
        for (std::size_t n = 0; n < per_key_lines * columns; ++n) {
            numbers += number_length(*values++);
        }
        if ((per_key_lines != 0 && key_bytes > SIZE_MAX / per_key_lines) || !add(size, per_key) ||
            !add(size, key_bytes * per_key_lines) || !add(size, numbers)) {
            measure.fault = RowFault::too_large;
            return measure;
        }
    }
    measure.size = size;
    return measure;
}

std::size_t CountLineWriter::write(const NameFields& keys, const NameFields& patterns,
                                   const NameFields& strands, const std::int64_t* values,
                                   char* out) const noexcept {
    char* at = out;
    for (std::size_t k = 0; k < keys.size(); ++k) {
        const ByteSpan key = keys.field(k);
        for (std::size_t p = 0; p < patterns.size(); ++p) {
            const ByteSpan pattern = patterns.field(p);
            for (std::size_t s = 0; s < strands.size(); ++s) {
                at = put(at, open_);
                at = put(at, key);
                at = put(at, after_key_);
                at = put(at, pattern);
                at = put(at, after_pattern_);
                at = put(at, strands.field(s));
                for (const std::string& before : before_) {
                    at = put(at, before);
                    at = put_number(at, *values++);
                }
                at = put(at, end_);
            }
        }
    }
    return static_cast<std::size_t>(at - out);
}

}  // namespace korvane
