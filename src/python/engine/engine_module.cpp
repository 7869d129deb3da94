// The korvane._engine module: one-pattern searches through the parallel
// driver, the instruction-set path query, and the module's types.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstring>
#include <limits>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "../../search/dispatch/instruction_paths.hpp"
#include "../../search/dispatch/path_choice.hpp"
#include "../common/python_ref.hpp"
#include "engine_call.hpp"
#include "hit_buffer.hpp"
#include "hit_order_call.hpp"
#include "line_breaks_call.hpp"
#include "pattern_set_object.hpp"
#include "row_format_call.hpp"

namespace korvane {
namespace {

bool parse_algorithm(PyObject* object, Path kernel, std::size_t m, std::size_t k, std::size_t n,
                     MatchRule rule, Algorithm& algorithm) noexcept {
    if (!PyUnicode_Check(object)) {
        PyErr_Format(PyExc_TypeError, "algorithm must be a str, not '%.100s'",
                     Py_TYPE(object)->tp_name);
        return false;
    }
    const char* name = PyUnicode_AsUTF8(object);
    if (name == nullptr) return false;
    if (std::strcmp(name, "auto") == 0) {
        algorithm = rule == MatchRule::exact ? choose_algorithm(kernel, m, k, n) : Algorithm::lp;
    } else if (std::strcmp(name, "lp") == 0) {
        algorithm = Algorithm::lp;
    } else if (std::strcmp(name, "ngrams") == 0) {
        algorithm = Algorithm::ngrams;
    } else {
        PyErr_Format(PyExc_ValueError, "algorithm must be 'auto', 'lp' or 'ngrams', not %R",
                     object);
        return false;
    }
    return true;
}

// The arguments of find, count and contains, checked in a fixed order.
struct PatternCall {
    // job and request keep raw pointers into these two exports, so the PatternCall must outlive
    // the search that reads them. The entry points declare it before the ParallelSearch, which is
    // therefore destroyed first.
    BufferView pattern;
    BufferView text;
    PatternJob job{};
    SearchRequest request{};

