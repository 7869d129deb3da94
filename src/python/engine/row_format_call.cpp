#include "row_format_call.hpp"

#include <cassert>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "../../search/rows/row_format.hpp"
#include "../common/python_ref.hpp"
#include "../common/released_lock.hpp"
#include "buffer_view.hpp"
#include "hit_order_call.hpp"

namespace korvane {
namespace {

// Rows (or count lines) from which the lock is released while they are
// measured and written: below it, taking the lock back costs more.
constexpr std::size_t released_rows = 4096;

// The names of an argument as UTF-8 bytes: a str is encoded with
// surrogateescape (the bytes a name read from a file had), bytes are taken as
// they are. The names are held in a tuple, so no other thread can drop them
// while the lock is released.
class NameList {
public:
    NameList() noexcept = default;
    // Drops references, so it must run with the interpreter lock held. Either pointer may still be
    // null: take() can fail early, and encoded_ is made only when needed.
    ~NameList() {
        Py_XDECREF(names_);
        Py_XDECREF(encoded_);
    }
    // A copy would hold the same two pointers and drop their references a second time.
    NameList(const NameList&) = delete;
    NameList& operator=(const NameList&) = delete;

    // Fills spans_ with one entry per name, in order; false means that an exception is set. It is
    // meant to be called once per object, since it overwrites names_ and appends to spans_.
    bool take(PyObject* sequence, const char* argument) noexcept {
        // A str or bytes would pass as a sequence of one-letter names.
        const bool text = PyUnicode_Check(sequence) || PyBytes_Check(sequence);
        names_ = text ? nullptr : PySequence_Tuple(sequence);
        if (names_ == nullptr) {
            // Text sets no exception of its own, and a TypeError from PySequence_Tuple does not
            // name the argument, so both get this message. Other exceptions, such as a
            // MemoryError, are passed on unchanged.
            if (text || PyErr_ExceptionMatches(PyExc_TypeError)) {
                PyErr_Format(PyExc_TypeError, "%s must be a sequence of str or bytes, not '%.100s'",
                             argument, Py_TYPE(sequence)->tp_name);
            }
            return false;
        }
        const Py_ssize_t count = PyTuple_GET_SIZE(names_);
        try {
            // Reserving here keeps the push_back calls below from allocating, so nothing can throw
            // out of this noexcept method later.
            spans_.reserve(static_cast<std::size_t>(count));
        } catch (const std::bad_alloc&) {
            PyErr_NoMemory();
            return false;
        }
        for (Py_ssize_t i = 0; i < count; ++i) {
            PyObject* name = PyTuple_GET_ITEM(names_, i);
            const char* data = nullptr;
            Py_ssize_t length = 0;
            if (PyBytes_Check(name)) {
                data = PyBytes_AS_STRING(name);
                length = PyBytes_GET_SIZE(name);
            } else if (PyUnicode_Check(name)) {
                if (!utf8_of(name, data, length)) return false;
            } else {
                PyErr_Format(PyExc_TypeError, "%s[%zd] must be str or bytes, not '%.100s'",
                             argument, i, Py_TYPE(name)->tp_name);
                return false;
            }
            // The length travels with the pointer, so a NUL byte inside a name does not cut it
            // short.
            spans_.push_back(
                {reinterpret_cast<const std::uint8_t*>(data), static_cast<std::size_t>(length)});
        }
        return true;
    }

    // Valid as long as this object lives, since the bytes belong to objects that names_ and
    // encoded_ hold.
    const ByteSpan* data() const noexcept { return spans_.data(); }
    std::size_t size() const noexcept { return spans_.size(); }

private:
    // A str's UTF-8, the str's own cached copy when it has no surrogates.
    bool utf8_of(PyObject* name, const char*& data, Py_ssize_t& length) noexcept {
        data = PyUnicode_AsUTF8AndSize(name, &length);
        if (data != nullptr) return true;
        // Only an encoding failure has a second way; anything else, such as a MemoryError, stands.
        if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) return false;
        PyErr_Clear();
        if (encoded_ == nullptr && (encoded_ = PyList_New(0)) == nullptr) return false;
        OwnedRef encoded(PyUnicode_AsEncodedString(name, "utf-8", "surrogateescape"));
        // The list takes its own reference, which keeps the data pointer valid after `encoded`
        // goes out of scope.
        if (!encoded || PyList_Append(encoded_, encoded.get()) < 0) return false;
        data = PyBytes_AS_STRING(encoded.get());
        length = PyBytes_GET_SIZE(encoded.get());
        return true;
    }

