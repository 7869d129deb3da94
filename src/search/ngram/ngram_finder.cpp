#include "ngram/ngram_finder.hpp"

#include <cstring>

#include "dispatch/path_operations.hpp"

namespace korvane {

std::uint32_t ngram_byte_sum(const std::uint8_t* bytes, std::size_t length) noexcept {
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i < length; ++i) sum += bytes[i];
    return sum;
}

// Equal sums and equal other bytes leave the last byte no other value (even
// with wrapping: a single differing byte changes the sum by less than 2^32).
const std::uint8_t* find_exact_ngram(const std::uint8_t* haystack, std::size_t haystack_length,
                                     const std::uint8_t* needle, std::size_t needle_length,
                                     std::uint32_t needle_sum) noexcept {
    if (needle_length == 0) return haystack;
    if (haystack_length == 0) return nullptr;
    if (needle_length == 1) {
        return static_cast<const std::uint8_t*>(std::memchr(haystack, needle[0], haystack_length));
    }
    const std::uint8_t* pos =
        static_cast<const std::uint8_t*>(std::memchr(haystack, needle[0], haystack_length));
    const std::uint8_t* const end = haystack + haystack_length;
    if (pos == nullptr || static_cast<std::size_t>(end - pos) < needle_length) return nullptr;

    std::uint32_t sum = ngram_byte_sum(pos, needle_length);
    if (sum == needle_sum && std::memcmp(pos + 1, needle + 1, needle_length - 2) == 0) return pos;

    for (const std::uint8_t* next = pos + needle_length; next != end; ++next) {
        sum += static_cast<std::uint32_t>(*next) - static_cast<std::uint32_t>(*pos);
        ++pos;
        if (sum == needle_sum && std::memcmp(pos, needle, needle_length - 1) == 0) return pos;
    }
    return nullptr;
}

const std::uint8_t* find_exact_ngram_using(Path path, const std::uint8_t* haystack,
                                           std::size_t haystack_length, const std::uint8_t* needle,
                                           std::size_t needle_length,
                                           std::uint32_t needle_sum) noexcept {
    return path_operations(path).find_exact_ngram(haystack, haystack_length, needle, needle_length,
                                                  needle_sum);
}

}  // namespace korvane
