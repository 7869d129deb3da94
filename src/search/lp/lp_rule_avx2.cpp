// AVX2 pass of the rule search: 32 alignments per register, lanes count
// matching positions (a match gives -1, which is subtracted). Case-blind: the
// folded text against the folded pattern byte. IUPAC: the text mapped to base
// bits, looked up in the position's 16-byte table of matching bits.
#include "lp/lp_rule_kernels.hpp"

#if defined(__x86_64__)

#include <immintrin.h>

#include "dispatch/instruction_paths.hpp"
#include "lp/lp_lane_counts.hpp"

#define KORVANE_RULE_TARGET KORVANE_TARGET_AVX2
#include "lp/lp_rule_scan.hpp"

namespace korvane {
namespace {

struct Avx2Counts : lane_counts::Avx2Matches {
    static constexpr int group = 8;
    static constexpr bool unchanged = false;
    static constexpr int long_group = 8;

    static KORVANE_RULE_INLINE void mismatches(Acc matches, std::size_t taken, std::uint8_t* out) {
        const __m256i counts = _mm256_sub_epi8(_mm256_set1_epi8(static_cast<char>(taken)), matches);
        _mm256_store_si256(reinterpret_cast<__m256i*>(out), counts);
    }
    // acc - matched, in place. Written out because the compiler otherwise copies
    // every accumulator once per step.
    static KORVANE_RULE_INLINE Acc subtract_in_place(Acc acc, __m256i matched) {
        __asm__("vpsubb %[matched], %[acc], %[acc]" : [acc] "+x"(acc) : [matched] "x"(matched));
        return acc;
    }
    // Maps count bytes through map_register; a register that would read past
    // the readable bytes is read from a zeroed copy.
    template <class Map>
    static KORVANE_RULE_INLINE void map_with(const std::uint8_t* text, std::size_t count,
                                             std::size_t readable, std::uint8_t* mapped,
                                             Map map_register) {
        std::size_t i = 0;
        for (; i < count && i + lanes <= readable; i += lanes) {
            const __m256i bytes = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(text + i));
            _mm256_store_si256(reinterpret_cast<__m256i*>(mapped + i), map_register(bytes));
        }
        if (i < count) {
            alignas(32) std::uint8_t tail[lanes] = {};
            std::memcpy(tail, text + i, count - i);
            const __m256i bytes = _mm256_load_si256(reinterpret_cast<const __m256i*>(tail));
            _mm256_store_si256(reinterpret_cast<__m256i*>(mapped + i), map_register(bytes));
        }
    }
};

struct Avx2Folded : Avx2Counts {
    using Key = __m256i;
    static KORVANE_RULE_INLINE Key key(const RulePattern& pattern, std::size_t q) {
        return _mm256_set1_epi8(static_cast<char>(pattern.keys[q]));
    }
    static KORVANE_RULE_INLINE Acc add(Acc acc, Key key, const std::uint8_t* mapped) {
        const __m256i text = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(mapped));
        return subtract_in_place(acc, _mm256_cmpeq_epi8(key, text));
    }
    // A miss clears the lane's count of matches.
    static KORVANE_RULE_INLINE Acc block(Acc acc, Key key, const std::uint8_t* mapped) {
        const __m256i text = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(mapped));
        return _mm256_and_si256(acc, _mm256_cmpeq_epi8(key, text));
    }
    static KORVANE_RULE_INLINE void map(const std::uint8_t* text, std::size_t count,
                                        std::size_t readable, std::uint8_t* mapped) {
        const __m256i first = _mm256_set1_epi8('A');
        const __m256i last_offset = _mm256_set1_epi8('Z' - 'A');
        const __m256i case_bit = _mm256_set1_epi8(0x20);
        map_with(text, count, readable, mapped, [=](__m256i bytes) KORVANE_RULE_TARGET {
            const __m256i offset = _mm256_sub_epi8(bytes, first);
            const __m256i upper = _mm256_cmpeq_epi8(_mm256_min_epu8(offset, last_offset), offset);
            return _mm256_or_si256(bytes, _mm256_and_si256(upper, case_bit));
        });
    }
};

struct Avx2Bases : Avx2Counts {
    using Key = __m256i;
    static KORVANE_RULE_INLINE Key key(const RulePattern& pattern, std::size_t q) {
        return _mm256_broadcastsi128_si256(
            _mm_loadu_si128(reinterpret_cast<const __m128i*>(pattern.tables + 16 * q)));
    }
    static KORVANE_RULE_INLINE Acc add(Acc acc, Key table, const std::uint8_t* mapped) {
        const __m256i text = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(mapped));
        return subtract_in_place(acc, _mm256_shuffle_epi8(table, text));
    }
    static KORVANE_RULE_INLINE Acc block(Acc acc, Key table, const std::uint8_t* mapped) {
        const __m256i text = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(mapped));
        return _mm256_and_si256(acc, _mm256_shuffle_epi8(table, text));
    }
    static KORVANE_RULE_INLINE void map(const std::uint8_t* text, std::size_t count,
                                        std::size_t readable, std::uint8_t* mapped) {
        const __m256i by_low = _mm256_broadcastsi128_si256(nibble_table(base_bit_by_low_nibble));
        const __m256i by_high = _mm256_broadcastsi128_si256(nibble_table(base_bits_by_high_nibble));
        const __m256i nibble = _mm256_set1_epi8(0x0F);
        map_with(text, count, readable, mapped, [=](__m256i bytes) KORVANE_RULE_TARGET {
            const __m256i high = _mm256_and_si256(_mm256_srli_epi16(bytes, 4), nibble);
            return _mm256_and_si256(_mm256_shuffle_epi8(by_low, bytes),
                                    _mm256_shuffle_epi8(by_high, high));
        });
    }
};

// The exact rule: the folded steps on the text as it is. (A functor, not a
// lambda: a lambda without captures would convert to a function pointer
// outside the target, which GCC warns changes the vector ABI.)
struct Unchanged {
    KORVANE_RULE_INLINE __m256i operator()(__m256i bytes) const { return bytes; }
};

struct Avx2Same : Avx2Folded {
    static KORVANE_RULE_INLINE void map(const std::uint8_t* text, std::size_t count,
                                        std::size_t readable, std::uint8_t* mapped) {
        map_with(text, count, readable, mapped, Unchanged{});
    }
    static constexpr bool unchanged = true;
};

}  // namespace

SearchStatus scan_lp_rule_avx2(const RulePattern& pattern, const std::uint8_t* text, std::size_t n,
                               std::size_t max_mismatches, std::uint32_t*,
                               MatchSink& sink) noexcept {
    return scan_rule<Avx2Folded, Avx2Bases, Avx2Same>(pattern, text, n, max_mismatches, sink);
}

}  // namespace korvane

#endif  // __x86_64__
