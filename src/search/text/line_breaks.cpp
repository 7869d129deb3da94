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

// Index of the first special byte of p[0, n), or n. Inlined into both
// readings of the lines: a call per line costs the copy of short lines ending
// in "\r\n" 2%.
__attribute__((always_inline)) inline std::size_t first_special(const std::uint8_t* p,
                                                                std::size_t n) noexcept {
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

// The one reading of a stretch by the rules of line_breaks.hpp, for the copy
// and for the count that goes before a parallel copy. Out keeps the bytes
// that are neither dropped nor a stop, and brings the vector steps that take
// many bytes at once:
//   room()             bytes it can still keep
//   keep(from, length) keeps length source bytes
//   written()          bytes kept so far
//   step(source, pos, end, at_line_start, line_breaks)
//                      takes bytes of [pos, end) by the same rules, moving pos
//                      and the state on; false when it took none (it stops
//                      before bytes it cannot take)
//   line_step(...)     the same, where pos is known to be a clean byte that no
//                      header begins, and [pos, end) holds no '\r' or binary byte
// Out comes by value: a local that the stores to the destination cannot
// alias, so its members stay in registers (by reference, the copy of short
// lines ran 10% slower).
template <class Out>
SequenceCopy read_lines(const std::uint8_t* source, std::size_t n, bool line_start,
                        Out out) noexcept {
    SequenceCopy result;
    std::size_t pos = 0;
    bool at_line_start = line_start;
    while (pos < n) {
        // The step finds special bytes itself, so the look ahead below only
        // runs where it stopped.
        if (out.step(source, pos, n, at_line_start, result.line_breaks) && pos == n) break;
        // No '\r' and no binary byte in [pos, clean_end): lines go whole.
        const std::size_t clean_end =
            pos + first_special(source + pos, std::min(n - pos, scan_window));
        while (pos < clean_end) {
            if (at_line_start && source[pos] == '>') {
                result.header = true;
                goto done;
            }
            if (out.line_step(source, pos, clean_end, at_line_start, result.line_breaks)) {
                continue;
            }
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
            const std::size_t length = std::min(end - pos, out.room());
            out.keep(source + pos, length);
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
    result.written = out.written();
    return result;
}

// Keeps the bytes in dest[0, capacity): the path's packed step first, then
// 16 bytes at a time up to a line break.
class Copying {
public:
    Copying(std::uint8_t* dest, std::size_t capacity) noexcept
        : dest_(dest),
          capacity_(capacity),
          copy_lines_(path_operations(active_kernel()).copy_lines) {}

    std::size_t room() const noexcept { return capacity_ - out_; }
    void keep(const std::uint8_t* from, std::size_t length) noexcept {
        std::memcpy(dest_ + out_, from, length);
        out_ += length;
    }
    std::size_t written() const noexcept { return out_; }

    bool step(const std::uint8_t* source, std::size_t& pos, std::size_t end, bool& at_line_start,
              std::size_t& line_breaks) noexcept {
        LineCopy packed{source, pos, end, dest_, out_, capacity_, line_breaks, at_line_start};
        copy_lines_(packed);
        if (packed.pos == pos) return false;
        pos = packed.pos;
        out_ = packed.out;
        line_breaks = packed.line_breaks;
        at_line_start = packed.line_start;
        return true;
    }

    bool line_step(const std::uint8_t* source, std::size_t& pos, std::size_t end,
                   bool& at_line_start, std::size_t& line_breaks) noexcept {
        if (step(source, pos, end, at_line_start, line_breaks)) return true;
#if defined(__SSE2__)
        // 16 bytes at a time up to the next line break, stored whole: the
        // bytes past it are written over by the next line's.
        if (end - pos >= 16 && capacity_ - out_ >= 16) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(source + pos));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(dest_ + out_), v);
            const unsigned breaks =
                static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_set1_epi8('\n'))));
            if (breaks == 0) {
                out_ += 16;
                pos += 16;
                at_line_start = false;
                return true;
            }
            const auto kept = static_cast<std::size_t>(__builtin_ctz(breaks));
            out_ += kept;
            pos += kept + 1;
            ++line_breaks;
            at_line_start = true;
            return true;
        }
#endif
        return false;
    }

private:
    std::uint8_t* dest_;
    std::size_t capacity_;
    std::size_t out_ = 0;
    LineCopyPass copy_lines_;
};

// Counts the bytes it would keep, without a destination: counts of line
// breaks a vector at a time, the parallel copy's first pass over the bytes.
class Counting {
public:
    std::size_t room() const noexcept { return SIZE_MAX; }
    void keep(const std::uint8_t*, std::size_t length) noexcept { kept_ += length; }
    std::size_t written() const noexcept { return kept_; }

    bool step([[maybe_unused]] const std::uint8_t* source, [[maybe_unused]] std::size_t& pos,
              [[maybe_unused]] std::size_t end, [[maybe_unused]] bool& at_line_start,
              [[maybe_unused]] std::size_t& line_breaks) noexcept {
#if defined(__SSE2__)
        // Each byte compared with the one before it (from pos - 1) for
        // headers; counts gather in bytes, 255 vectors at most, then in 64-bit
        // sums.
        if (pos == 0) return false;
        const std::size_t from = pos;
        const __m128i newline = _mm_set1_epi8('\n'), carriage_return = _mm_set1_epi8('\r');
        const __m128i header = _mm_set1_epi8('>'), one = _mm_set1_epi8(1);
        const __m128i zero = _mm_setzero_si128();
        const auto total = [&](__m128i counts) noexcept {
            const __m128i sums = _mm_sad_epu8(counts, zero);
            return static_cast<std::size_t>(_mm_cvtsi128_si64(sums)) +
                   static_cast<std::size_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(sums, sums)));
        };
        bool going = true;
        while (going && pos + 16 <= end) {
            __m128i breaks = zero, drops = zero;
            const std::size_t block_from = pos;
            const std::size_t block_end = std::min(end - 15, pos + 255 * 16);
            for (; pos < block_end; pos += 16) {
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
                drops =
                    _mm_sub_epi8(drops, _mm_or_si128(is_break, _mm_cmpeq_epi8(v, carriage_return)));
            }
            line_breaks += total(breaks);
            kept_ += pos - block_from - total(drops);
        }
        if (pos == from) return false;
        at_line_start = source[pos - 1] == '\n';
        return true;
#else
        return false;
#endif
    }

    bool line_step(const std::uint8_t* source, std::size_t& pos, std::size_t end,
                   bool& at_line_start, std::size_t& line_breaks) noexcept {
        return step(source, pos, end, at_line_start, line_breaks);
    }

private:
    std::size_t kept_ = 0;
};

// The whole stretch in the calling thread.
SequenceCopy copy_part(const std::uint8_t* source, std::size_t n, std::uint8_t* dest,
                       std::size_t capacity, bool line_start) noexcept {
    return read_lines(source, n, line_start, Copying(dest, capacity));
}

// What copy_part gives with room enough, without a destination.
SequenceCopy count_part(const std::uint8_t* source, std::size_t n, bool line_start) noexcept {
    return read_lines(source, n, line_start, Counting());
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
