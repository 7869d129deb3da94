// AVX-512BW pass of the rule search: 64 alignments per register, lanes count
// positions that do not match (one is added under a mask). Case-blind: the
// folded text against the folded pattern byte. IUPAC: the text mapped to base
// bits, tested against the position's set of bases; no common bit is a mismatch.
#include "lp/lp_rule_kernels.hpp"

#if defined(__x86_64__)

#include <immintrin.h>

#include "dispatch/instruction_paths.hpp"
#include "lp/lp_lane_counts.hpp"

#define KORVANE_RULE_TARGET KORVANE_TARGET_AVX512
#include "lp/lp_rule_scan.hpp"

namespace korvane {
namespace {

struct Avx512Counts : lane_counts::Avx512Mismatches {
    using Key = __m512i;
    static constexpr int group = 16;
    static constexpr bool unchanged = false;
    static constexpr int long_group = 4;

    static KORVANE_RULE_INLINE void mismatches(Acc counts, std::size_t, std::uint8_t* out) {
        _mm512_store_si512(out, counts);
    }
    static KORVANE_RULE_INLINE Key key(const RulePattern& pattern, std::size_t q) {
        return _mm512_set1_epi8(static_cast<char>(pattern.keys[q]));
    }
    // acc + 1 in the lanes of differ. Written out because the compiler otherwise
    // copies every accumulator twice per step around the merge-masked add.
    static KORVANE_RULE_INLINE Acc add_one_where(Acc acc, __mmask64 differ) {
        const __m512i one = _mm512_set1_epi8(1);
        __asm__("vpaddb %[one], %[acc], %[acc]%{%[differ]%}"
                : [acc] "+v"(acc)
                : [differ] "Yk"(differ), [one] "v"(one));
        return acc;
    }
    // 255 in the lanes of missed, past any budget of a pattern of at most 255
    // positions; no later step adds to them (the region is counted last).
    static KORVANE_RULE_INLINE Acc past_budget_where(Acc acc, __mmask64 missed) {
        return _mm512_mask_mov_epi8(acc, missed, _mm512_set1_epi8(-1));
    }
    // Maps count bytes through map_register; past the readable bytes a
    // register reads zeros.
    template <class Map>
    static KORVANE_RULE_INLINE void map_with(const std::uint8_t* text, std::size_t count,
                                             std::size_t readable, std::uint8_t* mapped,
                                             Map map_register) {
        std::size_t i = 0;
        for (; i < count && i + lanes <= readable; i += lanes) {
            _mm512_store_si512(mapped + i, map_register(_mm512_loadu_si512(text + i)));
        }
        if (i < count) {
            const __mmask64 tail = _bzhi_u64(~0ULL, static_cast<unsigned>(count - i));
            _mm512_store_si512(mapped + i, map_register(_mm512_maskz_loadu_epi8(tail, text + i)));
        }
    }
};

struct Avx512Folded : Avx512Counts {
    static KORVANE_RULE_INLINE Acc add(Acc acc, Key key, const std::uint8_t* mapped) {
        return add_one_where(acc, _mm512_cmpneq_epi8_mask(key, _mm512_loadu_si512(mapped)));
    }
    static KORVANE_RULE_INLINE Acc block(Acc acc, Key key, const std::uint8_t* mapped) {
        return past_budget_where(acc, _mm512_cmpneq_epi8_mask(key, _mm512_loadu_si512(mapped)));
    }
    static KORVANE_RULE_INLINE void map(const std::uint8_t* text, std::size_t count,
                                        std::size_t readable, std::uint8_t* mapped) {
        const __m512i first = _mm512_set1_epi8('A');
        const __m512i last_offset = _mm512_set1_epi8('Z' - 'A');
        const __m512i case_bit = _mm512_set1_epi8(0x20);
        map_with(text, count, readable, mapped, [=](__m512i bytes) KORVANE_RULE_TARGET {
            const __mmask64 upper =
                _mm512_cmple_epu8_mask(_mm512_sub_epi8(bytes, first), last_offset);
            return _mm512_mask_add_epi8(bytes, upper, bytes, case_bit);  // sets the bit
        });
    }
};

struct Avx512Bases : Avx512Counts {
    static KORVANE_RULE_INLINE Acc add(Acc acc, Key bases, const std::uint8_t* mapped) {
        return add_one_where(acc, _mm512_testn_epi8_mask(_mm512_loadu_si512(mapped), bases));
    }
    static KORVANE_RULE_INLINE Acc block(Acc acc, Key bases, const std::uint8_t* mapped) {
        return past_budget_where(acc, _mm512_testn_epi8_mask(_mm512_loadu_si512(mapped), bases));
    }
    static KORVANE_RULE_INLINE void map(const std::uint8_t* text, std::size_t count,
                                        std::size_t readable, std::uint8_t* mapped) {
        // (The zero-masked broadcast: the plain one warns of an undefined source.)
        const __m512i by_low =
            _mm512_maskz_broadcast_i32x4(0xFFFF, nibble_table(base_bit_by_low_nibble));
        const __m512i by_high =
            _mm512_maskz_broadcast_i32x4(0xFFFF, nibble_table(base_bits_by_high_nibble));
        const __m512i nibble = _mm512_set1_epi8(0x0F);
        map_with(text, count, readable, mapped, [=](__m512i bytes) KORVANE_RULE_TARGET {
            const __m512i high = _mm512_and_si512(_mm512_srli_epi16(bytes, 4), nibble);
            return _mm512_and_si512(_mm512_shuffle_epi8(by_low, bytes),
                                    _mm512_shuffle_epi8(by_high, high));
        });
    }
};

// The exact rule: the folded steps on the text as it is. (A functor, not a
// lambda: a lambda without captures would convert to a function pointer
// outside the target, which GCC warns changes the vector ABI.)
struct Unchanged {
    KORVANE_RULE_INLINE __m512i operator()(__m512i bytes) const { return bytes; }
};

struct Avx512Same : Avx512Folded {
    static KORVANE_RULE_INLINE void map(const std::uint8_t* text, std::size_t count,
                                        std::size_t readable, std::uint8_t* mapped) {
        map_with(text, count, readable, mapped, Unchanged{});
    }
    static constexpr bool unchanged = true;
};

}  // namespace

SearchStatus scan_lp_rule_avx512(const RulePattern& pattern, const std::uint8_t* text,
                                 std::size_t n, std::size_t max_mismatches, std::uint32_t*,
                                 MatchSink& sink) noexcept {
    return scan_rule<Avx512Folded, Avx512Bases, Avx512Same>(pattern, text, n, max_mismatches, sink);
}

SearchStatus scan_lp_rule_avx512_sized(const RulePattern& pattern, const std::uint8_t* text,
                                       std::size_t n, std::size_t max_mismatches,
                                       std::uint32_t* ring, MatchSink& sink) noexcept {
    constexpr std::size_t wide_pass_comparisons = std::size_t{1} << 17;
    if (n - pattern.m + 1 >= (wide_pass_comparisons + pattern.m - 1) / pattern.m) {
        return scan_lp_rule_avx512(pattern, text, n, max_mismatches, ring, sink);
    }
    return scan_lp_rule_avx2(pattern, text, n, max_mismatches, ring, sink);
}

}  // namespace korvane

#endif  // __x86_64__
