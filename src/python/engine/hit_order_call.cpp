#include "hit_order_call.hpp"

#include <cstring>
#include <memory>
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
        case HitOrderFault::mismatches:
            PyErr_Format(PyExc_ValueError, "mismatches[%zu] is not below mismatch_columns", row);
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

namespace {

// A request's inputs, held for as long as its rows are written (the buffers'
// exports keep their objects alive and unresized), and its plan.
struct HeldOrder {
    BufferView reverse, lengths, record, pattern, start, mismatches, text, window;
    std::vector<std::int64_t> cuts;
    HitOrderRequest request;
    HitOrderPlan plan;
};

constexpr const char ordered_rows_name[] = "korvane._engine.OrderedRows";

void free_held_order(PyObject* capsule) noexcept {
    delete static_cast<HeldOrder*>(PyCapsule_GetPointer(capsule, ordered_rows_name));
}

// The batches' bounds as one int64 column: six items a batch.
PyObject* bounds_of(EngineState* state, const std::vector<RowBatch>& batches) noexcept {
    std::vector<std::int64_t> bounds;
    try {
        bounds.reserve(6 * batches.size());
        for (const RowBatch& batch : batches) {
            bounds.insert(bounds.end(), {batch.row_begin, batch.row_end, batch.slot_begin,
                                         batch.slot_end, batch.text_begin, batch.text_end});
        }
    } catch (const std::bad_alloc&) {
        return PyErr_NoMemory();
    }
    return column_of(state, bounds);
}

// Parses and checks a request into `held` (its buffers acquired), measured:
// false with an exception set.
bool take_request(PyObject* args, HeldOrder& held, HitOrderMeasure& measure, bool& lazy) noexcept {
    PyObject *order_object, *reverse_object, *lengths_object, *record_object, *pattern_object,
        *start_object, *mismatches_object, *text_object, *window_object, *cuts_object;
    Py_ssize_t patterns = 0, batch_rows = 0;
    int lazy_flag = 0;
    if (!PyArg_ParseTuple(args, "OnOOOOOOOOnO|p:order_hits", &order_object, &patterns,
                          &reverse_object, &lengths_object, &record_object, &pattern_object,
                          &start_object, &mismatches_object, &text_object, &window_object,
                          &batch_rows, &cuts_object, &lazy_flag)) {
        return false;
    }
    lazy = lazy_flag != 0;
    HitOrderRequest& request = held.request;
    if (!parse_order(order_object, request.order)) return false;
    if (patterns < 1 || batch_rows < 1) {
        PyErr_SetString(PyExc_ValueError, "patterns and batch_rows must be at least 1");
        return false;
    }
    BufferView &reverse = held.reverse, &lengths = held.lengths, &record = held.record,
               &pattern = held.pattern, &start = held.start, &mismatches = held.mismatches,
               &text = held.text, &window = held.window;
    if (!reverse.acquire(reverse_object, "reverse") ||
        !lengths.acquire_int64(lengths_object, "lengths") ||
        !record.acquire_int64(record_object, "record") ||
        !pattern.acquire_int64_or_uint32(pattern_object, "pattern") ||
        !start.acquire_int64(start_object, "start") ||
        !mismatches.acquire_int64_or_uint32(mismatches_object, "mismatches") ||
        !text.acquire(text_object, "text") ||
        (window_object != Py_None && !window.acquire_int64(window_object, "window"))) {
        return false;
    }
    const std::size_t rows = record.items();
    if (pattern.items() != rows || start.items() != rows || mismatches.items() != rows ||
        (window_object != Py_None && window.items() != rows)) {
        PyErr_SetString(PyExc_ValueError, "the columns must have one item a row");
        return false;
    }
    if (reverse.size() < 1 || lengths.items() != static_cast<std::size_t>(patterns)) {
        PyErr_SetString(PyExc_ValueError,
                        "reverse must hold a flag per strand and lengths one per pattern");
        return false;
    }
    for (std::size_t p = 0; p < lengths.items(); ++p) {
        if (lengths.int64_data()[p] < 0) {
            PyErr_Format(PyExc_ValueError, "lengths[%zu] must be non-negative", p);
            return false;
        }
    }
    std::vector<std::int64_t>& cuts = held.cuts;
    {
        OwnedRef listed(PySequence_Fast(cuts_object, "cuts must be a sequence of ints"));
        if (!listed) return false;
        const Py_ssize_t count = PySequence_Fast_GET_SIZE(listed.get());
        try {
            cuts.reserve(static_cast<std::size_t>(count));
        } catch (const std::bad_alloc&) {
            PyErr_NoMemory();
            return false;
        }
        for (Py_ssize_t i = 0; i < count; ++i) {
            const long long value = PyLong_AsLongLong(PySequence_Fast_GET_ITEM(listed.get(), i));
            if (value == -1 && PyErr_Occurred()) return false;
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
        PyErr_NoMemory();
        return false;
    }
    run_maybe_released(rows >= released_rows, [&] { measure = measure_hit_order(request); });
    return report_fault(measure.fault, measure.row);
}

}  // namespace

PyObject* engine_order_hits(PyObject* module, PyObject* args) noexcept {
    std::unique_ptr<HeldOrder> held(new (std::nothrow) HeldOrder());
    if (!held) return PyErr_NoMemory();
    HitOrderMeasure measure;
    bool lazy = false;
    if (!take_request(args, *held, measure, lazy)) return nullptr;
    const HitOrderRequest& request = held->request;
    const std::size_t rows = request.rows;
    const bool large = rows >= released_rows;
    EngineState* state = engine_state(module);
    if (lazy) {
        bool planned = false;
        run_maybe_released(large, [&] { planned = plan_hit_order(request, held->plan); });
        if (!planned) return PyErr_NoMemory();
        // One at a time: a call after a failed one would run with the exception set.
        OwnedRef slots(column_of(state, held->plan.slots));
        if (!slots) return nullptr;
        OwnedRef bounds(bounds_of(state, held->plan.batches));
        if (!bounds) return nullptr;
        OwnedRef capsule(PyCapsule_New(held.get(), ordered_rows_name, free_held_order));
        if (!capsule) return nullptr;
        held.release();  // the capsule's now
        return PyTuple_Pack(3, slots.get(), bounds.get(), capsule.get());
    }
    NewColumn columns[6];
    for (NewColumn& column : columns) {
        if (!column.allocate(rows)) return nullptr;
    }
    OwnedRef matched(
        PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(measure.text_size)));
    if (!matched) return nullptr;
    OrderedHits out{{columns[0].items.data(), columns[1].items.data(), columns[2].items.data(),
                     columns[3].items.data(), columns[4].items.data(), columns[5].items.data(),
                     reinterpret_cast<std::uint8_t*>(PyBytes_AS_STRING(matched.get()))},
                    {},
                    {}};
    bool done = false;
    run_maybe_released(large, [&] { done = order_hits(request, out); });
    if (!done) return PyErr_NoMemory();
    // One at a time: a call after a failed one would run with the exception set.
    OwnedRef parts[8];
    parts[0].reset(column_of(state, out.slots));
    if (!parts[0]) return nullptr;
    parts[1].reset(bounds_of(state, out.batches));
    if (!parts[1]) return nullptr;
    for (std::size_t c = 0; c < 6; ++c) {
        parts[2 + c].reset(hit_buffer_from(state->hit_buffer_type, columns[c].items));
        if (!parts[2 + c]) return nullptr;
    }
    return PyTuple_Pack(9, parts[0].get(), parts[1].get(), parts[2].get(), parts[3].get(),
                        parts[4].get(), parts[5].get(), parts[6].get(), parts[7].get(),
                        matched.get());
}

