// The body of the wide n-gram kernels, written once on 256-bit vectors and
// compiled per instruction set: included only by ngram_avx2.cpp and
// ngram_avx512.cpp, after they define
//   KORVANE_NGRAM_TARGET  the function attribute that enables the set,
//   KORVANE_NGRAM_MASKED  1 where AVX-512BW/VL byte-masked loads exist, else 0,
//   KORVANE_NGRAM_NAME(x) the name of x for that set.
// Everything here but the two entry points, which carry the set's name, has
// internal linkage, so no function compiled for a wide set can stand in for
// another file's copy at link time.
//
// The byte sums of 32 consecutive windows come from one prefix scan: the sum
// of window a + j + 1 is the sum of window a plus x[a + d + l] - x[a + l] for
// l <= j. Bytes are compared only at windows whose sum equals the needle's, in
// ascending order, so the first occurrence is the one found.
//
// 256-bit vectors on purpose: 512-bit ones run on fewer ports and lower the
// clock, which costs more than the wider step gains here.
#pragma once

#if !defined(KORVANE_NGRAM_TARGET) || !defined(KORVANE_NGRAM_MASKED) || !defined(KORVANE_NGRAM_NAME)
#error "ngram_window_sums.hpp is included by a kernel file only"
#endif

#include "compiler_workarounds.hpp"

#include <cstdint>
#include <cstring>

#include "ngram_finder.hpp"
#include "ngram_kernels.hpp"

namespace korvane {
namespace detail {
namespace {

constexpr std::size_t kBlock = 32;
// A block's lanes hold at most 32 differences of magnitude 255.
constexpr std::int32_t kLargestBlockDelta = 32 * 255;
// Windows this long keep byte sums below 2^16, so 16-bit lanes compare them
// exactly.
constexpr std::size_t kLongestWrapFreeWindow = 65535 / 255;

inline std::uint32_t low_bits(std::size_t count) noexcept {
    return count >= kBlock ? ~0U : (1U << count) - 1U;
}

KORVANE_NGRAM_TARGET inline __m256i load_block(const std::uint8_t* bytes) noexcept {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(bytes));
}

// bytes[0, count) with zeros after; reads nothing else. count < 32.
KORVANE_NGRAM_TARGET inline __m256i load_partial(const std::uint8_t* bytes,
                                                 std::size_t count) noexcept {
#if KORVANE_NGRAM_MASKED
    return _mm256_maskz_loadu_epi8(low_bits(count), bytes);
#else
    alignas(32) std::uint8_t padded[kBlock] = {};
    std::memcpy(padded, bytes, count);
    return _mm256_load_si256(reinterpret_cast<const __m256i*>(padded));
#endif
}

// Prefix sums of the differences hi - lo, as two vectors of 16-bit lanes:
// even lane w holds the sum over l <= 2w, odd lane w the sum over l <= 2w + 1.
// Splitting even and odd bytes lets one 16-lane scan serve 32 windows.
struct BlockPrefix {
    __m256i even;
    __m256i odd;
};

KORVANE_NGRAM_TARGET inline BlockPrefix block_prefix(__m256i lo, __m256i hi) noexcept {
    // Pair sums hi[2w] + hi[2w + 1] minus the same for lo, and the odd bytes'
    // differences on their own.
    const __m256i ones = _mm256_set1_epi8(1);
    const __m256i odd_diff = _mm256_sub_epi16(_mm256_srli_epi16(hi, 8), _mm256_srli_epi16(lo, 8));
    // Inclusive scan of the pair sums: inside each qword by 64-bit shifts;
    // then each half's high qword gets the low qword's total (one shuffle,
    // whose 0x80 indices give zeros), and the high half the low half's total.
    __m256i scan = _mm256_sub_epi16(_mm256_maddubs_epi16(hi, ones), _mm256_maddubs_epi16(lo, ones));
    scan = _mm256_add_epi16(scan, _mm256_slli_epi64(scan, 16));
    scan = _mm256_add_epi16(scan, _mm256_slli_epi64(scan, 32));
    const __m256i low_qword_total =
        _mm256_set_epi64x(0x0706070607060706LL, static_cast<long long>(0x8080808080808080ULL),
                          0x0706070607060706LL, static_cast<long long>(0x8080808080808080ULL));
    scan = _mm256_add_epi16(scan, _mm256_shuffle_epi8(scan, low_qword_total));
    const __m256i half_total = _mm256_shuffle_epi8(scan, _mm256_set1_epi16(0x0f0e));
    scan = _mm256_add_epi16(scan, _mm256_permute2x128_si256(half_total, half_total, 0x08));
    BlockPrefix prefix;
    prefix.odd = scan;
    prefix.even = _mm256_sub_epi16(prefix.odd, odd_diff);
    return prefix;
}

// Bit j set: lane j of the block (even lane j / 2 or odd lane j / 2) equals
// wanted.
KORVANE_NGRAM_TARGET inline std::uint32_t lanes_equal(const BlockPrefix& prefix,
                                                      __m256i wanted) noexcept {
    const __m256i even_equal = _mm256_cmpeq_epi16(prefix.even, wanted);
    const __m256i odd_equal = _mm256_cmpeq_epi16(prefix.odd, wanted);
    // Byte 2w from the even lane w, byte 2w + 1 from the odd lane w.
    const __m256i in_order =
        _mm256_blendv_epi8(even_equal, odd_equal, _mm256_set1_epi16(static_cast<short>(0xff00)));
    return static_cast<std::uint32_t>(_mm256_movemask_epi8(in_order));
}

// The wanted sum relative to the current block's base window, for windows
// short enough that sums compare exactly in 16 bits: carried in a vector.
struct LaneCarry {
    __m256i wanted;

