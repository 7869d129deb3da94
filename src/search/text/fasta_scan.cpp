#include "text/fasta_scan.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <new>

#include "common/match_rule.hpp"
#include "dispatch/path_choice.hpp"
#include "parallel/helper_pool.hpp"
#include "text/line_breaks.hpp"
#include "text/text_vectors.hpp"

namespace korvane {
namespace {

// Sequence bytes searched at once: with the part's text on its way through,
// this stays in a core's second-level cache.
constexpr std::size_t search_bytes = 64 * 1024;
// Text read past a part's end with it: the next lines, for the windows of its
// last starts (and most header lines).
constexpr std::size_t window_margin = 4096;
// Text read at once past the window (a long header line, a record's lines
// ahead for the windows of a part's last starts).
constexpr std::size_t spill_bytes = 64 * 1024;
// Work of one search call at most, by the set's cost: a thread looks at the
// stop flag between calls, so a scan stops well inside 100 ms even where a
// start costs microseconds (a pattern of a MiB). Sets of short patterns, even
// 10,000 of them, take a whole buffer a call.
constexpr double search_call_ns = 8e6;
// But not fewer starts a call than this, which keeps the vector kernels fed.
constexpr std::size_t least_call_starts = 256;

std::size_t starts_per_call(const PatternSet& set) noexcept {
    const double cost = std::max(1e-3, set.search_cost_per_byte(active_path()));
    const double starts = search_call_ns / cost;
    if (starts >= static_cast<double>(std::numeric_limits<std::size_t>::max() / 2)) {
        return std::numeric_limits<std::size_t>::max();
    }
    return std::max(least_call_starts, static_cast<std::size_t>(starts));
}

// Thrown out of a part when the scan stops; its thread catches it.
struct ScanStopped {};

// Whether a thread of the scan goes on: not once the scan is stopped. The
// calling thread also asks the caller (between), at most every poll.
class ScanStop {
public:
    ScanStop(const FastaScanRequest& request, std::atomic<bool>& stopped, bool caller) noexcept
        : request_(request),
          stopped_(stopped),
          asks_(caller && request.between != nullptr),
          asked_(std::chrono::steady_clock::now()) {}

    bool asks() const noexcept { return asks_; }

    bool proceed() noexcept {
        if (stopped_.load(std::memory_order_relaxed)) return false;
        if (!asks_) return true;
        const auto now = std::chrono::steady_clock::now();
        if (now - asked_ < request_.poll) return true;
        asked_ = now;
        if (request_.between(request_.between_context)) return true;
        stopped_.store(true);
        return false;
    }

private:
    const FastaScanRequest& request_;
    std::atomic<bool>& stopped_;
    const bool asks_;
    std::chrono::steady_clock::time_point asked_;
};
// The least part a stretch is cut into for its threads.
constexpr std::size_t least_shared_part = 16 * 1024;

// What one part found, in the part's own terms: its records numbered 0 for
// the sequence going on at its start, j + 1 for headers[j]'s; positions of
// record 0's hits count from the part's first sequence byte.
struct PartScan {
    bool inside_line = false;  // begins inside a line (not the scan's first part)
    bool line_ends = false;    // inside_line: a '\n' lies in the part
    // inside_line: sequence bytes before that '\n' (the fragment), and the
    // binary bytes in it (a fragment holding one is not searched).
    std::size_t fragment_length = 0;
    std::size_t fragment_nul = no_position;
    std::size_t fragment_high = no_position;
    bool ends_in_header = false;  // its last header line goes on past the part
    std::size_t binary_at = no_position;
    std::size_t line_breaks = 0;  // '\n' in the part (up to binary_at)
    std::vector<FastaHeader> headers;
    std::vector<std::uint64_t> lengths;
    std::vector<std::uint32_t> hit_record;
    std::vector<std::uint32_t> hit_pattern;
    std::vector<std::uint64_t> hit_position;
    std::vector<std::uint32_t> hit_mismatches;
    std::vector<std::uint8_t> matched;
};

// One worker's buffer and its search. Throws std::bad_alloc.
class PartSearcher final : public MultiMatchSink {
public:
    PartSearcher(const FastaScanRequest& request, ScanStop& stop)
        : request_(request),
          stop_(stop),
          longest_(request.set->longest()),
          fill_capacity_(std::max(search_bytes, 4 * longest_)),
          call_starts_(starts_per_call(*request.set)),
          buffer_(thread_buffer(fill_capacity_ + longest_)) {}

