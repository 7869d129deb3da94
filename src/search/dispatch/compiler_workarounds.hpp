// Every place where the kernels work around their compiler, with the reason and
// the compiler it was seen with (GCC 12.2, Debian 12, x86-64). Each has a plain
// form, built with -DKORVANE_PLAIN_INTRINSICS=ON (CMake option of the same
// name), so that a newer compiler can be checked without the workaround: if
// the plain build is as fast (benchmarks/lp_kernels, benchmarks/ngram_kernels)
// and .ci/objects.sh still passes, the workaround can go. With GCC 12.2 the
// plain build's lp AVX-512 pass ran 5-8% slower (m = 128 on DNA, m = 16 on
// text); the n-gram kernels ran as fast and held no zmm instruction either.
//
// Included by the x86-64 kernel files in place of <immintrin.h>.
#pragma once

#if !defined(__x86_64__)
#error "compiler_workarounds.hpp is x86-64 only"
#endif

#include <cstdint>

#include "dispatch/instruction_paths.hpp"

#ifndef KORVANE_PLAIN_INTRINSICS
#define KORVANE_PLAIN_INTRINSICS 0
#endif

// GCC 12 takes the deliberately undefined vectors inside some AVX-512
// intrinsics (_mm256_undefined_si256 and the like) for uninitialised
// variables, and -Wmaybe-uninitialized warns inside the library headers.
#if defined(__GNUC__) && !defined(__clang__) && !KORVANE_PLAIN_INTRINSICS
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>
#pragma GCC diagnostic pop
#else
#include <immintrin.h>
#endif

namespace korvane {
namespace workaround {

#define KORVANE_WORKAROUND_AVX2 KORVANE_TARGET_AVX2 __attribute__((always_inline)) inline
#define KORVANE_WORKAROUND_AVX512 KORVANE_TARGET_AVX512 __attribute__((always_inline)) inline

// acc - equal in place (lp, AVX2). With the intrinsic, GCC 12.2 copies every
// accumulator of a group once per pattern byte (a vmovdqa per register)
// instead of subtracting into it.
KORVANE_WORKAROUND_AVX2 __m256i subtract_bytes_in_place(__m256i acc, __m256i equal) noexcept {
#if KORVANE_PLAIN_INTRINSICS
    return _mm256_sub_epi8(acc, equal);
#else
    __asm__("vpsubb %[equal], %[acc], %[acc]" : [acc] "+x"(acc) : [equal] "x"(equal));
    return acc;
#endif
}

// acc + one in the lanes of differ (lp, AVX-512BW). With the merge-masked add
// intrinsic, GCC 12.2 copies every accumulator twice per pattern byte
// around the add.
KORVANE_WORKAROUND_AVX512 __m512i add_bytes_where(__m512i acc, __mmask64 differ,
                                                  __m512i one) noexcept {
#if KORVANE_PLAIN_INTRINSICS
    return _mm512_mask_add_epi8(acc, differ, acc, one);
#else
    __asm__("vpaddb %[one], %[acc], %[acc]%{%[differ]%}"
            : [acc] "+v"(acc)
            : [differ] "Yk"(differ), [one] "v"(one));
    return acc;
#endif
}

// The 16 bits of a mask, zero-extended (lp, AVX-512BW). GCC 12.2 may spill a
// 16-bit mask with a 16-bit store and widen it with a 64-bit load, which
// stalls on the store.
KORVANE_WORKAROUND_AVX512 std::uint32_t mask_bits(__mmask16 mask) noexcept {
#if KORVANE_PLAIN_INTRINSICS
    return static_cast<std::uint32_t>(mask);
#else
    std::uint32_t bits;
    __asm__("kmovw %[mask], %[bits]" : [bits] "=r"(bits) : [mask] "Yk"(mask));
    return bits;
#endif
}

// Store merging (n-gram, AVX-512 path). GCC 12.2 merges neighbouring stores
// into one 512-bit store even in code that uses 256-bit vectors only: it did
// so when a struct holding a __m256i and other members was zero-initialised.
// One such instruction per piece search slowed the AVX-512 path by 10-40%
// against the AVX2 one, since a 512-bit instruction lowers the core's clock
// for a while. So the n-gram kernels leave such members unset until they are
// first needed (kLeaveVectorMembersUnset); .ci/objects.sh fails the build of
// an n-gram AVX-512 object that holds a zmm register.
inline constexpr bool kLeaveVectorMembersUnset = !KORVANE_PLAIN_INTRINSICS;

#undef KORVANE_WORKAROUND_AVX2
#undef KORVANE_WORKAROUND_AVX512

}  // namespace workaround
}  // namespace korvane
