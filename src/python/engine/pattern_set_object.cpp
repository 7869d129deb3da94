#include "pattern_set_object.hpp"

#include <cstdio>
#include <memory>
#include <new>
#include <vector>

#include "../../search/many/pattern_set.hpp"
#include "../common/python_ref.hpp"
#include "engine_call.hpp"
#include "fasta_scan_call.hpp"
#include "hit_buffer.hpp"

namespace korvane {
namespace {

// What a PatternSet object owns besides its Python parts: the prepared set and
// its own copy of the patterns, which the mismatch counts read.
struct PreparedPatterns {
    std::unique_ptr<PatternSet> set;
    // All patterns end to end. The spans point into this vector, so it must not grow once they are
    // made.
    std::vector<std::uint8_t> bytes;
    // One span per pattern in the order given, so an index here is the pattern's number.
    std::vector<ByteSpan> spans;
};

struct PatternSetObject {
    // A raw pointer, since tp_alloc runs no C++ constructors; pattern_set_dealloc deletes it.
    PyObject_HEAD PreparedPatterns* prepared;
    PyObject* max_mismatches;  // the int given, for the attribute
};

// Needs a finished object: pattern_set_new sets the pointer before it hands the object out, so
// there is no null check.
PreparedPatterns& prepared_of(PyObject* self) noexcept {
    return *reinterpret_cast<PatternSetObject*>(self)->prepared;
}

// PyType_GetModule looks at the given type itself, which works because this type was made with its
// module and cannot be subclassed.
EngineState* state_of(PyObject* self) noexcept {
    return engine_state(PyType_GetModule(Py_TYPE(self)));
}

// Copies every pattern of the sequence, checked, into `prepared`.
bool copy_patterns(PyObject* patterns, MatchRule rule, PreparedPatterns& prepared) noexcept {
    // A list or tuple is used as it is and another iterable is first gathered into a list. The
    // items fetched below are borrowed from it.
    OwnedRef items(PySequence_Fast(patterns, "patterns must be a sequence of bytes-like objects"));
    if (!items) return false;
    const Py_ssize_t count = PySequence_Fast_GET_SIZE(items.get());
    // Keeps every pattern number within 32 bits.
    if (static_cast<std::size_t>(count) > UINT32_MAX) {
        PyErr_SetString(PyExc_ValueError, "patterns must hold fewer than 2**32 patterns");
        return false;
    }
    // Start offsets are kept instead of pointers because each insert may move the bytes. The
    // patterns "ACG" and "TT" give the offsets 0, 3, 5 and so spans of length 3 and 2.
    std::vector<std::size_t> offsets;
    try {
        offsets.reserve(static_cast<std::size_t>(count) + 1);
        for (Py_ssize_t i = 0; i < count; ++i) {
            char name[48];
            // The name goes into error messages, so the caller learns which item was refused. 48
            // bytes hold the text around the largest possible index.
            std::snprintf(name, sizeof(name), "patterns[%zd]", i);
            BufferView pattern;
            // The view lasts for one turn of the loop, which is enough because the bytes are
            // copied before it ends.
            if (!pattern.acquire(PySequence_Fast_GET_ITEM(items.get(), i), name)) return false;
            if (pattern.size() == 0) {
                PyErr_Format(PyExc_ValueError, "%s must not be empty", name);
                return false;
            }
            char prefix[56];
            std::snprintf(prefix, sizeof(prefix), "%s: ", name);
            // The codes are checked before the copy, under the rule the set will be built with, so
            // that rule has to be settled before this function is called.
            if (!check_codes(rule, pattern, prefix)) return false;
            offsets.push_back(prepared.bytes.size());
            prepared.bytes.insert(prepared.bytes.end(), pattern.data(),
                                  pattern.data() + pattern.size());
        }
        // The closing offset gives the last pattern an end, so offsets[i + 1] exists for every i.
        offsets.push_back(prepared.bytes.size());
        // Pointers into the bytes are taken only from here on, when nothing more is appended.
        prepared.spans.reserve(static_cast<std::size_t>(count));
        for (Py_ssize_t i = 0; i < count; ++i) {
            prepared.spans.push_back(
                {prepared.bytes.data() + offsets[i], offsets[i + 1] - offsets[i]});
        }
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
        return false;
    }
    return true;
}

// The exact regions, one (begin, end) pair of ints per pattern, each within
// its pattern.
bool parse_exact(PyObject* exact, const PreparedPatterns& prepared,
                 std::vector<ExactRegion>& regions) noexcept {
    OwnedRef items(PySequence_Fast(exact, "exact must be a sequence of (begin, end) pairs"));
    if (!items) return false;
    const Py_ssize_t count = PySequence_Fast_GET_SIZE(items.get());
    // Regions belong to patterns by index, so the counts must agree. This also makes the spans
    // index below valid.
    if (static_cast<std::size_t>(count) != prepared.spans.size()) {
        PyErr_Format(PyExc_ValueError, "exact holds %zd regions for %zu patterns", count,
                     prepared.spans.size());
        return false;
    }
    try {
        // Reserving everything here keeps the push_back in the loop from allocating. It stands
        // outside the try block, and an exception leaving this noexcept function would end the
        // process.
        regions.reserve(static_cast<std::size_t>(count));
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
        return false;
    }
    for (Py_ssize_t i = 0; i < count; ++i) {
        PyObject* pair = PySequence_Fast_GET_ITEM(items.get(), i);
        Py_ssize_t begin = 0, end = 0;
        // The type is tested first because PyArg_ParseTuple accepts nothing but a tuple; a list of
        // two ints is refused too.
        if (!PyTuple_Check(pair) || !PyArg_ParseTuple(pair, "nn", &begin, &end)) {
            // An item that is no tuple has set no exception yet, and a wrong length or item type
            // raises a general TypeError; both get the message that names the index. Other errors,
            // such as an int too large for Py_ssize_t, pass through unchanged.
            if (!PyErr_Occurred() || PyErr_ExceptionMatches(PyExc_TypeError)) {
                PyErr_Clear();
                PyErr_Format(PyExc_TypeError, "exact[%zd] must be a (begin, end) pair of ints", i);
            }
            return false;
        }
        const std::size_t length = prepared.spans[static_cast<std::size_t>(i)].length;
        // Once begin >= 0 and end >= begin hold, end cannot be negative and the cast keeps its
        // value. For a pattern of 5 bytes, (3, 5) and the empty (2, 2) pass, while (3, 6) fails.
        if (begin < 0 || end < begin || static_cast<std::size_t>(end) > length) {
            PyErr_Format(PyExc_ValueError,
                         "exact[%zd] = (%zd, %zd) lies outside patterns[%zd] of %zu bytes", i,
                         begin, end, i, length);
            return false;
        }
        regions.push_back({static_cast<std::size_t>(begin), static_cast<std::size_t>(end)});
    }
    return true;
}

PyObject* pattern_set_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept {
    static const char* keywords[] = {"patterns", "max_mismatches", "rule", "exact", nullptr};
    PyObject *patterns, *max_mismatches;
    PyObject* rule_object = nullptr;
    PyObject* exact = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO|$OO:PatternSet",
                                     const_cast<char**>(keywords), &patterns, &max_mismatches,
                                     &rule_object, &exact)) {
        return nullptr;
    }
    std::size_t k = 0;
    if (!parse_max_mismatches(max_mismatches, k)) return nullptr;
    MatchRule rule = MatchRule::exact;
    if (!parse_rule(rule_object, rule)) return nullptr;
    std::unique_ptr<PreparedPatterns> prepared(new (std::nothrow) PreparedPatterns());
    if (!prepared) return PyErr_NoMemory();
    if (!copy_patterns(patterns, rule, *prepared)) return nullptr;
    std::vector<ExactRegion> regions;
    if (exact != Py_None && !parse_exact(exact, *prepared, regions)) return nullptr;
    prepared->set = PatternSet::build(prepared->spans.data(), prepared->spans.size(), k, rule,
                                      regions.empty() ? nullptr : regions.data());
    if (!prepared->set) return PyErr_NoMemory();
    OwnedRef self(type->tp_alloc(type, 0));
    if (!self) return nullptr;
    PatternSetObject* object = reinterpret_cast<PatternSetObject*>(self.get());
    object->prepared = prepared.release();
    Py_INCREF(max_mismatches);
    object->max_mismatches = max_mismatches;
    return self.release();
}

