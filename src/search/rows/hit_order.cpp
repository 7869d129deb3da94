#include "rows/hit_order.hpp"

#include <algorithm>
#include <cstring>
#include <new>

namespace korvane {
namespace {

// Each byte's complement in DNA and in RNA: IUPAC codes to the code of the
// complementary bases, case kept; every other byte stays.
struct ComplementTables {
    std::uint8_t dna[256];
    std::uint8_t rna[256];

    ComplementTables() noexcept {
        static const char codes[] = "ACGTURYSWKMBDHVNacgturyswkmbdhvn";
        static const char dna_of[] = "TGCAAYRSWMKVHDBNtgcaayrswmkvhdbn";
        static const char rna_of[] = "UGCAAYRSWMKVHDBNugcaayrswmkvhdbn";
        for (int b = 0; b < 256; ++b) dna[b] = rna[b] = static_cast<std::uint8_t>(b);
        for (std::size_t i = 0; codes[i] != '\0'; ++i) {
            const auto code = static_cast<std::uint8_t>(codes[i]);
            dna[code] = static_cast<std::uint8_t>(dna_of[i]);
            rna[code] = static_cast<std::uint8_t>(rna_of[i]);
        }
    }
};

const ComplementTables& complement_tables() noexcept {
    static const ComplementTables tables;
    return tables;
}

}  // namespace

void reverse_complement_by_tables(const std::uint8_t* window, std::size_t length,
                                  std::uint8_t* out) noexcept {
    const ComplementTables& tables = complement_tables();
    bool t = false, u = false;
    for (std::size_t i = 0; i < length; ++i) {
        const std::uint8_t byte = window[i];
        const std::uint8_t folded = byte | 0x20;
        t |= folded == 't';
        u |= folded == 'u';
        out[length - 1 - i] = tables.dna[byte];
    }
    if (u && !t) {
        for (std::size_t i = 0; i < length; ++i) out[length - 1 - i] = tables.rna[window[i]];
    }
}

namespace {

std::vector<SetIndex> set_indices(const HitOrderRequest& request) {
    std::vector<SetIndex> indices(request.patterns * request.strands);
    for (std::size_t index = 0; index < indices.size(); ++index) {
        const std::size_t pattern = index % request.patterns, strand = index / request.patterns;
        indices[index] = {static_cast<std::uint32_t>(pattern), static_cast<std::uint32_t>(strand),
                          pattern * request.strands + strand,
                          static_cast<std::size_t>(request.lengths[pattern]),
                          request.reverse[strand] != 0};
    }
    return indices;
}

struct Keyed {
    std::uint64_t key;
    std::size_t row;
};

// Sorts by bits(item) >> first_bit (at most largest >> first_bit), least
// significant digit first, skipping the digits every item shares; `spare` has
// the items' room.
template <typename Item, typename Bits>
void radix_sort(std::vector<Item>& items, std::vector<Item>& spare, unsigned first_bit,
                std::uint64_t largest, Bits bits) {
    constexpr unsigned digit_bits = 11;
    constexpr std::size_t buckets = std::size_t{1} << digit_bits;
    std::vector<std::size_t> counts(buckets);
    for (unsigned shift = first_bit; shift < 64 && (largest >> shift) != 0; shift += digit_bits) {
        std::fill(counts.begin(), counts.end(), 0);
        for (const Item& item : items) ++counts[(bits(item) >> shift) & (buckets - 1)];
        if (counts[(bits(items.front()) >> shift) & (buckets - 1)] == items.size()) continue;
        std::size_t at = 0;
        for (std::size_t& count : counts) {
            const std::size_t here = count;
            count = at;
            at += here;
        }
        for (const Item& item : items)
            spare[counts[(bits(item) >> shift) & (buckets - 1)]++] = item;
        items.swap(spare);
    }
}

// Rows of a record below which a comparison sort beats the radix sort's
// buckets.
constexpr std::size_t small_group = 256;

// Bits needed for values up to `largest`.
unsigned bit_width(std::uint64_t largest) noexcept {
    return largest == 0 ? 0 : 64 - static_cast<unsigned>(__builtin_clzll(largest));
}

class RowSorter {
public:
    RowSorter(const HitOrderRequest& request, const std::vector<SetIndex>& indices) noexcept
        : request_(request), indices_(indices) {}

