#include "text/line_breaks.hpp"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "dispatch/kernel.hpp"
#include "dispatch/path_operations.hpp"
#include "parallel/helper_pool.hpp"
#include "text/line_copy.hpp"

namespace korvane {
namespace {

// Bytes looked at ahead for '\r' and binary data at a time: small enough to
// stay in the first-level cache for the copy that follows.
constexpr std::size_t scan_window = 16 * 1024;

// NUL and bytes above 127 are the signed bytes below 1; '\r' needs a closer
// look too.
inline bool is_special(std::uint8_t byte) noexcept {
    return static_cast<std::int8_t>(byte) < 1 || byte == '\r';
}

// Index of the first special byte of p[0, n), or n.
std::size_t first_special(const std::uint8_t* p, std::size_t n) noexcept {
    std::size_t i = 0;
#if defined(__SSE2__)
    const __m128i carriage_return = _mm_set1_epi8('\r');
    const __m128i one = _mm_set1_epi8(1);
    const auto special = [&](std::size_t at) noexcept {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + at));
        return _mm_or_si128(_mm_cmpeq_epi8(v, carriage_return), _mm_cmpgt_epi8(one, v));
    };
    for (; i + 64 <= n; i += 64) {
        const __m128i any = _mm_or_si128(_mm_or_si128(special(i), special(i + 16)),
                                         _mm_or_si128(special(i + 32), special(i + 48)));
        if (_mm_movemask_epi8(any) != 0) break;
    }
    for (; i + 16 <= n; i += 16) {
        const int mask = _mm_movemask_epi8(special(i));
        if (mask != 0) return i + static_cast<std::size_t>(__builtin_ctz(mask));
    }
#endif
    for (; i < n; ++i) {
        if (is_special(p[i])) return i;
    }
    return n;
}

// The whole stretch in the calling thread; dest null counts without copying.
SequenceCopy copy_part(const std::uint8_t* source, std::size_t n, std::uint8_t* dest,
                       std::size_t capacity, bool line_start) noexcept {
    SequenceCopy result;
    std::size_t pos = 0;
    std::size_t out = 0;
    bool at_line_start = line_start;
    const LineCopyPass copy_lines = path_operations(active_kernel()).copy_lines;
    // The path's packed step first; the steps below take what it leaves.
    const auto packed_step = [&](std::size_t end) noexcept {
        LineCopy packed{source, pos, end, dest, out, capacity, result.line_breaks, at_line_start};
        copy_lines(packed);
        if (packed.pos == pos) return false;
        pos = packed.pos;
        out = packed.out;
        result.line_breaks = packed.line_breaks;
        at_line_start = packed.line_start;
        return true;
    };
    while (pos < n) {
        // The packed step finds special bytes itself, so the look ahead
        // below only runs where it stopped.
        if (dest != nullptr && packed_step(n) && pos == n) break;
        // No '\r' and no binary byte in [pos, clean_end): lines go whole.
        const std::size_t clean_end =
            pos + first_special(source + pos, std::min(n - pos, scan_window));
        while (pos < clean_end) {
            if (at_line_start && source[pos] == '>') {
                result.header = true;
                goto done;
            }
            if (dest != nullptr && packed_step(clean_end)) continue;
#if defined(__SSE2__)
            // 16 bytes at a time up to the next line break, stored whole: the
            // bytes past it are written over by the next line's.
            if (dest != nullptr && clean_end - pos >= 16 && capacity - out >= 16) {
                const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(source + pos));
                _mm_storeu_si128(reinterpret_cast<__m128i*>(dest + out), v);
                const unsigned breaks = static_cast<unsigned>(
                    _mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_set1_epi8('\n'))));
                if (breaks == 0) {
                    out += 16;
                    pos += 16;
                    at_line_start = false;
                    continue;
                }
                const auto kept = static_cast<std::size_t>(__builtin_ctz(breaks));
                out += kept;
                pos += kept + 1;
                ++result.line_breaks;
                at_line_start = true;
                continue;
            }
#endif
            if (source[pos] == '\n') {
                ++result.line_breaks;
                ++pos;
                at_line_start = true;
                continue;
            }
            const void* newline = std::memchr(source + pos, '\n', clean_end - pos);
            const std::size_t end =
                newline != nullptr
                    ? static_cast<std::size_t>(static_cast<const std::uint8_t*>(newline) - source)
                    : clean_end;
            const std::size_t length = std::min(end - pos, capacity - out);
            if (dest != nullptr) std::memcpy(dest + out, source + pos, length);
            out += length;
            pos += length;
            at_line_start = false;
            if (pos < end) goto done;  // full, with source[pos] a byte to copy
        }
        if (pos == n || !is_special(source[pos])) continue;
        if (source[pos] != '\r') {
            result.binary = true;
            goto done;
        }
        ++pos;
        at_line_start = false;
    }