    KORVANE_NGRAM_TARGET LaneCarry(std::uint32_t needle_sum, std::uint32_t base_sum) noexcept
        : wanted(_mm256_set1_epi16(static_cast<short>(needle_sum - base_sum))) {}

    KORVANE_NGRAM_TARGET __m256i block_target() const noexcept { return wanted; }

    KORVANE_NGRAM_TARGET void advance(const BlockPrefix& prefix) noexcept {
        // Every lane gets the block's total, the odd lane 15.
        const __m256i last_in_half = _mm256_shuffle_epi8(prefix.odd, _mm256_set1_epi16(0x0f0e));
        wanted = _mm256_sub_epi16(wanted,
                                  _mm256_permute4x64_epi64(last_in_half, _MM_SHUFFLE(3, 3, 3, 3)));
    }
};

// The same for any window length and needle sum: the base window's sum is
// carried exactly in 32 bits, and a block whose target lies beyond what its
// lanes can reach compares against a value that none holds.
struct ExactCarry {
    std::uint32_t needle_sum;
    std::uint32_t base_sum;

    KORVANE_NGRAM_TARGET __m256i block_target() const noexcept {
        const std::int32_t target = static_cast<std::int32_t>(needle_sum - base_sum);
        const bool reachable = target >= -kLargestBlockDelta && target <= kLargestBlockDelta;
        return _mm256_set1_epi16(static_cast<short>(reachable ? target : 0x7fff));
    }

    KORVANE_NGRAM_TARGET void advance(const BlockPrefix& prefix) noexcept {
        base_sum += static_cast<std::uint32_t>(
            static_cast<std::int16_t>(_mm256_extract_epi16(prefix.odd, 15)));
    }
};

// The first needle_length - 1 bytes of the needle (the last follows from the
// sums), the first 32 of them in a vector.
struct NeedleHead {
    __m256i bytes;
    std::uint32_t mask;
    const std::uint8_t* needle;
    std::size_t compared;
};

KORVANE_NGRAM_TARGET inline NeedleHead make_head(const std::uint8_t* needle,
                                                 std::size_t needle_length) noexcept {
    NeedleHead head;
    head.compared = needle_length - 1;
    head.mask = low_bits(head.compared);
    head.bytes = head.compared >= kBlock ? load_block(needle) : load_partial(needle, head.compared);
    head.needle = needle;
    return head;
}

KORVANE_NGRAM_TARGET inline bool same_head(const NeedleHead& head, const std::uint8_t* window,
                                           const std::uint8_t* load_end) noexcept {
    __m256i bytes;
#if KORVANE_NGRAM_MASKED
    (void)load_end;
    bytes = _mm256_maskz_loadu_epi8(head.mask, window);
#else
    if (static_cast<std::size_t>(load_end - window) < kBlock) {
        return std::memcmp(window, head.needle, head.compared) == 0;
    }
    bytes = load_block(window);
#endif
    const std::uint32_t equal =
        static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(bytes, head.bytes)));
    if ((~equal & head.mask) != 0) return false;
    return head.compared <= kBlock ||
           std::memcmp(window + kBlock, head.needle + kBlock, head.compared - kBlock) == 0;
}

