// The lane counts of the vector lp passes, one type per instruction set,
// shared by the exact passes (lp_avx2.cpp, lp_avx512.cpp) and the rule passes
// (lp_rule_avx2.cpp, lp_rule_avx512.cpp): an 8-bit count per alignment, a
// register of them, and the test of which windows match. AVX2 lanes count
// equal bytes, AVX-512 lanes differing ones.
#pragma once

#if !defined(__x86_64__)
#error "lp_lane_counts.hpp is x86-64 only"
#endif

#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#include "dispatch/instruction_paths.hpp"

#define KORVANE_AVX2_LANES_INLINE KORVANE_TARGET_AVX2 __attribute__((always_inline)) inline
#define KORVANE_AVX512_LANES_INLINE KORVANE_TARGET_AVX512 __attribute__((always_inline)) inline

namespace korvane {
namespace lane_counts {

struct Avx2Matches {
    using Acc = __m256i;
    using Limit = __m256i;  // enough equal bytes
    static constexpr std::size_t lanes = 32;

    static KORVANE_AVX2_LANES_INLINE Acc zero() { return _mm256_setzero_si256(); }
    static KORVANE_AVX2_LANES_INLINE Limit limit(std::size_t m, std::size_t max_mismatches) {
        return _mm256_set1_epi8(static_cast<char>(m - max_mismatches));
    }
    static KORVANE_AVX2_LANES_INLINE Acc best(Acc a, Acc b) { return _mm256_max_epu8(a, b); }
    // Bit b set when lane b has enough equal bytes.
    static KORVANE_AVX2_LANES_INLINE std::uint64_t within(Acc matches, Limit enough) {
        const __m256i reached = _mm256_cmpeq_epi8(_mm256_max_epu8(matches, enough), matches);
        return static_cast<std::uint32_t>(_mm256_movemask_epi8(reached));
    }
};

struct Avx512Mismatches {
    using Acc = __m512i;
    using Limit = __m512i;  // most differing bytes
    static constexpr std::size_t lanes = 64;

    static KORVANE_AVX512_LANES_INLINE Acc zero() { return _mm512_setzero_si512(); }
    static KORVANE_AVX512_LANES_INLINE Limit limit(std::size_t, std::size_t max_mismatches) {
        return _mm512_set1_epi8(static_cast<char>(max_mismatches));
    }
    static KORVANE_AVX512_LANES_INLINE Acc best(Acc a, Acc b) { return _mm512_min_epu8(a, b); }
    // Bit b set when lane b has few enough differing bytes.
    static KORVANE_AVX512_LANES_INLINE std::uint64_t within(Acc mismatches, Limit limit) {
        return _mm512_cmple_epu8_mask(mismatches, limit);
    }
};

}  // namespace lane_counts
}  // namespace korvane

#undef KORVANE_AVX2_LANES_INLINE
#undef KORVANE_AVX512_LANES_INLINE
