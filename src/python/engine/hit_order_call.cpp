#include "hit_order_call.hpp"

#include <cstring>
#include <new>
#include <vector>

#include "../../search/parallel/parallel_search.hpp"
#include "../../search/rows/hit_order.hpp"
#include "../common/python_ref.hpp"
#include "../common/released_lock.hpp"
#include "buffer_view.hpp"
#include "engine_call.hpp"
#include "hit_buffer.hpp"

namespace korvane {
namespace {

// Rows from which the lock is released: below it, taking it back costs more.
constexpr std::size_t released_rows = 4096;

bool parse_order(PyObject* object, RowOrder& order) noexcept {
    if (PyUnicode_Check(object)) {
        const char* name = PyUnicode_AsUTF8(object);
        if (name == nullptr) return false;
        if (std::strcmp(name, "start") == 0) {
            order = RowOrder::start;
            return true;
        }
        if (std::strcmp(name, "pattern") == 0) {
            order = RowOrder::pattern;
            return true;
        }
    }
    PyErr_Format(PyExc_ValueError, "order must be 'start' or 'pattern', not %R", object);
    return false;
}

bool report_fault(HitOrderFault fault, std::size_t row) noexcept {
    switch (fault) {
        case HitOrderFault::none:
            return true;
        case HitOrderFault::record:
            PyErr_Format(PyExc_ValueError, "record[%zu] is negative or past the records", row);
            return false;
        case HitOrderFault::pattern:
            PyErr_Format(PyExc_ValueError, "pattern[%zu] is not an index of the set", row);
            return false;
        case HitOrderFault::start:
            PyErr_Format(PyExc_ValueError, "start[%zu] must be non-negative", row);
            return false;
        case HitOrderFault::window:
            PyErr_Format(PyExc_ValueError,
                         "the window of row %zu does not lie in text (or the windows do not "
                         "fill it)",
                         row);
            return false;
        case HitOrderFault::too_large:
        case HitOrderFault::out_of_memory:
            break;
    }
    PyErr_NoMemory();
    return false;
}

// A new int64 column of `items` items as a HitBuffer memoryview, filled by
// the caller through `data` before the view is made.
struct NewColumn {
    HeapArray<std::int64_t> items;