done:
    result.consumed = pos;
    result.written = out;
    return result;
}

// What copy_part(source, n, nullptr, SIZE_MAX, line_start) gives, without
// looking at the lines one by one: counts of line breaks a vector at a time,
// the copy's first pass over the bytes.
SequenceCopy count_part(const std::uint8_t* source, std::size_t n, bool line_start) noexcept {
    SequenceCopy result;
    std::size_t pos = 0;
    std::size_t dropped = 0;  // '\n' and '\r'
    const auto one_by_one = [&](std::size_t end) noexcept {
        for (; pos < end; ++pos) {
            const std::uint8_t byte = source[pos];
            const bool at_line_start = pos == 0 ? line_start : source[pos - 1] == '\n';
            if (byte == '>' && at_line_start) {
                result.header = true;
                return false;
            }
            if (static_cast<std::int8_t>(byte) < 1) {
                result.binary = true;
                return false;
            }
            result.line_breaks += byte == '\n';
            dropped += byte == '\n' || byte == '\r';
        }
        return true;
    };
    [[maybe_unused]] bool going = one_by_one(std::min<std::size_t>(n, 1));
#if defined(__SSE2__)
    // Each byte compared with the one before it (from pos - 1) for headers;
    // counts gather in bytes, 255 vectors at most, then in 64-bit sums.
    const __m128i newline = _mm_set1_epi8('\n'), carriage_return = _mm_set1_epi8('\r');
    const __m128i header = _mm_set1_epi8('>'), one = _mm_set1_epi8(1);
    const __m128i zero = _mm_setzero_si128();
    const auto total = [&](__m128i counts) noexcept {
        const __m128i sums = _mm_sad_epu8(counts, zero);
        return static_cast<std::size_t>(_mm_cvtsi128_si64(sums)) +
               static_cast<std::size_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(sums, sums)));
    };
    while (going && pos + 16 <= n) {
        __m128i breaks = zero, drops = zero;
        const std::size_t end = std::min(n - 15, pos + 255 * 16);
        for (; pos < end; pos += 16) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(source + pos));
            const __m128i before =
                _mm_loadu_si128(reinterpret_cast<const __m128i*>(source + pos - 1));
            const __m128i stop = _mm_or_si128(
                _mm_cmpgt_epi8(one, v),
                _mm_and_si128(_mm_cmpeq_epi8(v, header), _mm_cmpeq_epi8(before, newline)));
            if (_mm_movemask_epi8(stop) != 0) {
                going = false;
                break;
            }
            const __m128i is_break = _mm_cmpeq_epi8(v, newline);
            breaks = _mm_sub_epi8(breaks, is_break);
            drops = _mm_sub_epi8(drops, _mm_or_si128(is_break, _mm_cmpeq_epi8(v, carriage_return)));
        }
        result.line_breaks += total(breaks);
        dropped += total(drops);
    }
#endif
    one_by_one(n);
    result.consumed = pos;
    result.written = pos - dropped;
    return result;
}

// Lets a fixed number of threads wait for each other, round after round.
class Barrier {
public:
    explicit Barrier(std::size_t count) noexcept : count_(count) {}
    void arrive_and_wait() {
        std::unique_lock<std::mutex> lock(mutex_);
        const std::size_t generation = generation_;
        if (++arrived_ == count_) {
            arrived_ = 0;
            ++generation_;
            all_arrived_.notify_all();
            return;
        }
        all_arrived_.wait(lock, [&] { return generation_ != generation; });
    }

private:
    std::mutex mutex_;
    std::condition_variable all_arrived_;
    std::size_t count_;
    std::size_t arrived_ = 0;
    std::size_t generation_ = 0;
};

// source[begin, end) on `workers` threads, which stay for the whole stretch:
// round after round each counts one part of `part_bytes`, all wait for each
// other, then each copies its part to the place the counts before it give.
// A part small enough for the core's own cache is still there for the copy.
// Every thread takes the same decisions from the same counts, so the only
// wait is one per round. Requires end - begin <= capacity.
class ParallelCopy {
public:
    ParallelCopy(const std::uint8_t* source, std::uint8_t* dest, bool line_start,
                 std::size_t part_bytes) noexcept
        : source_(source), dest_(dest), line_start_(line_start), part_bytes_(part_bytes) {}

