// The pass of the filtered n-gram search (ngram_filter.hpp), compiled per
// instruction set: included only by the ngram_filter_* files, after they
// define the macros of multi_window.hpp and KORVANE_MULTI_NAME(x).
#pragma once

#if !defined(KORVANE_MULTI_NAME)
#error "ngram_filter_body.hpp is included by a kernel file only"
#endif

#include <algorithm>
#include <new>
#include <vector>

#include "many/multi_window.hpp"
#include "ngram/ngram_filter.hpp"

namespace korvane {
namespace detail {
namespace {

// Whether a candidate window matches: its exact region first (most
// candidates under a region miss it), then the whole window within budget.
KORVANE_MULTI_TARGET inline bool window_verifies(const FilterPlan& plan,
                                                 const std::uint8_t* pattern,
                                                 const std::uint8_t* window, std::size_t m,
                                                 std::size_t k) noexcept {
    return (plan.exact_length == 0 ||
            within_budget<false>(pattern + plan.exact_begin, window + plan.exact_begin,
                                 plan.exact_length, 0)) &&
           within_budget<false>(pattern, window, m, k);
}

// Reports first + b for every set bit b of candidates whose window verifies.
KORVANE_MULTI_TARGET inline bool verify_candidates(const FilterPlan& plan, std::uint64_t candidates,
                                                   std::size_t first, const std::uint8_t* pattern,
                                                   std::size_t m, const std::uint8_t* text,
                                                   std::size_t k, MatchSink& sink) noexcept {
    while (candidates != 0) {
        const std::size_t start = first + static_cast<std::size_t>(__builtin_ctzll(candidates));
        if (window_verifies(plan, pattern, text + start, m, k) && !sink.accept(start)) {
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
        if (candidate && window_verifies(plan, pattern, window, m, k) && !sink.accept(start)) {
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
// The sweep over text positions: every 64 bit word of the text at positions
// x = X + u r + 8 i (one load per r < 8 / u serves all pieces) is compared
// with each piece's word at t = 0 ... u - 1 bytes into the piece, where u is
// 2 where t + 8 <= d allows it, else 1 (larger u would need fewer loads but
// leave too few independent chains of compares). A window w with piece j
// intact has, for the one t with x = w + offset_j + t a multiple of u, that
// word equal: so 8 / u loads and 8 (k + 1) compares test 64 positions. The
// windows come out of order (w lies up to m before x) and through several
// pieces; each is kept only through its leftmost intact piece, and the kept
// ones are handed on in order once no later position can find an earlier
// one.
constexpr std::size_t kLongestSweepUnit = 2;

struct SweepPlan {
    std::size_t unit;                                          // u
    std::size_t words;                                         // pieces times u: the compared words
    __m512i word[kFilteredNgramMostPieces * kWordBytes];       // piece j, t at j u + t
    std::size_t shift[kFilteredNgramMostPieces * kWordBytes];  // offset_j + t
};

// The window's leftmost intact piece starts at offset (piece length d).
inline bool leftmost_intact(const std::uint8_t* pattern, const std::uint8_t* window,
                            std::size_t offset, std::size_t d) noexcept {
    if (std::memcmp(pattern + offset, window + offset, d) != 0) return false;
    for (std::size_t o = 0; o < offset; o += d) {
        if (std::memcmp(pattern + o, window + o, d) == 0) return false;
    }
    return true;
}

// Candidates of the step at x_block: windows whose leftmost intact piece is
// among the compared words and that verify, appended to kept. Lanes whose
// word reaches past n are left out (Masked: the loads read only below n).
template <bool Masked, std::size_t Unit>
KORVANE_MULTI_TARGET inline void sweep_step(const SweepPlan& sweep, const FilterPlan& plan,
                                            const std::uint8_t* pattern, std::size_t m,
                                            const std::uint8_t* text, std::size_t n, std::size_t k,
                                            std::size_t x_block, std::vector<std::size_t>& kept) {
    constexpr std::size_t loads = kWordBytes / Unit;
    __m512i bytes[loads];
#pragma GCC unroll 8
    for (std::size_t r = 0; r < loads; ++r) {
        const std::size_t at = x_block + r * sweep.unit;
        if (Masked) {
            const std::size_t readable = n > at ? n - at : 0;
            bytes[r] = _mm512_maskz_loadu_epi8(
                _bzhi_u64(~0ULL, static_cast<unsigned>(readable < 64 ? readable : 64)), text + at);
        } else {
            bytes[r] = _mm512_loadu_si512(text + at);
        }
    }
    // Mostly nothing: the smallest difference from any compared word says
    // so, a zero lane being a candidate.
    __mmask8 differ[loads];
#pragma GCC unroll 8
    for (std::size_t r = 0; r < loads; ++r) differ[r] = 0xff;
    for (std::size_t w = 0; w < sweep.words; ++w) {
        const __m512i word = sweep.word[w];
#pragma GCC unroll 8
        for (std::size_t r = 0; r < loads; ++r) {
            differ[r] = _mm512_mask_cmpneq_epi64_mask(differ[r], bytes[r], word);
        }
    }
    __mmask8 differ_all = 0xff;
#pragma GCC unroll 8
    for (std::size_t r = 0; r < loads; ++r) differ_all &= differ[r];
    if (differ_all == 0xff) return;
    const std::size_t d = m / plan.pieces;
    for (std::size_t r = 0; r < loads; ++r) {
        for (std::size_t w = 0; w < sweep.words; ++w) {
            std::uint64_t equal = _mm512_cmpeq_epi64_mask(bytes[r], sweep.word[w]);
            for (; equal != 0; equal &= equal - 1) {
                const std::size_t x = x_block + r * sweep.unit +
                                      kWordBytes * static_cast<std::size_t>(__builtin_ctzll(equal));
                const std::size_t shift = sweep.shift[w];
                if (x < shift || x + kWordBytes > n) continue;
                const std::size_t start = x - shift;
                if (start + m > n) continue;
                const std::size_t offset = plan.offset[w / sweep.unit];
                const std::uint8_t* const window = text + start;
                if (window_verifies(plan, pattern, window, m, k) &&
                    leftmost_intact(pattern, window, offset, d)) {
                    kept.push_back(start);
                }
            }
        }
    }
}

// Hands on the kept windows below settled, in order; false when the sink
// asked to stop.
inline bool hand_on(std::vector<std::size_t>& kept, std::size_t settled, MatchSink& sink) noexcept {
    if (kept.empty()) return true;
    std::sort(kept.begin(), kept.end());
    std::size_t handed = 0;
    for (; handed < kept.size() && kept[handed] < settled; ++handed) {
        if (!sink.accept(kept[handed])) return false;
    }
    kept.erase(kept.begin(), kept.begin() + static_cast<std::ptrdiff_t>(handed));
    return true;
}

// Every step; false when the sink asked to stop.
template <std::size_t Unit>
KORVANE_MULTI_TARGET bool sweep_all(const SweepPlan& sweep, const FilterPlan& plan,
                                    const std::uint8_t* pattern, std::size_t m,
                                    const std::uint8_t* text, std::size_t n, std::size_t k,
                                    std::size_t reach, std::vector<std::size_t>& kept,
                                    MatchSink& sink, std::size_t& x) {
    // Whole loads while the last one's 64 bytes are in the text.
    for (; x + 64 + kWordBytes <= n; x += 64) {
        sweep_step<false, Unit>(sweep, plan, pattern, m, text, n, k, x, kept);
        if (!kept.empty() && !hand_on(kept, x + 64 > reach ? x + 64 - reach : 0, sink)) {
            return false;
        }
    }
    for (; x + kWordBytes <= n; x += 64) {
        sweep_step<true, Unit>(sweep, plan, pattern, m, text, n, k, x, kept);
    }
    return true;
}

KORVANE_MULTI_TARGET SearchStatus sweep_words(const FilterPlan& plan, const std::uint8_t* pattern,
                                              std::size_t m, const std::uint8_t* text,
                                              std::size_t n, std::size_t k,
                                              MatchSink& sink) noexcept {
    const std::size_t d = m / plan.pieces;
    SweepPlan sweep;
    sweep.unit = 1;
    // At most 2: with fewer than four loads the compares' chains grow long.
    while (sweep.unit < kLongestSweepUnit && 2 * sweep.unit - 1 + kWordBytes <= d) {
        sweep.unit *= 2;
    }
    sweep.words = plan.pieces * sweep.unit;
    for (std::size_t j = 0; j < plan.pieces; ++j) {
        for (std::size_t t = 0; t < sweep.unit; ++t) {
            const std::size_t at = plan.offset[j] + t;
            sweep.word[j * sweep.unit + t] =
                _mm512_set1_epi64(static_cast<long long>(piece_word(pattern + at)));
            sweep.shift[j * sweep.unit + t] = at;
        }
    }
    // Positions from x on find no window before x - reach.
    const std::size_t reach = plan.offset[plan.pieces - 1] + sweep.unit - 1;
    // Handed on a step at a time, so it stays short. Its own, not a thread's
    // kept buffer: most calls keep nothing and so allocate nothing, while
    // finding a thread's buffer in a loaded module costs more than a call on
    // a short text takes to set up.
    std::vector<std::size_t> kept;
    try {
        std::size_t x = 0;
        bool going = true;
        switch (sweep.unit) {
            case 2:
                going = sweep_all<2>(sweep, plan, pattern, m, text, n, k, reach, kept, sink, x);
                break;
            default:
                going = sweep_all<1>(sweep, plan, pattern, m, text, n, k, reach, kept, sink, x);
                break;
        }
        if (!going) return SearchStatus::stopped;
    } catch (const std::bad_alloc&) {
        return SearchStatus::out_of_memory;
    }
    return hand_on(kept, n, sink) ? SearchStatus::finished : SearchStatus::stopped;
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

namespace {

KORVANE_MULTI_TARGET bool filter_steps(const FilterPlan& plan, const std::uint8_t* pattern,
                                       std::size_t m, const std::uint8_t* text, std::size_t n,
                                       std::size_t k, MatchSink& sink) noexcept {
    const std::size_t windows = n - m + 1;
    std::size_t first = 0;
#if KORVANE_MULTI_WIDTH > 0
    if (plan.word_pieces) {
        // A step of 8 lanes' worth of windows: every window's words fit.
        constexpr std::size_t kWordStep = KORVANE_MULTI_WIDTH;
#if KORVANE_MULTI_WIDTH == 64
        (void)kWordStep;
        return false;  // the sweep takes these
#else
        __m256i words[kFilteredNgramMostPieces];
        for (std::size_t piece = 0; piece < plan.pieces; ++piece) {
            words[piece] = _mm256_set1_epi64x(
                static_cast<long long>(piece_word(pattern + plan.offset[piece])));
        }
        for (; first + kWordStep <= windows; first += kWordStep) {
            const std::uint64_t candidates = word_candidates(plan, words, text + first);
            if (candidates != 0 &&
                !verify_candidates(plan, candidates, first, pattern, m, text, k, sink)) {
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
        if (!verify_candidates(plan, candidates, first, pattern, m, text, k, sink)) return false;
    }
    for (; first < windows; first += kStep) {
        const std::size_t left = windows - first;
        const std::uint64_t candidates =
            block_candidates<true>(plan, wanted, text + first, n - first) & kStepWindows &
            (left < 64 ? (std::uint64_t{1} << left) - 1 : ~0ULL);
        if (!verify_candidates(plan, candidates, first, pattern, m, text, k, sink)) return false;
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
        if (!verify_candidates(plan, candidates, first, pattern, m, text, k, sink)) return false;
    }
#endif
#endif
    return filter_plain(plan, pattern, m, text, first, windows - first, k, sink);
}

}  // namespace

KORVANE_MULTI_TARGET SearchStatus KORVANE_MULTI_NAME(search_filtered)(
    const FilterPlan& plan, const std::uint8_t* pattern, std::size_t m, const std::uint8_t* text,
    std::size_t n, std::size_t k, MatchSink& sink) noexcept {
#if KORVANE_MULTI_WIDTH == 64
    if (plan.word_pieces) return sweep_words(plan, pattern, m, text, n, k, sink);
#endif
    return filter_steps(plan, pattern, m, text, n, k, sink) ? SearchStatus::finished
                                                            : SearchStatus::stopped;
}

}  // namespace detail
}  // namespace korvane
