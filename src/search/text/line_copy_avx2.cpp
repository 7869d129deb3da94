// AVX2 (and AVX-512) path of the line-break copy's packed step.
#if defined(__x86_64__)
#include <immintrin.h>

#include "dispatch/instruction_paths.hpp"
#include "text/line_copy.hpp"

namespace korvane {
namespace detail {
namespace {

// One bit a byte of 64: the low half's bytes, then the high half's.
KORVANE_TARGET_AVX2 inline std::uint64_t mask(__m256i low, __m256i high) noexcept {
    return static_cast<std::uint32_t>(_mm256_movemask_epi8(low)) |
           (std::uint64_t{static_cast<std::uint32_t>(_mm256_movemask_epi8(high))} << 32);
}

}  // namespace

KORVANE_TARGET_AVX2 void copy_short_lines_avx2(LineCopy& copy, unsigned narrowest) noexcept {
    const __m256i newline = _mm256_set1_epi8('\n');
    const __m256i carriage_return = _mm256_set1_epi8('\r'), one = _mm256_set1_epi8(1);
    const std::uint8_t* const source = copy.source;
    std::uint8_t* const dest = copy.dest;
    const std::size_t end = copy.end, capacity = copy.capacity;
    std::size_t pos = copy.pos, out = copy.out, line_breaks = copy.line_breaks;
    bool line_start = copy.line_start;
    // The guess: bytes up to and with the next '\n'; `within` has their bits.
    unsigned width = 0;
    std::uint64_t within = 0;
    while (end - pos >= 64 && capacity - out >= 64) {
        if (line_start && source[pos] == '>') break;
        const __m256i low = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(source + pos));
        const __m256i high =
            _mm256_loadu_si256(reinterpret_cast<const __m256i*>(source + pos + 32));
        const std::uint64_t breaks =
            mask(_mm256_cmpeq_epi8(low, newline), _mm256_cmpeq_epi8(high, newline));
        // '\r', NUL and bytes above 127 (the signed bytes below 1).
        const std::uint64_t special = mask(
            _mm256_or_si256(_mm256_cmpeq_epi8(low, carriage_return), _mm256_cmpgt_epi8(one, low)),
            _mm256_or_si256(_mm256_cmpeq_epi8(high, carriage_return),
                            _mm256_cmpgt_epi8(one, high)));
        if (width == 0 || (breaks & within) != (std::uint64_t{1} << (width - 1)) ||
            (special & within) != 0) {
            if (breaks == 0) break;  // a longer line
            width = static_cast<unsigned>(__builtin_ctzll(breaks)) + 1;
            within = ~std::uint64_t{0} >> (64 - width);
            // The rest of a line begun before pos is taken whatever its width.
            if ((special & within) != 0 || (width < narrowest && line_start)) break;
        }
        // At most 32 bytes past the line's are written over.
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(dest + out), low);
        if (width > 33) _mm256_storeu_si256(reinterpret_cast<__m256i*>(dest + out + 32), high);
        out += width - 1;
        pos += width;
        ++line_breaks;
        line_start = true;
    }
    copy.line_start = line_start;
    copy.pos = pos;
    copy.out = out;
    copy.line_breaks = line_breaks;
}

KORVANE_TARGET_AVX2 void copy_lines_wide_avx2(LineCopy& copy) noexcept {
    const __m256i newline = _mm256_set1_epi8('\n'), header = _mm256_set1_epi8('>');
    const __m256i carriage_return = _mm256_set1_epi8('\r'), one = _mm256_set1_epi8(1);
    const std::uint8_t* const source = copy.source;
    std::uint8_t* const dest = copy.dest;
    const std::size_t end = copy.end, capacity = copy.capacity;
    std::size_t pos = copy.pos, out = copy.out, line_breaks = copy.line_breaks;
    unsigned carry = copy.line_start ? 1u : 0u;  // the byte before pos is '\n'
    const std::size_t start = pos;
    // A stretch's loads reach 32 bytes past its 32, its stores 32 past the
    // bytes it keeps.
    while (end - pos >= 64 && capacity - out >= 64) {
        const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(source + pos));
        const auto breaks =
            static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(v, newline)));
        const auto arrows =
            static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(v, header)));
        // NUL and bytes above 127 (the signed bytes below 1) go to the plain copy.
        const auto binary =
            static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpgt_epi8(one, v)));
        const std::uint32_t line_starts = (breaks << 1) | carry;
        if ((binary | (arrows & line_starts)) != 0) break;
        const std::uint32_t dropped =
            breaks |
            static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(v, carriage_return)));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(dest + out), v);
        // The bytes after each dropped one, stored over the rest from where
        // they belong: each store is overwritten past its bytes by the next.
        unsigned before = 0;
        for (std::uint32_t rest = dropped; rest != 0; rest &= rest - 1) {
            const unsigned at = static_cast<unsigned>(__builtin_ctz(rest)) + 1;
            ++before;
            _mm256_storeu_si256(
                reinterpret_cast<__m256i*>(dest + out + at - before),
                _mm256_loadu_si256(reinterpret_cast<const __m256i*>(source + pos + at)));
        }
        out += 32 - before;
        pos += 32;
        line_breaks += static_cast<std::size_t>(__builtin_popcount(breaks));
        carry = breaks >> 31;
    }
    if (pos != start) copy.line_start = carry != 0;
    copy.pos = pos;
    copy.out = out;
    copy.line_breaks = line_breaks;
}

