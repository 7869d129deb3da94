// The hits of one searched stretch put in the command's row order, each with
// its matched text read on its strand, written straight into the columns the
// row formats read; and the per-record counts of such hits.
//
// A hit's set index c is pattern c % patterns on strand index c / patterns
// (the strand searches' patterns one strand after another). Rows are ordered
// by record (ascending), then by start, then pattern, then
// strand index (RowOrder::start), or by pattern, then strand index, then start
// (RowOrder::pattern). A '-' hit's text is its window reverse-complemented in
// the window's own alphabet: RNA (A pairs with U) when it holds U or u and no
// T or t, else DNA; IUPAC codes complemented, case kept, other bytes as they
// are (a window with mismatches may hold any byte).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace korvane {

enum class RowOrder { start, pattern };

// A column of int64 or uint32 items (the engine's scans give uint32 pattern
// indices and mismatch counts, numpy callers int64).
struct IndexColumn {
    const void* data = nullptr;
    bool wide = true;  // int64, else uint32

    std::int64_t operator[](std::size_t i) const noexcept {
        return wide ? item<true>(data, i) : item<false>(data, i);
    }
    // Item i of a column whose width is known where it is read.
    template <bool is_wide>
    static std::int64_t item(const void* data, std::size_t i) noexcept {
        if (is_wide) return static_cast<const std::int64_t*>(data)[i];
        return static_cast<std::int64_t>(static_cast<const std::uint32_t*>(data)[i]);
    }
};

struct HitOrderRequest {
    RowOrder order = RowOrder::start;
    std::size_t patterns = 0;
    // Per strand index: 1 when that strand is '-', else 0 ('+').
    const std::uint8_t* reverse = nullptr;
    std::size_t strands = 0;
    const std::int64_t* lengths = nullptr;  // per pattern
    std::size_t rows = 0;
    const std::int64_t* record = nullptr;  // in any order
    IndexColumn pattern;                   // set index
    const std::int64_t* start = nullptr;   // in the record
    IndexColumn mismatches;
    // Each hit's window as the forward strand has it: text[window[i]:] with
    // has_window, else the windows one after another in hit order.
    const std::uint8_t* text = nullptr;
    std::size_t text_size = 0;
    bool has_window = false;
    const std::int64_t* window = nullptr;
    // A batch holds at most this many rows (>= 1), and never rows of records
    // on both sides of a cut (a record number at which a batch must begin).
    std::size_t batch_rows = 1;
    const std::int64_t* cuts = nullptr;
    std::size_t cut_count = 0;
};

enum class HitOrderFault {
    none,
    record,         // negative (order_hits) or past the records (count_hits)
    pattern,        // not a set index
    mismatches,     // not below the mismatch columns (count_hits only)
    start,          // negative
    window,         // the window does not lie in text
    too_large,      // the texts would not fit in memory's address range
    out_of_memory,  // (order_hits only)
};

struct HitOrderMeasure {
    HitOrderFault fault = HitOrderFault::none;
    std::size_t row = 0;        // the first row at fault
    std::size_t text_size = 0;  // bytes of the rows' texts
};

// Checks every row and counts the bytes of the matched texts.
HitOrderMeasure measure_hit_order(const HitOrderRequest& request) noexcept;

// One batch of rows: rows [row_begin, row_end) of the columns, whose records
// are slots [slot_begin, slot_end) of OrderedHits::slots and whose texts are
// matched[text_begin, text_end).
struct RowBatch {
    std::int64_t row_begin, row_end, slot_begin, slot_end, text_begin, text_end;
};

// Where the rows go: six columns and the texts. record holds each row's index
// into its batch's slots (slot - slot_begin), strand 0 ('+') or 1 ('-').
struct RowColumns {
    std::int64_t* record;
    std::int64_t* pattern;
    std::int64_t* strand;
    std::int64_t* start;
    std::int64_t* end;
    std::int64_t* mismatches;
    std::uint8_t* matched;
};

// What a set index stands for, looked up rather than divided out per row.
struct SetIndex {
    std::uint32_t pattern;
    std::uint32_t strand;
    std::uint64_t combo;  // pattern, then strand index: the order of hits at one start
    std::size_t length;
    bool reverse;  // the strand is '-'
};

// The row order of a request, its batches and their records, made once; the
// batches' rows are then written one batch at a time (write_batch), so that
// a caller can keep only a batch's columns in memory at once.
struct HitOrderPlan {
    std::vector<SetIndex> indices;
    std::vector<std::size_t> order;  // the request's rows in row order
    // Without windows: row i's window in text, or i * same_length when every
    // pattern has that length (text_at then empty).
    std::vector<std::size_t> text_at;
    std::size_t same_length = 0;
    std::vector<std::int64_t> slots;  // the records with a hit, ascending
    std::vector<RowBatch> batches;
};

