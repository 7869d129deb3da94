#include "line_breaks.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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
    while (pos < n) {
        // No '\r' and no binary byte in [pos, clean_end): lines go whole.
        const std::size_t clean_end =
            pos + first_special(source + pos, std::min(n - pos, scan_window));
        while (pos < clean_end) {
            if (at_line_start && source[pos] == '>') {
                result.header = true;
                goto done;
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

// Runs work(0) .. work(parts - 1), work(0) in the calling thread and the
// others on threads of their own while threads can be had.
template <typename Work>
void run_parts(std::size_t parts, const Work& work) noexcept {
    std::vector<std::thread> threads;
    try {
        threads.reserve(parts - 1);
    } catch (...) {
        // None reserved: the emplace below fails at once and the work stays here.
    }
    std::size_t next = 1;
    for (; next < parts; ++next) {
        try {
            threads.emplace_back([&work, next] { work(next); });
        } catch (...) {
            break;
        }
    }
    work(0);
    for (; next < parts; ++next) work(next);
    for (std::thread& thread : threads) thread.join();
}

}  // namespace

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
    for (;;) {
        // A source byte gives at most one kept byte, so a round over `span`
        // bytes never overfills the destination and parts cannot run out of
        // room: each first counts what it keeps, then copies to its place.
        const std::size_t span = std::min(n - pos, capacity - out);
        const std::size_t parts = std::min({threads, span / part_bytes, most_copy_parts});
        if (parts < 2) break;
        std::array<std::size_t, most_copy_parts + 1> bounds;
        for (std::size_t i = 0; i <= parts; ++i) bounds[i] = pos + span / parts * i;
        bounds[parts] = pos + span;
        std::array<SequenceCopy, most_copy_parts> counts;
        run_parts(parts, [&](std::size_t i) noexcept {
            counts[i] = copy_part(source + bounds[i], bounds[i + 1] - bounds[i], nullptr, SIZE_MAX,
                                  starts_line(bounds[i]));
        });
        // Parts after the first that stops early are not taken.
        std::size_t last = 0;
        while (last + 1 < parts && counts[last].consumed == bounds[last + 1] - bounds[last]) {
            ++last;
        }
        std::array<std::size_t, most_copy_parts> place;
        for (std::size_t i = 0; i <= last; ++i) {
            place[i] = out;
            out += counts[i].written;
            total.written += counts[i].written;
            total.line_breaks += counts[i].line_breaks;
        }
        run_parts(last + 1, [&](std::size_t i) noexcept {
            copy_part(source + bounds[i], bounds[i + 1] - bounds[i], dest + place[i],
                      counts[i].written, starts_line(bounds[i]));
        });
        pos = bounds[last] + counts[last].consumed;
        if (counts[last].header || counts[last].binary) {
            total.consumed = pos;
            total.header = counts[last].header;
            total.binary = counts[last].binary;
            return total;
        }
    }
    const SequenceCopy rest =
        copy_part(source + pos, n - pos, dest + out, capacity - out, starts_line(pos));
    total.consumed = pos + rest.consumed;
    total.written += rest.written;
    total.line_breaks += rest.line_breaks;
    total.header = rest.header;
    total.binary = rest.binary;
    return total;
}

}  // namespace korvane