    bool accept(std::uint32_t pattern, std::size_t start) noexcept override {
        try {
            found_.push_back({pattern, call_from_ + start});
            return true;
        } catch (const std::bad_alloc&) {
            failed_ = true;
            return false;
        }
    }

    // With fd: a read came up short (the file shrank) or failed. The scan
    // then goes on over zeros, its result to be dropped.
    bool file_changed() const noexcept { return changed_; }
    int read_errno() const noexcept { return read_errno_; }

    void scan(std::size_t begin, std::size_t end, bool first, PartScan& part) {
        if (request_.raw) {
            scan_raw(begin, end, part);
            return;
        }
        read_window(begin, end);
        used_ = 0;
        segments_.assign(1, Segment{0, 0, 0});
        part.lengths.assign(1, 0);
        std::size_t pos = begin;
        if (!first && !starts_line(begin)) {
            part.inside_line = true;
            const std::size_t line_end = find_byte(begin, end, '\n');
            part.line_ends = line_end < end;
            const std::size_t bad = first_binary_at(begin, line_end);
            if (bad < line_end) {
                part.fragment_nul = find_byte(bad, line_end, 0);
                if (part.fragment_nul == line_end) part.fragment_nul = no_position;
                for (std::size_t i = bad; i < line_end; ++i) {
                    if (byte_at(i) > 127) {
                        part.fragment_high = i;
                        break;
                    }
                }
                pos = line_end;
            } else {
                pos = copy_lines(pos, line_end, part);
                part.fragment_length = part.lengths[0];
            }
        }
        while (pos < end && part.binary_at == no_position) {
            if (!starts_line(pos) || byte_at(pos) != '>') {
                pos = copy_lines(pos, end, part);
                continue;
            }
            const std::size_t line_end = find_byte(pos, request_.size, '\n');
            part.headers.push_back({pos, line_end});
            part.lengths.push_back(0);
            segments_.push_back({used_, static_cast<std::uint32_t>(part.headers.size()), 0});
            const std::size_t nul = find_byte(pos, line_end, 0);
            if (nul < line_end) {
                part.binary_at = nul;
                break;
            }
            if (line_end >= end) {
                part.ends_in_header = true;
                break;
            }
            pos = line_end + 1;
            ++part.line_breaks;
        }
        std::size_t searched = used_;
        if (part.binary_at == no_position && !part.ends_in_header && longest_ > 1) {
            // The windows of the part's last starts read on into the next part.
            for (pos = end; pos < request_.size && searched - used_ < longest_ - 1;) {
                std::size_t n = request_.size - pos;
                const std::uint8_t* from = span(pos, n);
                const SequenceCopy ahead =
                    copy_sequence(from, n, buffer_ + searched, longest_ - 1 - (searched - used_),
                                  starts_line(pos));
                searched += ahead.written;
                pos += ahead.consumed;
                if (ahead.header || ahead.binary || ahead.consumed < n) break;
            }
        }
        search(buffer_, used_, searched, part);
    }

private:
    // Raw text: the part and the windows of its last starts, searched where
    // they lie (the mapping) or where one read put them (with fd).
    void scan_raw(std::size_t begin, std::size_t end, PartScan& part) {
        const std::size_t to = std::min(request_.size, end + longest_ - 1);
        read_window(begin, end);
        std::size_t n = to - begin;
        const std::uint8_t* text = span(begin, n);  // the whole of it: one window
        segments_.assign(1, Segment{0, 0, 0});
        part.lengths.assign(1, end - begin);
        search(text, end - begin, n, part);
    }

    // A record's stretch in the buffer; `position` is that of buffer_start's
    // byte in the part's terms.
    struct Segment {
        std::size_t buffer_start;
        std::uint32_t record;
        std::uint64_t position;
    };
    struct Found {
        std::uint32_t pattern;
        std::size_t start;
    };