// 1 << j when window first + j agrees with the needle's first 32 bytes.
KORVANE_NGRAM_TARGET inline std::uint64_t head_agrees_at(const NeedleHead& head,
                                                         const std::uint8_t* first,
                                                         std::uint64_t j) noexcept {
    const std::uint32_t equal = static_cast<std::uint32_t>(
        _mm256_movemask_epi8(_mm256_cmpeq_epi8(load_block(first + j), head.bytes)));
    return static_cast<std::uint64_t>((~equal & head.mask) == 0) << j;
}

// Bit j set: window first + j, a candidate in hits, agrees with the needle's
// first 32 bytes. Plain register work, so that the block loop keeps its
// vectors in registers; 32 bytes are read at each candidate, so first + 94
// must be readable. A step mostly holds none to two candidates, at random:
// two are tested without a branch (a missing one tests window first + 63 and
// is masked off), since a branch on their number is mispredicted often.
KORVANE_NGRAM_TARGET inline std::uint64_t heads_agreeing(const NeedleHead& head,
                                                         const std::uint8_t* first,
                                                         std::uint64_t hits) noexcept {
    constexpr std::uint64_t kLastWindow = std::uint64_t{1} << 63;
    std::uint64_t left = hits;
    std::uint64_t agreeing = head_agrees_at(head, first, _tzcnt_u64(left | kLastWindow));
    left = _blsr_u64(left);
    agreeing |= head_agrees_at(head, first, _tzcnt_u64(left | kLastWindow));
    left = _blsr_u64(left);
    for (; left != 0; left = _blsr_u64(left)) {
        agreeing |= head_agrees_at(head, first, _tzcnt_u64(left));
    }
    return agreeing & hits;
}

// Reports the candidates in agreeing whose heads agree beyond 32 bytes too;
// out of line, since it calls out and is rarely needed.
template <class OnOccurrence>
KORVANE_NGRAM_TARGET __attribute__((noinline)) const std::uint8_t* report_agreeing(
    const NeedleHead& head, const std::uint8_t* first, std::uint64_t agreeing,
    OnOccurrence& on_occurrence) noexcept {
    for (; agreeing != 0; agreeing = _blsr_u64(agreeing)) {
        const std::uint8_t* const window = first + _tzcnt_u64(agreeing);
        if ((head.compared <= kBlock ||
             std::memcmp(window + kBlock, head.needle + kBlock, head.compared - kBlock) == 0) &&
            !on_occurrence(window)) {
            return window;
        }
    }
    return nullptr;
}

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

// Calls on_occurrence with each occurrence of the needle in haystack[0,
// length), in ascending order, until it returns false; returns that
// occurrence, or null once none is left. Loads stay below load_end (at least
// haystack + length).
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

