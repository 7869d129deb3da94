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
                                              std::size_t first, std::size_t count, std::size_t k,
                                              MatchSink& sink) noexcept {
    for (std::size_t start = first; start < first + count; ++start) {
        const std::uint8_t* const window = text + start;
        bool candidate = false;
        for (std::size_t piece = 0; piece < plan.pieces && !candidate; ++piece) {
            const std::uint8_t* const at = window + plan.offset[piece];
            const std::size_t base = piece * kFilterProbes;
            candidate = true;
            for (std::size_t t = 0; t < kFilterProbes && candidate; ++t) {
                candidate = at[plan.shift[base + t]] == plan.byte[base + t];
            }
        }
        if (candidate && within_budget<false>(pattern, window, m, k) && !sink.accept(start)) {
            return false;
        }
    }
    return true;
}

// Windows first + j pass piece i's test where bit j of
// equal(0) & equal(1) >> shift(1) & ... is set, equal(t) being the compare
// mask of one load at the piece's offset against its byte t: so a step of
// the vector width covers width - (kFilterProbes - 1) windows.
inline std::uint64_t piece_passes(const std::uint64_t (&equal)[kFilterProbes],
                                  const std::uint8_t* shift) noexcept {
    std::uint64_t passes = equal[0] >> shift[0];
    for (std::size_t t = 1; t < kFilterProbes; ++t) passes &= equal[t] >> shift[t];
    return passes;
}

#if KORVANE_MULTI_WIDTH == 64
constexpr std::size_t kLanes = 64;

// Candidate windows among block + j, j < kLanes - 3; loads with Masked read
// only bytes below readable.
template <bool Masked>
KORVANE_MULTI_TARGET inline std::uint64_t block_candidates(const FilterPlan& plan,
                                                           const __m512i* wanted,
                                                           const std::uint8_t* block,
                                                           std::size_t readable) noexcept {
    std::uint64_t candidates = 0;
    for (std::size_t piece = 0; piece < plan.pieces; ++piece) {
        const std::size_t offset = plan.offset[piece];
        __m512i bytes;
        if (Masked) {
            const std::size_t count = readable > offset ? readable - offset : 0;
            bytes = _mm512_maskz_loadu_epi8(
                _bzhi_u64(~0ULL, static_cast<unsigned>(count < kLanes ? count : kLanes)),
                block + offset);
        } else {
            bytes = _mm512_loadu_si512(block + offset);
        }
        std::uint64_t equal[kFilterProbes];
#pragma GCC unroll 4
        for (std::size_t t = 0; t < kFilterProbes; ++t) {
            equal[t] = _mm512_cmpeq_epi8_mask(bytes, wanted[piece * kFilterProbes + t]);
        }
        candidates |= piece_passes(equal, plan.shift + piece * kFilterProbes);
    }
    return candidates;
}
#elif KORVANE_MULTI_WIDTH == 32
constexpr std::size_t kLanes = 32;

KORVANE_MULTI_TARGET inline std::uint64_t block_candidates(const FilterPlan& plan,
                                                           const __m256i* wanted,
                                                           const std::uint8_t* block) noexcept {
    std::uint64_t candidates = 0;
    for (std::size_t piece = 0; piece < plan.pieces; ++piece) {
        const __m256i bytes =
            _mm256_loadu_si256(reinterpret_cast<const __m256i*>(block + plan.offset[piece]));
        std::uint64_t equal[kFilterProbes];
#pragma GCC unroll 4
        for (std::size_t t = 0; t < kFilterProbes; ++t) {
            equal[t] = static_cast<std::uint32_t>(
                _mm256_movemask_epi8(_mm256_cmpeq_epi8(bytes, wanted[piece * kFilterProbes + t])));
        }
        candidates |= piece_passes(equal, plan.shift + piece * kFilterProbes);
    }
    return candidates;
}
#endif