    // Copies sequence from text[pos, limit) into the buffer, searching it
    // whenever it is full; returns where it stopped: at limit, at a header
    // line, or at binary data (noted in the part).
    std::size_t copy_lines(std::size_t pos, std::size_t limit, PartScan& part) {
        for (;;) {
            std::size_t n = limit - pos;
            const std::uint8_t* from = span(pos, n);
            const SequenceCopy copied =
                copy_sequence(from, n, buffer_ + used_, fill_capacity_ - used_, starts_line(pos));
            pos += copied.consumed;
            used_ += copied.written;
            part.lengths.back() += copied.written;
            part.line_breaks += copied.line_breaks;
            if (copied.binary) part.binary_at = pos;
            if (copied.binary || copied.header || pos == limit) return pos;
            if (copied.consumed == n) continue;  // the end of a span, not a full buffer
            search_full(part);
        }
    }

    // The part's text and what follows it, read into the thread's own
    // buffer: faults on a mapping's pages cost more than the read, and they
    // contend with each other across threads. The rest of the file (a long
    // header line, a record's next lines past the margin) is read a spill at
    // a time as it is needed.
    // Raw text: the part and the windows of its last starts, nothing more.
    void read_window(std::size_t begin, std::size_t end) {
        window_from_ = window_to_ = spill_from_ = spill_to_ = 0;
        if (request_.fd < 0) return;
        const std::size_t from = begin > 0 && !request_.raw ? begin - 1 : begin;
        const std::size_t to = std::min(
            request_.size, request_.raw ? end + longest_ - 1 : end + window_margin + 2 * longest_);
        window_ = thread_window(to - from);
        window_from_ = from;
        window_to_ = from + read_at(window_, from, to - from);
    }

    // Reads text[from, from + size) into `into`; returns the bytes read, all
    // of them unless the file shrank or a read failed (noted, and the rest
    // zeroed: the scan goes on to its end, its result dropped).
    std::size_t read_at(std::uint8_t* into, std::size_t from, std::size_t size) noexcept {
        std::size_t got = 0;
        while (got < size) {
            const ssize_t n =
                pread(request_.fd, into + got, size - got, static_cast<off_t>(from + got));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                if (n < 0 && read_errno_ == 0) read_errno_ = errno;
                changed_ = changed_ || n == 0;
                std::memset(into + got, 0, size - got);
                break;
            }
            got += static_cast<std::size_t>(n);
        }
        return size;
    }

    // text[pos], and how many of the n bytes from there lie together in the
    // window, the spill or (without fd) the text (n shrinks to that).
    const std::uint8_t* span(std::size_t pos, std::size_t& n) noexcept {
        if (pos >= window_from_ && pos < window_to_) {
            n = std::min(n, window_to_ - pos);
            return window_ + (pos - window_from_);
        }
        if (pos < window_from_) n = std::min(n, window_from_ - pos);
        if (request_.fd < 0) return request_.text + pos;
        if (pos < spill_from_ || pos >= spill_to_) {
            const std::size_t size = std::min(spill_bytes, request_.size - pos);
            spill_from_ = pos;
            spill_to_ = pos + read_at(spill_, pos, size);
        }
        n = std::min(n, spill_to_ - pos);
        return spill_ + (pos - spill_from_);
    }

    std::uint8_t byte_at(std::size_t pos) noexcept {
        std::size_t n = 1;
        return *span(pos, n);
    }

    bool starts_line(std::size_t pos) noexcept { return pos == 0 || byte_at(pos - 1) == '\n'; }

    // Index of the first `value` in text[pos, limit), or limit.
    std::size_t find_byte(std::size_t pos, std::size_t limit, int value) noexcept {
        while (pos < limit) {
            std::size_t n = limit - pos;
            const std::uint8_t* from = span(pos, n);
            const void* found = std::memchr(from, value, n);
            if (found != nullptr) {
                return pos +
                       static_cast<std::size_t>(static_cast<const std::uint8_t*>(found) - from);
            }
            pos += n;
        }
        return limit;
    }

    std::size_t first_binary_at(std::size_t pos, std::size_t limit) noexcept {
        while (pos < limit) {
            std::size_t n = limit - pos;
            const std::uint8_t* from = span(pos, n);
            const std::size_t at = first_binary(from, n);
            if (at < n) return pos + at;
            pos += n;
        }
        return limit;
    }

