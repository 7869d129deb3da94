// AVX2 path of the exact n-gram finder and of the per-piece search.
//
// The byte sums of 32 consecutive windows come from one prefix scan: the sum
// of window a + j + 1 is the sum of window a plus the differences
// x[a + d + l] - x[a + l] for l <= j. Bytes are compared only at windows whose
// sum equals the needle's, in ascending order, so the first occurrence is the
// one found. AVX2 has no byte-masked loads: near the end of the readable range
// the bytes go through small stack buffers instead.
#include "ngram_kernels.hpp"

#if defined(__x86_64__)

#include <immintrin.h>

#include <cstring>

#include "ngram_finder.hpp"

#define KORVANE_AVX2 __attribute__((target("avx2,bmi,bmi2,popcnt")))

namespace korvane {
namespace detail {
namespace {

constexpr std::size_t kBlock = 32;
// Lanes hold at most 32 differences of magnitude 255: the sum fits an int16.
constexpr std::int32_t kLargestBlockDelta = 32 * 255;
// A lane target that no block reaches.
constexpr std::int16_t kUnreachable = 0x7fff;

inline std::uint32_t low_bits(std::size_t count) noexcept {
    return count >= 32 ? ~0U : (1U << count) - 1U;
}

struct BlockSums {
    std::uint32_t hits;  // bit j: window a + j + 1 has the wanted sum
    std::int32_t delta;  // sum of window a + 32 minus sum of window a
};

// lo holds x[a, a + 32), hi holds x[a + d, a + d + 32); target is the wanted
// sum minus the sum of window a. Even and odd byte positions go to separate
// 16-bit lanes, so one 16-lane scan serves all 32 windows.
KORVANE_AVX2 inline BlockSums block_sums(__m256i lo, __m256i hi, std::int16_t target) noexcept {
    const __m256i low_byte = _mm256_set1_epi16(0x00ff);
    const __m256i zero = _mm256_setzero_si256();
    const __m256i even_diff =
        _mm256_sub_epi16(_mm256_and_si256(hi, low_byte), _mm256_and_si256(lo, low_byte));
    const __m256i odd_diff = _mm256_sub_epi16(_mm256_srli_epi16(hi, 8), _mm256_srli_epi16(lo, 8));
    // Inclusive scan of the pair sums: first inside each qword with 64-bit
    // shifts, then across the four qwords with their totals.
    __m256i scan = _mm256_add_epi16(even_diff, odd_diff);
    scan = _mm256_add_epi16(scan, _mm256_slli_epi64(scan, 16));
    scan = _mm256_add_epi16(scan, _mm256_slli_epi64(scan, 32));
    __m256i qword_total = _mm256_srli_epi64(scan, 48);
    qword_total = _mm256_or_si256(qword_total, _mm256_slli_epi64(qword_total, 16));
    qword_total = _mm256_or_si256(qword_total, _mm256_slli_epi64(qword_total, 32));
    // Inclusive scan of the qword totals; a qword's own total is in scan already.
    __m256i totals = qword_total;
    totals = _mm256_add_epi16(
        totals, _mm256_blend_epi32(_mm256_permute4x64_epi64(totals, _MM_SHUFFLE(2, 1, 0, 0)),
                                   zero, 0x03));
    totals = _mm256_add_epi16(totals, _mm256_permute2x128_si256(totals, totals, 0x08));
    const __m256i odd_prefix = _mm256_add_epi16(scan, _mm256_sub_epi16(totals, qword_total));
    const __m256i even_prefix = _mm256_sub_epi16(odd_prefix, odd_diff);

    const __m256i wanted = _mm256_set1_epi16(target);
    const __m256i even_equal = _mm256_cmpeq_epi16(even_prefix, wanted);
    const __m256i odd_equal = _mm256_cmpeq_epi16(odd_prefix, wanted);
    // Byte 2w from the even lane w, byte 2w + 1 from the odd lane w.
    const __m256i in_order =
        _mm256_blendv_epi8(even_equal, odd_equal, _mm256_set1_epi16(static_cast<short>(0xff00)));
    BlockSums sums;
    sums.hits = static_cast<std::uint32_t>(_mm256_movemask_epi8(in_order));
    sums.delta = static_cast<std::int16_t>(_mm256_extract_epi16(odd_prefix, 15));
    return sums;
}

// The first needle_length - 1 bytes of the needle, the last one following from
// the sums; the first 32 of them padded into a vector.
struct NeedleHead {
    __m256i bytes;
    std::uint32_t mask;
    const std::uint8_t* needle;
    std::size_t compared;
};

KORVANE_AVX2 inline NeedleHead make_head(const std::uint8_t* needle,
                                         std::size_t needle_length) noexcept {
    NeedleHead head;
    head.compared = needle_length - 1;
    head.mask = low_bits(head.compared);
    alignas(32) std::uint8_t padded[kBlock] = {};
    std::memcpy(padded, needle, head.compared < kBlock ? head.compared : kBlock);
    head.bytes = _mm256_load_si256(reinterpret_cast<const __m256i*>(padded));
    head.needle = needle;
    return head;
}

KORVANE_AVX2 inline bool same_head(const NeedleHead& head, const std::uint8_t* window,
                                   const std::uint8_t* load_end) noexcept {
    if (static_cast<std::size_t>(load_end - window) < kBlock) {
        return std::memcmp(window, head.needle, head.compared) == 0;
    }
    const __m256i bytes = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(window));
    const std::uint32_t equal =
        static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(bytes, head.bytes)));
    if ((~equal & head.mask) != 0) return false;
    return head.compared <= kBlock ||
           std::memcmp(window + kBlock, head.needle + kBlock, head.compared - kBlock) == 0;
}