    bool parse(PyObject* pattern_object, PyObject* text_object, PyObject* max_mismatches,
               PyObject* threads, PyObject* algorithm, PyObject* rule,
               PyObject* chunk_size) noexcept {
        if (!pattern.acquire(pattern_object, "pattern") || !text.acquire(text_object, "text")) {
            return false;
        }
        if (!parse_max_mismatches(max_mismatches, job.max_mismatches) ||
            !parse_threads(threads, request.threads) ||
            !parse_chunk_size(chunk_size, request.chunk_starts)) {
            return false;
        }
        if (!parse_rule(rule, job.rule)) return false;
        job.pattern = pattern.data();
        job.m = pattern.size();
        request.text = text.data();
        request.n = text.size();
        if (!parse_algorithm(algorithm, active_path(), job.m, job.max_mismatches, request.n,
                             job.rule, job.algorithm)) {
            return false;
        }
        if (job.m == 0) {
            PyErr_SetString(PyExc_ValueError, "pattern must not be empty");
            return false;
        }
        if (!check_codes(job.rule, pattern, "")) return false;
        if (job.algorithm == Algorithm::ngrams && job.rule != MatchRule::exact) {
            PyErr_SetString(PyExc_ValueError,
                            "algorithm='ngrams' does not support degenerate, bases or "
                            "ignore_case; use 'auto' or 'lp'");
            return false;
        }
        return true;
    }
};

PyObject* engine_find(PyObject* module, PyObject* args) noexcept {
    PyObject *pattern, *text, *max_mismatches, *threads, *algorithm, *rule, *chunk_size;
    int return_mismatches = 0;
    if (!PyArg_ParseTuple(args, "OOOOOOpO:find", &pattern, &text, &max_mismatches, &threads,
                          &algorithm, &rule, &return_mismatches, &chunk_size)) {
        return nullptr;
    }
    PatternCall call;
    if (!call.parse(pattern, text, max_mismatches, threads, algorithm, rule, chunk_size)) {
        return nullptr;
    }
    call.request.mode = SearchMode::find;
    call.request.want_mismatches = return_mismatches != 0;
    SearchResult result;
    ParallelSearch search(call.request, call.job);
    if (!run_released(engine_state(module), search, result)) return nullptr;
    return starts_and_mismatches(engine_state(module), result, return_mismatches != 0);
}

// count and contains: the number of hits, or whether there is one.
PyObject* count_or_contains(PyObject* module, PyObject* args, SearchMode mode,
                            const char* format) noexcept {
    PyObject *pattern, *text, *max_mismatches, *threads, *algorithm, *rule, *chunk_size;
    if (!PyArg_ParseTuple(args, format, &pattern, &text, &max_mismatches, &threads, &algorithm,
                          &rule, &chunk_size)) {
        return nullptr;
    }
    PatternCall call;
    if (!call.parse(pattern, text, max_mismatches, threads, algorithm, rule, chunk_size)) {
        return nullptr;
    }
    call.request.mode = mode;
    SearchResult result;
    ParallelSearch search(call.request, call.job);
    if (!run_released(engine_state(module), search, result)) return nullptr;
    if (mode == SearchMode::contains) return PyBool_FromLong(result.hits != 0);
    return PyLong_FromSize_t(result.hits);
}

PyObject* engine_count(PyObject* module, PyObject* args) noexcept {
    return count_or_contains(module, args, SearchMode::count, "OOOOOOO:count");
}

PyObject* engine_contains(PyObject* module, PyObject* args) noexcept {
    return count_or_contains(module, args, SearchMode::contains, "OOOOOOO:contains");
}

PyObject* engine_kernel(PyObject*, PyObject*) noexcept {
    return PyUnicode_FromString(path_name(active_path()));
}

PyObject* engine_kernels(PyObject*, PyObject*) noexcept {
    OwnedRef names(PyList_New(0));
    if (!names) return nullptr;
    for (const InstructionPath& row : kInstructionPaths) {
        if (!path_supported(row.path)) continue;
        OwnedRef name(PyUnicode_FromString(row.name));
        if (!name || PyList_Append(names.get(), name.get()) < 0) return nullptr;
    }
    return PyList_AsTuple(names.get());
}

// glibc's malloc keeps freed blocks of any size for the next ones instead of
// unmapping them: a chunk in fresh pages costs a zeroed page per 4 KiB, which
// halves the command's reading speed. Elsewhere it does nothing.
PyObject* engine_keep_freed_blocks(PyObject*, PyObject*) noexcept {
#if defined(__GLIBC__)
    mallopt(M_MMAP_THRESHOLD, 1 << 30);
    mallopt(M_TRIM_THRESHOLD, std::numeric_limits<int>::max());
#endif
    Py_RETURN_NONE;
}

PyMethodDef engine_methods[] = {
    {"find", engine_find, METH_VARARGS,
     "find(pattern, text, max_mismatches, threads, algorithm, rule, return_mismatches, "
     "chunk_size, /)\n--\n\n"
     "(starts, mismatches or None) as memoryviews of int64 and uint32."},
    {"count", engine_count, METH_VARARGS,
     "count(pattern, text, max_mismatches, threads, algorithm, rule, chunk_size, /)\n--\n\n"
     "The number of matching starts."},
    {"contains", engine_contains, METH_VARARGS,
     "contains(pattern, text, max_mismatches, threads, algorithm, rule, chunk_size, /)\n--\n\n"
     "Whether any start matches."},
    {"copy_sequence", engine_copy_sequence, METH_VARARGS,
     "copy_sequence(source, start, dest, dest_start, line_start, threads, part_size, /)\n--\n\n"
     "FASTA sequence text from source[start:] into dest[dest_start:] without line breaks:\n"
     "(consumed, written, line_breaks, header, binary)."},
    {"escape_name", engine_escape_name, METH_O,
     "escape_name(name, /)\n--\n\n"
     "A name (str, as UTF-8 with surrogateescape, or bytes) as the command's columns write it:\n"
     "valid UTF-8 as it is; bytes below 0x20, DEL, the backslash and bytes of no valid UTF-8\n"
     "sequence as \\xNN."},
    {"format_hits", engine_format_hits, METH_VARARGS,
     "format_hits(kind, names, pattern_names, record, pattern, strand, start, end, mismatches, "
     "matched, out=None, file=None, sequences=None, /)\n--\n\n"
     "The rows of a batch of hits in the command's format kind (one of ROW_FORMATS), as\n"
     "bytes, or written into the bytearray out (their size returned)."},
    {"format_planned", engine_format_planned, METH_VARARGS,
     "format_planned(kind, ordered, batch, names, pattern_names, out, file=None, "
     "sequences=None, /)\n--\n\n"
     "The rows of one batch of order_hits(..., lazy=True)'s plan in format kind, written\n"
     "into the bytearray out straight from the plan (the bytes format_hits writes of\n"
     "ordered_rows(ordered, batch)); names: the batch's records. Returns their size."},
    {"format_counts", engine_format_counts, METH_VARARGS,
     "format_counts(kind, lines, key_names, pattern_names, strand_names, counts, "
     "mismatch_columns, out=None, /)\n--\n\n"
     "Count lines ('count' or 'summary') in the command's format kind (one of COUNT_FORMATS),\n"
     "as bytes, or written into the bytearray out (their size returned)."},
    {"row_header", engine_row_header, METH_VARARGS,
     "row_header(kind, lines=None, mismatch_columns=0, /)\n--\n\n"
     "The header line of a format's rows (lines None) or count lines, b'' for none."},
    {"order_hits", engine_order_hits, METH_VARARGS,
     "order_hits(order, patterns, reverse, lengths, record, pattern, start, mismatches, text, "
     "window, batch_rows, cuts, lazy=False, /)\n--\n\n"
     "A stretch's hits in row order with their texts read on their strands: (slots, batches,\n"
     "record, pattern, strand, start, end, mismatches, matched); lazy: (slots, batches,\n"
     "ordered), each batch's rows then made by ordered_rows(ordered, batch)."},
    {"ordered_rows", engine_ordered_rows, METH_VARARGS,
     "ordered_rows(ordered, batch, /)\n--\n\n"
     "The rows of one batch of order_hits(..., lazy=True)'s plan, in new buffers: (record,\n"
     "pattern, strand, start, end, mismatches, matched)."},
    {"count_hits", engine_count_hits, METH_VARARGS,
     "count_hits(record, pattern, records, patterns, strands, mismatches=None, "
     "mismatch_columns=0, /)\n--\n\n"
     "Hits per record, pattern and strand, as int64 counts[(r * patterns + p) * strands + s],\n"
     "each followed by the hits per mismatch count with mismatches."},
    {"kernel", engine_kernel, METH_NOARGS,
     "kernel()\n--\n\nThe instruction-set path the searches use."},
    {"kernels", engine_kernels, METH_NOARGS,
     "kernels()\n--\n\nThe instruction-set paths this CPU runs, best first."},
    {"keep_freed_blocks", engine_keep_freed_blocks, METH_NOARGS,
     "keep_freed_blocks()\n--\n\nThe process's malloc (glibc) keeps freed blocks for reuse "
     "instead of unmapping them; for the command, which reads chunk after chunk."},
    {nullptr, nullptr, 0, nullptr},
};

// Shows the garbage collector the references held in the module's state. A Python object added to
// EngineState must be added here and in engine_clear(), or a cycle through it could not be
// collected.
int engine_traverse(PyObject* module, visitproc visit, void* arg) {
    EngineState* state = engine_state(module);
    Py_VISIT(state->hit_buffer_type);
    Py_VISIT(state->pattern_set_type);
    return 0;
}

// Py_CLEAR() sets each field to null before dropping its reference and skips one that is null
// already. So this may run twice, once for the collector and again from engine_free(), and also on
// a state that initialisation filled only in part.
int engine_clear(PyObject* module) {
    EngineState* state = engine_state(module);
    Py_CLEAR(state->hit_buffer_type);
    Py_CLEAR(state->pattern_set_type);
    return 0;
}

void engine_free(void* module) { engine_clear(static_cast<PyObject*>(module)); }

}  // namespace

// The main thread's ident, from threading (the module may be imported in
// another thread).
bool find_main_thread(unsigned long& ident) noexcept {
    // Each step's new reference goes into a handle, so an early return drops those taken so far
    // and leaves the Python exception set.
    OwnedRef threading(PyImport_ImportModule("threading"));
    if (!threading) return false;
    OwnedRef main_thread(PyObject_CallMethod(threading.get(), "main_thread", nullptr));
    if (!main_thread) return false;
    OwnedRef value(PyObject_GetAttrString(main_thread.get(), "ident"));
    if (!value) return false;
    ident = PyLong_AsUnsignedLong(value.get());
    // A failed conversion returns the largest unsigned long, which could also be a real value, so
    // the error indicator decides. No exception may be pending on entry.
    return !PyErr_Occurred();
}

namespace {

// The fields are positional. The size gives each module object its own EngineState, and the null
// after the methods means no slots, which is the single-phase form that PyModule_Create()
// requires.
PyModuleDef engine_module = {
    PyModuleDef_HEAD_INIT,
    "korvane._engine",
    "The native search engine of the korvane package: the parallel driver's entry points.",
    sizeof(EngineState),
    engine_methods,
    nullptr,
    engine_traverse,
    engine_clear,
    engine_free,
};

}  // namespace
}  // namespace korvane

PyMODINIT_FUNC PyInit__engine(void) {
    using korvane::OwnedRef;
    OwnedRef module(PyModule_Create(&korvane::engine_module));
    if (!module) return nullptr;
    korvane::EngineState* state = korvane::engine_state(module.get());
    if (!korvane::find_main_thread(state->main_thread)) return nullptr;
    state->hit_buffer_type = korvane::make_hit_buffer_type(module.get());
    if (state->hit_buffer_type == nullptr) return nullptr;
    state->pattern_set_type = korvane::make_pattern_set_type(module.get());
    if (state->pattern_set_type == nullptr) return nullptr;
    // PyModule_AddObject takes the reference only when it succeeds.
    Py_INCREF(state->pattern_set_type);
    if (PyModule_AddObject(module.get(), "PatternSet", state->pattern_set_type) < 0) {
        Py_DECREF(state->pattern_set_type);
        return nullptr;
    }
    if (!korvane::add_row_format_names(module.get())) return nullptr;
    return module.release();
}