    // The buffer is full and its last record goes on: searches the starts
    // whose windows it holds whole and keeps the rest for the next fill.
    void search_full(PartScan& part) {
        Segment last = segments_.back();
        const std::size_t kept = std::min(used_ - last.buffer_start, longest_ - 1);
        const std::size_t limit = used_ - kept;
        search(buffer_, limit, used_, part);
        std::memmove(buffer_, buffer_ + limit, kept);
        last.position += limit - last.buffer_start;
        last.buffer_start = 0;
        segments_.assign(1, last);
        used_ = kept;
    }

    // Searches the starts below `limit` of buffer[0, n), call_starts_ at a
    // time, and keeps the hits that lie whole in one record. Throws
    // ScanStopped when the scan stops.
    void search(const std::uint8_t* const buffer, std::size_t limit, std::size_t n,
                PartScan& part) {
        if (limit == 0) return;
        found_.clear();
        const PatternSet& set = *request_.set;
        for (call_from_ = 0; call_from_ < limit;) {
            if (!stop_.proceed()) throw ScanStopped();
            const std::size_t starts = std::min(limit - call_from_, call_starts_);
            const SearchStatus status =
                set.search(0, set.size(), buffer + call_from_, n - call_from_, starts, *this);
            if (status == SearchStatus::out_of_memory || failed_) throw std::bad_alloc();
            call_from_ += starts;
        }
        for (const Found& hit : found_) {
            const auto after = std::upper_bound(
                segments_.begin(), segments_.end(), hit.start,
                [](std::size_t start, const Segment& s) { return start < s.buffer_start; });
            const Segment& segment = *(after - 1);
            const std::size_t segment_end = after == segments_.end() ? n : after->buffer_start;
            const ByteSpan& pattern = request_.patterns[hit.pattern];
            if (hit.start + pattern.length > segment_end) continue;
            part.hit_record.push_back(segment.record);
            part.hit_pattern.push_back(hit.pattern);
            part.hit_position.push_back(segment.position + (hit.start - segment.buffer_start));
            part.hit_mismatches.push_back(static_cast<std::uint32_t>(
                window_mismatches(set.rule(), pattern.data, buffer + hit.start, pattern.length)));
            if (request_.want_text) {
                part.matched.insert(part.matched.end(), buffer + hit.start,
                                    buffer + hit.start + pattern.length);
            }
        }
    }

    // The calling thread's buffer of at least `size` bytes, kept for its next
    // scans: a new one each time would cost its pages' faults, and giving it
    // back to the system interrupts every core the process runs on.
    static std::uint8_t* thread_buffer(std::size_t size) {
        thread_local std::vector<std::uint8_t> buffer;
        if (buffer.size() < size) buffer.resize(size);
        return buffer.data();
    }
    static std::uint8_t* thread_window(std::size_t size) {
        thread_local std::vector<std::uint8_t> window;
        if (window.size() < size) window.resize(size);
        return window.data();
    }
    static std::uint8_t* thread_spill() {
        thread_local std::vector<std::uint8_t> spill(spill_bytes);
        return spill.data();
    }

    const FastaScanRequest& request_;
    ScanStop& stop_;
    const std::size_t longest_;
    const std::size_t fill_capacity_;
    const std::size_t call_starts_;
    std::size_t call_from_ = 0;  // the search call's first start in the buffer
    std::uint8_t* const buffer_;
    std::uint8_t* window_ = nullptr;  // text[window_from_, window_to_), read
    std::size_t window_from_ = 0, window_to_ = 0;
    std::uint8_t* const spill_ = thread_spill();  // text[spill_from_, spill_to_), read
    std::size_t spill_from_ = 0, spill_to_ = 0;
    bool changed_ = false;
    int read_errno_ = 0;
    std::size_t used_ = 0;
    std::vector<Segment> segments_;
    std::vector<Found> found_;
    bool failed_ = false;
};

// Reserves `count` elements and marks the column's whole 2 MiB pages for huge
// pages: a dense scan's columns are tens of MB, faulted in once each, and small
// pages make that a fault every 4 KiB. Throws std::bad_alloc.
template <typename T>
void reserve_large(std::vector<T>& column, std::size_t count) {
    column.reserve(count);
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    constexpr std::uintptr_t huge_page = std::uintptr_t{1} << 21;
    const auto begin = reinterpret_cast<std::uintptr_t>(column.data());
    const std::uintptr_t first = (begin + huge_page - 1) & ~(huge_page - 1);
    const std::uintptr_t last = (begin + column.capacity() * sizeof(T)) & ~(huge_page - 1);
    // Advice only: where it is refused, small pages do.
    if (begin != 0 && first < last) {
        madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
    }
#endif
}

class ParallelScan {
public:
    explicit ParallelScan(const FastaScanRequest& request) noexcept : request_(request) {}

