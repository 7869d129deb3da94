// AVX-512BW path of the exact n-gram finder and of the per-piece search.
//
// The byte sums of 64 consecutive windows come from one prefix scan: the sum
// of window a + j + 1 is the sum of window a plus the differences
// x[a + d + l] - x[a + l] for l <= j. Bytes are compared only at windows whose
// sum equals the needle's, in ascending order, so the first occurrence is the
// one found.
#include "ngram_kernels.hpp"

#if defined(__x86_64__)

// GCC 12 takes the deliberately undefined vectors inside the AVX-512 shift and
// align intrinsics for uninitialised variables.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

#include <cstring>

#include "ngram_finder.hpp"

#define KORVANE_AVX512 __attribute__((target("avx512f,avx512bw,avx512vl,bmi,bmi2,popcnt")))

namespace korvane {
namespace detail {
namespace {

constexpr std::size_t kBlock = 64;
// Lanes hold at most 64 differences of magnitude 255: the sum fits an int16.
constexpr std::int32_t kLargestBlockDelta = 64 * 255;
// A lane target that no block reaches.
constexpr std::int16_t kUnreachable = 0x7fff;

KORVANE_AVX512 inline std::uint64_t low_bits(std::size_t count) noexcept {
    return count >= 64 ? ~0ULL : _bzhi_u64(~0ULL, static_cast<unsigned>(count));
}

struct BlockSums {
    std::uint64_t hits;  // bit j: window a + j + 1 has the wanted sum
    std::int32_t delta;  // sum of window a + 64 minus sum of window a
};

// lo holds x[a, a + 64), hi holds x[a + d, a + d + 64); target is the wanted
// sum minus the sum of window a. Even and odd byte positions go to separate
// 16-bit lanes, so one 32-lane scan serves all 64 windows.
KORVANE_AVX512 inline BlockSums block_sums(__m512i lo, __m512i hi, std::int16_t target) noexcept {
    const __m512i low_byte = _mm512_set1_epi16(0x00ff);
    const __m512i zero = _mm512_setzero_si512();
    const __m512i even_diff =
        _mm512_sub_epi16(_mm512_and_si512(hi, low_byte), _mm512_and_si512(lo, low_byte));
    const __m512i odd_diff = _mm512_sub_epi16(_mm512_srli_epi16(hi, 8), _mm512_srli_epi16(lo, 8));
    // Inclusive scan of the pair sums: first inside each qword with 64-bit
    // shifts, then across qwords with the qword totals.
    __m512i scan = _mm512_add_epi16(even_diff, odd_diff);
    scan = _mm512_add_epi16(scan, _mm512_slli_epi64(scan, 16));
    scan = _mm512_add_epi16(scan, _mm512_slli_epi64(scan, 32));
    __m512i qword_total = _mm512_srli_epi64(scan, 48);
    qword_total = _mm512_or_si512(qword_total, _mm512_slli_epi64(qword_total, 16));
    qword_total = _mm512_or_si512(qword_total, _mm512_slli_epi64(qword_total, 32));
    // Inclusive scan of the qword totals; a qword's own total is in scan already.
    __m512i totals = qword_total;
    totals = _mm512_add_epi16(totals, _mm512_alignr_epi64(totals, zero, 7));
    totals = _mm512_add_epi16(totals, _mm512_alignr_epi64(totals, zero, 6));
    totals = _mm512_add_epi16(totals, _mm512_alignr_epi64(totals, zero, 4));
    const __m512i odd_prefix = _mm512_add_epi16(scan, _mm512_sub_epi16(totals, qword_total));
    const __m512i even_prefix = _mm512_sub_epi16(odd_prefix, odd_diff);

    const __m512i wanted = _mm512_set1_epi16(target);
    const std::uint64_t even_hits = _mm512_cmpeq_epi16_mask(even_prefix, wanted);
    const std::uint64_t odd_hits = _mm512_cmpeq_epi16_mask(odd_prefix, wanted);
    BlockSums sums;
    sums.hits = _pdep_u64(even_hits, 0x5555555555555555ULL) |
                _pdep_u64(odd_hits, 0xaaaaaaaaaaaaaaaaULL);
    sums.delta = static_cast<std::int16_t>(
        _mm_extract_epi16(_mm512_extracti32x4_epi32(odd_prefix, 3), 7));
    return sums;
}

// The first needle_length - 1 bytes of the needle, the last one following from
// the sums.
struct NeedleHead {
    __m512i bytes;
    std::uint64_t mask;
    const std::uint8_t* needle;
    std::size_t compared;
};

KORVANE_AVX512 inline NeedleHead make_head(const std::uint8_t* needle,
                                           std::size_t needle_length) noexcept {
    NeedleHead head;
    head.compared = needle_length - 1;
    head.mask = low_bits(head.compared);
    head.bytes = _mm512_maskz_loadu_epi8(head.mask, needle);
    head.needle = needle;
    return head;
}

KORVANE_AVX512 inline bool same_head(const NeedleHead& head, const std::uint8_t* window) noexcept {
    const __m512i bytes = _mm512_maskz_loadu_epi8(head.mask, window);
    if (_mm512_mask_cmpneq_epi8_mask(head.mask, bytes, head.bytes) != 0) return false;
    return head.compared <= kBlock ||
           std::memcmp(window + kBlock, head.needle + kBlock, head.compared - kBlock) == 0;
}

// The heads of the windows first + j for the lowest two bits j of hits are
// compared without branches: with hits of about one in 64 windows, a loop's
// exit is hard to predict. True when a head agrees or more candidates are
// left, so that the caller walks the candidates one by one. An absent
// candidate loads with an empty mask and reads nothing.
KORVANE_AVX512 inline bool needs_walk(const NeedleHead& head, const std::uint8_t* first,
                                      std::uint64_t hits) noexcept {
    const std::uint64_t second = _blsr_u64(hits);
    const std::uint64_t mask0 = head.mask & (0 - static_cast<std::uint64_t>(hits != 0));
    const std::uint64_t mask1 = head.mask & (0 - static_cast<std::uint64_t>(second != 0));
    const std::uint8_t* const window0 = first + (_tzcnt_u64(hits) & 63);
    const std::uint8_t* const window1 = first + (_tzcnt_u64(second) & 63);
    const std::uint64_t differ0 = _mm512_mask_cmpneq_epi8_mask(
        mask0, _mm512_maskz_loadu_epi8(mask0, window0), head.bytes);
    const std::uint64_t differ1 = _mm512_mask_cmpneq_epi8_mask(
        mask1, _mm512_maskz_loadu_epi8(mask1, window1), head.bytes);
    const bool agree0 = (hits != 0) & (differ0 == 0);
    const bool agree1 = (second != 0) & (differ1 == 0);
    return (_blsr_u64(second) != 0) | agree0 | agree1;
}

// Calls on_occurrence with each occurrence of the needle in haystack[0,
// length), in ascending order, until it returns false; returns that
// occurrence, or null once none is left. Block loads may reach up to
// load_end (>= haystack + length) and never beyond.
template <class OnOccurrence>
KORVANE_AVX512 const std::uint8_t* scan_occurrences(const std::uint8_t* haystack,
                                                    std::size_t length,
                                                    const std::uint8_t* load_end,
                                                    const std::uint8_t* needle,
                                                    std::size_t needle_length,
                                                    std::uint32_t needle_sum,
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

    const NeedleHead head = make_head(needle, needle_length);
    const std::uint8_t* const base = found;
    std::uint32_t base_sum = ngram_byte_sum(base, needle_length);
    if (base_sum == needle_sum && same_head(head, base) && !on_occurrence(base)) return base;

    // Windows base + 1 ... base + last remain; full blocks while their loads
    // stay below load_end, a masked block for the rest.
    const std::size_t last = static_cast<std::size_t>(end - base) - needle_length;
    const std::size_t load_room = static_cast<std::size_t>(load_end - base);
    for (std::size_t at = 0; at < last; at += kBlock) {
        const std::size_t remaining = last - at;
        const std::uint8_t* const lo_bytes = base + at;
        const std::uint8_t* const hi_bytes = lo_bytes + needle_length;
        __m512i lo;
        __m512i hi;
        std::uint64_t valid;
        if (at + needle_length + kBlock <= load_room) {
            lo = _mm512_loadu_si512(lo_bytes);
            hi = _mm512_loadu_si512(hi_bytes);
            valid = low_bits(remaining);
        } else {
            valid = low_bits(remaining);  // remaining < 64 here
            lo = _mm512_maskz_loadu_epi8(valid, lo_bytes);
            hi = _mm512_maskz_loadu_epi8(valid, hi_bytes);
        }
        const std::int32_t target = static_cast<std::int32_t>(needle_sum - base_sum);
        const bool reachable = target >= -kLargestBlockDelta && target <= kLargestBlockDelta;
        const BlockSums sums =
            block_sums(lo, hi, reachable ? static_cast<std::int16_t>(target) : kUnreachable);
        const std::uint64_t hits = sums.hits & valid;
        if (__builtin_expect(needs_walk(head, lo_bytes + 1, hits), 0)) {
            for (std::uint64_t left = hits; left != 0; left = _blsr_u64(left)) {
                const std::uint8_t* const window = lo_bytes + 1 + _tzcnt_u64(left);
                if (same_head(head, window) && !on_occurrence(window)) return window;
            }
        }
        base_sum += static_cast<std::uint32_t>(sums.delta);
    }
    return nullptr;
}

// True when window[0, m) differs from subsequence[0, m) in at most max_l_dist
// bytes; stops at the first 64-byte chunk that exceeds the budget.
KORVANE_AVX512 inline bool within_budget(const std::uint8_t* subsequence, const std::uint8_t* window,
                                         std::size_t m, std::size_t max_l_dist) noexcept {
    std::size_t mismatches = 0;
    std::size_t i = 0;
    for (; i + kBlock <= m; i += kBlock) {
        const __m512i a = _mm512_loadu_si512(window + i);
        const __m512i b = _mm512_loadu_si512(subsequence + i);
        mismatches += static_cast<std::size_t>(_mm_popcnt_u64(_mm512_cmpneq_epi8_mask(a, b)));
        if (mismatches > max_l_dist) return false;
    }
    if (i < m) {
        const std::uint64_t mask = low_bits(m - i);
        const __m512i a = _mm512_maskz_loadu_epi8(mask, window + i);
        const __m512i b = _mm512_maskz_loadu_epi8(mask, subsequence + i);
        mismatches += static_cast<std::size_t>(_mm_popcnt_u64(_mm512_mask_cmpneq_epi8_mask(mask, a, b)));
    }
    return mismatches <= max_l_dist;
}

struct StopAtFirst {
    KORVANE_AVX512 bool operator()(const std::uint8_t*) const noexcept { return false; }
};

struct AcceptWindows {
    const PieceSearch& piece;
    MatchSink& sink;