const HitOrderRequest* planned_order(PyObject* ordered, const HitOrderPlan*& plan) noexcept {
    if (!PyCapsule_IsValid(ordered, ordered_rows_name)) {
        PyErr_Format(PyExc_TypeError,
                     "ordered must be what order_hits(..., True) gave, not '%.100s'",
                     Py_TYPE(ordered)->tp_name);
        return nullptr;
    }
    const auto* held =
        static_cast<const HeldOrder*>(PyCapsule_GetPointer(ordered, ordered_rows_name));
    plan = &held->plan;
    return &held->request;
}

bool check_planned_batch(const HitOrderPlan& plan, Py_ssize_t batch) noexcept {
    if (batch < 0 || static_cast<std::size_t>(batch) >= plan.batches.size()) {
        PyErr_Format(PyExc_IndexError, "batch %zd is not one of the %zu batches", batch,
                     plan.batches.size());
        return false;
    }
    return true;
}

PyObject* engine_ordered_rows(PyObject* module, PyObject* args) noexcept {
    PyObject* capsule;
    Py_ssize_t batch = 0;
    if (!PyArg_ParseTuple(args, "On:ordered_rows", &capsule, &batch)) return nullptr;
    const HitOrderPlan* plan = nullptr;
    const HitOrderRequest* request = planned_order(capsule, plan);
    if (request == nullptr || !check_planned_batch(*plan, batch)) return nullptr;
    const RowBatch& bounds = plan->batches[static_cast<std::size_t>(batch)];
    const auto rows = static_cast<std::size_t>(bounds.row_end - bounds.row_begin);
    NewColumn columns[6];
    for (NewColumn& column : columns) {
        if (!column.allocate(rows)) return nullptr;
    }
    OwnedRef matched(PyBytes_FromStringAndSize(nullptr, bounds.text_end - bounds.text_begin));
    if (!matched) return nullptr;
    const RowColumns out{columns[0].items.data(),
                         columns[1].items.data(),
                         columns[2].items.data(),
                         columns[3].items.data(),
                         columns[4].items.data(),
                         columns[5].items.data(),
                         reinterpret_cast<std::uint8_t*>(PyBytes_AS_STRING(matched.get()))};
    run_maybe_released(rows >= released_rows,
                       [&] { write_batch(*request, *plan, static_cast<std::size_t>(batch), out); });
    EngineState* state = engine_state(module);
    OwnedRef parts[6];
    for (std::size_t c = 0; c < 6; ++c) {
        parts[c].reset(hit_buffer_from(state->hit_buffer_type, columns[c].items));
        if (!parts[c]) return nullptr;
    }
    return PyTuple_Pack(7, parts[0].get(), parts[1].get(), parts[2].get(), parts[3].get(),
                        parts[4].get(), parts[5].get(), matched.get());
}

