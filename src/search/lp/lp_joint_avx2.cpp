// AVX2 pass of the joint scan: 256 alignments a register, four side by side;
// the text's key bits made 32 bytes at a time (a compare and a byte mask per
// key, on the text as it is, folded, or mapped to base bits).
#include "lp/lp_joint.hpp"

#if defined(__x86_64__)

#include "dispatch/compiler_workarounds.hpp"
#include "dispatch/instruction_paths.hpp"

#define KORVANE_JOINT_TARGET KORVANE_TARGET_AVX2
#include "lp/lp_joint_scan.hpp"

namespace korvane {
namespace {

#define KORVANE_AVX2_JOINT_INLINE KORVANE_TARGET_AVX2 __attribute__((always_inline)) inline

// Text bytes as the rule reads them, 32 at a time.
struct Avx2TextMap {
    MatchRule rule;

    KORVANE_AVX2_JOINT_INLINE __m256i operator()(__m256i bytes) const {
        if (rule == MatchRule::ignore_case) {
            const __m256i offset = _mm256_sub_epi8(bytes, _mm256_set1_epi8('A'));
            const __m256i upper =
                _mm256_cmpeq_epi8(_mm256_min_epu8(offset, _mm256_set1_epi8('Z' - 'A')), offset);
            return _mm256_or_si256(bytes, _mm256_and_si256(upper, _mm256_set1_epi8(0x20)));
        }
        if (reads_bases(rule)) {
            // A base's bit is the AND of a lookup of each nibble (see
            // lp_rule_scan.hpp); a shuffle gives 0 for bytes from 0x80 on.
            const __m256i by_low = _mm256_setr_epi8(0, 1, 0, 2, 8, 8, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0,
                                                    0, 1, 0, 2, 8, 8, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0);
            const __m256i by_high =
                _mm256_setr_epi8(0, 0, 0, 0, 7, 8, 7, 8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7, 8,
                                 7, 8, 0, 0, 0, 0, 0, 0, 0, 0);
            const __m256i high =
                _mm256_and_si256(_mm256_srli_epi16(bytes, 4), _mm256_set1_epi8(0x0F));
            return _mm256_and_si256(_mm256_shuffle_epi8(by_low, bytes),
                                    _mm256_shuffle_epi8(by_high, high));
        }
        return bytes;
    }
};

struct Avx2JointStep {
    using Word = __m256i;
    using Shift = __m128i;  // the shift and 64 less it
    static constexpr std::size_t words = 4;
    static constexpr int group = 4;

    static KORVANE_AVX2_JOINT_INLINE Word load(const std::uint64_t* at) {
        return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at));
    }
    static KORVANE_AVX2_JOINT_INLINE Word zero() { return _mm256_setzero_si256(); }
    static KORVANE_AVX2_JOINT_INLINE Word ones() { return _mm256_set1_epi64x(-1); }
    static KORVANE_AVX2_JOINT_INLINE Word both(Word a, Word b) { return _mm256_and_si256(a, b); }
    static KORVANE_AVX2_JOINT_INLINE Word either(Word a, Word b) { return _mm256_or_si256(a, b); }
    static KORVANE_AVX2_JOINT_INLINE Word differ(Word a, Word b) { return _mm256_xor_si256(a, b); }
    static KORVANE_AVX2_JOINT_INLINE Word sum3(Word a, Word b, Word c) {
        return _mm256_xor_si256(_mm256_xor_si256(a, b), c);
    }
    static KORVANE_AVX2_JOINT_INLINE Word majority(Word a, Word b, Word c) {
        return _mm256_or_si256(_mm256_and_si256(a, b), _mm256_and_si256(c, _mm256_xor_si256(a, b)));
    }
    static KORVANE_AVX2_JOINT_INLINE Word either_both(Word a, Word b, Word c) {
        return _mm256_or_si256(a, _mm256_and_si256(b, c));
    }
    static KORVANE_AVX2_JOINT_INLINE Shift shift_by(unsigned s) {
        return _mm_set_epi64x(64 - static_cast<long long>(s), s);
    }
    // A count of 64 shifts every bit out, as s = 0 needs of hi.
    static KORVANE_AVX2_JOINT_INLINE Word bits_from(Word lo, Word hi, Shift shift) {
        return _mm256_or_si256(_mm256_srl_epi64(lo, shift),
                               _mm256_sll_epi64(hi, _mm_unpackhi_epi64(shift, shift)));
    }
    static KORVANE_AVX2_JOINT_INLINE void store(std::uint64_t* out, Word word) {
        _mm256_store_si256(reinterpret_cast<__m256i*>(out), word);
    }

    template <bool Sets>
    static KORVANE_TARGET_AVX2 void build_with(const JointKeys& keys, const std::uint8_t* text,
                                               std::size_t bytes, std::uint64_t* rows,
                                               std::size_t stride, std::size_t words) {
        const Avx2TextMap map{keys.rule};
        __m256i values[kJointMostKeys];
        for (std::size_t key = 0; key < keys.count; ++key) {
            values[key] = _mm256_set1_epi8(static_cast<char>(keys.values[key]));
        }
        auto* halves = reinterpret_cast<std::uint32_t*>(rows);
        const std::size_t half_stride = 2 * stride;
        for (std::size_t half = 0; half < 2 * words; ++half) {
            const std::size_t from = half * 32;
            __m256i raw;
            if (from + 32 <= bytes) {
                raw = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(text + from));
            } else {
                alignas(32) std::uint8_t tail[32] = {};
                if (from < bytes) std::memcpy(tail, text + from, bytes - from);
                raw = _mm256_load_si256(reinterpret_cast<const __m256i*>(tail));
            }
            const __m256i mapped = map(raw);
            for (std::size_t key = 0; key < keys.count; ++key) {
                std::uint32_t missed;
                if constexpr (Sets) {
                    const __m256i none = _mm256_cmpeq_epi8(_mm256_and_si256(mapped, values[key]),
                                                           _mm256_setzero_si256());
                    missed = static_cast<std::uint32_t>(_mm256_movemask_epi8(none));
                } else {
                    missed = ~static_cast<std::uint32_t>(
                        _mm256_movemask_epi8(_mm256_cmpeq_epi8(mapped, values[key])));
                }
                halves[key * half_stride + half] = missed;
            }
        }
    }
    static KORVANE_TARGET_AVX2 void build(const JointKeys& keys, const std::uint8_t* text,
                                          std::size_t bytes, std::uint64_t* rows,
                                          std::size_t stride, std::size_t words) {
        if (reads_bases(keys.rule)) {
            build_with<true>(keys, text, bytes, rows, stride, words);
        } else {
            build_with<false>(keys, text, bytes, rows, stride, words);
        }
    }
};

#undef KORVANE_AVX2_JOINT_INLINE

}  // namespace

KORVANE_TARGET_AVX2 SearchStatus scan_joint_avx2(const JointKeys& keys,
                                                 const JointPattern* patterns, std::size_t count,
                                                 const std::uint8_t* text, std::size_t n,
                                                 std::size_t max_mismatches) noexcept {
    return scan_joint_with<Avx2JointStep>(keys, patterns, count, text, n, max_mismatches);
}

}  // namespace korvane

#endif  // __x86_64__