    PyObject* names_ = nullptr;    // owned: a tuple of the names
    PyObject* encoded_ = nullptr;  // owned: a list of the bytes made for names with surrogates
    // Points into the objects held by names_ and encoded_, and owns no bytes itself.
    std::vector<ByteSpan> spans_;
};

// The fields some rows add, from their arguments (None: none): the file's
// (one name) and the patterns' sequences (one per pattern name).
class ExtraFields {
public:
    bool take(bool json, PyObject* file_object, PyObject* sequences_object,
              std::size_t patterns) noexcept {
        if (file_object != Py_None) {
            OwnedRef one(PyTuple_Pack(1, file_object));
            if (!one || !file_.take(one.get(), "file")) return false;
            file_field_ = NameFields(json, file_.data(), file_.size());
            extras_.file = &file_field_;
        }
        if (sequences_object != Py_None) {
            if (!sequences_.take(sequences_object, "sequences")) return false;
            if (sequences_.size() != patterns) {
                PyErr_Format(PyExc_ValueError,
                             "sequences must have one item per pattern name (%zu), not %zu",
                             patterns, sequences_.size());
                return false;
            }
            sequence_fields_ = NameFields(json, sequences_.data(), sequences_.size());
            extras_.sequences = &sequence_fields_;
        }
        return true;
    }
    const RowExtras& extras() const noexcept { return extras_; }

private:
    NameList file_, sequences_;
    NameFields file_field_{false, nullptr, 0}, sequence_fields_{false, nullptr, 0};
    RowExtras extras_;
};

// The formats' names, quoted: "'tsv', 'bed' or 'jsonl'"; only those with
// count lines when `counts`.
std::string format_names(bool counts) {
    std::vector<std::string> names;
    for (std::size_t i = 0; i < row_format_count; ++i) {
        if (!counts || row_formats[i].counts) {
            names.push_back(std::string("'") + row_formats[i].name + "'");
        }
    }
    std::string listed;
    for (std::size_t i = 0; i < names.size(); ++i) {
        listed += (i == 0 ? "" : i + 1 == names.size() ? " or " : ", ") + names[i];
    }
    return listed;
}

const RowFormat* parse_kind(PyObject* object, bool counts) noexcept {
    if (PyUnicode_Check(object)) {
        const char* kind = PyUnicode_AsUTF8(object);
        if (kind == nullptr) return nullptr;
        const RowFormat* format = find_row_format(kind);
        if (format != nullptr && (format->counts || !counts)) return format;
        if (format != nullptr) {
            try {
                std::string upper(kind);
                for (char& c : upper) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
                PyErr_Format(PyExc_ValueError, "%s has no count lines; use %s", upper.c_str(),
                             format_names(true).c_str());
            } catch (const std::bad_alloc&) {
                PyErr_NoMemory();
            }
            return nullptr;
        }
    }
    try {
        PyErr_Format(PyExc_ValueError, "kind must be %s, not %R", format_names(counts).c_str(),
                     object);
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    }
    return nullptr;
}

const CountLines* parse_count_lines(PyObject* object) noexcept {
    if (PyUnicode_Check(object)) {
        const char* name = PyUnicode_AsUTF8(object);
        if (name == nullptr) return nullptr;
        const CountLines* lines = find_count_lines(name);
        if (lines != nullptr) return lines;
    }
    PyErr_Format(PyExc_ValueError, "lines must be 'count' or 'summary', not %R", object);
    return nullptr;
}

// The `size` bytes that write(out) fills, which may store up to
// row_write_slack bytes past them: a new bytes object, or, with out_object a
// bytearray (None: bytes), its first `size` bytes, the bytearray grown when it
// is shorter and never shrunk (so that its memory serves call after call), and
// then `size` as an int. With `bound`, size is only room enough, and the bytes
// write returns are what is given.
template <typename Write>
PyObject* written(PyObject* out_object, std::size_t size, bool large, Write&& write,
                  bool bound = false) noexcept {
    const bool into = out_object != nullptr && out_object != Py_None;
    if (into && !PyByteArray_Check(out_object)) {
        PyErr_Format(PyExc_TypeError, "out must be a bytearray or None, not '%.100s'",
                     Py_TYPE(out_object)->tp_name);
        return nullptr;
    }
    if (size > static_cast<std::size_t>(PY_SSIZE_T_MAX) - row_write_slack) {
        return PyErr_NoMemory();
    }
    const auto room = static_cast<Py_ssize_t>(size + row_write_slack);
    if (!into && size == 0) return PyBytes_FromStringAndSize(nullptr, 0);
    OwnedRef bytes(into ? nullptr : PyBytes_FromStringAndSize(nullptr, room));
    BufferView target;  // held while writing: the bytearray cannot be resized meanwhile
    if (into) {
        if (PyByteArray_GET_SIZE(out_object) < room && PyByteArray_Resize(out_object, room) < 0) {
            return nullptr;
        }
        if (!target.acquire(out_object, "out", true)) return nullptr;
    } else if (!bytes) {
        return nullptr;
    }
    char* data =
        into ? reinterpret_cast<char*>(target.writable_data()) : PyBytes_AS_STRING(bytes.get());
    std::size_t length = 0;
    run_maybe_released(large, [&] { length = write(data); });
    assert(bound ? length <= size : length == size);  // (checking builds keep asserts)
    (void)bound;
    size = length;
    if (into) return PyLong_FromSize_t(size);
    // Frees the object and sets the pointer null when it fails.
    PyObject* result = bytes.release();
    if (_PyBytes_Resize(&result, static_cast<Py_ssize_t>(size)) < 0) return nullptr;
    return result;
}

// Turns a measured fault into a Python exception that names the row and the offending value; true
// means no fault. It needs the lock, so it runs after the measurement and not inside it.
bool report_fault(const RowMeasure& measure, const HitColumns& hits, std::size_t names,
                  std::size_t patterns) noexcept {
    const std::size_t row = measure.row;
    switch (measure.fault) {
        case RowFault::none:
            return true;
        case RowFault::record:
            PyErr_Format(PyExc_ValueError,
                         "record[%zu] = %lld is not an index of names (%zu names)", row,
                         static_cast<long long>(hits.record[row]), names);
            return false;
        case RowFault::pattern:
            PyErr_Format(PyExc_ValueError,
                         "pattern[%zu] = %lld is not an index of pattern_names (%zu names)", row,
                         static_cast<long long>(hits.pattern[row]), patterns);
            return false;
        case RowFault::strand:
            PyErr_Format(PyExc_ValueError, "strand[%zu] must be 0 ('+') or 1 ('-'), not %lld", row,
                         static_cast<long long>(hits.strand[row]));
            return false;
        case RowFault::start:
            PyErr_Format(PyExc_ValueError, "start[%zu] must be non-negative, not %lld", row,
                         static_cast<long long>(hits.start[row]));
            return false;
        case RowFault::end:
            PyErr_Format(PyExc_ValueError, "end[%zu] = %lld is before start[%zu] = %lld", row,
                         static_cast<long long>(hits.end[row]), row,
                         static_cast<long long>(hits.start[row]));
            return false;
        // A fault at a real row means that the texts ran past the end of matched, hence "more"; a
        // row equal to hits.rows means that the total disagrees after the last row.
        case RowFault::matched:
            PyErr_Format(PyExc_ValueError,
                         "matched has %zu bytes, but the rows' texts (end - start bytes each) "
                         "take %s",
                         hits.matched_size, row < hits.rows ? "more" : "another number");
            return false;
        // A size that cannot be represented and a failed allocation both end as MemoryError below.
        case RowFault::too_large:
        case RowFault::out_of_memory:
            break;
    }
    PyErr_NoMemory();
    return false;
}

}  // namespace

