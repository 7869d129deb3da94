// The probe loop of the neighbourhood filter (neighbour_filter.hpp), compiled
// per instruction set: included only by the neighbour_scan_* files, after they
// define KORVANE_MULTI_TARGET, KORVANE_MULTI_WIDTH (multi_window.hpp) and
// KORVANE_MULTI_NAME(x), the name of x for that set. Only the window's class
// compare differs between the sets.
#pragma once

#if !defined(KORVANE_MULTI_NAME)
#error "neighbour_scan_body.hpp is included by a kernel file only"
#endif

#include "many/multi_window.hpp"
#include "many/neighbour_filter.hpp"

#include <algorithm>

namespace korvane {
namespace detail {
namespace {

// A byte's class is the AND of two nibble lookups: the low nibble names the
// letter (A 1, C 3, G 7, T 4, U 5), the high one its case and row.
constexpr std::uint8_t kLowNibbleClasses[2][16] = {
    {0, 0x11, 0, 0x22, 0x88, 0, 0, 0x44, 0, 0, 0, 0, 0, 0, 0, 0},
    {0, 0x11, 0, 0x22, 0x88, 0x88, 0, 0x44, 0, 0, 0, 0, 0, 0, 0, 0},
};
constexpr std::uint8_t kHighNibbleClasses[16] = {0, 0, 0, 0, 0x07, 0x08, 0x70, 0x80,
                                                 0, 0, 0, 0, 0,    0,    0,    0};

// The ungated pass fetches a position's heads this many positions ahead, and
// its entries (both ends of the bucket, which often spans two lines) half as
// many; its keys wait in a ring of kKeyRing.
constexpr std::size_t kHeadsAhead = 16;
constexpr std::size_t kEntriesAhead = kHeadsAhead / 2;
constexpr std::size_t kKeyRing = 64;
static_assert(kHeadsAhead < kKeyRing, "the ring holds the keys fetched ahead");

inline std::uint32_t code_of(std::uint8_t byte) noexcept { return (byte >> 1) & 3u; }

// The 2-bit codes of the windows that start at the last kCodeRing positions:
// bits 2j, 2j + 1 of a start's code are the code of its byte j, j < 32 (0 past
// the text). A member's regions start at most 60 positions into it, and a
// batch looks 64 positions ahead.
constexpr std::size_t kCodeRing = 128;

struct WindowCodes {
    std::uint64_t ring[kCodeRing];
    std::uint64_t rolling;  // the code of start next
    std::size_t next;       // the codes of starts below next are in the ring

