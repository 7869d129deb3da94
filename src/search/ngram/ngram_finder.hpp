// Exact n-gram finder: the first occurrence of a short needle in a byte range,
// filtered by a rolling byte sum so that bytes are compared only where the
// window's sum equals the needle's.
#pragma once

#include <cstddef>
#include <cstdint>

#include "dispatch/path_choice.hpp"

namespace korvane {

// Byte sum of bytes[0, length), modulo 2^32.
std::uint32_t ngram_byte_sum(const std::uint8_t* bytes, std::size_t length) noexcept;

// First occurrence of needle[0, needle_length) in haystack[0, haystack_length),
// or null. needle_sum must be ngram_byte_sum(needle, needle_length). Reads
// nothing outside the haystack.
const std::uint8_t* find_exact_ngram(const std::uint8_t* haystack, std::size_t haystack_length,
                                     const std::uint8_t* needle, std::size_t needle_length,
                                     std::uint32_t needle_sum) noexcept;

// The same search on a chosen path, with the same result; an unsupported
// path runs the scalar one. The wide kernels evaluate the sums of many
// windows at once and still compare bytes only where the sums agree.
const std::uint8_t* find_exact_ngram_using(Path path, const std::uint8_t* haystack,
                                           std::size_t haystack_length, const std::uint8_t* needle,
                                           std::size_t needle_length,
                                           std::uint32_t needle_sum) noexcept;

}  // namespace korvane