PyObject* engine_escape_name(PyObject*, PyObject* name) noexcept {
    NameList names;
    OwnedRef one(PyTuple_Pack(1, name));
    if (!one || !names.take(one.get(), "name")) {
        if (PyErr_ExceptionMatches(PyExc_TypeError)) {
            PyErr_Clear();
            PyErr_Format(PyExc_TypeError, "name must be str or bytes, not '%.100s'",
                         Py_TYPE(name)->tp_name);
        }
        return nullptr;
    }
    const ByteSpan bytes = names.data()[0];
    const std::size_t size = escape_name(bytes.data, bytes.length, nullptr, false);
    std::string escaped;
    try {
        escaped.resize(size);
    } catch (const std::bad_alloc&) {
        return PyErr_NoMemory();
    }
    escape_name(bytes.data, bytes.length, &escaped[0], false);
    return PyUnicode_DecodeUTF8(escaped.data(), static_cast<Py_ssize_t>(size), "strict");
}

PyObject* engine_format_hits(PyObject*, PyObject* args) noexcept {
    PyObject *kind, *names_object, *patterns_object, *matched_object;
    PyObject* column_objects[6];
    PyObject* out = nullptr;
    PyObject* file_object = Py_None;
    PyObject* sequences_object = Py_None;
    if (!PyArg_ParseTuple(args, "OOOOOOOOOO|OOO:format_hits", &kind, &names_object,
                          &patterns_object, &column_objects[0], &column_objects[1],
                          &column_objects[2], &column_objects[3], &column_objects[4],
                          &column_objects[5], &matched_object, &out, &file_object,
                          &sequences_object)) {
        return nullptr;
    }
    static const char* const column_names[6] = {"record", "pattern", "strand",
                                                "start",  "end",     "mismatches"};
    const RowFormat* format = parse_kind(kind, false);
    NameList names, patterns;
    BufferView columns[6], matched;
    if (format == nullptr || !names.take(names_object, "names") ||
        !patterns.take(patterns_object, "pattern_names")) {
        return nullptr;
    }
    for (int i = 0; i < 6; ++i) {
        if (!columns[i].acquire_int64(column_objects[i], column_names[i])) return nullptr;
        if (columns[i].items() != columns[0].items()) {
            PyErr_Format(PyExc_ValueError,
                         "the columns must have one item a row: record has %zu, %s has %zu",
                         columns[0].items(), column_names[i], columns[i].items());
            return nullptr;
        }
    }
    if (!matched.acquire(matched_object, "matched")) return nullptr;
    const HitColumns hits{columns[0].int64_data(), columns[1].int64_data(), columns[2].int64_data(),
                          columns[3].int64_data(), columns[4].int64_data(), columns[5].int64_data(),
                          columns[0].items(),      matched.data(),          matched.size()};
    ExtraFields extra;
    if (!extra.take(format->json, file_object, sequences_object, patterns.size())) return nullptr;
    const RowExtras& extras = extra.extras();
    NameFields record_fields(format->json, names.data(), names.size());
    NameFields pattern_fields(format->json, patterns.data(), patterns.size());
    const bool large = hits.rows >= released_rows;
    RowMeasure measure;
    run_maybe_released(large, [&] {
        measure = format->measure_hits(record_fields, pattern_fields, hits, extras);
    });
    if (!report_fault(measure, hits, names.size(), patterns.size())) return nullptr;
    return written(out, measure.size, large, [&](char* data) {
        return format->write_hits(record_fields, pattern_fields, hits, extras, data);
    });
}

