// The pass of the filtered n-gram search (ngram_filter.hpp), compiled per
// instruction set: included only by the ngram_filter_* files, after they
// define the macros of multi_window.hpp and KORVANE_MULTI_NAME(x).
#pragma once

#if !defined(KORVANE_MULTI_NAME)
#error "ngram_filter_body.hpp is included by a kernel file only"
#endif

#include "multi_window.hpp"
#include "ngram_filter.hpp"

namespace korvane {
namespace detail {
namespace {

// Reports first + b for every set bit b of candidates whose window verifies.
KORVANE_MULTI_TARGET inline bool verify_candidates(std::uint64_t candidates, std::size_t first,
                                                   const std::uint8_t* pattern, std::size_t m,
                                                   const std::uint8_t* text, std::size_t k,
                                                   MatchSink& sink) noexcept {
    while (candidates != 0) {
        const std::size_t start = first + static_cast<std::size_t>(__builtin_ctzll(candidates));
        if (within_budget<false>(pattern, text + start, m, k) && !sink.accept(start)) {
            return false;
        }
        candidates &= candidates - 1;
    }
    return true;
}

// Windows [first, first + count) one at a time, each piece's bytes in turn.
KORVANE_MULTI_TARGET inline bool filter_plain(const FilterPlan& plan, const std::uint8_t* pattern,
                                              std::size_t m, const std::uint8_t* text,
                                              std::size_t first, std::size_t count,
                                              std::size_t k, MatchSink& sink) noexcept {
    for (std::size_t start = first; start < first + count; ++start) {
        const std::uint8_t* const window = text + start;
        bool candidate = false;
        for (std::size_t piece = 0; piece < plan.pieces && !candidate; ++piece) {
            const std::size_t base = piece * kFilterProbes;
            candidate = true;
            for (std::size_t t = 0; t < kFilterProbes && candidate; ++t) {
                candidate = window[plan.position[base + t]] == plan.byte[base + t];
            }
        }
        if (candidate && within_budget<false>(pattern, window, m, k) && !sink.accept(start)) {
            return false;
        }
    }
    return true;
}

}  // namespace

KORVANE_MULTI_TARGET bool KORVANE_MULTI_NAME(search_filtered)(
    const FilterPlan& plan, const std::uint8_t* pattern, std::size_t m, const std::uint8_t* text,
    std::size_t n, std::size_t k, MatchSink& sink) noexcept {
    const std::size_t windows = n - m + 1;
    std::size_t first = 0;
#if KORVANE_MULTI_WIDTH == 64
    constexpr std::size_t kStep = 64;
    const std::size_t probes = plan.pieces * kFilterProbes;
    __m512i wanted[kFilteredNgramMostPieces * kFilterProbes];
    for (std::size_t i = 0; i < probes; ++i) {
        wanted[i] = _mm512_set1_epi8(static_cast<char>(plan.byte[i]));
    }
    // Masked loads for the last, partial step read nothing past the text.
    for (; first < windows; first += kStep) {
        const bool whole = windows - first >= kStep;
        const __mmask64 lanes =
            whole ? ~0ULL : _bzhi_u64(~0ULL, static_cast<unsigned>(windows - first));
        const std::uint8_t* const block = text + first;
        std::uint64_t candidates = 0;
        for (std::size_t i = 0; i < probes; i += kFilterProbes) {
            __mmask64 intact = lanes;
#pragma GCC unroll 4
            for (std::size_t t = 0; t < kFilterProbes; ++t) {
                const std::uint8_t* const at = block + plan.position[i + t];
                const __m512i bytes = whole ? _mm512_loadu_si512(at)
                                            : _mm512_maskz_loadu_epi8(lanes, at);
                intact = _mm512_mask_cmpeq_epi8_mask(intact, bytes, wanted[i + t]);
            }
            candidates |= intact;
        }
        if (!verify_candidates(candidates, first, pattern, m, text, k, sink)) return false;
    }
    return true;
#elif KORVANE_MULTI_WIDTH == 32
    constexpr std::size_t kStep = 32;
    const std::size_t probes = plan.pieces * kFilterProbes;
    __m256i wanted[kFilteredNgramMostPieces * kFilterProbes];
    for (std::size_t i = 0; i < probes; ++i) {
        wanted[i] = _mm256_set1_epi8(static_cast<char>(plan.byte[i]));
    }
    for (; windows - first >= kStep; first += kStep) {
        const std::uint8_t* const block = text + first;
        __m256i candidates = _mm256_setzero_si256();
        for (std::size_t i = 0; i < probes; i += kFilterProbes) {
            __m256i intact = _mm256_set1_epi8(-1);
#pragma GCC unroll 4
            for (std::size_t t = 0; t < kFilterProbes; ++t) {
                const __m256i bytes = _mm256_loadu_si256(
                    reinterpret_cast<const __m256i*>(block + plan.position[i + t]));
                intact = _mm256_and_si256(intact, _mm256_cmpeq_epi8(bytes, wanted[i + t]));
            }
            candidates = _mm256_or_si256(candidates, intact);
        }
        const std::uint64_t bits =
            static_cast<std::uint32_t>(_mm256_movemask_epi8(candidates));
        if (!verify_candidates(bits, first, pattern, m, text, k, sink)) return false;
    }
#endif
    return filter_plain(plan, pattern, m, text, first, windows - first, k, sink);
}

}  // namespace detail
}  // namespace korvane
