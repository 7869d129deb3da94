// The short-pattern bitmap of a pattern set (docs/many-patterns.md, "The
// short-pattern bitmap"): tens to thousands of patterns of bases, 8 to 32
// bytes, with few mismatches. Each member has one or two disjoint key regions
// of h bases with budgets a and b, a + b = k - 1 (one region of budget 0 when
// k = 0): a window within k mismatches has at most a in the first or at most
// b in the second. Every string of h bases within a region's budget is a key,
// set as one bit of a bitmap of 4^h bits (4^h / 8 bytes: 32 KiB at h = 9,
// 512 KiB at 11), which stays in the first- or second-level cache and which a
// pass over the text tests at every position with the 2-bit codes of the h
// bases there: on the vector paths 16 or 8 positions at a time, their codes
// made by shifts and zero-extensions and their bits gathered. A text byte's
// code is (byte >> 1) & 3, which A C G T have in either case, so a byte that
// is no base can only bring a window closer to a key, and no match is lost.
// Only a set bit reads further: the bit's rank (a count per 64 bits) gives its
// key's entries, and each entry's window is compared in place with its
// member's bytes, the positions that must match first. A window found
// through its second region is passed over where its first region holds a
// key too (the same codes made that key), so it is reported once.
// Under the degenerate rule a member's codes lie in an exact region at one
// end (a guide's PAM): its keys are cut from the bases beside it (a text's
// U has T's code), a candidate's bases are compared with the window's bytes
// read as capital letters (U as T), and its region by the bases its codes
// stand for.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "many/multi_filter.hpp"

namespace korvane {
namespace detail {

constexpr std::size_t kLongestShortPattern = 32;
constexpr std::size_t kShortestShortKey = 4;
constexpr std::size_t kLongestShortKey = 12;

// A 2-bit base code of a byte: A 0, C 1, T 2, G 3, the same in either case.
inline std::uint32_t short_code(std::uint8_t byte) noexcept { return (byte >> 1) & 3u; }

// One member, as the verification reads it.
struct ShortMember {
    // The pattern (folded when the set ignores case; under the degenerate
    // rule as ShortScan::region_codes says).
    std::uint8_t bytes[kLongestShortPattern];
    std::uint32_t fixed;    // bit i: position i must match (the pattern's exact region)
    std::uint32_t pattern;  // its number in the set
    std::uint8_t length;
    std::uint8_t offset[2];  // where the regions start
    std::uint8_t budget[2];  // their budgets; kNoShortRegion for an unused second one
};
constexpr std::uint8_t kNoShortRegion = 0xff;
// An entry: member << kShortEntryShift | region << kShortShiftBits | shift,
// the key's place past its region's start (below the stride).
constexpr unsigned kShortShiftBits = 3;
constexpr std::uint32_t kShortShiftMask = (1u << kShortShiftBits) - 1;
constexpr unsigned kShortEntryShift = kShortShiftBits + 1;
constexpr std::size_t kLongestShortStride = 4;

// One pass of the bitmap over key positions [from, to) of a text.
struct ShortScan {
    const std::uint64_t* bits;     // 4^h bits: bit c set where key c has entries
    const std::uint32_t* ranks;    // per 64 bits: the set bits before them
    const std::uint32_t* heads;    // the r-th set bit: entries [heads[r], heads[r + 1])
    const std::uint32_t* entries;  // by key (kShortEntryShift)
    const ShortMember* members;
    unsigned key_length;
    // Only positions that are multiples of it are probed: each region of
    // key_length + stride - 1 bases has a key at each of its first stride
    // places, one of which a probed position meets.
    std::size_t stride;
    bool fold;  // the set ignores case: a window's letters are compared lower case
    // The degenerate rule: each member's keys lie in its bases, held as
    // capital letters and compared with the window's bytes read so, and its
    // exact region holds the bases its codes stand for (iupac_code_bases),
    // verified apart by the window's bases (text_base).
    bool region_codes;
    std::size_t max_mismatches;
    const std::uint8_t* text;
    std::size_t n;
    std::size_t start_limit;
    std::uint32_t first, last;  // patterns outside [first, last) are passed over
};

// Appends the hits of key positions [from, to), to <= n - key_length + 1, in
// the order found; returns how many candidate windows were compared. May
// throw std::bad_alloc from the hit buffer.
using ShortScanFunction = std::size_t (*)(const ShortScan& scan, std::size_t from, std::size_t to,
                                          std::vector<PieceHit>& hits);

std::size_t scan_short_scalar(const ShortScan& scan, std::size_t from, std::size_t to,
                              std::vector<PieceHit>& hits);
#if defined(__x86_64__)
std::size_t scan_short_avx2(const ShortScan& scan, std::size_t from, std::size_t to,
                            std::vector<PieceHit>& hits);
std::size_t scan_short_avx512(const ShortScan& scan, std::size_t from, std::size_t to,
                              std::vector<PieceHit>& hits);
#endif

}  // namespace detail
}  // namespace korvane