// Pieces of at least eight bytes: their first eight compared as one 64-bit
// lane. Lane i of a load at text + first + offset + r holds the bytes of
// window first + r + 8 i at the piece, so eight loads per piece test all of
// a step's windows, and a random DNA window passes by chance once in 65536:
// a step almost never has a candidate, and the branch to them is predicted.
constexpr std::size_t kWordBytes = 8;

inline std::uint64_t piece_word(const std::uint8_t* piece) noexcept {
    std::uint64_t word;
    std::memcpy(&word, piece, kWordBytes);
    return word;
}

// Windows of a step (bit r + 8 i for lane i of load r) from the lanes'
// equality masks.
inline std::uint64_t spread_lanes(const std::uint8_t (&equal)[kWordBytes]) noexcept {
    std::uint64_t windows = 0;
    for (std::size_t r = 0; r < kWordBytes; ++r) {
        std::uint64_t lanes = equal[r];
        for (; lanes != 0; lanes &= lanes - 1) {
            windows |= std::uint64_t{1}
                       << (r + kWordBytes * static_cast<std::size_t>(__builtin_ctzll(lanes)));
        }
    }
    return windows;
}

#if KORVANE_MULTI_WIDTH == 64
// Whether any window of the step at block passes a piece; with Masked only
// bytes below readable are read.
template <bool Masked>
KORVANE_MULTI_TARGET inline __mmask8 lanes_equal(const std::uint8_t* at, __m512i word,
                                                 std::size_t readable) noexcept {
    if (!Masked) return _mm512_cmpeq_epi64_mask(_mm512_loadu_si512(at), word);
    const __mmask64 bytes = _bzhi_u64(~0ULL, static_cast<unsigned>(readable < 64 ? readable : 64));
    return _mm512_cmpeq_epi64_mask(_mm512_maskz_loadu_epi8(bytes, at), word);
}

template <bool Masked>
KORVANE_MULTI_TARGET inline std::uint64_t word_candidates(const FilterPlan& plan,
                                                          const __m512i* words,
                                                          const std::uint8_t* block,
                                                          std::size_t readable) noexcept {
    __mmask8 any = 0;
    for (std::size_t piece = 0; piece < plan.pieces; ++piece) {
        const std::size_t offset = plan.offset[piece];
#pragma GCC unroll 8
        for (std::size_t r = 0; r < kWordBytes; ++r) {
            const std::size_t left = readable > offset + r ? readable - offset - r : 0;
            any |= lanes_equal<Masked>(block + offset + r, words[piece], left);
        }
    }
    if (any == 0) return 0;
    std::uint64_t windows = 0;
    for (std::size_t piece = 0; piece < plan.pieces; ++piece) {
        const std::size_t offset = plan.offset[piece];
        std::uint8_t equal[kWordBytes];
        for (std::size_t r = 0; r < kWordBytes; ++r) {
            const std::size_t left = readable > offset + r ? readable - offset - r : 0;
            equal[r] = lanes_equal<Masked>(block + offset + r, words[piece], left);
        }
        windows |= spread_lanes(equal);
    }
    return windows;
}

// The unmasked step with two loads per piece: the other seven alignments
// are permuted out of them, which costs less than loading each (a 64-byte
// load at an odd address spans two cache lines). Reads block + offset + 127
// for the largest offset. Byte permutes across the register need AVX-512VBMI.
#define KORVANE_MULTI_VBMI_TARGET \
    __attribute__((target("avx2,bmi,bmi2,popcnt,avx512f,avx512bw,avx512vl,avx512vbmi")))
