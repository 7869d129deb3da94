// The scan: window sums a step of 64 windows at a time, candidates handed to
// the head checks, every occurrence in ascending order to a callback.
// Part of the wide n-gram kernels: included by ngram_wide_kernels.hpp only.
#pragma once

#ifndef KORVANE_NGRAM_TARGET
#error "ngram_wide_scan.hpp is included by ngram_wide_kernels.hpp only"
#endif

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "ngram/ngram_finder.hpp"
#include "ngram/ngram_wide_heads.hpp"

namespace korvane {
namespace detail {
namespace {

constexpr std::size_t kStep = 2 * kBlock;
constexpr std::uintptr_t kPrefetchDistance = 2048;

// Bit j set: window lo_bytes + 1 + j has the wanted sum, for j < 64; moves
// carry on by 64 windows.
template <class Carry>
KORVANE_NGRAM_TARGET inline std::uint64_t step_hits(const std::uint8_t* lo_bytes,
                                                    std::size_t needle_length,
                                                    Carry& carry) noexcept {
    // The hardware prefetcher alone leaves the scan waiting on memory. A
    // prefetch never faults, so its address may lie past the end.
    _mm_prefetch(reinterpret_cast<const char*>(reinterpret_cast<std::uintptr_t>(lo_bytes) +
                                               kPrefetchDistance),
                 _MM_HINT_T0);
    const BlockPrefix first =
        block_prefix(load_block(lo_bytes), load_block(lo_bytes + needle_length));
    const std::uint32_t first_hits = lanes_equal(first, carry.block_target());
    carry.advance(first);
    const BlockPrefix second =
        block_prefix(load_block(lo_bytes + kBlock), load_block(lo_bytes + kBlock + needle_length));
    const std::uint32_t second_hits = lanes_equal(second, carry.block_target());
    carry.advance(second);
    return first_hits | (static_cast<std::uint64_t>(second_hits) << kBlock);
}

// Calls on_occurrence with each occurrence among the windows base + 1 ...
// base + last, in ascending order, until it returns false; returns that
// occurrence, or null once none is left. carry holds the sum of window base
// against the needle's; loads stay below base + load_room.
template <class Carry, class OnOccurrence>
KORVANE_NGRAM_TARGET const std::uint8_t* scan_blocks(const std::uint8_t* base, std::size_t last,
                                                     std::size_t load_room, const NeedleHead& head,
                                                     std::size_t needle_length, Carry carry,
                                                     OnOccurrence& on_occurrence) noexcept {
    // Windows base + 1 ... base + last are left. Two full blocks a step, with
    // one test for candidates in either, while both blocks' loads and the
    // head loads stay readable. The next step's candidates are found before
    // this step's are looked at, so that a mispredicted branch on them does
    // not throw that work away.
    const std::size_t reach = (needle_length > kBlock ? needle_length : kBlock) + kStep;
    std::size_t at = 0;
    if (load_room >= reach && last >= kStep) {
        const std::size_t step_end =
            load_room - reach < last - kStep ? load_room - reach : last - kStep;
        std::uint64_t hits = step_hits(base, needle_length, carry);
        for (;;) {
            const std::size_t next = at + kStep;
            const bool more = next <= step_end;
            const std::uint64_t next_hits = more ? step_hits(base + next, needle_length, carry) : 0;
            const std::uint64_t agreeing = heads_agreeing(head, base + at + 1, hits);
            if (__builtin_expect(agreeing != 0, 0)) {
                const std::uint8_t* const found =
                    report_agreeing(head, base + at + 1, agreeing, on_occurrence);
                if (found != nullptr) return found;
            }
            at = next;
            if (!more) break;
            hits = next_hits;
        }
    }
    for (; at < last; at += kBlock) {
        const std::size_t count = last - at < kBlock ? last - at : kBlock;
        const std::uint8_t* const lo_bytes = base + at;
        const std::uint8_t* const hi_bytes = lo_bytes + needle_length;
        const bool whole = at + needle_length + kBlock <= load_room;
        const BlockPrefix prefix =
            block_prefix(whole ? load_block(lo_bytes) : load_partial(lo_bytes, count),
                         whole ? load_block(hi_bytes) : load_partial(hi_bytes, count));
        for (std::uint32_t left = lanes_equal(prefix, carry.block_target()) & low_bits(count);
             left != 0; left = _blsr_u32(left)) {
            const std::uint8_t* const window = lo_bytes + 1 + _tzcnt_u32(left);
            if (same_head(head, window, base + load_room) && !on_occurrence(window)) {
                return window;
            }
        }
        carry.advance(prefix);
    }
    return nullptr;
}

// Windows base ... base + last one at a time, as the plain finder does: for
// fewer than 64 windows, setting up the vectors costs more than it saves.
template <class OnOccurrence>
KORVANE_NGRAM_TARGET const std::uint8_t* scan_one_by_one(const std::uint8_t* base, std::size_t last,
                                                         const std::uint8_t* needle,
                                                         std::size_t needle_length,
                                                         std::uint32_t needle_sum,
                                                         std::uint32_t sum,
                                                         OnOccurrence& on_occurrence) noexcept {
    const std::uint8_t* window = base;
    if (sum == needle_sum && std::memcmp(window + 1, needle + 1, needle_length - 2) == 0 &&
        !on_occurrence(window)) {
        return window;
    }
    for (const std::uint8_t* const stop = base + last; window != stop;) {
        sum += static_cast<std::uint32_t>(window[needle_length]) -
               static_cast<std::uint32_t>(window[0]);
        ++window;
        if (sum == needle_sum && std::memcmp(window, needle, needle_length - 1) == 0 &&
            !on_occurrence(window)) {
            return window;
        }
    }
    return nullptr;
}

// Calls on_occurrence with each occurrence of the needle in haystack[0,
// length), in ascending order, until it returns false; returns that
// occurrence, or null once none is left. Loads stay below load_end (at least
// haystack + length).
template <class OnOccurrence>
KORVANE_NGRAM_TARGET const std::uint8_t* scan_occurrences(
    const std::uint8_t* haystack, std::size_t length, const std::uint8_t* load_end,
    const std::uint8_t* needle, std::size_t needle_length, std::uint32_t needle_sum,
    OnOccurrence& on_occurrence) noexcept {
    if (needle_length == 0) return on_occurrence(haystack) ? nullptr : haystack;
    if (length == 0) return nullptr;
    const std::uint8_t* const end = haystack + length;
    const std::uint8_t* found =
        static_cast<const std::uint8_t*>(std::memchr(haystack, needle[0], length));
    if (needle_length == 1) {
        while (found != nullptr) {
            if (!on_occurrence(found)) return found;
            ++found;
            if (found == end) break;
            found = static_cast<const std::uint8_t*>(
                std::memchr(found, needle[0], static_cast<std::size_t>(end - found)));
        }
        return nullptr;
    }
    if (found == nullptr || static_cast<std::size_t>(end - found) < needle_length) return nullptr;

    const std::uint32_t base_sum = ngram_byte_sum(found, needle_length);
    const std::size_t last = static_cast<std::size_t>(end - found) - needle_length;
    if (last < kStep) {
        return scan_one_by_one(found, last, needle, needle_length, needle_sum, base_sum,
                               on_occurrence);
    }
    const NeedleHead head = make_head(needle, needle_length);
    if (base_sum == needle_sum && same_head(head, found, load_end) && !on_occurrence(found)) {
        return found;
    }
    const std::size_t load_room = static_cast<std::size_t>(load_end - found);
    // 16-bit lanes decide exactly when no window sum, nor the needle's, reaches
    // 2^16; a needle sum that no window can have takes the exact carry too.
    if (needle_length <= kLongestWrapFreeWindow && needle_sum <= 255U * needle_length) {
        return scan_blocks(found, last, load_room, head, needle_length,
                           LaneCarry(needle_sum, base_sum), on_occurrence);
    }
    return scan_blocks(found, last, load_room, head, needle_length,
                       ExactCarry{needle_sum, base_sum}, on_occurrence);
}

}  // namespace
}  // namespace detail
}  // namespace korvane
