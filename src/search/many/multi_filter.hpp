// The shared filter of a pattern set: the patterns' pieces, cut as the
// partition search cuts them, keyed by their first key_length bytes (up to
// 16: a key past 8 bytes is its two words mixed into one) in one hash table,
// which a pass over the text probes at every position. A window
// with at most k mismatches keeps one of its pattern's k + 1 pieces intact,
// so it is found through that piece's key; it is reported only through its
// leftmost intact piece, so once. A pattern's exact region is part of its
// candidates' verification; under the degenerate rule the pieces are cut from
// the positions outside it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/match_rule.hpp"

namespace korvane {
namespace detail {

// A bucket's pieces are records of whole 64-bit words, one after another:
// the piece's key; the pattern's number (low half) and the piece's offset in
// it (high half); the pattern's length (low) and the piece length (high);
// then the pattern's bytes (folded when the set ignores case), padded to a
// word. A candidate thus reads only memory next to its bucket's.
constexpr std::size_t kRecordHeaderWords = 3;

inline std::size_t record_words(std::size_t pattern_length) noexcept {
    return kRecordHeaderWords + (pattern_length + 7) / 8;
}

struct PieceHit {
    std::size_t start;
    std::uint32_t pattern;
};

constexpr std::uint64_t kPieceHashMultiplier = 0x9E3779B97F4A7C15ULL;
// A key's bytes past the first word are mixed into it by this multiplier.
constexpr std::uint64_t kHighKeyMultiplier = 0xC2B2AE3D27D4EB4FULL;
constexpr std::uint64_t kKeyBitMultiplier = 0xFF51AFD7ED558CCDULL;
// The bytes of a key that one word holds, and the longest key (two words).
constexpr std::size_t kWordKey = 8;
constexpr std::size_t kLongestKey = 16;

// The key of a piece or a text position from its first word and, for a key
// past kWordKey bytes, its second (0 otherwise), each masked to the key's
// bytes. A record whose key equals a position's is only a candidate: its
// piece is compared whole.
inline std::uint64_t piece_key(std::uint64_t low, std::uint64_t high) noexcept {
    return low ^ (high * kHighKeyMultiplier);
}

// Under the degenerate rule a record's exact region holds, per position, the
// set of base letters its code stands for, letter c as bit region_base_bit(c)
// (A 0, C 1, T 2, G 3): sets of 1 to 15, which equal no mapped text byte.
constexpr unsigned region_base_bit(std::uint8_t letter) noexcept {
    return static_cast<unsigned>(letter >> 1) & 3u;
}

// One pass of the filter over key positions [from, to) of a text.
struct PieceScan {
    const std::uint32_t* heads;  // bucket b: the words [heads[b], heads[b + 1]) of records
    const std::uint64_t* records;
    unsigned shift;               // bucket = (key * multiplier) >> shift
    std::uint64_t key_mask;       // the key's bytes within a loaded word
    std::uint64_t key_mask_high;  // those within the next word; 0 for a key of one word
    std::size_t max_mismatches;
    const std::uint8_t* text;
    std::size_t n;
    std::size_t start_limit;
    std::uint32_t first, last;  // patterns outside [first, last) are passed over
    bool prefetch;              // the table is larger than the caches
    // One bit per key hash, set where some bucket entry's key hashes, so that
    // most positions end on this small array without touching the heads
    // (bit = (key * kKeyBitMultiplier) >> bit_shift).
    const std::uint64_t* key_bits;
    unsigned bit_shift;
    // By pattern number, the positions that must match, verified before the
    // rest of a candidate's window; null when no pattern has any.
    const ExactRegion* exact;
    // The degenerate rule's records (set_parts::piece_span): the text is
    // mapped to base letters, the pieces lie outside the exact region, whose
    // positions hold sets of letters, each matched by a letter it holds and
    // counted by the byte compare as a mismatch.
    bool region_codes;
};

// Appends the hits of key positions [from, to), to <= n - key length + 1, in
// the order found; returns how many candidate windows were compared. May throw
// std::bad_alloc from the hit buffer. path_operations() picks one; a wide one
// is called only when the CPU runs its path.
using PieceScanFunction = std::size_t (*)(const PieceScan& scan, bool fold, std::size_t from,
                                          std::size_t to, std::vector<PieceHit>& hits);

std::size_t scan_pieces_scalar(const PieceScan& scan, bool fold, std::size_t from, std::size_t to,
                               std::vector<PieceHit>& hits);
// text[0, n) into out as the bases rule's letters: a base as its capital
// letter (U as T), any other byte as 0. The degenerate and bases rules' tables
// read a text so mapped. path_operations() picks one.
using BaseLetterMap = void (*)(const std::uint8_t* text, std::size_t n, std::uint8_t* out) noexcept;

void map_base_letters_scalar(const std::uint8_t* text, std::size_t n, std::uint8_t* out) noexcept;

#if defined(__x86_64__)
void map_base_letters_avx2(const std::uint8_t* text, std::size_t n, std::uint8_t* out) noexcept;
void map_base_letters_avx512(const std::uint8_t* text, std::size_t n, std::uint8_t* out) noexcept;
std::size_t scan_pieces_avx2(const PieceScan& scan, bool fold, std::size_t from, std::size_t to,
                             std::vector<PieceHit>& hits);
std::size_t scan_pieces_avx512(const PieceScan& scan, bool fold, std::size_t from, std::size_t to,
                               std::vector<PieceHit>& hits);
#endif

}  // namespace detail
}  // namespace korvane