PyObject* engine_count_hits(PyObject* module, PyObject* args) noexcept {
    PyObject *record_object, *pattern_object, *mismatches_object = Py_None;
    Py_ssize_t records = 0, patterns = 0, strands = 0, mismatch_columns = 0;
    if (!PyArg_ParseTuple(args, "OOnnn|On:count_hits", &record_object, &pattern_object, &records,
                          &patterns, &strands, &mismatches_object, &mismatch_columns)) {
        return nullptr;
    }
    BufferView record, pattern, mismatches;
    if (!record.acquire_int64(record_object, "record") ||
        !pattern.acquire_int64_or_uint32(pattern_object, "pattern")) {
        return nullptr;
    }
    if (mismatch_columns < 0 || (mismatch_columns > 0) != (mismatches_object != Py_None)) {
        PyErr_SetString(PyExc_ValueError,
                        "mismatch_columns must be positive with mismatches, 0 without");
        return nullptr;
    }
    if (mismatches_object != Py_None &&
        !mismatches.acquire_int64_or_uint32(mismatches_object, "mismatches")) {
        return nullptr;
    }
    if (pattern.items() != record.items() ||
        (mismatches_object != Py_None && mismatches.items() != record.items())) {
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
        __builtin_mul_overflow(size, static_cast<std::size_t>(strands), &size) ||
        __builtin_mul_overflow(size, 1 + static_cast<std::size_t>(mismatch_columns), &size)) {
        return PyErr_NoMemory();
    }
    HeapArray<std::int64_t> counts;
    if (!counts.allocate(size)) return PyErr_NoMemory();
    HitCountFault fault;
    run_maybe_released(record.items() >= released_rows, [&] {
        fault = count_hits(record.int64_data(), {pattern.data(), pattern.wide()},
                           {mismatches.data(), mismatches.wide()}, record.items(),
                           static_cast<std::size_t>(records), static_cast<std::size_t>(patterns),
                           static_cast<std::size_t>(strands),
                           static_cast<std::size_t>(mismatch_columns), counts.data());
    });
    if (!report_fault(fault.fault, fault.row)) return nullptr;
    return hit_buffer_from(engine_state(module)->hit_buffer_type, counts);
}

}  // namespace korvane