// True when window[0, m) differs from subsequence[0, m) in at most max_l_dist
// bytes; stops at the first 32-byte chunk that exceeds the budget. A window
// shorter than 32 bytes is compared with padded_head (the subsequence's first
// bytes, zero padded).
KORVANE_NGRAM_TARGET inline bool within_budget(const std::uint8_t* subsequence,
                                               const __m256i& padded_head,
                                               const std::uint8_t* window,
                                               const std::uint8_t* load_end, std::size_t m,
                                               std::size_t max_l_dist) noexcept {
    std::size_t mismatches = 0;
    std::size_t i = 0;
    for (; i + kBlock <= m; i += kBlock) {
        const std::uint32_t equal = static_cast<std::uint32_t>(_mm256_movemask_epi8(
            _mm256_cmpeq_epi8(load_block(window + i), load_block(subsequence + i))));
        mismatches += static_cast<std::size_t>(_mm_popcnt_u32(~equal));
        if (mismatches > max_l_dist) return false;
    }
    if (i == m) return true;
    std::uint32_t unequal;
    if (m >= kBlock) {
        // The last 32 bytes again, counting only those not seen yet.
        unequal = ~static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(
                      load_block(window + m - kBlock), load_block(subsequence + m - kBlock)))) &
                  ~low_bits(kBlock - (m - i));
    } else {
#if KORVANE_NGRAM_MASKED
        (void)load_end;
        const __m256i bytes = load_partial(window, m);
#else
        if (static_cast<std::size_t>(load_end - window) < kBlock) {
            for (std::size_t t = 0; t < m; ++t) {
                if (window[t] != subsequence[t] && ++mismatches > max_l_dist) return false;
            }
            return true;
        }
        const __m256i bytes = load_block(window);
#endif
        unequal = ~static_cast<std::uint32_t>(
                      _mm256_movemask_epi8(_mm256_cmpeq_epi8(bytes, padded_head))) &
                  low_bits(m);
    }
    mismatches += static_cast<std::size_t>(_mm_popcnt_u32(unequal));
    return mismatches <= max_l_dist;
}

struct StopAtFirst {
    KORVANE_NGRAM_TARGET bool operator()(const std::uint8_t*) const noexcept { return false; }
};

struct AcceptWindows {
    const PieceSearch& piece;
    MatchSink& sink;
    __m256i padded_head;
    bool head_ready;  // made at the first occurrence: most calls on short reads see none

    // padded_head is left unset until then (see compiler_workarounds.hpp:
    // zeroing it here can become one 512-bit store).
    KORVANE_NGRAM_TARGET AcceptWindows(const PieceSearch& searched, MatchSink& to) noexcept
        : piece(searched), sink(to), head_ready(false) {
        if constexpr (!workaround::kLeaveVectorMembersUnset) padded_head = _mm256_setzero_si256();
    }

    KORVANE_NGRAM_TARGET bool operator()(const std::uint8_t* occurrence) noexcept {
        const std::size_t start =
            static_cast<std::size_t>(occurrence - piece.sequence) - piece.offset;
        if (!head_ready) {
            const std::size_t m = piece.subsequence_length;
            if (m < kBlock) padded_head = load_partial(piece.subsequence, m);
            head_ready = true;
        }
        if (!within_budget(piece.subsequence, padded_head, piece.sequence + start,
                           piece.sequence + piece.sequence_length, piece.subsequence_length,
                           piece.max_l_dist)) {
            return true;
        }
        return sink.accept(start);
    }
};

}  // namespace

KORVANE_NGRAM_TARGET const std::uint8_t* KORVANE_NGRAM_NAME(find_exact_ngram)(
    const std::uint8_t* haystack, std::size_t haystack_length, const std::uint8_t* needle,
    std::size_t needle_length, std::uint32_t needle_sum) noexcept {
    StopAtFirst stop;
    return scan_occurrences(haystack, haystack_length, haystack + haystack_length, needle,
                            needle_length, needle_sum, stop);
}

KORVANE_NGRAM_TARGET bool KORVANE_NGRAM_NAME(search_piece)(const PieceSearch& piece,
                                                           MatchSink& sink) noexcept {
    const std::size_t m = piece.subsequence_length;
    const std::size_t n = piece.sequence_length;
    AcceptWindows accept(piece, sink);
    return scan_occurrences(piece.sequence + piece.offset, n - m + piece.piece_length,
                            piece.sequence + n, piece.subsequence + piece.offset,
                            piece.piece_length, piece.piece_sum, accept) == nullptr;
}

}  // namespace detail
}  // namespace korvane