    SearchStatus run(FastaScanResult& result) noexcept {
        part_bytes_ = request_.part_bytes == 0 ? default_scan_part : request_.part_bytes;
        const std::size_t span = request_.end - request_.begin;
        if (request_.part_bytes == 0 && request_.threads > 1) {
            // A slow search is given short stretches: cut finer, so that each
            // thread has a part.
            const std::size_t share = (span + request_.threads - 1) / request_.threads;
            part_bytes_ = std::max(least_shared_part, std::min(part_bytes_, share));
        }
        const std::size_t count = span == 0 ? 1 : (span + part_bytes_ - 1) / part_bytes_;
        try {
            parts_.resize(count);
        } catch (const std::bad_alloc&) {
            return SearchStatus::out_of_memory;
        }
        const std::size_t workers = std::max<std::size_t>(1, std::min(request_.threads, count));
        HelperPool* pool = workers > 1 ? HelperPool::get() : nullptr;
        const std::size_t helpers = pool != nullptr ? pool->reserve(workers - 1) : 0;
        if (helpers == 0) {
            work(true);
        } else {
            pool->run(
                [](void* context, std::size_t index) noexcept {
                    static_cast<ParallelScan*>(context)->work(index == 0);
                },
                this);
        }
        if (failed_.load()) return SearchStatus::out_of_memory;
        if (stopped_.load()) return SearchStatus::stopped;
        if (changed_.load()) {
            result = FastaScanResult();
            result.read_errno = read_errno_;
            result.file_changed = read_errno_ == 0;
            return SearchStatus::finished;
        }
        try {
            merge(result);
        } catch (const std::bad_alloc&) {
            return SearchStatus::out_of_memory;
        }
        return SearchStatus::finished;
    }

private:
    // The caller's thread (index 0 of the pool's batch) asks between() while it
    // works and then while it waits for the helpers' last parts.
    void work(bool caller) noexcept {
        ScanStop stop(request_, stopped_, caller);
        if (!caller) helpers_working_.fetch_add(1);
        search_parts(stop);
        if (!caller) {
            if (helpers_working_.fetch_sub(1) == 1) {
                std::lock_guard<std::mutex> lock(helpers_mutex_);
                helpers_ended_.notify_all();
            }
        } else if (stop.asks()) {
            std::unique_lock<std::mutex> lock(helpers_mutex_);
            while (!helpers_ended_.wait_for(lock, request_.poll,
                                            [this] { return helpers_working_.load() == 0; })) {
                lock.unlock();
                stop.proceed();
                lock.lock();
            }
        }
    }

    void search_parts(ScanStop& stop) noexcept {
        try {
            PartSearcher searcher(request_, stop);
            for (;;) {
                // Taken after helpers_working_ counts this thread (both in one
                // order), so a caller that found no part left sees it.
                const std::size_t part = next_.fetch_add(1);
                if (part >= parts_.size() || failed_.load(std::memory_order_relaxed) ||
                    changed_.load(std::memory_order_relaxed) || !stop.proceed()) {
                    break;
                }
                const std::size_t begin = request_.begin + part * part_bytes_;
                const std::size_t end = std::min(request_.end, begin + part_bytes_);
                searcher.scan(begin, end, part == 0, parts_[part]);
                if (searcher.file_changed() || searcher.read_errno() != 0) {
                    std::lock_guard<std::mutex> lock(read_failure_mutex_);
                    if (read_errno_ == 0) read_errno_ = searcher.read_errno();
                    changed_.store(true);
                }
            }
        } catch (const std::bad_alloc&) {
            failed_.store(true);
        } catch (const ScanStopped&) {
        }
    }

