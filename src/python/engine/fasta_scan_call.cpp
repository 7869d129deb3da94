#include "fasta_scan_call.hpp"

#include <cerrno>
#include <cstdint>
#include <new>
#include <vector>

#include "../../search/text/fasta_scan.hpp"
#include "../common/python_ref.hpp"
#include "../common/released_lock.hpp"
#include "buffer_view.hpp"
#include "engine_call.hpp"
#include "hit_buffer.hpp"

namespace korvane {
namespace {

bool check_position(Py_ssize_t value, Py_ssize_t low, std::size_t high, const char* name,
                    const char* bounds) noexcept {
    // The test against low comes first: both callers pass a low of at least 0, so a negative value
    // never reaches the cast. For a text of 10 bytes and begin 4, an end of 3 fails with the range
    // 4..10, while 4 and 10 both pass.
    if (value < low || static_cast<std::size_t>(value) > high) {
        PyErr_Format(PyExc_ValueError, "%s must be in %s = %zd..%zu, not %zd", name, bounds, low,
                     high, value);
        return false;
    }
    return true;
}

}  // namespace

PyObject* scan_fasta_call(const EngineState* state, const PatternSet* set, const ByteSpan* patterns,
                          PyObject* args, PyObject* kwargs) noexcept {
    static const char* keywords[] = {"text",      "begin",     "end", "offset", "threads",
                                     "part_size", "want_text", "fd",  "raw",    nullptr};
    PyObject* text_object;
    PyObject* threads = Py_None;
    Py_ssize_t begin = 0, end = 0, offset = 0, part_size = 0;
    int want_text = 1, fd = -1, raw = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "Onnn|Onpip:scan_fasta",
                                     const_cast<char**>(keywords), &text_object, &begin, &end,
                                     &offset, &threads, &part_size, &want_text, &fd, &raw)) {
        return nullptr;
    }
    BufferView text;
    FastaScanRequest request;
    if (!text.acquire(text_object, "text") || !parse_threads(threads, request.threads) ||
        !check_position(begin, 0, text.size(), "begin", "0..len(text)") ||
        !check_position(end, begin, text.size(), "end", "begin..len(text)")) {
        return nullptr;
    }
    if (offset < 0 || part_size < 0) {
        PyErr_SetString(PyExc_ValueError, "offset and part_size must be non-negative");
        return nullptr;
    }
    request.text = text.data();
    request.size = text.size();
    request.fd = fd;
    request.begin = static_cast<std::size_t>(begin);
    request.end = static_cast<std::size_t>(end);
    request.offset = static_cast<std::uint64_t>(offset);
    request.set = set;
    request.patterns = patterns;
    request.part_bytes = static_cast<std::size_t>(part_size);
    request.want_text = want_text != 0;
    request.raw = raw != 0;
    FastaScanResult result;
    SearchStatus status;
    {
        ReleasedLock released;
        if (in_main_thread(state)) {
            request.between = check_signals;
            request.between_context = &released;
            request.poll = signal_poll;
        }
        status = scan_fasta(request, result);
    }
    if (status == SearchStatus::out_of_memory) return PyErr_NoMemory();
    if (status == SearchStatus::stopped) return nullptr;  // a signal handler raised
    if (result.read_errno != 0) {
        errno = result.read_errno;
        return PyErr_SetFromErrno(PyExc_OSError);
    }
    if (result.file_changed) {
        // An OSError without errno: the file is shorter than when it was mapped.
        PyErr_SetString(PyExc_OSError, "the file changed while it was read");
        return nullptr;
    }
    std::vector<std::int64_t> headers;
    try {
        headers.reserve(2 * result.headers.size());
        for (const FastaHeader& header : result.headers) {
            headers.push_back(static_cast<std::int64_t>(header.begin));
            headers.push_back(static_cast<std::int64_t>(header.end));
        }
    } catch (const std::bad_alloc&) {
        return PyErr_NoMemory();
    }
    const Py_ssize_t binary_at =
        result.binary_at == no_position ? -1 : static_cast<Py_ssize_t>(result.binary_at);
    // One at a time (each call only after the previous one succeeded): a call made
    // with an exception set is an error of its own. The columns are lent where the
    // scan wrote them (a dense scan's hits are tens of MB: no copy).
    OwnedRef parts[10];
    auto made = [&parts](std::size_t i, PyObject* object) noexcept {
        parts[i].reset(object);
        return object != nullptr;
    };
    PyObject* type = state->hit_buffer_type;
    if (!made(0, PyLong_FromSize_t(result.stop)) || !made(1, PyLong_FromSsize_t(binary_at)) ||
        !made(2, PyLong_FromSize_t(result.line_breaks)) ||
        !made(3, hit_buffer_from(type, headers, "q")) ||
        !made(4, hit_buffer_from(type, result.lengths, "q")) ||
        !made(5, hit_buffer_from(type, result.hit_record, "q")) ||
        !made(6, hit_buffer_from(type, result.hit_pattern, "I")) ||
        !made(7, hit_buffer_from(type, result.hit_start, "q")) ||
        !made(8, hit_buffer_from(type, result.hit_mismatches, "I")) ||
        !made(9, hit_buffer_from(type, result.matched, "B"))) {
        return nullptr;
    }
    return PyTuple_Pack(10, parts[0].get(), parts[1].get(), parts[2].get(), parts[3].get(),
                        parts[4].get(), parts[5].get(), parts[6].get(), parts[7].get(),
                        parts[8].get(), parts[9].get());
}

}  // namespace korvane