KORVANE_AVX2 inline __m256i load_partial(const std::uint8_t* bytes, std::size_t count) noexcept {
    alignas(32) std::uint8_t padded[kBlock] = {};
    std::memcpy(padded, bytes, count);
    return _mm256_load_si256(reinterpret_cast<const __m256i*>(padded));
}

// Calls on_occurrence with each occurrence of the needle in haystack[0,
// length), in ascending order, until it returns false; returns that
// occurrence, or null once none is left. Loads may reach up to load_end
// (>= haystack + length) and never beyond.
template <class OnOccurrence>
KORVANE_AVX2 const std::uint8_t* scan_occurrences(const std::uint8_t* haystack,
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
    if (base_sum == needle_sum && same_head(head, base, load_end) && !on_occurrence(base)) {
        return base;
    }

    // Windows base + 1 ... base + last remain; full blocks while their loads
    // stay below load_end, buffered bytes for the rest.
    const std::size_t last = static_cast<std::size_t>(end - base) - needle_length;
    const std::size_t load_room = static_cast<std::size_t>(load_end - base);
    for (std::size_t at = 0; at < last; at += kBlock) {
        const std::size_t remaining = last - at;
        const std::uint8_t* const lo_bytes = base + at;
        const std::uint8_t* const hi_bytes = lo_bytes + needle_length;
        __m256i lo;
        __m256i hi;
        if (at + needle_length + kBlock <= load_room) {
            lo = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(lo_bytes));
            hi = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(hi_bytes));
        } else {
            lo = load_partial(lo_bytes, remaining);  // remaining < 32 here
            hi = load_partial(hi_bytes, remaining);
        }
        const std::int32_t target = static_cast<std::int32_t>(needle_sum - base_sum);
        const bool reachable = target >= -kLargestBlockDelta && target <= kLargestBlockDelta;
        const BlockSums sums =
            block_sums(lo, hi, reachable ? static_cast<std::int16_t>(target) : kUnreachable);
        for (std::uint32_t hits = sums.hits & low_bits(remaining); hits != 0;
             hits = _blsr_u32(hits)) {
            const std::uint8_t* const window = lo_bytes + 1 + _tzcnt_u32(hits);
            if (same_head(head, window, load_end) && !on_occurrence(window)) return window;
        }
        base_sum += static_cast<std::uint32_t>(sums.delta);
    }
    return nullptr;
}