    // The parts in order: each learns where it stands (inside a header line
    // or not, which record, at which position) from the ones before it.
    void merge(FastaScanResult& result) const {
        result = FastaScanResult();
        result.lengths.assign(1, 0);
        // Room for every part's hits at once: growing a column hit by hit copies it
        // again and again (and faults in its new pages) where hits are dense.
        std::size_t hits = 0, text = 0;
        for (const PartScan& part : parts_) {
            hits += part.hit_record.size();
            text += part.matched.size();
        }
        reserve_large(result.hit_record, hits);
        reserve_large(result.hit_pattern, hits);
        reserve_large(result.hit_start, hits);
        reserve_large(result.hit_mismatches, hits);
        if (request_.want_text) reserve_large(result.matched, text);
        bool in_header = false;
        std::size_t record = 0;
        std::int64_t offset = static_cast<std::int64_t>(request_.offset);
        for (const PartScan& part : parts_) {
            // A fragment that turns out to be a header's rest is dropped.
            std::size_t dropped = 0;
            if (part.inside_line) {
                const std::size_t bad =
                    in_header ? part.fragment_nul : std::min(part.fragment_nul, part.fragment_high);
                if (bad != no_position) {
                    result.binary_at = bad;
                    return;
                }
                if (in_header) dropped = part.fragment_length;
            }
            const std::int64_t base = offset - static_cast<std::int64_t>(dropped);
            const std::size_t first_new = result.headers.size() + 1;
            std::size_t text_at = 0;
            for (std::size_t i = 0; i < part.hit_record.size(); ++i) {
                const std::uint32_t pattern = part.hit_pattern[i];
                const std::size_t length = request_.patterns[pattern].length;
                const std::uint64_t position = part.hit_position[i];
                const std::size_t text_from = text_at;
                if (request_.want_text) text_at += length;
                const std::uint32_t local = part.hit_record[i];
                if (local == 0 && position < dropped) continue;
                result.hit_record.push_back(
                    static_cast<std::int64_t>(local == 0 ? record : first_new + local - 1));
                result.hit_pattern.push_back(pattern);
                result.hit_start.push_back(local == 0 ? base + static_cast<std::int64_t>(position)
                                                      : static_cast<std::int64_t>(position));
                result.hit_mismatches.push_back(part.hit_mismatches[i]);
                if (request_.want_text && dropped != 0) {
                    result.matched.insert(result.matched.end(), part.matched.begin() + text_from,
                                          part.matched.begin() + text_from + length);
                }
            }
            // Nothing dropped: the part's texts are its hits', in order, at once.
            if (request_.want_text && dropped == 0) {
                result.matched.insert(result.matched.end(), part.matched.begin(),
                                      part.matched.end());
            }
            result.lengths[record] += part.lengths[0] - dropped;
            result.headers.insert(result.headers.end(), part.headers.begin(), part.headers.end());
            result.lengths.insert(result.lengths.end(), part.lengths.begin() + 1,
                                  part.lengths.end());
            if (part.headers.empty()) {
                offset = base + static_cast<std::int64_t>(part.lengths[0]);
            } else {
                record = result.headers.size();
                offset = static_cast<std::int64_t>(part.lengths.back());
            }
            if (part.binary_at != no_position) {
                result.binary_at = part.binary_at;
                return;
            }
            result.line_breaks += part.line_breaks;
            if (!part.inside_line || part.line_ends) in_header = part.ends_in_header;
        }
        result.stop = request_.end;
        if (in_header) {
            const std::size_t line_end = result.headers.back().end;
            result.stop = std::min(request_.size, line_end + 1);
            if (line_end < request_.size) ++result.line_breaks;
        }
    }

    const FastaScanRequest& request_;
    std::size_t part_bytes_ = default_scan_part;
    std::vector<PartScan> parts_;
    std::atomic<std::size_t> next_{0};
    std::atomic<bool> failed_{false};
    std::atomic<bool> changed_{false};  // a read failed or came up short
    std::atomic<bool> stopped_{false};  // between() said to stop
    std::atomic<std::size_t> helpers_working_{0};
    std::mutex helpers_mutex_;
    std::condition_variable helpers_ended_;
    std::mutex read_failure_mutex_;
    int read_errno_ = 0;  // guarded by read_failure_mutex_
};

}  // namespace

SearchStatus scan_fasta(const FastaScanRequest& request, FastaScanResult& result) noexcept {
    ParallelScan scan(request);
    return scan.run(result);
}

}  // namespace korvane