void pattern_set_dealloc(PyObject* self) noexcept {
    PatternSetObject* object = reinterpret_cast<PatternSetObject*>(self);
    PyTypeObject* type = Py_TYPE(self);
    // Frees the set, the bytes and the spans together. The type was read beforehand because self
    // is gone after tp_free, and the final decref returns the reference each instance holds on its
    // heap type.
    delete object->prepared;
    Py_XDECREF(object->max_mismatches);
    type->tp_free(self);
    Py_DECREF(type);
}

// The text and options of find, count and contains; runs the search.
bool search_text(PyObject* self, PyObject* text_object, PyObject* threads, PyObject* chunk_size,
                 SearchMode mode, bool want_mismatches, SearchResult& result) noexcept {
    // Declared here so that the view outlives the search, which reads the text through a plain
    // pointer.
    BufferView text;
    SearchRequest request;
    // Short-circuiting stops at the first failure, so only one exception is set. chunk_size may be
    // null here, when the caller left it out.
    if (!text.acquire(text_object, "text") || !parse_threads(threads, request.threads) ||
        !parse_chunk_size(chunk_size, request.chunk_starts)) {
        return false;
    }
    request.mode = mode;
    request.want_mismatches = want_mismatches;
    request.text = text.data();
    request.n = text.size();
    const PreparedPatterns& prepared = prepared_of(self);
    // The job borrows the set and the spans. They stay valid because the caller of the method
    // holds self for the whole call.
    ParallelSearch search(request, PatternSetJob{prepared.set.get(), prepared.spans.data()});
    return run_released(state_of(self), search, result);
}

