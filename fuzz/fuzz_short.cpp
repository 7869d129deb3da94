// libFuzzer target: the short-pattern bitmap of the pattern set (patterns of
// bases, 8 to 32 bytes, on both strands, few mismatches) under the exact, the
// case-blind and the degenerate rules (the last with codes only in the exact
// regions), with exact regions and start limits, against a naive
// implementation on the path this process runs (KORVANE_KERNEL picks it).
// Any difference aborts.
//
// Input layout: byte 0 chooses k, byte 1 the pattern count, byte 2 the rule
// (bit 0 case-blind, bit 4 degenerate), reverse complements (bit 1) and exact
// regions (bits 2-3: none, a tail of 3, a head of 2; under the degenerate rule
// each region's bytes become codes); byte 3 the start limit; then two bytes
// per pattern, its length and where in the text it is copied from (every
// fifth byte changed); then the text, mapped to bases, both cases, U, N, '-'
// and '.'.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <vector>

#include "common/match_rule.hpp"
#include "fuzz_support.hpp"
#include "many/pattern_set.hpp"

namespace {

using korvane::MatchRule;
using korvane_fuzz::ExactBlock;
using Hits = std::vector<std::vector<std::size_t>>;

[[noreturn]] void fail(const char* what, std::size_t patterns, std::size_t n, std::size_t k) {
    std::fprintf(stderr, "MISMATCH: %s (patterns=%zu n=%zu k=%zu)\n", what, patterns, n, k);
    std::abort();
}

class Recording final : public korvane::MultiMatchSink {
public:
    explicit Recording(std::size_t patterns) : hits(patterns) {}
    bool accept(std::uint32_t pattern, std::size_t start) noexcept override {
        if (pattern >= hits.size()) {
            bad_pattern = true;
        } else {
            hits[pattern].push_back(start);
        }
        return true;
    }
    Hits hits;
    bool bad_pattern = false;
};

std::uint8_t complement(std::uint8_t base) {
    switch (base) {
        case 'A':
            return 'T';
        case 'C':
            return 'G';
        case 'G':
            return 'C';
        case 'T':
            return 'A';
        case 'a':
            return 't';
        case 'c':
            return 'g';
        case 'g':
            return 'c';
        default:
            return 'a';
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    constexpr std::size_t header = 4;
    if (size < header) return 0;
    const std::size_t k = data[0] % 5;
    const std::size_t count = 1 + data[1] % 40;
    const MatchRule rule = (data[2] & 16) != 0  ? MatchRule::degenerate
                           : (data[2] & 1) != 0 ? MatchRule::ignore_case
                                                : MatchRule::exact;
    const bool both_strands = (data[2] & 2) != 0;
    const unsigned regions = (data[2] >> 2) % 3;
    const std::size_t start_limit =
        data[3] >= 0xf0 ? std::numeric_limits<std::size_t>::max() : std::size_t{data[3]} * 7;
    std::size_t at = header;
    if (size < at + 2 * count) return 0;
    std::vector<std::size_t> lengths, sources;
    for (std::size_t p = 0; p < count; ++p) {
        lengths.push_back(8 + data[at++] % 25);
        sources.push_back(data[at++]);
    }
    std::vector<std::uint8_t> text;
    for (std::size_t i = at; i < size; ++i) {
        text.push_back(static_cast<std::uint8_t>("ACGTACGTACGTacgtN-Uu."[data[i] % 21]));
    }
    std::vector<std::vector<std::uint8_t>> patterns;
    for (std::size_t p = 0; p < count; ++p) {
        std::vector<std::uint8_t> pattern(lengths[p]);
        for (std::size_t i = 0; i < lengths[p]; ++i) {
            const std::uint8_t from = text.empty() ? 'A' : text[(sources[p] * 5 + i) % text.size()];
            const bool base = std::strchr("ACGTacgt", from) != nullptr;
            pattern[i] = base && (i + p) % 5 != 2 ? from : "ACGT"[(i * 7 + p) % 4];
        }
        if (both_strands) {
            std::vector<std::uint8_t> reverse(pattern.rbegin(), pattern.rend());
            for (auto& byte : reverse) byte = complement(byte);
            patterns.push_back(std::move(reverse));
        }
        patterns.push_back(std::move(pattern));
    }
    std::vector<korvane::ExactRegion> exact;
    if (regions != 0) {
        for (auto& pattern : patterns) {
            const std::size_t m = pattern.size();
            exact.push_back(regions == 1 ? korvane::ExactRegion{m - 3, m}
                                         : korvane::ExactRegion{0, 2});
            if (rule != MatchRule::degenerate) continue;
            for (std::size_t i = exact.back().begin; i < exact.back().end; ++i) {
                pattern[i] = static_cast<std::uint8_t>("NRYSWKMBDHVGgn"[(pattern[i] + i) % 14]);
            }
        }
    }

    const korvane_fuzz::CopiedSet built = korvane_fuzz::build_copied_set(patterns, k, rule, exact);
    const auto& set = built.set;
    if (!set) fail("build", patterns.size(), text.size(), k);
    const ExactBlock text_copy(text.data(), text.size());
    const std::size_t n = text.size();

    Hits expected;
    for (std::size_t p = 0; p < patterns.size(); ++p) {
        expected.push_back(
            korvane_fuzz::naive_starts(rule, patterns[p], text, k, start_limit,
                                       exact.empty() ? korvane::ExactRegion{0, 0} : exact[p]));
    }
    // The whole range, then each pattern's own range.
    Recording all(patterns.size());
    if (set->search(0, patterns.size(), text_copy.data, n, start_limit, all) !=
            korvane::SearchStatus::finished ||
        all.bad_pattern || all.hits != expected) {
        fail("short patterns", patterns.size(), n, k);
    }
    Recording one_by_one(patterns.size());
    for (std::size_t p = 0; p < patterns.size(); ++p) {
        if (set->search(p, p + 1, text_copy.data, n, start_limit, one_by_one) !=
            korvane::SearchStatus::finished) {
            fail("short patterns, one range", patterns.size(), n, k);
        }
    }
    if (one_by_one.hits != expected) fail("short patterns one by one", patterns.size(), n, k);
    return 0;
}