KORVANE_MULTI_VBMI_TARGET inline std::uint64_t word_candidates_permuted(
    const FilterPlan& plan, const __m512i* words, const __m512i* shifts,
    const std::uint8_t* block) noexcept {
    // Lanes that differ from the piece's word at every alignment, one chain
    // of masked compares per piece; a lane that does not is a candidate.
    __mmask8 differ = 0xff;
    for (std::size_t piece = 0; piece < plan.pieces; ++piece) {
        const std::uint8_t* const at = block + plan.offset[piece];
        const __m512i low = _mm512_loadu_si512(at);
        const __m512i high = _mm512_loadu_si512(at + 64);
        __mmask8 piece_differs = _mm512_cmpneq_epi64_mask(low, words[piece]);
#pragma GCC unroll 7
        for (std::size_t r = 1; r < kWordBytes; ++r) {
            piece_differs = _mm512_mask_cmpneq_epi64_mask(
                piece_differs, _mm512_permutex2var_epi8(low, shifts[r], high), words[piece]);
        }
        differ &= piece_differs;
    }
    if (differ == 0xff) return 0;
    return word_candidates<false>(plan, words, block, 0);
}

// The whole steps that word_candidates_permuted can read, from first on;
// first is left at the step after them.
KORVANE_MULTI_VBMI_TARGET bool scan_words_permuted(const FilterPlan& plan, const __m512i* words,
                                                   const std::uint8_t* pattern, std::size_t m,
                                                   const std::uint8_t* text, std::size_t n,
                                                   std::size_t k, MatchSink& sink,
                                                   std::size_t& first) noexcept {
    alignas(64) std::uint8_t identity[64];
    for (std::size_t i = 0; i < 64; ++i) identity[i] = static_cast<std::uint8_t>(i);
    __m512i shifts[kWordBytes];
    for (std::size_t r = 0; r < kWordBytes; ++r) {
        shifts[r] =
            _mm512_add_epi8(_mm512_load_si512(identity), _mm512_set1_epi8(static_cast<char>(r)));
    }
    const std::size_t reach = plan.offset[plan.pieces - 1] + 128;
    for (; first + reach <= n; first += 64) {
        const std::uint64_t candidates =
            word_candidates_permuted(plan, words, shifts, text + first);
        if (candidates != 0 && !verify_candidates(candidates, first, pattern, m, text, k, sink)) {
            return false;
        }
    }
    return true;
}
#elif KORVANE_MULTI_WIDTH == 32
KORVANE_MULTI_TARGET inline std::uint8_t lanes_equal(const std::uint8_t* at,
                                                     __m256i word) noexcept {
    const __m256i equal =
        _mm256_cmpeq_epi64(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(at)), word);
    return static_cast<std::uint8_t>(_mm256_movemask_pd(_mm256_castsi256_pd(equal)));
}

KORVANE_MULTI_TARGET inline std::uint64_t word_candidates(const FilterPlan& plan,
                                                          const __m256i* words,
                                                          const std::uint8_t* block) noexcept {
    __m256i any = _mm256_setzero_si256();
    for (std::size_t piece = 0; piece < plan.pieces; ++piece) {
        const std::uint8_t* const at = block + plan.offset[piece];
#pragma GCC unroll 8
        for (std::size_t r = 0; r < kWordBytes; ++r) {
            any = _mm256_or_si256(
                any,
                _mm256_cmpeq_epi64(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(at + r)),
                                   words[piece]));
        }
    }
    if (_mm256_testz_si256(any, any)) return 0;
    std::uint64_t windows = 0;
    for (std::size_t piece = 0; piece < plan.pieces; ++piece) {
        std::uint8_t equal[kWordBytes];
        for (std::size_t r = 0; r < kWordBytes; ++r) {
            equal[r] = lanes_equal(block + plan.offset[piece] + r, words[piece]);
        }
        windows |= spread_lanes(equal);
    }
    return windows;
}
#endif

}  // namespace