    bool allocate(std::size_t size) noexcept {
        if (items.allocate(size)) return true;
        PyErr_NoMemory();
        return false;
    }
};

PyObject* column_of(EngineState* state, const std::vector<std::int64_t>& values) noexcept {
    HeapArray<std::int64_t> items;
    if (!items.allocate(values.size())) return PyErr_NoMemory();
    if (!values.empty()) {
        std::memcpy(items.data(), values.data(), values.size() * sizeof(std::int64_t));
    }
    return hit_buffer_from(state->hit_buffer_type, items);
}

}  // namespace

PyObject* engine_order_hits(PyObject* module, PyObject* args) noexcept {
    PyObject *order_object, *reverse_object, *lengths_object, *record_object, *pattern_object,
        *start_object, *mismatches_object, *text_object, *window_object, *cuts_object;
    Py_ssize_t patterns = 0, batch_rows = 0;
    if (!PyArg_ParseTuple(args, "OnOOOOOOOOnO:order_hits", &order_object, &patterns,
                          &reverse_object, &lengths_object, &record_object, &pattern_object,
                          &start_object, &mismatches_object, &text_object, &window_object,
                          &batch_rows, &cuts_object)) {
        return nullptr;
    }
    HitOrderRequest request;
    BufferView reverse, lengths, record, pattern, start, mismatches, text, window;
    if (!parse_order(order_object, request.order)) return nullptr;
    if (patterns < 1 || batch_rows < 1) {
        PyErr_SetString(PyExc_ValueError, "patterns and batch_rows must be at least 1");
        return nullptr;
    }
    if (!reverse.acquire(reverse_object, "reverse") ||
        !lengths.acquire_int64(lengths_object, "lengths") ||
        !record.acquire_int64(record_object, "record") ||
        !pattern.acquire_int64_or_uint32(pattern_object, "pattern") ||
        !start.acquire_int64(start_object, "start") ||
        !mismatches.acquire_int64_or_uint32(mismatches_object, "mismatches") ||
        !text.acquire(text_object, "text") ||
        (window_object != Py_None && !window.acquire_int64(window_object, "window"))) {
        return nullptr;
    }
    const std::size_t rows = record.items();
    if (pattern.items() != rows || start.items() != rows || mismatches.items() != rows ||
        (window_object != Py_None && window.items() != rows)) {
        PyErr_SetString(PyExc_ValueError, "the columns must have one item a row");
        return nullptr;
    }
    if (reverse.size() < 1 || lengths.items() != static_cast<std::size_t>(patterns)) {
        PyErr_SetString(PyExc_ValueError,
                        "reverse must hold a flag per strand and lengths one per pattern");
        return nullptr;
    }
    for (std::size_t p = 0; p < lengths.items(); ++p) {
        if (lengths.int64_data()[p] < 0) {
            PyErr_Format(PyExc_ValueError, "lengths[%zu] must be non-negative", p);
            return nullptr;
        }
    }
    std::vector<std::int64_t> cuts;
    {
        OwnedRef listed(PySequence_Fast(cuts_object, "cuts must be a sequence of ints"));
        if (!listed) return nullptr;
        const Py_ssize_t count = PySequence_Fast_GET_SIZE(listed.get());
        try {
            cuts.reserve(static_cast<std::size_t>(count));
        } catch (const std::bad_alloc&) {
            return PyErr_NoMemory();
        }
        for (Py_ssize_t i = 0; i < count; ++i) {
            const long long value = PyLong_AsLongLong(PySequence_Fast_GET_ITEM(listed.get(), i));
            if (value == -1 && PyErr_Occurred()) return nullptr;
            cuts.push_back(value);
        }
    }
    request.patterns = static_cast<std::size_t>(patterns);
    request.reverse = reverse.data();
    request.strands = reverse.size();
    request.lengths = lengths.int64_data();
    request.rows = rows;
    request.record = record.int64_data();
    request.pattern = {pattern.data(), pattern.wide()};
    request.start = start.int64_data();
    request.mismatches = {mismatches.data(), mismatches.wide()};
    request.text = text.data();
    request.text_size = text.size();
    request.has_window = window_object != Py_None;
    request.window = request.has_window ? window.int64_data() : nullptr;
    request.batch_rows = static_cast<std::size_t>(batch_rows);
    request.cuts = cuts.data();
    request.cut_count = cuts.size();
    std::uint64_t combos = 0;
    if (__builtin_mul_overflow(request.patterns, request.strands, &combos)) {
        return PyErr_NoMemory();
    }
    const bool large = rows >= released_rows;
    HitOrderMeasure measure;
    run_maybe_released(large, [&] { measure = measure_hit_order(request); });
    if (!report_fault(measure.fault, measure.row)) return nullptr;
    NewColumn columns[6];
    for (NewColumn& column : columns) {
        if (!column.allocate(rows)) return nullptr;
    }
    OwnedRef matched(
        PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(measure.text_size)));
    if (!matched) return nullptr;
    OrderedHits out{columns[0].items.data(),
                    columns[1].items.data(),
                    columns[2].items.data(),
                    columns[3].items.data(),
                    columns[4].items.data(),
                    columns[5].items.data(),
                    reinterpret_cast<std::uint8_t*>(PyBytes_AS_STRING(matched.get())),
                    {},
                    {}};
    bool done = false;
    run_maybe_released(large, [&] { done = order_hits(request, out); });
    if (!done) return PyErr_NoMemory();
    std::vector<std::int64_t> bounds;
    try {
        bounds.reserve(6 * out.batches.size());
        for (const RowBatch& batch : out.batches) {
            bounds.insert(bounds.end(), {batch.row_begin, batch.row_end, batch.slot_begin,
                                         batch.slot_end, batch.text_begin, batch.text_end});
        }
    } catch (const std::bad_alloc&) {
        return PyErr_NoMemory();
    }
    EngineState* state = engine_state(module);
    // One at a time: a call after a failed one would run with the exception set.
    OwnedRef parts[8];
    parts[0].reset(column_of(state, out.slots));
    if (!parts[0]) return nullptr;
    parts[1].reset(column_of(state, bounds));
    if (!parts[1]) return nullptr;
    for (std::size_t c = 0; c < 6; ++c) {
        parts[2 + c].reset(hit_buffer_from(state->hit_buffer_type, columns[c].items));
        if (!parts[2 + c]) return nullptr;
    }
    return PyTuple_Pack(9, parts[0].get(), parts[1].get(), parts[2].get(), parts[3].get(),
                        parts[4].get(), parts[5].get(), parts[6].get(), parts[7].get(),
                        matched.get());
}

PyObject* engine_count_hits(PyObject* module, PyObject* args) noexcept {
    PyObject *record_object, *pattern_object;
    Py_ssize_t records = 0, patterns = 0, strands = 0;
    if (!PyArg_ParseTuple(args, "OOnnn:count_hits", &record_object, &pattern_object, &records,
                          &patterns, &strands)) {
        return nullptr;
    }
    BufferView record, pattern;
    if (!record.acquire_int64(record_object, "record") ||
        !pattern.acquire_int64_or_uint32(pattern_object, "pattern")) {
        return nullptr;
    }
    if (pattern.items() != record.items()) {
        PyErr_SetString(PyExc_ValueError, "the columns must have one item a row");
        return nullptr;
    }
    if (records < 0 || patterns < 1 || strands < 1) {
        PyErr_SetString(PyExc_ValueError,
                        "records must be non-negative, patterns and strands at least 1");
        return nullptr;
    }
    std::size_t size = 0;
    if (__builtin_mul_overflow(static_cast<std::size_t>(records),
                               static_cast<std::size_t>(patterns), &size) ||
        __builtin_mul_overflow(size, static_cast<std::size_t>(strands), &size)) {
        return PyErr_NoMemory();
    }
    HeapArray<std::int64_t> counts;
    if (!counts.allocate(size)) return PyErr_NoMemory();
    HitCountFault fault;
    run_maybe_released(record.items() >= released_rows, [&] {
        fault = count_hits(record.int64_data(), {pattern.data(), pattern.wide()}, record.items(),
                           static_cast<std::size_t>(records), static_cast<std::size_t>(patterns),
                           static_cast<std::size_t>(strands), counts.data());
    });
    if (!report_fault(fault.fault, fault.row)) return nullptr;
    return hit_buffer_from(engine_state(module)->hit_buffer_type, counts);
}

}  // namespace korvane