    // The rows of one record, rows[0, n) (or, rows null, first .. first + n - 1),
    // in order into order[0, n).
    void sort(const std::size_t* rows, std::size_t first, std::size_t n, std::size_t* order) {
        if (rows == nullptr && request_.order == RowOrder::start && merged(first, n, order)) {
            return;
        }
        const auto row_at = [&](std::size_t i) { return rows != nullptr ? rows[i] : first + i; };
        std::int64_t low = request_.start[row_at(0)], high = low;
        for (std::size_t i = 0; i < n; ++i) {
            low = std::min(low, request_.start[row_at(i)]);
            high = std::max(high, request_.start[row_at(i)]);
        }
        const std::uint64_t combos = request_.patterns * request_.strands;
        const std::uint64_t span = static_cast<std::uint64_t>(high - low) + 1;
        std::uint64_t keys = 0;
        if (__builtin_mul_overflow(span, combos, &keys)) {
            for (std::size_t i = 0; i < n; ++i) order[i] = row_at(i);
            sort_by_fields(order, n);
            return;
        }
        const auto key_of = [&](std::size_t row) {
            const std::uint64_t at = static_cast<std::uint64_t>(request_.start[row] - low);
            const std::uint64_t combo = combo_of(row);
            return request_.order == RowOrder::start ? at * combos + combo : combo * span + at;
        };
        // Key and the row's place in the group in one word where they fit (half the
        // memory to sort), else side by side.
        const unsigned place_bits = bit_width(n - 1);
        if (bit_width(keys - 1) + place_bits <= 64) {
            packed_.resize(n);
            bool sorted = true;
            for (std::size_t i = 0; i < n; ++i) {
                packed_[i] = key_of(row_at(i)) << place_bits | i;
                sorted = sorted && (i == 0 || packed_[i - 1] < packed_[i]);
            }
            if (!sorted && n < small_group) {
                std::sort(packed_.begin(), packed_.end());
            } else if (!sorted) {
                spare_packed_.resize(n);
                radix_sort(packed_, spare_packed_, place_bits, (keys - 1) << place_bits,
                           [](std::uint64_t item) { return item; });
            }
            const std::uint64_t place_mask = (std::uint64_t{1} << place_bits) - 1;
            for (std::size_t i = 0; i < n; ++i) order[i] = row_at(packed_[i] & place_mask);
            return;
        }
        items_.resize(n);
        bool sorted = true;
        for (std::size_t i = 0; i < n; ++i) {
            items_[i] = {key_of(row_at(i)), row_at(i)};
            sorted = sorted && (i == 0 || items_[i - 1].key < items_[i].key);
        }
        if (!sorted && n < small_group) {
            std::sort(items_.begin(), items_.end(),
                      [](const Keyed& a, const Keyed& b) { return a.key < b.key; });
        } else if (!sorted) {
            spare_.resize(n);
            radix_sort(items_, spare_, 0, keys - 1, [](const Keyed& item) { return item.key; });
        }
        for (std::size_t i = 0; i < n; ++i) order[i] = items_[i].row;
    }

private:
    // Pattern, then strand index: the rows' order between hits at one start.
    std::uint64_t combo_of(std::size_t row) const noexcept {
        return indices_[static_cast<std::size_t>(request_.pattern[row])].combo;
    }

