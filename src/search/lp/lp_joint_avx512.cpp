// AVX-512BW pass of the joint scan: 512 alignments a register, four side by
// side; the text's key bits made 64 bytes at a time, each key's compare giving
// its word of bits as a mask.
#include "lp/lp_joint.hpp"

#if defined(__x86_64__)

#include "dispatch/compiler_workarounds.hpp"
#include "dispatch/instruction_paths.hpp"

#define KORVANE_JOINT_TARGET KORVANE_TARGET_AVX512
#include "lp/lp_joint_scan.hpp"

namespace korvane {
namespace {

#define KORVANE_AVX512_JOINT_INLINE KORVANE_TARGET_AVX512 __attribute__((always_inline)) inline

// Text bytes as the rule reads them, 64 at a time.
struct Avx512TextMap {
    MatchRule rule;

    KORVANE_AVX512_JOINT_INLINE __m512i operator()(__m512i bytes) const {
        if (rule == MatchRule::ignore_case) {
            const __mmask64 upper = _mm512_cmple_epu8_mask(
                _mm512_sub_epi8(bytes, _mm512_set1_epi8('A')), _mm512_set1_epi8('Z' - 'A'));
            return _mm512_mask_add_epi8(bytes, upper, bytes, _mm512_set1_epi8(0x20));
        }
        if (reads_bases(rule)) {
            // A base's bit is the AND of a lookup of each nibble (see
            // lp_rule_scan.hpp); a shuffle gives 0 for bytes from 0x80 on.
            const __m512i by_low = _mm512_broadcast_i32x4(
                _mm_setr_epi8(0, 1, 0, 2, 8, 8, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0));
            const __m512i by_high = _mm512_broadcast_i32x4(
                _mm_setr_epi8(0, 0, 0, 0, 7, 8, 7, 8, 0, 0, 0, 0, 0, 0, 0, 0));
            const __m512i high =
                _mm512_and_si512(_mm512_srli_epi16(bytes, 4), _mm512_set1_epi8(0x0F));
            return _mm512_and_si512(_mm512_shuffle_epi8(by_low, bytes),
                                    _mm512_shuffle_epi8(by_high, high));
        }
        return bytes;
    }
};

struct Avx512JointStep {
    using Word = __m512i;
    using Shift = __m128i;  // the shift and 64 less it
    static constexpr std::size_t words = 8;
    static constexpr int group = 4;

    static KORVANE_AVX512_JOINT_INLINE Word load(const std::uint64_t* at) {
        return _mm512_loadu_si512(at);
    }
    static KORVANE_AVX512_JOINT_INLINE Word zero() { return _mm512_setzero_si512(); }
    static KORVANE_AVX512_JOINT_INLINE Word ones() { return _mm512_set1_epi64(-1); }
    static KORVANE_AVX512_JOINT_INLINE Word both(Word a, Word b) { return _mm512_and_si512(a, b); }
    static KORVANE_AVX512_JOINT_INLINE Word either(Word a, Word b) { return _mm512_or_si512(a, b); }
    static KORVANE_AVX512_JOINT_INLINE Word differ(Word a, Word b) {
        return _mm512_xor_si512(a, b);
    }
    // Each a ternary logic instruction: its immediate is the function's
    // table over a = 0xF0, b = 0xCC, c = 0xAA.
    static KORVANE_AVX512_JOINT_INLINE Word sum3(Word a, Word b, Word c) {
        return _mm512_ternarylogic_epi64(a, b, c, 0x96);
    }
    static KORVANE_AVX512_JOINT_INLINE Word majority(Word a, Word b, Word c) {
        return _mm512_ternarylogic_epi64(a, b, c, 0xE8);
    }
    static KORVANE_AVX512_JOINT_INLINE Word either_both(Word a, Word b, Word c) {
        return _mm512_ternarylogic_epi64(a, b, c, 0xF8);
    }
    static KORVANE_AVX512_JOINT_INLINE Shift shift_by(unsigned s) {
        return _mm_set_epi64x(64 - static_cast<long long>(s), s);
    }
    // A count of 64 shifts every bit out, as s = 0 needs of hi.
    static KORVANE_AVX512_JOINT_INLINE Word bits_from(Word lo, Word hi, Shift shift) {
        return _mm512_or_si512(_mm512_srl_epi64(lo, shift),
                               _mm512_sll_epi64(hi, _mm_unpackhi_epi64(shift, shift)));
    }
    static KORVANE_AVX512_JOINT_INLINE void store(std::uint64_t* out, Word word) {
        _mm512_store_si512(out, word);
    }

    template <bool Sets>
    static KORVANE_TARGET_AVX512 void build_with(const JointKeys& keys, const std::uint8_t* text,
                                                 std::size_t bytes, std::uint64_t* rows,
                                                 std::size_t stride, std::size_t words) {
        const Avx512TextMap map{keys.rule};
        __m512i values[kJointMostKeys];
        for (std::size_t key = 0; key < keys.count; ++key) {
            values[key] = _mm512_set1_epi8(static_cast<char>(keys.values[key]));
        }
        for (std::size_t w = 0; w < words; ++w) {
            const std::size_t from = w * 64;
            const __m512i raw = (from + 64 <= bytes) ? _mm512_loadu_si512(text + from)
                                : (from < bytes)
                                    ? _mm512_maskz_loadu_epi8(
                                          (~std::uint64_t{0}) >> (64 - (bytes - from)), text + from)
                                    : _mm512_setzero_si512();
            const __m512i mapped = map(raw);
            for (std::size_t key = 0; key < keys.count; ++key) {
                const __mmask64 missed = Sets ? _mm512_testn_epi8_mask(mapped, values[key])
                                              : _mm512_cmpneq_epi8_mask(mapped, values[key]);
                rows[key * stride + w] = static_cast<std::uint64_t>(missed);
            }
        }
    }
    static KORVANE_TARGET_AVX512 void build(const JointKeys& keys, const std::uint8_t* text,
                                            std::size_t bytes, std::uint64_t* rows,
                                            std::size_t stride, std::size_t words) {
        if (reads_bases(keys.rule)) {
            build_with<true>(keys, text, bytes, rows, stride, words);
        } else {
            build_with<false>(keys, text, bytes, rows, stride, words);
        }
    }
};

#undef KORVANE_AVX512_JOINT_INLINE

}  // namespace

KORVANE_TARGET_AVX512 SearchStatus scan_joint_avx512(const JointKeys& keys,
                                                     const JointPattern* patterns,
                                                     std::size_t count, const std::uint8_t* text,
                                                     std::size_t n,
                                                     std::size_t max_mismatches) noexcept {
    // 512-bit instructions lower some cores' clock for a while after they ran;
    // as the rolling scan's sized pass, a small search takes the 256-bit pass
    // (the avx512 path's features include the avx2 path's).
    constexpr std::size_t wide_pass_comparisons = std::size_t{1} << 17;
    std::size_t positions = 0;
    for (std::size_t p = 0; p < count; ++p) positions += patterns[p].m;
    if (n < (wide_pass_comparisons + positions - 1) / positions) {
        return scan_joint_avx2(keys, patterns, count, text, n, max_mismatches);
    }
    return scan_joint_with<Avx512JointStep>(keys, patterns, count, text, n, max_mismatches);
}

}  // namespace korvane

#endif  // __x86_64__