    WindowCodes(const std::uint8_t* text, std::size_t n, std::size_t first) noexcept
        : rolling(0), next(first) {
        for (std::size_t j = 32; j-- > 0;) {
            rolling = rolling << 2 | (first + j < n ? code_of(text[first + j]) : 0u);
        }
    }
    void advance(const std::uint8_t* text, std::size_t n, std::size_t to) noexcept {
        for (; next < to; ++next) {
            ring[next % kCodeRing] = rolling;
            const std::size_t at = next + 32;
            rolling = rolling >> 2 | static_cast<std::uint64_t>(at < n ? code_of(text[at]) : 0u)
                                         << 62;
        }
    }
    std::uint64_t of(std::size_t start) const noexcept { return ring[start % kCodeRing]; }
};

// The first start whose code a pass from key position from may need.
inline std::size_t first_coded_start(const NeighbourScan& scan, std::size_t from) noexcept {
    return from > scan.max_offset ? from - scan.max_offset : 0;
}

// Bit i set where window[i] does not match the member's position i, for
// i < length (the window lies whole in the text).
KORVANE_MULTI_TARGET inline std::uint64_t missed_positions(const NeighbourPattern& member,
                                                           const std::uint8_t* window,
                                                           std::size_t room,
                                                           bool degenerate) noexcept {
    const std::size_t m = member.length;
    const std::uint64_t lanes = m == 64 ? ~0ULL : (1ULL << m) - 1;
#if KORVANE_MULTI_WIDTH == 64
    (void)room;
    const __m512i bytes = _mm512_maskz_loadu_epi8(lanes, window);
    const __m512i low_table = _mm512_broadcast_i32x4(
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(kLowNibbleClasses[degenerate])));
    const __m512i high_table = _mm512_broadcast_i32x4(
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(kHighNibbleClasses)));
    const __m512i nibble = _mm512_set1_epi8(0x0f);
    const __m512i classes = _mm512_and_si512(
        _mm512_shuffle_epi8(low_table, _mm512_and_si512(bytes, nibble)),
        _mm512_shuffle_epi8(high_table, _mm512_and_si512(_mm512_srli_epi16(bytes, 4), nibble)));
    const __m512i allowed = _mm512_loadu_si512(member.allowed);
    return ~_mm512_test_epi8_mask(classes, allowed) & lanes;
#elif KORVANE_MULTI_WIDTH == 32
    std::uint8_t copy[kLongestNeighbourPattern];
    if (room < kLongestNeighbourPattern && room < ((m + 31) & ~std::size_t{31})) {
        std::memset(copy, 0, sizeof(copy));
        std::memcpy(copy, window, m);
        window = copy;
    }
    const __m256i low_table = _mm256_broadcastsi128_si256(
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(kLowNibbleClasses[degenerate])));
    const __m256i high_table = _mm256_broadcastsi128_si256(
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(kHighNibbleClasses)));
    const __m256i nibble = _mm256_set1_epi8(0x0f);
    std::uint64_t missed = 0;
    for (std::size_t q = 0; q < m; q += 32) {
        const __m256i bytes = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(window + q));
        const __m256i classes = _mm256_and_si256(
            _mm256_shuffle_epi8(low_table, _mm256_and_si256(bytes, nibble)),
            _mm256_shuffle_epi8(high_table, _mm256_and_si256(_mm256_srli_epi16(bytes, 4), nibble)));
        const __m256i allowed =
            _mm256_loadu_si256(reinterpret_cast<const __m256i*>(member.allowed + q));
        const __m256i none =
            _mm256_cmpeq_epi8(_mm256_and_si256(classes, allowed), _mm256_setzero_si256());
        missed |= static_cast<std::uint64_t>(static_cast<std::uint32_t>(_mm256_movemask_epi8(none)))
                  << q;
    }
    return missed & lanes;
#else
    (void)room;
    std::uint64_t missed = 0;
    const std::uint8_t* const low = kLowNibbleClasses[degenerate];
    for (std::size_t i = 0; i < m; ++i) {
        const std::uint8_t byte = window[i];
        const std::uint8_t klass = low[byte & 15] & kHighNibbleClasses[byte >> 4];
        missed |= static_cast<std::uint64_t>((klass & member.allowed[i]) == 0) << i;
    }
    return missed & lanes;
#endif
}

// Whether the window's first region holds a key of the table: the pass finds
// the window there, so the second region does not report it.
inline bool first_region_finds(const NeighbourPattern& member, const std::uint8_t* window,
                               std::size_t key_length) noexcept {
    if (member.budget[0] == kNoRegion) return false;
    std::size_t off = 0;
    for (std::size_t i = member.offset[0]; i < member.offset[0] + key_length; ++i) {
        if ((member.codes[i] >> code_of(window[i]) & 1u) != 0) continue;
        if ((member.fixed >> i & 1u) != 0 || ++off > member.budget[0]) return false;
    }
    return true;
}

KORVANE_MULTI_TARGET inline std::size_t probe_key(const NeighbourScan& scan,
                                                  const NeighbourPart& part,
                                                  const WindowCodes& codes, std::size_t pos,
                                                  std::uint32_t key, std::vector<PieceHit>& hits) {
    std::uint32_t at = part.heads[key];
    const std::uint32_t end = part.heads[key + 1];
    std::size_t candidates = 0;
    for (; at < end; ++at) {
        const std::uint32_t entry = part.entries[at];
        const NeighbourSketch& sketch = scan.sketches[entry >> 1];
        const std::size_t region = entry & 1u;
        const std::size_t offset = sketch.offset[region];
        if (pos < offset) continue;
        const std::size_t start = pos - offset;
        if (start >= scan.start_limit || scan.n - start < sketch.length ||
            sketch.pattern - scan.first >= scan.last - scan.first) {
            continue;
        }
        ++candidates;
        // One bit (at 2i) per position whose one base the window's code misses.
        const std::uint64_t differ = (codes.of(start) ^ sketch.code) & sketch.care;
        const std::uint64_t missed_bases = (differ | differ >> 1) & 0x5555555555555555ULL;
        if ((missed_bases & sketch.fixed) != 0 ||
            static_cast<std::size_t>(__builtin_popcountll(missed_bases)) > scan.max_mismatches) {
            continue;
        }
        const NeighbourPattern& member = scan.members[entry >> 1];
        const std::uint8_t* const window = scan.text + start;
        const std::uint64_t missed =
            missed_positions(member, window, scan.n - start, scan.degenerate);
        if ((missed & member.fixed) != 0 ||
            static_cast<std::size_t>(__builtin_popcountll(missed)) > scan.max_mismatches) {
            continue;
        }
        if (region == 1 && first_region_finds(member, window, scan.key_length)) continue;
        hits.push_back(PieceHit{start, member.pattern});
    }
    return candidates;
}