    // Start order by merging, where the rows first .. first + n - 1 come as a
    // scan gives them: by part of the text, and in a part by set index, each
    // index's hits ascending. They are cut into runs (one set index, starts
    // ascending), the runs into groups that share no starts with the runs
    // after them (a part), and the two runs of a group (its two strands) are
    // merged; a group of one run is copied. False, order unset, when the runs
    // are too many or too short to pay (or a group has more than two).
    bool merged(std::size_t first, std::size_t n, std::size_t* order) {
        const std::int64_t* start = request_.start + first;
        runs_.clear();
        std::uint64_t combo = combo_of(first);
        runs_.push_back({0, combo});
        for (std::size_t i = 1; i < n; ++i) {
            const std::uint64_t next = combo_of(first + i);
            if (next != combo || start[i] < start[i - 1]) {
                if (runs_.size() > n / min_run) return false;
                runs_.push_back({i, next});
                combo = next;
            }
        }
        runs_.push_back({n, 0});
        for (std::size_t r = 0; r + 1 < runs_.size();) {
            // The group of run r: the runs after it that begin at or before its last start.
            const std::size_t a_begin = runs_[r].begin, a_end = runs_[r + 1].begin;
            std::int64_t last = start[a_end - 1];
            std::size_t next = r + 1;
            while (next + 1 < runs_.size() && start[runs_[next].begin] <= last) {
                last = std::max(last, start[runs_[next + 1].begin - 1]);
                ++next;
            }
            if (next - r > 2) return false;
            if (next - r == 1) {
                for (std::size_t i = a_begin; i < a_end; ++i) order[i] = first + i;
            } else {
                merge(start, first, runs_[r], runs_[r + 1], runs_[r + 2].begin, order);
            }
            r = next;
        }
        return true;
    }

    struct Run {
        std::size_t begin;
        std::uint64_t combo;
    };

    // Two runs [a.begin, b.begin) and [b.begin, b_end) into order[a.begin,
    // b_end): by start, and at one start the lower set combination first.
    static void merge(const std::int64_t* start, std::size_t first, const Run& a, const Run& b,
                      std::size_t b_end, std::size_t* order) noexcept {
        std::size_t i = a.begin, j = b.begin, at = a.begin;
        const std::size_t a_end = b.begin;
        // a's start wins a tie with b's (<=) when its combination is lower, or the same
        // (then as they came). Without branches: which run a row comes from is no
        // pattern to predict.
        const std::int64_t tie = a.combo <= b.combo ? 1 : 0;
        while (i < a_end && j < b_end) {
            const std::size_t take_a = start[i] < start[j] + tie ? 1 : 0;
            const std::size_t mask = std::size_t{0} - take_a;
            order[at++] = first + (j ^ ((i ^ j) & mask));
            i += take_a;
            j += 1 - take_a;
        }
        for (; i < a_end; ++i) order[at++] = first + i;
        for (; j < b_end; ++j) order[at++] = first + j;
    }

    // Rows a run holds on average, at least, for merging to pay.
    static constexpr std::size_t min_run = 64;

    // Starts too far apart for one key: order[0, n) compared field by field.
    void sort_by_fields(std::size_t* order, std::size_t n) {
        const bool by_start = request_.order == RowOrder::start;
        std::sort(order, order + n, [&](std::size_t a, std::size_t b) {
            const std::uint64_t ca = combo_of(a), cb = combo_of(b);
            const std::int64_t sa = request_.start[a], sb = request_.start[b];
            if (by_start) return sa != sb ? sa < sb : ca < cb;
            return ca != cb ? ca < cb : sa < sb;
        });
    }