    // The copy of source[begin, end) to dest[out, ...) with up to `threads`
    // workers: consumed counts from begin, written from out.
    SequenceCopy run(std::size_t begin, std::size_t end, std::size_t out,
                     std::size_t threads) noexcept {
        begin_ = begin;
        end_ = end;
        out_ = out;
        HelperPool* pool = HelperPool::get();
        const std::size_t helpers = pool != nullptr ? pool->reserve(threads - 1) : 0;
        if (helpers == 0) {
            return copy_part(source_ + begin, end - begin, dest_ + out, end - begin,
                             starts_line(begin));
        }
        workers_ = helpers + 1;
        Barrier barrier(workers_);
        barrier_ = &barrier;
        pool->run(
            [](void* context, std::size_t worker) noexcept {
                static_cast<ParallelCopy*>(context)->work(worker);
            },
            this);
        return result_;
    }

private:
    bool starts_line(std::size_t at) const noexcept {
        return at == 0 ? line_start_ : source_[at - 1] == '\n';
    }

    void work(std::size_t worker) noexcept {
        const std::size_t workers = workers_;
        SequenceCopy total;
        std::size_t out = out_;
        for (std::size_t round = 0, at = begin_;; ++round, at += workers * part_bytes_) {
            if (at >= end_) {
                total.consumed = end_ - begin_;
                break;
            }
            const auto part_begin = [&](std::size_t i) noexcept {
                return std::min(end_, at + i * part_bytes_);
            };
            const std::size_t first = part_begin(worker), last = part_begin(worker + 1);
            std::array<SequenceCopy, most_copy_parts>& counts = counts_[round % 2];
            counts[worker] = count_part(source_ + first, last - first, starts_line(first));
            barrier_->arrive_and_wait();
            // The parts up to the first that stops early are taken.
            std::size_t taken = 0, place = out;
            bool stopped = false;
            for (; taken < workers; ++taken) {
                if (taken == worker) place = out;
                out += counts[taken].written;
                total.written += counts[taken].written;
                total.line_breaks += counts[taken].line_breaks;
                if (counts[taken].consumed < part_begin(taken + 1) - part_begin(taken)) {
                    stopped = true;
                    break;
                }
            }
            if (worker <= taken) {
                copy_part(source_ + first, last - first, dest_ + place, counts[worker].written,
                          starts_line(first));
            }
            if (stopped) {
                const SequenceCopy& stop = counts[taken];
                total.consumed = part_begin(taken) + stop.consumed - begin_;
                total.header = stop.header;
                total.binary = stop.binary;
                break;
            }
        }
        if (worker == 0) result_ = total;
    }

    const std::uint8_t* source_;
    std::uint8_t* dest_;
    bool line_start_;
    std::size_t part_bytes_;
    std::size_t begin_ = 0, end_ = 0, out_ = 0;
    std::size_t workers_ = 0;
    Barrier* barrier_ = nullptr;
    // Counts of this round and the last: a worker may begin counting the next
    // round while another still reads this one's.
    std::array<std::array<SequenceCopy, most_copy_parts>, 2> counts_;
    SequenceCopy result_;
};

}  // namespace

void detail::copy_lines_plain(LineCopy&) noexcept {}

SequenceCopy copy_sequence(const std::uint8_t* source, std::size_t n, std::uint8_t* dest,
                           std::size_t capacity, bool line_start, std::size_t threads,
                           std::size_t part_bytes) noexcept {
    if (part_bytes == 0) part_bytes = default_copy_part;
    const auto starts_line = [&](std::size_t at) noexcept {
        return at == 0 ? line_start : source[at - 1] == '\n';
    };
    SequenceCopy total;
    std::size_t pos = 0;
    std::size_t out = 0;
    const auto add = [&](const SequenceCopy& part) noexcept {
        out += part.written;
        total.written += part.written;
        total.line_breaks += part.line_breaks;
        pos += part.consumed;
        total.header = part.header;
        total.binary = part.binary;
    };
    // One part's worth in this thread first, so that a short record (a read)
    // costs no thread. Then threads, while a part for each is left; a source
    // byte gives at most one kept byte, so none of them can overfill dest.
    std::size_t rest = std::min(n, capacity);
    if (threads > 1 && rest >= 3 * part_bytes) {
        add(copy_part(source, part_bytes, dest, capacity, line_start));
        rest -= part_bytes;
        const std::size_t workers = std::min({threads, rest / part_bytes, most_copy_parts});
        if (!total.header && !total.binary && workers > 1) {
            ParallelCopy parallel(source, dest, line_start, part_bytes);
            add(parallel.run(pos, pos + rest, out, workers));
        }
        if (total.header || total.binary) {
            total.consumed = pos;
            return total;
        }
    }
    add(copy_part(source + pos, n - pos, dest + out, capacity - out, starts_line(pos)));
    total.consumed = pos;
    return total;
}

}  // namespace korvane