// Plans a request measured without fault. Returns false only when memory ran
// out (the plan is then unusable).
bool plan_hit_order(const HitOrderRequest& request, HitOrderPlan& plan) noexcept;

// Writes the rows of plan.batches[batch] into out, the batch's first row at
// item 0 and its first text byte at matched[0].
void write_batch(const HitOrderRequest& request, const HitOrderPlan& plan, std::size_t batch,
                 const RowColumns& out) noexcept;

// One row of a planned batch as a writer reads it from the request.
struct PlannedRow {
    std::size_t slot;  // into the batch's slots (slot - slot_begin)
    const SetIndex* index;
    bool reverse;  // its strand is '-'
    std::int64_t start;
    std::int64_t mismatches;
    const std::uint8_t* window;  // index->length bytes as the forward strand has them
};

// On the lambda a batch's rows are visited with (and what it calls for each
// row): inlined into the loop, not called a row at a time.
#if defined(__GNUC__)
#define KORVANE_ROW_INLINE __attribute__((always_inline))
#else
#define KORVANE_ROW_INLINE
#endif

namespace planned {

// visit_batch's loop for one width of the pattern and mismatch columns.
template <bool wide_pattern, bool wide_mismatches, typename Visit>
inline void visit_rows(const HitOrderRequest& request, const HitOrderPlan& plan, std::size_t batch,
                       Visit& visit) noexcept {
    const RowBatch& bounds = plan.batches[batch];
    const auto first = static_cast<std::size_t>(bounds.row_begin);
    const auto last = static_cast<std::size_t>(bounds.row_end);
    auto slot = static_cast<std::size_t>(bounds.slot_begin);
    // A batch of one record (the usual one) needs no look at each row's.
    const bool one_record = bounds.slot_end - bounds.slot_begin == 1;
    PlannedRow row{};
    // Rows come in any order of the request's: their items are asked for this many
    // rows ahead, so that the writer's work between them hides the misses.
    constexpr std::size_t ahead = 16;
    const std::size_t width_pattern = wide_pattern ? 8 : 4;
    const std::size_t width_mismatches = wide_mismatches ? 8 : 4;
    for (std::size_t i = first; i < last; ++i) {
        if (i + ahead < last) {
            const std::size_t next = plan.order[i + ahead];
            __builtin_prefetch(request.start + next);
            __builtin_prefetch(static_cast<const char*>(request.pattern.data) +
                               next * width_pattern);
            __builtin_prefetch(static_cast<const char*>(request.mismatches.data) +
                               next * width_mismatches);
            __builtin_prefetch(
                request.has_window ? static_cast<const void*>(request.window + next)
                : plan.text_at.empty()
                    ? static_cast<const void*>(request.text + next * plan.same_length)
                    : static_cast<const void*>(&plan.text_at[next]));
        }
        const std::size_t at = plan.order[i];
        while (!one_record && plan.slots[slot] != request.record[at]) ++slot;
        row.slot = slot - static_cast<std::size_t>(bounds.slot_begin);
        row.index = &plan.indices[static_cast<std::size_t>(
            IndexColumn::item<wide_pattern>(request.pattern.data, at))];
        row.reverse = row.index->reverse;
        row.start = request.start[at];
        row.mismatches = IndexColumn::item<wide_mismatches>(request.mismatches.data, at);
        row.window =
            request.text + (request.has_window     ? static_cast<std::size_t>(request.window[at])
                            : plan.text_at.empty() ? at * plan.same_length
                                                   : plan.text_at[at]);
        visit(row);
    }
}

}  // namespace planned

// Calls visit(const PlannedRow&) for each row of plan.batches[batch], in
// row order: what write_batch writes, and a row formatter reads without the
// columns between.
template <typename Visit>
inline void visit_batch(const HitOrderRequest& request, const HitOrderPlan& plan, std::size_t batch,
                        Visit&& visit) noexcept {
    const bool wide_pattern = request.pattern.wide, wide_mismatches = request.mismatches.wide;
    if (wide_pattern && wide_mismatches) {
        planned::visit_rows<true, true>(request, plan, batch, visit);
    } else if (wide_pattern) {
        planned::visit_rows<true, false>(request, plan, batch, visit);
    } else if (wide_mismatches) {
        planned::visit_rows<false, true>(request, plan, batch, visit);
    } else {
        planned::visit_rows<false, false>(request, plan, batch, visit);
    }
}