// Bit i set when the part's gate passes at key position base + i, i < count
// <= 64.
KORVANE_MULTI_TARGET inline std::uint64_t open_positions(const NeighbourScan& scan,
                                                         const NeighbourPart& part,
                                                         std::size_t base,
                                                         std::size_t count) noexcept {
    std::uint64_t open = count == 64 ? ~0ULL : (1ULL << count) - 1;
    const std::uint8_t* const low = kLowNibbleClasses[scan.degenerate];
    for (std::size_t g = 0; g < part.gate_count && open != 0; ++g) {
        const std::ptrdiff_t first = static_cast<std::ptrdiff_t>(base) + part.gate_offset[g];
        std::uint64_t pass = 0;
#if KORVANE_MULTI_WIDTH > 0
        if (first >= 0 && static_cast<std::size_t>(first) + 64 <= scan.n) {
            const __m256i low_table =
                _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(low)));
            const __m256i high_table = _mm256_broadcastsi128_si256(
                _mm_loadu_si128(reinterpret_cast<const __m128i*>(kHighNibbleClasses)));
            const __m256i nibble = _mm256_set1_epi8(0x0f);
            const __m256i allowed = _mm256_set1_epi8(static_cast<char>(part.gate_allowed[g]));
            for (std::size_t q = 0; q < 64; q += 32) {
                const __m256i bytes =
                    _mm256_loadu_si256(reinterpret_cast<const __m256i*>(scan.text + first + q));
                const __m256i classes = _mm256_and_si256(
                    _mm256_shuffle_epi8(low_table, _mm256_and_si256(bytes, nibble)),
                    _mm256_shuffle_epi8(high_table,
                                        _mm256_and_si256(_mm256_srli_epi16(bytes, 4), nibble)));
                const __m256i none =
                    _mm256_cmpeq_epi8(_mm256_and_si256(classes, allowed), _mm256_setzero_si256());
                pass |= static_cast<std::uint64_t>(
                            ~static_cast<std::uint32_t>(_mm256_movemask_epi8(none)))
                        << q;
            }
            open &= pass;
            continue;
        }
#endif
        for (std::size_t i = 0; i < count; ++i) {
            const std::ptrdiff_t at = first + static_cast<std::ptrdiff_t>(i);
            if (at < 0 || static_cast<std::size_t>(at) >= scan.n) continue;
            const std::uint8_t byte = scan.text[at];
            pass |= static_cast<std::uint64_t>((low[byte & 15] & kHighNibbleClasses[byte >> 4] &
                                                part.gate_allowed[g]) != 0)
                    << i;
        }
        open &= pass;
    }
    return open;
}

