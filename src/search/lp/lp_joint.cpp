// The joint scan's keys and its plain pass: 64 alignments a word, the text's
// key bits made eight bytes at a time from the keys' byte map (a bit per key
// per byte, the 8 x 8 bits then transposed).
#include "lp/lp_joint.hpp"

#include <cstring>

#include "lp/lp_rule_kernels.hpp"

#define KORVANE_JOINT_TARGET
#include "lp/lp_joint_scan.hpp"

namespace korvane {
namespace {

// The 8 x 8 bit matrix of x (byte r, bit c) transposed: bit c of byte r
// becomes bit r of byte c.
inline std::uint64_t transpose_bits(std::uint64_t x) noexcept {
    std::uint64_t t = (x ^ (x >> 7)) & 0x00AA00AA00AA00AAULL;
    x ^= t ^ (t << 7);
    t = (x ^ (x >> 14)) & 0x0000CCCC0000CCCCULL;
    x ^= t ^ (t << 14);
    t = (x ^ (x >> 28)) & 0x00000000F0F0F0F0ULL;
    x ^= t ^ (t << 28);
    return x;
}

struct PlainStep {
    using Word = std::uint64_t;
    using Shift = unsigned;
    static constexpr std::size_t words = 1;
    static constexpr int group = 4;

    static Word load(const std::uint64_t* at) { return *at; }
    static Word zero() { return 0; }
    static Word ones() { return ~std::uint64_t{0}; }
    static Word both(Word a, Word b) { return a & b; }
    static Word either(Word a, Word b) { return a | b; }
    static Word differ(Word a, Word b) { return a ^ b; }
    static Word sum3(Word a, Word b, Word c) { return a ^ b ^ c; }
    static Word majority(Word a, Word b, Word c) { return (a & b) | (c & (a ^ b)); }
    static Word either_both(Word a, Word b, Word c) { return a | (b & c); }
    static Shift shift_by(unsigned s) { return s; }
    // hi shifted in two steps, so that s = 0 shifts all of it out.
    static Word bits_from(Word lo, Word hi, Shift s) { return (lo >> s) | ((hi << 1) << (63 - s)); }
    static void store(std::uint64_t* out, Word word) { *out = word; }

    static void build(const JointKeys& keys, const std::uint8_t* text, std::size_t bytes,
                      std::uint64_t* rows, std::size_t stride, std::size_t words) {
        for (std::size_t w = 0; w < words; ++w) {
            std::uint8_t chunk[64] = {};
            const std::size_t from = w * 64;
            const std::uint8_t* bytes_of = text + from;
            if (from + 64 > bytes) {
                if (from < bytes) std::memcpy(chunk, text + from, bytes - from);
                bytes_of = chunk;
            }
            std::uint64_t missed[kJointMostKeys] = {};
            for (std::size_t r = 0; r < 8; ++r) {
                std::uint64_t matched = 0;
                for (std::size_t b = 0; b < 8; ++b) {
                    matched |= static_cast<std::uint64_t>(keys.matches[bytes_of[8 * r + b]])
                               << (8 * b);
                }
                const std::uint64_t by_key = ~transpose_bits(matched);
                for (std::size_t key = 0; key < keys.count; ++key) {
                    missed[key] |= ((by_key >> (8 * key)) & 0xFF) << (8 * r);
                }
            }
            for (std::size_t key = 0; key < keys.count; ++key) rows[key * stride + w] = missed[key];
        }
    }
};

}  // namespace

bool JointKeys::add(std::uint8_t pattern_byte, std::uint8_t& key) noexcept {
    // The value a text byte is tested against, and how.
    const bool sets = reads_bases(rule);
    const std::uint8_t value = rule == MatchRule::degenerate ? iupac_code_bases(pattern_byte)
                               : rule == MatchRule::bases    ? text_base(pattern_byte)
                                                             : rule_text_map(rule, pattern_byte);
    for (std::size_t i = 0; i < count; ++i) {
        if (values[i] == value) {
            key = static_cast<std::uint8_t>(i);
            return true;
        }
    }
    if (count == kJointMostKeys) return false;
    values[count] = value;
    for (unsigned byte = 0; byte < 256; ++byte) {
        const std::uint8_t mapped = rule_text_map(rule, static_cast<std::uint8_t>(byte));
        const bool match = sets ? (mapped & value) != 0 : mapped == value;
        if (match) matches[byte] = static_cast<std::uint8_t>(matches[byte] | (1U << count));
    }
    key = static_cast<std::uint8_t>(count++);
    return true;
}

std::size_t joint_prefix_trial(const RulePattern& pattern, std::size_t max_mismatches,
                               std::size_t group_lanes) noexcept {
    const std::size_t m = pattern.m;
    if (max_mismatches + 2 >= m || max_mismatches > kJointMostMismatches) return 0;
    const double lanes = static_cast<double>(group_lanes);
    // ways[j]: the chance of j mismatches over the first h positions.
    double ways[kJointMostMismatches + 1] = {1.0};
    std::size_t best = 0;
    double best_positions = static_cast<double>(m);
    for (std::size_t h = 1; h < m; ++h) {
        const double match = reads_bases(pattern.rule)
                                 ? __builtin_popcount(pattern.keys[h - 1] & 0x0Fu) / 4.0
                                 : 0.25;
        for (std::size_t j = max_mismatches + 1; j-- > 0;) {
            ways[j] = ways[j] * match + (j > 0 ? ways[j - 1] * (1.0 - match) : 0.0);
        }
        if (h <= max_mismatches) continue;
        double within = 0;
        for (std::size_t j = 0; j <= max_mismatches; ++j) within += ways[j];
        const double group_goes_on = within * lanes < 1.0 ? within * lanes : 1.0;
        // The test itself costs about a position's steps.
        const double positions =
            static_cast<double>(h + 1) + group_goes_on * static_cast<double>(m - h);
        // A test that saves less than a tenth does not pay for the branch.
        if (positions < 0.9 * static_cast<double>(m) && positions < best_positions) {
            best = h;
            best_positions = positions;
        }
    }
    return best;
}

SearchStatus scan_joint_scalar(const JointKeys& keys, const JointPattern* patterns,
                               std::size_t count, const std::uint8_t* text, std::size_t n,
                               std::size_t max_mismatches) noexcept {
    return scan_joint_with<PlainStep>(keys, patterns, count, text, n, max_mismatches);
}

}  // namespace korvane