    const HitOrderRequest& request_;
    const std::vector<SetIndex>& indices_;
    std::vector<std::uint64_t> packed_, spare_packed_;
    std::vector<Keyed> items_, spare_;
    std::vector<Run> runs_;
};

// The row numbers grouped by record in ascending order, each record's rows in
// their order: a counting sort where the records are few, else a stable sort.
std::vector<std::size_t> rows_by_record(const HitOrderRequest& request) {
    const std::size_t rows = request.rows;
    std::vector<std::size_t> grouped(rows);
    if (rows == 0) return grouped;
    const std::int64_t* record = request.record;
    const auto [low, high] = std::minmax_element(record, record + rows);
    const std::uint64_t span = static_cast<std::uint64_t>(*high - *low) + 1;
    if (span > rows + 4096) {
        for (std::size_t i = 0; i < rows; ++i) grouped[i] = i;
        std::stable_sort(grouped.begin(), grouped.end(),
                         [&](std::size_t a, std::size_t b) { return record[a] < record[b]; });
        return grouped;
    }
    std::vector<std::size_t> at(span + 1, 0);
    for (std::size_t i = 0; i < rows; ++i) ++at[static_cast<std::size_t>(record[i] - *low) + 1];
    for (std::size_t r = 1; r <= span; ++r) at[r] += at[r - 1];
    for (std::size_t i = 0; i < rows; ++i) {
        grouped[at[static_cast<std::size_t>(record[i] - *low)]++] = i;
    }
    return grouped;
}

}  // namespace

HitOrderMeasure measure_hit_order(const HitOrderRequest& request) noexcept {
    HitOrderMeasure measure;
    const std::uint64_t combos = request.patterns * request.strands;
    std::size_t text = 0;
    for (std::size_t i = 0; i < request.rows; ++i) {
        measure.row = i;
        if (request.record[i] < 0) {
            measure.fault = HitOrderFault::record;
            return measure;
        }
        const std::int64_t index = request.pattern[i];
        if (index < 0 || static_cast<std::uint64_t>(index) >= combos) {
            measure.fault = HitOrderFault::pattern;
            return measure;
        }
        if (request.start[i] < 0) {
            measure.fault = HitOrderFault::start;
            return measure;
        }
        // The pattern of a set index below patterns * strands (strands are few: no
        // division per row).
        auto pattern = static_cast<std::uint64_t>(index);
        if (request.strands > 4) {
            pattern %= request.patterns;
        } else {
            while (pattern >= request.patterns) pattern -= request.patterns;
        }
        const auto length = static_cast<std::size_t>(request.lengths[pattern]);
        if (request.has_window) {
            const std::int64_t at = request.window[i];
            if (at < 0 || static_cast<std::size_t>(at) > request.text_size ||
                length > request.text_size - static_cast<std::size_t>(at)) {
                measure.fault = HitOrderFault::window;
                return measure;
            }
        } else if (length > request.text_size - text) {
            measure.fault = HitOrderFault::window;
            return measure;
        }
        if (__builtin_add_overflow(text, length, &text)) {
            measure.fault = HitOrderFault::too_large;
            return measure;
        }
    }
    measure.row = request.rows;
    if (!request.has_window && text != request.text_size) {
        measure.fault = HitOrderFault::window;  // the windows do not fill the text
        return measure;
    }
    measure.text_size = text;
    return measure;
}

bool plan_hit_order(const HitOrderRequest& request, HitOrderPlan& plan) noexcept {
    try {
        const std::size_t rows = request.rows;
        // The rows by record (stably: a scan gives them by part, then pattern; as they
        // are when their records already come in order), then each record's in order.
        const bool in_order = std::is_sorted(request.record, request.record + rows);
        std::vector<std::size_t> grouped;
        if (!in_order) grouped = rows_by_record(request);
        const std::size_t* rows_of = in_order ? nullptr : grouped.data();
        const auto row_at = [&](std::size_t i) { return in_order ? i : grouped[i]; };
        plan.indices = set_indices(request);
        const std::vector<SetIndex>& indices = plan.indices;
        std::vector<std::size_t>& order = plan.order;
        order.resize(rows);
        RowSorter sorter(request, indices);
        // Each record's rows: order[begin, end).
        struct Group {
            std::size_t begin, end;
            std::int64_t record;
        };
        std::vector<Group> groups;
        for (std::size_t begin = 0; begin < rows;) {
            const std::int64_t record = request.record[row_at(begin)];
            std::size_t end = begin + 1;
            while (end < rows && request.record[row_at(end)] == record) ++end;
            groups.push_back({begin, end, record});
            if (end - begin == 1) {
                order[begin] = row_at(begin);
            } else {
                sorter.sort(in_order ? nullptr : rows_of + begin, begin, end - begin,
                            order.data() + begin);
            }
            begin = end;
        }
        // Without windows, hit i's window follows those of the hits before it: at i
        // times their length when the patterns have one length.
        plan.text_at.clear();
        plan.same_length = indices.empty() ? 0 : indices.front().length;
        const bool same = std::all_of(indices.begin(), indices.end(), [&](const SetIndex& index) {
            return index.length == plan.same_length;
        });
        if (!request.has_window && !same) {
            plan.text_at.resize(rows);
            std::size_t at = 0;
            for (std::size_t i = 0; i < rows; ++i) {
                plan.text_at[i] = at;
                at += indices[static_cast<std::size_t>(request.pattern[i])].length;
            }
        }
        std::vector<std::int64_t> cuts(request.cuts, request.cuts + request.cut_count);
        std::sort(cuts.begin(), cuts.end());
        std::vector<std::int64_t>& slots = plan.slots;
        slots.clear();
        plan.batches.clear();
        RowBatch batch{0, 0, 0, 0, 0, 0};
        std::size_t text = 0, next_cut = 0;  // text: kept out of the lambda, in a register
        const auto close_batch = [&](std::size_t row, std::size_t text_end) {
            batch.row_end = static_cast<std::int64_t>(row);
            batch.slot_end = static_cast<std::int64_t>(slots.size());
            batch.text_end = static_cast<std::int64_t>(text_end);
            plan.batches.push_back(batch);
            batch.row_begin = batch.row_end;
            batch.slot_begin = batch.slot_end;
            batch.text_begin = batch.text_end;
        };
        // A record's first row begins a batch after a cut or a full batch; a full
        // batch inside a record ends there, the next going on with the record.
        const auto new_record = [&](std::size_t i, std::int64_t slot, std::size_t text_at) {
            bool cut = false;
            for (; next_cut < cuts.size() && cuts[next_cut] <= slot; ++next_cut) {
                cut = cut || (!slots.empty() && cuts[next_cut] > slots.back());
            }
            const bool full = i - static_cast<std::size_t>(batch.row_begin) == request.batch_rows;
            if (cut || full) close_batch(i, text_at);
            slots.push_back(slot);
        };
        if (same) {
            // Every row's text is same_length bytes: a record at a time.
            for (const Group& group : groups) {
                new_record(group.begin, group.record, group.begin * plan.same_length);
                while (static_cast<std::size_t>(batch.row_begin) + request.batch_rows < group.end) {
                    const std::size_t i =
                        static_cast<std::size_t>(batch.row_begin) + request.batch_rows;
                    close_batch(i, i * plan.same_length);
                    --batch.slot_begin;
                }
            }
            text = rows * plan.same_length;
        } else {
            for (const Group& group : groups) {
                for (std::size_t i = group.begin; i < group.end; ++i) {
                    if (i == group.begin) {
                        new_record(i, group.record, text);
                    } else if (i - static_cast<std::size_t>(batch.row_begin) ==
                               request.batch_rows) {
                        close_batch(i, text);
                        --batch.slot_begin;
                    }
                    text += indices[static_cast<std::size_t>(request.pattern[order[i]])].length;
                }
            }
        }
        if (rows > 0) close_batch(rows, text);
        return true;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

namespace {

// A window's bytes into out: short ones with two overlapping fixed-size
// copies (inlined, where a call per row costs more than the copy).
inline void copy_window(std::uint8_t* out, const std::uint8_t* window, std::size_t size) noexcept {
    if (size >= 8 && size <= 16) {
        std::memcpy(out, window, 8);
        std::memcpy(out + size - 8, window + size - 8, 8);
    } else if (size >= 4 && size < 8) {
        std::memcpy(out, window, 4);
        std::memcpy(out + size - 4, window + size - 4, 4);
    } else if (size != 0) {
        std::memcpy(out, window, size);
    }
}

}  // namespace

void write_batch(const HitOrderRequest& request, const HitOrderPlan& plan, std::size_t batch,
                 const RowColumns& out) noexcept {
    std::size_t at = 0, text = 0;
    visit_batch(request, plan, batch, [&](const PlannedRow& row) KORVANE_ROW_INLINE {
        const std::size_t size = row.index->length;
        out.record[at] = static_cast<std::int64_t>(row.slot);
        out.pattern[at] = row.index->pattern;
        out.strand[at] = row.reverse ? 1 : 0;
        out.start[at] = row.start;
        out.end[at] = row.start + static_cast<std::int64_t>(size);
        out.mismatches[at] = row.mismatches;
        if (row.reverse) {
            reverse_complement(row.window, size, out.matched + text);
        } else {
            copy_window(out.matched + text, row.window, size);
        }
        ++at;
        text += size;
    });
}

const std::uint8_t* complement_table_of(const std::uint8_t* window, std::size_t length) noexcept {
    bool t = false, u = false;
    for (std::size_t i = 0; i < length; ++i) {
        const std::uint8_t folded = window[i] | 0x20;
        t |= folded == 't';
        u |= folded == 'u';
    }
    const ComplementTables& tables = complement_tables();
    return u && !t ? tables.rna : tables.dna;
}

bool order_hits(const HitOrderRequest& request, OrderedHits& out) noexcept {
    HitOrderPlan plan;
    if (!plan_hit_order(request, plan)) return false;
    for (std::size_t b = 0; b < plan.batches.size(); ++b) {
        const RowBatch& batch = plan.batches[b];
        const auto row = static_cast<std::size_t>(batch.row_begin);
        const RowColumns& all = out.columns;
        write_batch(
            request, plan, b,
            {all.record + row, all.pattern + row, all.strand + row, all.start + row, all.end + row,
             all.mismatches + row, all.matched + static_cast<std::size_t>(batch.text_begin)});
    }
    out.slots.swap(plan.slots);
    out.batches.swap(plan.batches);
    return true;
}

HitCountFault count_hits(const std::int64_t* record, IndexColumn pattern, IndexColumn mismatches,
                         std::size_t rows, std::size_t records, std::size_t patterns,
                         std::size_t strands, std::size_t mismatch_columns,
                         std::int64_t* counts) noexcept {
    HitCountFault fault;
    const std::uint64_t combos = patterns * strands;
    const std::size_t width = 1 + mismatch_columns;
    std::fill(counts, counts + records * combos * width, 0);
    for (std::size_t i = 0; i < rows; ++i) {
        const std::int64_t slot = record[i];
        const std::int64_t index = pattern[i];
        if (slot < 0 || static_cast<std::uint64_t>(slot) >= records) {
            fault = {HitOrderFault::record, i};
            return fault;
        }
        if (index < 0 || static_cast<std::uint64_t>(index) >= combos) {
            fault = {HitOrderFault::pattern, i};
            return fault;
        }
        const std::uint64_t p = static_cast<std::uint64_t>(index) % patterns;
        const std::uint64_t s = static_cast<std::uint64_t>(index) / patterns;
        std::int64_t* line =
            counts + ((static_cast<std::uint64_t>(slot) * patterns + p) * strands + s) * width;
        ++line[0];
        if (mismatch_columns != 0) {
            const std::int64_t m = mismatches[i];
            if (m < 0 || static_cast<std::uint64_t>(m) >= mismatch_columns) {
                fault = {HitOrderFault::mismatches, i};
                return fault;
            }
            ++line[1 + m];
        }
    }
    return fault;
}

}  // namespace korvane