// The batched pass of a table, 64 key positions at a time: each part's open
// positions by its gate (all of them without one; with filter gates, where
// one of them passes), their heads fetched together, then probed.
KORVANE_MULTI_TARGET inline std::size_t scan_gated(const NeighbourScan& scan, std::size_t from,
                                                   std::size_t to, std::vector<PieceHit>& hits) {
    const std::size_t h = scan.key_length;
    const std::uint32_t mask = static_cast<std::uint32_t>((std::uint64_t{1} << (2 * h)) - 1);
    std::uint32_t rolling = 0;
    for (std::size_t j = 0; j + 1 < h; ++j) rolling = (rolling << 2) | code_of(scan.text[from + j]);
    std::uint32_t keys[64];
    std::uint64_t open[kMostParts];
    std::size_t candidates = 0;
    WindowCodes codes(scan.text, scan.n, first_coded_start(scan, from));
    for (std::size_t base = from; base < to; base += 64) {
        const std::size_t count = std::min<std::size_t>(64, to - base);
        codes.advance(scan.text, scan.n, base + count);
        for (std::size_t i = 0; i < count; ++i) {
            rolling = ((rolling << 2) | code_of(scan.text[base + i + h - 1])) & mask;
            keys[i] = rolling;
        }
        for (std::size_t j = 0; j < scan.part_count; ++j) {
            open[j] = open_positions(scan, scan.parts[j], base, count);
            if (scan.filter_count > 0) {
                std::uint64_t any = 0;
                for (std::size_t g = 0; g < scan.filter_count; ++g) {
                    any |= open_positions(scan, scan.filter_gates[g], base, count);
                }
                open[j] &= any;
            }
            if (scan.parts[j].key_bits != nullptr) {
                const std::uint64_t* const key_bits = scan.parts[j].key_bits;
                std::uint64_t with_entries = 0;
                for (std::uint64_t rest = open[j]; rest != 0; rest &= rest - 1) {
                    const std::size_t i = static_cast<std::size_t>(__builtin_ctzll(rest));
                    with_entries |= (key_bits[keys[i] / 64] >> (keys[i] % 64) & 1u) << i;
                }
                open[j] = with_entries;
            }
            for (std::uint64_t rest = open[j]; rest != 0; rest &= rest - 1) {
                __builtin_prefetch(scan.parts[j].heads + keys[__builtin_ctzll(rest)]);
            }
        }
        for (std::size_t j = 0; j < scan.part_count; ++j) {
            for (std::uint64_t rest = open[j]; rest != 0; rest &= rest - 1) {
                const std::size_t i = static_cast<std::size_t>(__builtin_ctzll(rest));
                candidates += probe_key(scan, scan.parts[j], codes, base + i, keys[i], hits);
            }
        }
    }
    return candidates;
}

}  // namespace

KORVANE_MULTI_TARGET std::size_t KORVANE_MULTI_NAME(scan_neighbours)(const NeighbourScan& scan,
                                                                     std::size_t from,
                                                                     std::size_t to,
                                                                     std::vector<PieceHit>& hits) {
    const std::size_t h = scan.key_length;
    const std::uint32_t mask = static_cast<std::uint32_t>((std::uint64_t{1} << (2 * h)) - 1);
    const std::uint8_t* const text = scan.text;
    if (scan.batched) return scan_gated(scan, from, to, hits);
    const NeighbourPart& part = scan.parts[0];
    std::uint32_t keys[kKeyRing];
    std::size_t candidates = 0;
    std::uint32_t rolling = 0;
    for (std::size_t j = 0; j + 1 < h; ++j) rolling = (rolling << 2) | code_of(text[from + j]);
    // Keys are made a block ahead, so that the heads and entries of later
    // positions can be fetched early.
    std::size_t made = from;  // keys of [from, made) are in the ring below
    const auto key_at = [&](std::size_t pos) -> std::uint32_t& {
        return keys[(pos - from) % kKeyRing];
    };
    const std::size_t ahead = scan.prefetch ? kHeadsAhead : 0;
    WindowCodes codes(text, scan.n, first_coded_start(scan, from));
    for (std::size_t pos = from; pos < to; ++pos) {
        codes.advance(text, scan.n, pos + 1);
        const std::size_t want = std::min(to, pos + ahead + 1);
        for (; made < want; ++made) {
            rolling = ((rolling << 2) | code_of(text[made + h - 1])) & mask;
            key_at(made) = rolling;
            if (scan.prefetch) __builtin_prefetch(part.heads + rolling);
        }
        if (scan.prefetch && pos + kEntriesAhead < made) {
            const std::uint32_t key = key_at(pos + kEntriesAhead);
            const std::uint32_t bucket_end = part.heads[key + 1];
            __builtin_prefetch(part.entries + part.heads[key]);
            __builtin_prefetch(part.entries + (bucket_end != 0 ? bucket_end - 1 : 0));
        }
        candidates += probe_key(scan, part, codes, pos, key_at(pos), hits);
    }
    return candidates;
}

}  // namespace detail
}  // namespace korvane