// True when window[0, m) differs from subsequence[0, m) in at most max_l_dist
// bytes; stops at the first 32-byte chunk that exceeds the budget. A window
// shorter than 32 bytes is compared with padded_head (the subsequence's
// first bytes, zero padded) when 32 bytes can be read from it.
KORVANE_AVX2 inline bool within_budget(const std::uint8_t* subsequence,
                                       const __m256i& padded_head, const std::uint8_t* window,
                                       const std::uint8_t* load_end, std::size_t m,
                                       std::size_t max_l_dist) noexcept {
    std::size_t mismatches = 0;
    std::size_t i = 0;
    for (; i + kBlock <= m; i += kBlock) {
        const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(window + i));
        const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(subsequence + i));
        const std::uint32_t equal =
            static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(a, b)));
        mismatches += static_cast<std::size_t>(_mm_popcnt_u32(~equal));
        if (mismatches > max_l_dist) return false;
    }
    if (i == m) return true;
    if (m >= kBlock) {
        // The last 32 bytes again, counting only those not seen yet.
        const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(window + m - kBlock));
        const __m256i b =
            _mm256_loadu_si256(reinterpret_cast<const __m256i*>(subsequence + m - kBlock));
        const std::uint32_t equal =
            static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(a, b)));
        mismatches += static_cast<std::size_t>(
            _mm_popcnt_u32(~equal & ~low_bits(kBlock - (m - i))));
    } else if (static_cast<std::size_t>(load_end - window) >= kBlock) {
        const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(window));
        const std::uint32_t equal =
            static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(a, padded_head)));
        mismatches += static_cast<std::size_t>(_mm_popcnt_u32(~equal & low_bits(m)));
    } else {
        for (std::size_t t = 0; t < m; ++t) {
            if (window[t] != subsequence[t] && ++mismatches > max_l_dist) return false;
        }
    }
    return mismatches <= max_l_dist;
}

struct StopAtFirst {
    KORVANE_AVX2 bool operator()(const std::uint8_t*) const noexcept { return false; }
};

struct AcceptWindows {
    const PieceSearch& piece;
    MatchSink& sink;
    __m256i padded_head;

    KORVANE_AVX2 bool operator()(const std::uint8_t* occurrence) noexcept {
        const std::size_t start =
            static_cast<std::size_t>(occurrence - piece.sequence) - piece.offset;
        if (!within_budget(piece.subsequence, padded_head, piece.sequence + start,
                           piece.sequence + piece.sequence_length, piece.subsequence_length,
                           piece.max_l_dist)) {
            return true;
        }
        return sink.accept(start);
    }
};

}  // namespace

KORVANE_AVX2 const std::uint8_t* find_exact_ngram_avx2(const std::uint8_t* haystack,
                                                       std::size_t haystack_length,
                                                       const std::uint8_t* needle,
                                                       std::size_t needle_length,
                                                       std::uint32_t needle_sum) noexcept {
    StopAtFirst stop;
    return scan_occurrences(haystack, haystack_length, haystack + haystack_length, needle,
                            needle_length, needle_sum, stop);
}

KORVANE_AVX2 bool search_piece_avx2(const PieceSearch& piece, MatchSink& sink) noexcept {
    const std::size_t m = piece.subsequence_length;
    const std::size_t n = piece.sequence_length;
    __m256i padded_head = _mm256_setzero_si256();
    if (m < kBlock) padded_head = load_partial(piece.subsequence, m);
    AcceptWindows accept{piece, sink, padded_head};
    return scan_occurrences(piece.sequence + piece.offset, n - m + piece.piece_length,
                            piece.sequence + n, piece.subsequence + piece.offset,
                            piece.piece_length, piece.piece_sum, accept) == nullptr;
}

}  // namespace detail
}  // namespace korvane

#endif  // __x86_64__
