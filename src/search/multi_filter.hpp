// The shared filter of a pattern set: the patterns' pieces, cut as the
// partition search cuts them, keyed by their first key_length bytes in one
// hash table, which a pass over the text probes at every position. A window
// with at most k mismatches keeps one of its pattern's k + 1 pieces intact,
// so it is found through that piece's key; it is reported only through its
// leftmost intact piece, so once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "kernel.hpp"

namespace korvane {
namespace detail {

// One piece of one pattern. offset is where the piece starts in its pattern.
struct PieceEntry {
    std::uint64_t key;
    std::uint32_t pattern;
    std::uint32_t offset;
};

// What the probe loop needs of a filtered pattern. bytes are folded when the
// set ignores case.
struct FilterPattern {
    const std::uint8_t* bytes;
    std::uint32_t length;
    std::uint32_t piece_length;
};

struct PieceHit {
    std::size_t start;
    std::uint32_t pattern;
};

constexpr std::uint64_t kPieceHashMultiplier = 0x9E3779B97F4A7C15ULL;
constexpr std::size_t kLongestKey = 8;

// One pass of the filter over key positions [from, to) of a text.
struct PieceScan {
    const std::uint32_t* heads;  // bucket b holds entries [heads[b], heads[b + 1])
    const PieceEntry* entries;
    unsigned shift;                 // bucket = (key * multiplier) >> shift
    std::uint64_t key_mask;         // the key's bytes within a loaded word
    const FilterPattern* patterns;  // indexed by pattern number
    std::size_t max_mismatches;
    const std::uint8_t* text;
    std::size_t n;
    std::size_t start_limit;
    std::uint32_t first, last;  // patterns outside [first, last) are passed over
};

// Appends the hits of key positions [from, to), to <= n - key length + 1, in
// the order found; returns how many candidate windows were compared. May throw
// std::bad_alloc from the hit buffer.
using PieceScanFunction = std::size_t (*)(const PieceScan& scan, bool fold, std::size_t from,
                                          std::size_t to, std::vector<PieceHit>& hits);

std::size_t scan_pieces_scalar(const PieceScan& scan, bool fold, std::size_t from, std::size_t to,
                               std::vector<PieceHit>& hits);
#if defined(__x86_64__)
std::size_t scan_pieces_avx2(const PieceScan& scan, bool fold, std::size_t from, std::size_t to,
                             std::vector<PieceHit>& hits);
std::size_t scan_pieces_avx512(const PieceScan& scan, bool fold, std::size_t from, std::size_t to,
                               std::vector<PieceHit>& hits);
#endif

PieceScanFunction piece_scan_for(Kernel kernel) noexcept;

}  // namespace detail
}  // namespace korvane