    KORVANE_AVX512 bool operator()(const std::uint8_t* occurrence) noexcept {
        const std::size_t start =
            static_cast<std::size_t>(occurrence - piece.sequence) - piece.offset;
        if (!within_budget(piece.subsequence, piece.sequence + start, piece.subsequence_length,
                           piece.max_l_dist)) {
            return true;
        }
        return sink.accept(start);
    }
};

}  // namespace

KORVANE_AVX512 const std::uint8_t* find_exact_ngram_avx512(const std::uint8_t* haystack,
                                                           std::size_t haystack_length,
                                                           const std::uint8_t* needle,
                                                           std::size_t needle_length,
                                                           std::uint32_t needle_sum) noexcept {
    StopAtFirst stop;
    return scan_occurrences(haystack, haystack_length, haystack + haystack_length, needle,
                            needle_length, needle_sum, stop);
}

KORVANE_AVX512 bool search_piece_avx512(const PieceSearch& piece, MatchSink& sink) noexcept {
    const std::size_t m = piece.subsequence_length;
    const std::size_t n = piece.sequence_length;
    AcceptWindows accept{piece, sink};
    return scan_occurrences(piece.sequence + piece.offset, n - m + piece.piece_length,
                            piece.sequence + n, piece.subsequence + piece.offset,
                            piece.piece_length, piece.piece_sum, accept) == nullptr;
}

}  // namespace detail
}  // namespace korvane

#endif  // __x86_64__