PyObject* engine_format_planned(PyObject*, PyObject* args) noexcept {
    PyObject *kind, *ordered, *names_object, *patterns_object, *out;
    Py_ssize_t batch = 0;
    PyObject* file_object = Py_None;
    PyObject* sequences_object = Py_None;
    if (!PyArg_ParseTuple(args, "OOnOOO|OO:format_planned", &kind, &ordered, &batch, &names_object,
                          &patterns_object, &out, &file_object, &sequences_object)) {
        return nullptr;
    }
    const RowFormat* format = parse_kind(kind, false);
    if (format == nullptr) return nullptr;
    const HitOrderPlan* plan = nullptr;
    const HitOrderRequest* request = planned_order(ordered, plan);
    if (request == nullptr || !check_planned_batch(*plan, batch)) return nullptr;
    NameList names, patterns;
    if (!names.take(names_object, "names") || !patterns.take(patterns_object, "pattern_names")) {
        return nullptr;
    }
    const RowBatch& bounds = plan->batches[static_cast<std::size_t>(batch)];
    const auto slots = static_cast<std::size_t>(bounds.slot_end - bounds.slot_begin);
    if (names.size() != slots || patterns.size() != request->patterns) {
        PyErr_Format(PyExc_ValueError,
                     "names must have one item per record of the batch (%zu) and "
                     "pattern_names one per pattern (%zu), not %zu and %zu",
                     slots, request->patterns, names.size(), patterns.size());
        return nullptr;
    }
    ExtraFields extra;
    if (!extra.take(format->json, file_object, sequences_object, patterns.size())) return nullptr;
    const RowExtras& extras = extra.extras();
    NameFields record_fields(format->json, names.data(), names.size());
    NameFields pattern_fields(format->json, patterns.data(), patterns.size());
    const PlannedBatch rows{request, plan, static_cast<std::size_t>(batch)};
    const bool large = static_cast<std::size_t>(bounds.row_end - bounds.row_begin) >= released_rows;
    RowMeasure measure;
    run_maybe_released(large, [&] {
        measure = format->measure_planned(record_fields, pattern_fields, rows, extras);
    });
    if (measure.fault != RowFault::none) return PyErr_NoMemory();  // only memory can fail
    return written(
        out, measure.size, large,
        [&](char* data) {
            return format->write_planned(record_fields, pattern_fields, rows, extras, data);
        },
        measure.bound);
}