// The table that complements a window's bytes (see the top): RNA's when it
// holds U or u and no T or t, else DNA's.
const std::uint8_t* complement_table_of(const std::uint8_t* window, std::size_t length) noexcept;
// A window's reverse complement into out by the tables: as DNA in one pass
// that also notes T and U (either case), then as RNA again when it holds U and
// no T.
void reverse_complement_by_tables(const std::uint8_t* window, std::size_t length,
                                  std::uint8_t* out) noexcept;

namespace acgt {

constexpr std::uint64_t byte_ones = ~std::uint64_t{0} / 255;

// The high bit of each byte of v that is not zero (exactly, byte by byte).
inline std::uint64_t nonzero_bytes(std::uint64_t v) noexcept {
    return (((v & (byte_ones * 0x7F)) + byte_ones * 0x7F) | v) & (byte_ones * 0x80);
}

// Eight bytes of A, C, G or T (either case) complemented, case kept (A and T
// differ by 0x15, C and G by 0x04, and bit 1 tells the pairs apart); false
// when a byte is anything else.
inline bool complement_acgt(std::uint64_t word, std::uint64_t& out) noexcept {
    const std::uint64_t upper = word & (byte_ones * 0xDF);
    if ((nonzero_bytes(upper ^ (byte_ones * 'A')) & nonzero_bytes(upper ^ (byte_ones * 'C')) &
         nonzero_bytes(upper ^ (byte_ones * 'G')) & nonzero_bytes(upper ^ (byte_ones * 'T'))) !=
        0) {
        return false;
    }
    const std::uint64_t c_or_g = (word >> 1) & byte_ones;
    out = word ^ (byte_ones * 0x15) ^ (c_or_g * (0x15 ^ 0x04));
    return true;
}

// A window of eight bytes or more that holds only A, C, G and T (DNA: the
// rule's answer for it) reversed and complemented eight bytes at a time,
// each word stored whole within out[0, length); false for any other window.
inline bool reverse_complement_acgt(const std::uint8_t* window, std::size_t length,
                                    std::uint8_t* out) noexcept {
    if (__BYTE_ORDER__ != __ORDER_LITTLE_ENDIAN__ || length < 8) return false;
    std::uint64_t word, flipped;
    for (std::size_t at = 0; at + 8 <= length; at += 8) {
        std::memcpy(&word, window + length - 8 - at, 8);
        if (!complement_acgt(word, flipped)) return false;
        flipped = __builtin_bswap64(flipped);
        std::memcpy(out + at, &flipped, 8);
    }
    if (length % 8 != 0) {  // the first eight bytes make the last eight
        std::memcpy(&word, window, 8);
        if (!complement_acgt(word, flipped)) return false;
        flipped = __builtin_bswap64(flipped);
        std::memcpy(out + length - 8, &flipped, 8);
    }
    return true;
}

}  // namespace acgt

// A window's reverse complement into out (inlined where rows are written).
inline void reverse_complement(const std::uint8_t* window, std::size_t length,
                               std::uint8_t* out) noexcept {
    if (!acgt::reverse_complement_acgt(window, length, out)) {
        reverse_complement_by_tables(window, length, out);
    }
}

// Where order_hits writes: six columns of `rows` items and the texts (the
// measured text_size bytes), each batch at its place.
struct OrderedHits {
    RowColumns columns;
    std::vector<std::int64_t> slots;  // the records with a hit, ascending
    std::vector<RowBatch> batches;
};

// Puts the rows of a request measured without fault in order into `out`: a
// plan, then every batch written. Returns false only when memory ran out
// (out is then unusable).
bool order_hits(const HitOrderRequest& request, OrderedHits& out) noexcept;

// Per record, pattern and strand index, 1 + mismatch_columns numbers: the
// hits, then (with mismatch_columns) the hits with exactly 0, 1, ...
// mismatches: counts[((r * patterns + p) * strands + s) * (1 +
// mismatch_columns) + c], for records [0, records) (each hit's record must be
// below records, its pattern a set index, its mismatches below
// mismatch_columns: else the fault and its row). counts holds that many
// items, set here; mismatches is read only with mismatch_columns.
struct HitCountFault {
    HitOrderFault fault = HitOrderFault::none;
    std::size_t row = 0;
};
HitCountFault count_hits(const std::int64_t* record, IndexColumn pattern, IndexColumn mismatches,
                         std::size_t rows, std::size_t records, std::size_t patterns,
                         std::size_t strands, std::size_t mismatch_columns,
                         std::int64_t* counts) noexcept;

}  // namespace korvane