PyObject* pattern_set_find(PyObject* self, PyObject* args, PyObject* kwargs) noexcept {
    static const char* keywords[] = {"text", "threads", "return_mismatches", "chunk_size", nullptr};
    PyObject* text;
    PyObject* threads = Py_None;
    // Null, unlike None, marks an argument that was not given.
    PyObject* chunk_size = nullptr;
    int return_mismatches = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|OpO:find", const_cast<char**>(keywords),
                                     &text, &threads, &return_mismatches, &chunk_size)) {
        return nullptr;
    }
    SearchResult result;
    if (!search_text(self, text, threads, chunk_size, SearchMode::find, return_mismatches != 0,
                     result)) {
        return nullptr;
    }
    EngineState* state = state_of(self);
    // Holds the starts and the mismatches as a pair, which is opened again below to form the tuple
    // of three.
    OwnedRef pair(starts_and_mismatches(state, result, return_mismatches != 0));
    if (!pair) return nullptr;
    // In find mode per_pattern holds run boundaries, not counts: hits of 2, 0 and 3 for three
    // patterns give the offsets 0, 2, 2, 5, and pattern 1 has the empty run 2:2.
    OwnedRef offsets(hit_buffer_from(state->hit_buffer_type, result.per_pattern));
    if (!offsets) return nullptr;
    // PyTuple_GET_ITEM borrows from the pair and PyTuple_Pack adds its own references, so the pair
    // can be dropped on return.
    return PyTuple_Pack(3, PyTuple_GET_ITEM(pair.get(), 0), PyTuple_GET_ITEM(pair.get(), 1),
                        offsets.get());
}

// count and contains: each pattern's number of hits, or whether there is one.
PyObject* count_or_contains(PyObject* self, PyObject* args, PyObject* kwargs, SearchMode mode,
                            const char* format) noexcept {
    // The callers pass the format because its part after the colon puts the method's name into
    // argument errors. Every format must describe these three arguments in this order.
    static const char* keywords[] = {"text", "threads", "chunk_size", nullptr};
    PyObject* text;
    PyObject* threads = Py_None;
    PyObject* chunk_size = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, format, const_cast<char**>(keywords), &text,
                                     &threads, &chunk_size)) {
        return nullptr;
    }
    SearchResult result;
    if (!search_text(self, text, threads, chunk_size, mode, false, result)) {
        return nullptr;
    }
    // Only the total is looked at here; the per-pattern array is left alone.
    if (mode == SearchMode::contains) return PyBool_FromLong(result.hits != 0);
    // Moves the block out of the result, so the counts reach Python without a copy.
    return hit_buffer_from(state_of(self)->hit_buffer_type, result.per_pattern);
}

PyObject* pattern_set_count(PyObject* self, PyObject* args, PyObject* kwargs) noexcept {
    return count_or_contains(self, args, kwargs, SearchMode::count, "O|OO:count");
}

PyObject* pattern_set_contains(PyObject* self, PyObject* args, PyObject* kwargs) noexcept {
    return count_or_contains(self, args, kwargs, SearchMode::contains, "O|OO:contains");
}

PyObject* pattern_set_scan_fasta(PyObject* self, PyObject* args, PyObject* kwargs) noexcept {
    const PreparedPatterns& prepared = prepared_of(self);
    return scan_fasta_call(state_of(self), prepared.set.get(), prepared.spans.data(), args, kwargs);
}

Py_ssize_t pattern_set_length(PyObject* self) noexcept {
    return static_cast<Py_ssize_t>(prepared_of(self).set->size());
}

PyObject* pattern_set_memory_bytes(PyObject* self, void*) noexcept {
    const PreparedPatterns& prepared = prepared_of(self);
    // Capacity is counted instead of size, since that is what the vectors have allocated. The
    // Python object itself is not included.
    return PyLong_FromSize_t(prepared.set->memory_bytes() + prepared.bytes.capacity() +
                             prepared.spans.capacity() * sizeof(ByteSpan));
}

PyObject* pattern_set_max_mismatches(PyObject* self, void*) noexcept {
    PyObject* value = reinterpret_cast<PatternSetObject*>(self)->max_mismatches;
    // A getter must return a new reference. The caller gets the very object passed to the
    // constructor, not an int rebuilt from the parsed value.
    Py_INCREF(value);
    return value;
}