PyObject* engine_format_counts(PyObject*, PyObject* args) noexcept {
    PyObject *kind, *lines_object, *keys_object, *patterns_object, *strands_object, *counts_object;
    Py_ssize_t mismatch_columns = 0;
    PyObject* out = nullptr;
    if (!PyArg_ParseTuple(args, "OOOOOOn|O:format_counts", &kind, &lines_object, &keys_object,
                          &patterns_object, &strands_object, &counts_object, &mismatch_columns,
                          &out)) {
        return nullptr;
    }
    const RowFormat* format = parse_kind(kind, true);
    if (format == nullptr) return nullptr;
    const CountLines* lines = parse_count_lines(lines_object);
    NameList keys, patterns, strands;
    BufferView counts;
    if (lines == nullptr || !keys.take(keys_object, "key_names") ||
        !patterns.take(patterns_object, "pattern_names") ||
        !strands.take(strands_object, "strand_names") ||
        !counts.acquire_int64(counts_object, "counts")) {
        return nullptr;
    }
    if (mismatch_columns < 0) {
        PyErr_SetString(PyExc_ValueError, "mismatch_columns must be non-negative");
        return nullptr;
    }
    const std::size_t columns = lines->value_count + static_cast<std::size_t>(mismatch_columns);
    std::size_t line_count = 0, items = 0;
    if (__builtin_mul_overflow(keys.size(), patterns.size(), &line_count) ||
        __builtin_mul_overflow(line_count, strands.size(), &line_count) ||
        __builtin_mul_overflow(line_count, columns, &items) || items != counts.items()) {
        PyErr_Format(PyExc_ValueError,
                     "counts must have %zu items per key, pattern and strand (%zu * %zu * %zu), "
                     "not %zu in all",
                     columns, keys.size(), patterns.size(), strands.size(), counts.items());
        return nullptr;
    }
    CountLineWriter writer;
    if (!writer.prepare(*format, *lines, columns)) return PyErr_NoMemory();
    NameFields key_fields(format->json, keys.data(), keys.size());
    NameFields pattern_fields(format->json, patterns.data(), patterns.size());
    NameFields strand_fields(format->json, strands.data(), strands.size());
    const bool large = line_count >= released_rows;
    RowMeasure measure;
    run_maybe_released(large, [&] {
        measure = writer.measure(key_fields, pattern_fields, strand_fields, counts.int64_data());
    });
    if (measure.fault != RowFault::none) return PyErr_NoMemory();
    return written(out, measure.size, large, [&](char* data) {
        return writer.write(key_fields, pattern_fields, strand_fields, counts.int64_data(), data);
    });
}

PyObject* engine_row_header(PyObject*, PyObject* args) noexcept {
    PyObject* kind;
    PyObject* lines_object = Py_None;
    Py_ssize_t mismatch_columns = 0;
    if (!PyArg_ParseTuple(args, "O|On:row_header", &kind, &lines_object, &mismatch_columns)) {
        return nullptr;
    }
    const bool counts = lines_object != Py_None;
    const RowFormat* format = parse_kind(kind, counts);
    if (format == nullptr) return nullptr;
    const CountLines* lines = counts ? parse_count_lines(lines_object) : nullptr;
    if (counts && lines == nullptr) return nullptr;
    if (mismatch_columns < 0) {
        PyErr_SetString(PyExc_ValueError, "mismatch_columns must be non-negative");
        return nullptr;
    }
    try {
        const std::string line =
            header_line(*format, lines, static_cast<std::size_t>(mismatch_columns));
        return PyBytes_FromStringAndSize(line.data(), static_cast<Py_ssize_t>(line.size()));
    } catch (const std::bad_alloc&) {
        return PyErr_NoMemory();
    }
}

bool add_row_format_names(PyObject* module) noexcept {
    OwnedRef all(PyTuple_New(static_cast<Py_ssize_t>(row_format_count)));
    OwnedRef with_counts(PyList_New(0));
    if (!all || !with_counts) return false;
    for (std::size_t i = 0; i < row_format_count; ++i) {
        PyObject* name = PyUnicode_FromString(row_formats[i].name);
        if (name == nullptr) return false;
        PyTuple_SET_ITEM(all.get(), static_cast<Py_ssize_t>(i), name);  // takes the reference
        if (row_formats[i].counts && PyList_Append(with_counts.get(), name) < 0) return false;
    }
    OwnedRef counted(PyList_AsTuple(with_counts.get()));
    if (!counted) return false;
    // PyModule_AddObject takes the reference only when it succeeds (and
    // PyModule_AddObjectRef came with 3.10).
    const auto add_object = [module](const char* name, OwnedRef& value) {
        if (PyModule_AddObject(module, name, value.get()) < 0) return false;
        value.release();
        return true;
    };
    return add_object("ROW_FORMATS", all) && add_object("COUNT_FORMATS", counted);
}

}  // namespace korvane