namespace {

// Per mask of bytes to drop from 8, the shuffle that packs the others to its
// front (the rest of the 8 bytes is left as it comes: it is written over).
struct PackShuffles {
    std::uint8_t order[256][8];
};

constexpr PackShuffles make_pack_shuffles() {
    PackShuffles shuffles{};
    for (unsigned dropped = 0; dropped < 256; ++dropped) {
        unsigned kept = 0;
        for (unsigned byte = 0; byte < 8; ++byte) {
            if (((dropped >> byte) & 1u) == 0) shuffles.order[dropped][kept++] = byte;
        }
        for (; kept < 8; ++kept) shuffles.order[dropped][kept] = 0x80;
    }
    return shuffles;
}

alignas(64) constexpr PackShuffles pack_shuffles = make_pack_shuffles();

// The copy's place, held apart from LineCopy: stores through the byte
// pointer could alias its members and force a reload after each.
struct PackState {
    std::size_t pos, out, line_breaks;
    unsigned carry;  // the byte before pos is '\n'
};

// One step over source[pos, pos + 32): each 8 bytes packed by a shuffle and
// stored whole where the kept bytes before them end; false, having copied
// nothing, at a '>' that starts a line or a byte that is not simply copied or
// dropped. Writes at most 32 bytes from out.
KORVANE_TARGET_AVX2 __attribute__((always_inline)) inline bool pack_step(const std::uint8_t* source,
                                                                         std::uint8_t* dest,
                                                                         PackState& at) noexcept {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(source + at.pos));
    const auto breaks = static_cast<std::uint32_t>(
        _mm256_movemask_epi8(_mm256_cmpeq_epi8(v, _mm256_set1_epi8('\n'))));
    const auto arrows = static_cast<std::uint32_t>(
        _mm256_movemask_epi8(_mm256_cmpeq_epi8(v, _mm256_set1_epi8('>'))));
    // NUL and bytes above 127 (the signed bytes below 1) go to the plain copy.
    const auto binary =
        static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpgt_epi8(_mm256_set1_epi8(1), v)));
    if (((arrows & ((breaks << 1) | at.carry)) | binary) != 0) return false;
    const std::uint32_t dropped = breaks | static_cast<std::uint32_t>(_mm256_movemask_epi8(
                                               _mm256_cmpeq_epi8(v, _mm256_set1_epi8('\r'))));
    std::size_t out = at.out;
    for (unsigned piece = 0; piece < 4; ++piece) {
        const unsigned drops = (dropped >> (8 * piece)) & 0xFFu;
        const __m128i bytes =
            _mm_loadl_epi64(reinterpret_cast<const __m128i*>(source + at.pos + 8 * piece));
        const __m128i order =
            _mm_loadl_epi64(reinterpret_cast<const __m128i*>(pack_shuffles.order[drops]));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(dest + out), _mm_shuffle_epi8(bytes, order));
        out += 8 - static_cast<unsigned>(__builtin_popcount(drops));
    }
    at.out = out;
    at.pos += 32;
    at.line_breaks += static_cast<std::size_t>(__builtin_popcount(breaks));
    at.carry = breaks >> 31;
    return true;
}

// Pack steps over up to `most` bytes; false when one stopped or none could
// start. The last bytes, fewer than a step, are left to the others.
KORVANE_TARGET_AVX2 bool pack_steps(LineCopy& copy, std::size_t most) noexcept {
    const std::uint8_t* const source = copy.source;
    std::uint8_t* const dest = copy.dest;
    const std::size_t end = copy.pos + most < copy.end ? copy.pos + most : copy.end;
    PackState at{copy.pos, copy.out, copy.line_breaks, copy.line_start ? 1u : 0u};
    const std::size_t start = copy.pos;
    bool going = true;
    while (going) {
        // Whole steps counted ahead, so that their loads do not wait for the
        // count of bytes written before them.
        const std::size_t room = copy.capacity - at.out;
        const std::size_t steps = ((end - at.pos < room) ? end - at.pos : room) / 32;
        if (steps == 0) break;
        for (std::size_t i = 0; going && i < steps; ++i) going = pack_step(source, dest, at);
    }
    if (at.pos != start) copy.line_start = at.carry != 0;
    copy.pos = at.pos;
    copy.out = at.out;
    copy.line_breaks = at.line_breaks;
    return going && at.pos != start;
}

// Whether the next 64 bytes hold more than 4 bytes to drop: where pack steps
// are faster than the wide step's store after each.
KORVANE_TARGET_AVX2 inline bool dense_drops(const std::uint8_t* at) noexcept {
    const __m256i low = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at));
    const __m256i high = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at + 32));
    const __m256i newline = _mm256_set1_epi8('\n'), carriage_return = _mm256_set1_epi8('\r');
    const std::uint64_t drops = mask(
        _mm256_or_si256(_mm256_cmpeq_epi8(low, newline), _mm256_cmpeq_epi8(low, carriage_return)),
        _mm256_or_si256(_mm256_cmpeq_epi8(high, newline),
                        _mm256_cmpeq_epi8(high, carriage_return)));
    return __builtin_popcountll(drops) > 4;
}

}  // namespace

KORVANE_TARGET_AVX2 void copy_lines_avx2(LineCopy& copy) noexcept {
    // Lines of 24 to 64 bytes go one a step. Where bytes to drop come closer
    // than one in 16 (narrower lines, CRLF ends of lines below 30), pack steps
    // take the text, a while at a time: their cost is the same however many
    // bytes they drop; elsewhere (longer lines, the odd blank line) the wide
    // step, which stores once more for each dropped byte.
    constexpr unsigned narrowest_line = 24;
    constexpr std::size_t packed_bytes = 4096;
    copy_short_lines_avx2(copy, narrowest_line);
    if (copy.end - copy.pos >= 64 && dense_drops(copy.source + copy.pos)) {
        while (pack_steps(copy, packed_bytes)) copy_short_lines_avx2(copy, narrowest_line);
        return;
    }
    copy_lines_wide_avx2(copy);
}

}  // namespace detail
}  // namespace korvane
#endif