KORVANE_MULTI_TARGET bool KORVANE_MULTI_NAME(search_filtered)(
    const FilterPlan& plan, const std::uint8_t* pattern, std::size_t m, const std::uint8_t* text,
    std::size_t n, std::size_t k, MatchSink& sink) noexcept {
    const std::size_t windows = n - m + 1;
    std::size_t first = 0;
#if KORVANE_MULTI_WIDTH > 0
    if (plan.word_pieces) {
        // A step of 8 lanes' worth of windows: every window's words fit.
        constexpr std::size_t kWordStep = KORVANE_MULTI_WIDTH;
#if KORVANE_MULTI_WIDTH == 64
        __m512i words[kFilteredNgramMostPieces];
        for (std::size_t piece = 0; piece < plan.pieces; ++piece) {
            words[piece] =
                _mm512_set1_epi64(static_cast<long long>(piece_word(pattern + plan.offset[piece])));
        }
        if (__builtin_cpu_supports("avx512vbmi") &&
            !scan_words_permuted(plan, words, pattern, m, text, n, k, sink, first)) {
            return false;
        }
        for (; first + kWordStep <= windows; first += kWordStep) {
            const std::uint64_t candidates = word_candidates<false>(plan, words, text + first, 0);
            if (candidates != 0 &&
                !verify_candidates(candidates, first, pattern, m, text, k, sink)) {
                return false;
            }
        }
        if (first < windows) {
            const std::size_t left = windows - first;
            const std::uint64_t candidates =
                word_candidates<true>(plan, words, text + first, n - first) &
                ((std::uint64_t{1} << left) - 1);
            return verify_candidates(candidates, first, pattern, m, text, k, sink);
        }
        return true;
#else
        __m256i words[kFilteredNgramMostPieces];
        for (std::size_t piece = 0; piece < plan.pieces; ++piece) {
            words[piece] = _mm256_set1_epi64x(
                static_cast<long long>(piece_word(pattern + plan.offset[piece])));
        }
        for (; first + kWordStep <= windows; first += kWordStep) {
            const std::uint64_t candidates = word_candidates(plan, words, text + first);
            if (candidates != 0 &&
                !verify_candidates(candidates, first, pattern, m, text, k, sink)) {
                return false;
            }
        }
        return filter_plain(plan, pattern, m, text, first, windows - first, k, sink);
#endif
    }
    // A step covers the windows whose every probe byte is in the load.
    constexpr std::size_t kStep = kLanes - (kFilterProbes - 1);
    constexpr std::uint64_t kStepWindows = (std::uint64_t{1} << kStep) - 1;
    const std::size_t probes = plan.pieces * kFilterProbes;
#if KORVANE_MULTI_WIDTH == 64
    __m512i wanted[kFilteredNgramMostPieces * kFilterProbes];
    for (std::size_t i = 0; i < probes; ++i) {
        wanted[i] = _mm512_set1_epi8(static_cast<char>(plan.byte[i]));
    }
    // Whole loads while window first + kLanes - 1 still fits.
    for (; first + kLanes <= windows; first += kStep) {
        const std::uint64_t candidates =
            block_candidates<false>(plan, wanted, text + first, 0) & kStepWindows;
        if (!verify_candidates(candidates, first, pattern, m, text, k, sink)) return false;
    }
    for (; first < windows; first += kStep) {
        const std::size_t left = windows - first;
        const std::uint64_t candidates =
            block_candidates<true>(plan, wanted, text + first, n - first) & kStepWindows &
            (left < 64 ? (std::uint64_t{1} << left) - 1 : ~0ULL);
        if (!verify_candidates(candidates, first, pattern, m, text, k, sink)) return false;
    }
    return true;
#else
    __m256i wanted[kFilteredNgramMostPieces * kFilterProbes];
    for (std::size_t i = 0; i < probes; ++i) {
        wanted[i] = _mm256_set1_epi8(static_cast<char>(plan.byte[i]));
    }
    for (; first + kLanes <= windows; first += kStep) {
        const std::uint64_t candidates =
            block_candidates(plan, wanted, text + first) & kStepWindows;
        if (!verify_candidates(candidates, first, pattern, m, text, k, sink)) return false;
    }
#endif
#endif
    return filter_plain(plan, pattern, m, text, first, windows - first, k, sink);
}

}  // namespace detail
}  // namespace korvane