PyObject* pattern_set_longest(PyObject* self, void*) noexcept {
    return PyLong_FromSize_t(prepared_of(self).set->longest());
}

PyObject* pattern_set_strategies(PyObject* self, void*) noexcept {
    const PatternSet& set = *prepared_of(self).set;
    OwnedRef names(PyTuple_New(static_cast<Py_ssize_t>(set.size())));
    if (!names) return nullptr;
    for (std::size_t p = 0; p < set.size(); ++p) {
        const char* name = "scan";
        switch (set.strategy(p)) {
            case PatternStrategy::scan:
                break;
            case PatternStrategy::filtered_ngrams:
                name = "filtered_ngrams";
                break;
            case PatternStrategy::shared_filter:
                name = "shared_filter";
                break;
            case PatternStrategy::neighbourhood:
                name = "neighbourhood";
                break;
            case PatternStrategy::short_bitmap:
                name = "short_bitmap";
                break;
        }
        PyObject* text = PyUnicode_InternFromString(name);
        if (!text) return nullptr;
        PyTuple_SET_ITEM(names.get(), static_cast<Py_ssize_t>(p), text);
    }
    return names.release();
}

PyMethodDef pattern_set_methods[] = {
    {"find", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(pattern_set_find)),
     METH_VARARGS | METH_KEYWORDS,
     "find($self, /, text, threads=None, return_mismatches=False, chunk_size=0)\n--\n\n"
     "(starts, mismatches or None, offsets): every pattern's starts, pattern by pattern, "
     "ascending within one; pattern p's run is starts[offsets[p]:offsets[p + 1]]."},
    {"count", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(pattern_set_count)),
     METH_VARARGS | METH_KEYWORDS,
     "count($self, /, text, threads=None, chunk_size=0)\n--\n\n"
     "Each pattern's number of matching starts, as a memoryview of int64."},
    {"contains", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(pattern_set_contains)),
     METH_VARARGS | METH_KEYWORDS,
     "contains($self, /, text, threads=None, chunk_size=0)\n--\n\n"
     "Whether any pattern matches anywhere."},
    {"scan_fasta",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(pattern_set_scan_fasta)),
     METH_VARARGS | METH_KEYWORDS,
     "scan_fasta($self, /, text, begin, end, offset, threads=None, part_size=0, "
     "want_text=True, fd=-1, raw=False)\n--\n\n"
     "FASTA text[begin:end] searched where it lies (begin at a line start or inside a "
     "sequence line; offset: the record position of its first sequence byte): (stop, "
     "binary_at or -1, line_breaks, headers, lengths, hit_record, hit_pattern, hit_start, "
     "hit_mismatches, matched), the arrays as memoryviews of the scan's own buffers, int64 "
     "(headers: begin, end pairs) and uint32 (patterns, mismatches). With fd, the same file open "
     "for reading, threads read "
     "their parts with pread (the mapping only past them). With raw, text[begin:end] is raw "
     "bytes of the record going on (slot 0), searched as they lie."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef pattern_set_getset[] = {
    {"memory_bytes", pattern_set_memory_bytes, nullptr,
     "Bytes held by the prepared set and its copy of the patterns.", nullptr},
    {"max_mismatches", pattern_set_max_mismatches, nullptr,
     "The max_mismatches the set was prepared with.", nullptr},
    {"longest", pattern_set_longest, nullptr, "Length of the longest pattern.", nullptr},
    {"strategies", pattern_set_strategies, nullptr,
     "How each pattern is searched: 'scan', 'filtered_ngrams', 'shared_filter', "
     "'neighbourhood' or 'short_bitmap'.",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot pattern_set_slots[] = {
    {Py_tp_doc,
     const_cast<char*>("PatternSet(patterns, max_mismatches, *, rule='exact', exact=None)"
                       "\n--\n\nMany patterns prepared once for searches of any number of texts.")},
    {Py_tp_new, reinterpret_cast<void*>(pattern_set_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(pattern_set_dealloc)},
    {Py_tp_methods, pattern_set_methods},
    {Py_tp_getset, pattern_set_getset},
    {Py_sq_length, reinterpret_cast<void*>(pattern_set_length)},
    {0, nullptr},
};

// Without Py_TPFLAGS_BASETYPE, Python code cannot derive from this type. state_of depends on that,
// since a subclass would not carry the module itself.
PyType_Spec pattern_set_spec = {
    "korvane._engine.PatternSet", sizeof(PatternSetObject), 0,
    Py_TPFLAGS_DEFAULT,           pattern_set_slots,
};

}  // namespace

PyObject* make_pattern_set_type(PyObject* module) noexcept {
    // Creating the type from the module records the link that state_of follows to reach the
    // engine's state.
    return PyType_FromModuleAndSpec(module, &pattern_set_spec, nullptr);
}

}  // namespace korvane
