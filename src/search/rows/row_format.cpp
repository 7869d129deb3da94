#include "rows/row_format.hpp"

#include <cstring>
#include <new>

namespace korvane {
namespace {

// Fields are copied in blocks of this many bytes (each is stored with the
// padding that needs, and the output has row_write_slack bytes of room).
constexpr std::size_t field_padding = 16;
static_assert(row_write_slack >= field_padding, "room for a field's last block");

// The keys and separators of a row: written by write_hits and write_counts,
// counted here, beside the names, numbers and texts they hold.
constexpr char json_record[] = "{\"record\":";
constexpr char json_pattern[] = ",\"pattern\":";
constexpr char json_strand[] = ",\"strand\":";
constexpr char json_start[] = ",\"start\":";
constexpr char json_end[] = ",\"end\":";
constexpr char json_mismatches[] = ",\"mismatches\":";
constexpr char json_matched[] = ",\"matched\":\"";
constexpr char json_count[] = ",\"count\":";
template <std::size_t N>
constexpr std::size_t length_of(const char (&)[N]) {
    return N - 1;
}
// A strand of '+' or '-' is one byte; JSON puts it in quotes.
constexpr std::size_t tsv_row_bytes = 6 + 1 + 1;  // tabs, strand, newline
constexpr std::size_t bed_row_bytes = 5 + 1 + 1;
constexpr std::size_t json_row_bytes =
    length_of(json_record) + length_of(json_pattern) + length_of(json_strand) + 3 +
    length_of(json_start) + length_of(json_end) + length_of(json_mismatches) +
    length_of(json_matched) + 2 + 1;  // the text's closing '"', '}', newline
constexpr std::size_t tsv_count_bytes = 3 + 1;
constexpr std::size_t json_count_bytes = length_of(json_record) + length_of(json_pattern) +
                                         length_of(json_strand) + length_of(json_count) + 1 + 1;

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

// Decimal digits as Python's str(int) gives them (std::to_chars is the same,
// but a call a number).
inline char* put_number(char* out, std::uint64_t value) noexcept {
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

inline char* put_number(char* out, std::int64_t value) noexcept {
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

NameFields::NameFields(RowFormat format, const ByteSpan* names, std::size_t count) noexcept
    : json_(format == RowFormat::jsonl), names_(names), count_(count) {}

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

RowMeasure measure_hits(RowFormat format, NameFields& records, NameFields& patterns,
                        const HitColumns& hits) noexcept {
    RowMeasure measure;
    std::size_t spans = 0;  // matched bytes the rows take
    std::size_t size = 0;
    const std::size_t fixed = format == RowFormat::tsv   ? tsv_row_bytes
                              : format == RowFormat::bed ? bed_row_bytes
                                                         : json_row_bytes;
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
            (format != RowFormat::bed && spans > hits.matched_size)) {
            measure.fault = RowFault::matched;
            return measure;
        }
        std::size_t record_bytes = 0, pattern_bytes = 0;
        if (!records.prepare(static_cast<std::size_t>(record), record_bytes) ||
            !patterns.prepare(static_cast<std::size_t>(pattern), pattern_bytes)) {
            measure.fault = RowFault::out_of_memory;
            return measure;
        }
        // TSV writes start + 1: start is at most end, so below INT64_MAX or equal to it.
        const std::size_t numbers =
            (format == RowFormat::tsv ? decimal_length(static_cast<std::uint64_t>(start) + 1)
                                      : number_length(start)) +
            number_length(end) + number_length(hits.mismatches[row]);
        if (!add(size, fixed + numbers) || !add(size, record_bytes) || !add(size, pattern_bytes)) {
            measure.fault = RowFault::too_large;
            return measure;
        }
    }
    measure.row = hits.rows;
    if (format == RowFormat::bed) {
        if (spans != hits.matched_size && hits.matched_size != 0) measure.fault = RowFault::matched;
    } else if (spans != hits.matched_size) {
        measure.fault = RowFault::matched;
    } else if (!add(size,
                    text_length(hits.matched, hits.matched_size, format == RowFormat::jsonl))) {
        measure.fault = RowFault::too_large;
    }
    measure.size = size;
    return measure;
}

std::size_t write_hits(RowFormat format, const NameFields& records, const NameFields& patterns,
                       const HitColumns& hits, char* out) noexcept {
    char* at = out;
    const std::uint8_t* text = hits.matched;
    const std::uint8_t* const text_end = hits.matched + hits.matched_size;
    for (std::size_t row = 0; row < hits.rows; ++row) {
        const ByteSpan record = records.field(static_cast<std::size_t>(hits.record[row]));
        const ByteSpan pattern = patterns.field(static_cast<std::size_t>(hits.pattern[row]));
        const char strand = hits.strand[row] == 0 ? '+' : '-';
        const std::int64_t start = hits.start[row], end = hits.end[row];
        const std::int64_t mismatches = hits.mismatches[row];
        const auto span = static_cast<std::size_t>(end - start);
        switch (format) {
            case RowFormat::tsv:
                at = put(at, record);
                *at++ = '\t';
                at = put(at, pattern);
                *at++ = '\t';
                *at++ = strand;
                *at++ = '\t';
                at = put_number(at, static_cast<std::uint64_t>(start) + 1);
                *at++ = '\t';
                at = put_number(at, end);
                *at++ = '\t';
                at = put_number(at, mismatches);
                *at++ = '\t';
                at = put_matched<false>(at, text, span, text_end);
                break;
            case RowFormat::bed:
                at = put(at, record);
                *at++ = '\t';
                at = put_number(at, start);
                *at++ = '\t';
                at = put_number(at, end);
                *at++ = '\t';
                at = put(at, pattern);
                *at++ = '\t';
                at = put_number(at, mismatches);
                *at++ = '\t';
                *at++ = strand;
                break;
            case RowFormat::jsonl:
                at = put(at, json_record);
                at = put(at, record);
                at = put(at, json_pattern);
                at = put(at, pattern);
                at = put(at, json_strand);
                *at++ = '"';
                *at++ = strand;
                *at++ = '"';
                at = put(at, json_start);
                at = put_number(at, start);
                at = put(at, json_end);
                at = put_number(at, end);
                at = put(at, json_mismatches);
                at = put_number(at, mismatches);
                at = put(at, json_matched);
                at = put_matched<true>(at, text, span, text_end);
                at = put(at, "\"}");
                break;
        }
        *at++ = '\n';
        if (format != RowFormat::bed) text += span;
    }
    return static_cast<std::size_t>(at - out);
}

RowMeasure measure_counts(RowFormat format, NameFields& records, NameFields& patterns,
                          NameFields& strands, const std::int64_t* counts) noexcept {
    RowMeasure measure;
    if (format == RowFormat::bed) return measure;
    // Every pattern and strand name is on every record's lines.
    const std::size_t lines = patterns.size() * strands.size();
    std::size_t per_record = 0;  // the lines of a record but its name and numbers
    for (std::size_t p = 0; p < patterns.size(); ++p) {
        for (std::size_t s = 0; s < strands.size(); ++s) {
            std::size_t pattern_bytes = 0, strand_bytes = 0;
            if (!patterns.prepare(p, pattern_bytes) || !strands.prepare(s, strand_bytes)) {
                measure.fault = RowFault::out_of_memory;
                return measure;
            }
            const std::size_t fixed = format == RowFormat::tsv ? tsv_count_bytes : json_count_bytes;
            if (!add(per_record, fixed) || !add(per_record, pattern_bytes) ||
                !add(per_record, strand_bytes)) {
                measure.fault = RowFault::too_large;
                return measure;
            }
        }
    }
    std::size_t size = 0;
    for (std::size_t r = 0; r < records.size(); ++r) {
        measure.row = r;
        std::size_t record_bytes = 0;
        if (!records.prepare(r, record_bytes)) {
            measure.fault = RowFault::out_of_memory;
            return measure;
        }
        std::size_t numbers = 0;
        for (std::size_t line = 0; line < lines; ++line) numbers += number_length(*counts++);
        if ((lines != 0 && record_bytes > SIZE_MAX / lines) || !add(size, per_record) ||
            !add(size, record_bytes * lines) || !add(size, numbers)) {
            measure.fault = RowFault::too_large;
            return measure;
        }
    }
    measure.size = size;
    return measure;
}

std::size_t write_counts(RowFormat format, const NameFields& records, const NameFields& patterns,
                         const NameFields& strands, const std::int64_t* counts,
                         char* out) noexcept {
    if (format == RowFormat::bed) return 0;
    char* at = out;
    for (std::size_t r = 0; r < records.size(); ++r) {
        const ByteSpan record = records.field(r);
        for (std::size_t p = 0; p < patterns.size(); ++p) {
            const ByteSpan pattern = patterns.field(p);
            for (std::size_t s = 0; s < strands.size(); ++s) {
                const ByteSpan strand = strands.field(s);
                const std::int64_t count = *counts++;
                if (format == RowFormat::tsv) {
                    at = put(at, record);
                    *at++ = '\t';
                    at = put(at, pattern);
                    *at++ = '\t';
                    at = put(at, strand);
                    *at++ = '\t';
                    at = put_number(at, count);
                } else {
                    at = put(at, json_record);
                    at = put(at, record);
                    at = put(at, json_pattern);
                    at = put(at, pattern);
                    at = put(at, json_strand);
                    at = put(at, strand);
                    at = put(at, json_count);
                    at = put_number(at, count);
                    *at++ = '}';
                }
                *at++ = '\n';
            }
        }
    }
    return static_cast<std::size_t>(at - out);
}

}  // namespace korvane
