#include "text/line_breaks.hpp"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <vector>

#include "dispatch/path_choice.hpp"
#include "dispatch/path_operations.hpp"
#include "parallel/helper_pool.hpp"
#include "text/line_copy.hpp"
#include "text/text_vectors.hpp"

namespace korvane {
namespace {

// Bytes looked at ahead for '\r' and binary data at a time: small enough to
// stay in the first-level cache for the copy that follows.
constexpr std::size_t scan_window = 16 * 1024;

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
          copy_lines_(path_operations(active_path()).copy_lines) {}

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
        // 16 bytes at a time up to the next line break, stored whole: the
        // bytes past it are written over by the next line's.
        if (kTextVectors && end - pos >= 16 && capacity_ - out_ >= 16) {
            const std::size_t kept = copy_16_to_line_break(source + pos, dest_ + out_);
            const bool line_ends = kept < 16;
            out_ += kept;
            pos += kept + line_ends;
            line_breaks += line_ends;
            at_line_start = line_ends;
            return true;
        }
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

    bool step(const std::uint8_t* source, std::size_t& pos, std::size_t end, bool& at_line_start,
              std::size_t& line_breaks) noexcept {
        if (pos == 0) return false;  // the vectors read the byte before pos
        const std::size_t from = pos;
        std::size_t dropped = 0;
        pos = count_clean_vectors(source, pos, end, line_breaks, dropped);
        if (pos == from) return false;
        kept_ += pos - from - dropped;
        at_line_start = source[pos - 1] == '\n';
        return true;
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
