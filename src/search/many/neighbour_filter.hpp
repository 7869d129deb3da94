// The neighbourhood filter of a pattern set, for short patterns with many
// mismatches (pieces of the shared filter shorter than 8 bytes on DNA). Each
// pattern keeps two disjoint key regions of h positions with mismatch budgets
// a and b, a + b = k - 1: a window with at most k mismatches has at most a in
// the first region or at most b in the second. Every string of h bases within
// its region's budget of the pattern (its Hamming neighbourhood over the 2-bit
// codes of A C G T) is an entry of one table indexed by that code, which a
// pass over the text probes at every position with the code of the h bases
// there. A text byte's code is (byte >> 1) & 3: every byte that matches a
// pattern base has that base's code, so any byte that is no base can only
// bring a window closer to a key, and no match is lost. Candidates are
// verified through the bytes' classes (one bit per base and case), with the
// positions that must match checked first, and reported through the first
// region that finds them, so once.
//
// Positions that must match also gate the probes: the table is split into
// parts by the fixed positions that their entries' windows must match,
// relative to the key (a PAM NGG 3' of a 20-mer puts G G at 11 and 12 past
// the second region's key), and a part is probed only where the text has
// them, so a PAM cuts the table's fetches instead of adding work.
//
// Most candidates fail, and a member's record is larger than a cache line
// and scattered over megabytes: each member also has a sketch of 32 bytes
// (its 2-bit codes where a position admits one base, its number, length and
// region offsets), and a candidate is first tested on it against the 2-bit
// codes of the window, kept as the pass goes. The sketch's count of
// mismatches is never above the window's own (a byte whose code differs from
// a position's one base does not match it), so only candidates that could
// match read the record.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <vector>

#if defined(__linux__)
#include <sys/mman.h>
#endif

#include "many/multi_filter.hpp"

namespace korvane {
namespace detail {

constexpr std::size_t kLongestNeighbourPattern = 64;
constexpr std::size_t kLongestNeighbourKey = 12;

// The class bits of a text byte: A C G T 1 2 4 8, a c g t 16 32 64 128; under
// the degenerate rule U and u count as T and t.
std::uint8_t text_class(std::uint8_t byte, bool degenerate) noexcept;

// Memory for the table's large arrays: blocks of 2 MiB or more are aligned to
// 2 MiB and marked for huge pages, so that the pass's random reads over many
// MiB do not miss the TLB on nearly every probe as well as the cache.
template <class T>
struct LargePageAllocator {
    using value_type = T;
    static constexpr std::size_t kHugePage = std::size_t{1} << 21;

    LargePageAllocator() = default;
    template <class U>
    LargePageAllocator(const LargePageAllocator<U>&) noexcept {}

    T* allocate(std::size_t count) {
        const std::size_t bytes = count * sizeof(T);
        void* block = nullptr;
        if (bytes >= kHugePage) {
            const std::size_t rounded = (bytes + kHugePage - 1) & ~(kHugePage - 1);
            block = std::aligned_alloc(kHugePage, rounded);
#if defined(__linux__) && defined(MADV_HUGEPAGE)
            if (block != nullptr) madvise(block, rounded, MADV_HUGEPAGE);
#endif
        } else {
            block = std::malloc(bytes == 0 ? 1 : bytes);
        }
        if (block == nullptr) throw std::bad_alloc();
        return static_cast<T*>(block);
    }
    void deallocate(T* block, std::size_t) noexcept { std::free(block); }

    template <class U>
    bool operator==(const LargePageAllocator<U>&) const noexcept {
        return true;
    }
    template <class U>
    bool operator!=(const LargePageAllocator<U>&) const noexcept {
        return false;
    }
};

template <class T>
using LargeArray = std::vector<T, LargePageAllocator<T>>;

// One member pattern of the table, as the verification reads it.
struct NeighbourPattern {
    std::uint8_t allowed[kLongestNeighbourPattern];  // the classes that match each position
    std::uint8_t codes[kLongestNeighbourPattern];    // the 2-bit codes each position admits
    std::uint64_t fixed;                             // bit i: position i allows no mismatch
    std::uint32_t pattern;                           // its number in the set
    std::uint8_t length;
    std::uint8_t offset[2];  // where the two regions start
    std::uint8_t budget[2];  // their mismatch budgets; kNoRegion for an unused one
};
constexpr std::uint8_t kNoRegion = 0xff;

// What a candidate is tested on first. Positions below 32 that admit one base
// have their 2-bit code at bits 2i, 2i + 1 of code and 0b11 there in care;
// fixed holds bit 2i for those that allow no mismatch.
struct NeighbourSketch {
    std::uint64_t code, care, fixed;
    std::uint32_t pattern;
    std::uint8_t length;
    std::uint8_t offset[2];
};
static_assert(sizeof(NeighbourSketch) == 32, "two sketches a cache line");

// The sketch of a member.
NeighbourSketch sketch_of(const NeighbourPattern& member) noexcept;

constexpr std::size_t kLongestGate = 4;
constexpr std::size_t kMostParts = 8;

// A part of the table: its entries, and the text bytes (relative to a key's
// position) that its windows need.
struct NeighbourPart {
    const std::uint32_t* heads;    // key c: entries [heads[c], heads[c + 1])
    const std::uint32_t* entries;  // member * 2 + region
    // Of a sparse table: bit c set where key c has entries, so that the
    // batched pass fetches the heads of those positions only; else null.
    const std::uint64_t* key_bits;
    std::size_t gate_count;
    std::ptrdiff_t gate_offset[kLongestGate];
    std::uint8_t gate_allowed[kLongestGate];  // the classes that pass there
};

// One pass of the table over key positions [from, to) of a text.
struct NeighbourScan {
    const NeighbourPart* parts;
    std::size_t part_count;  // at most kMostParts
    const NeighbourPattern* members;
    const NeighbourSketch* sketches;  // beside members
    std::size_t max_offset;           // the largest region offset of a member
    unsigned key_length;
    bool degenerate;  // the text's classes count U as T
    bool prefetch;    // the table is larger than the caches
    // Probed 64 positions at a time, their heads fetched together: gated
    // parts, or entries so sparse that few positions reach them; else each
    // position's heads and entries are fetched ahead one by one.
    bool batched;
    std::size_t max_mismatches;
    const std::uint8_t* text;
    std::size_t n;
    std::size_t start_limit;
    std::uint32_t first, last;  // patterns outside [first, last) are passed over
    // With one part (batched): its entries' gates, a position probed only
    // where one of them passes; none: every position.
    const NeighbourPart* filter_gates;
    std::size_t filter_count;  // at most kMostParts
};

// Appends the hits of key positions [from, to), to <= n - key_length + 1, in
// the order found; returns how many candidate windows were verified. May throw
// std::bad_alloc from the hit buffer.
using NeighbourScanFunction = std::size_t (*)(const NeighbourScan& scan, std::size_t from,
                                              std::size_t to, std::vector<PieceHit>& hits);

std::size_t scan_neighbours_scalar(const NeighbourScan& scan, std::size_t from, std::size_t to,
                                   std::vector<PieceHit>& hits);
#if defined(__x86_64__)
std::size_t scan_neighbours_avx2(const NeighbourScan& scan, std::size_t from, std::size_t to,
                                 std::vector<PieceHit>& hits);
std::size_t scan_neighbours_avx512(const NeighbourScan& scan, std::size_t from, std::size_t to,
                                   std::vector<PieceHit>& hits);
#endif

}  // namespace detail
}  // namespace korvane
