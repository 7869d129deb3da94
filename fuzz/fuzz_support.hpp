// Pieces the fuzz targets share: a sink that records and stops on request,
// and input blocks of exactly their size.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "common/match_rule.hpp"
#include "common/match_sink.hpp"
#include "many/pattern_set.hpp"

namespace korvane_fuzz {

using Starts = std::vector<std::size_t>;

// Keeps starts until `limit` of them are taken, then asks to stop; catches a
// search that goes on calling after being told to stop.
class RecordingSink final : public korvane::MatchSink {
public:
    explicit RecordingSink(std::size_t limit) : limit_(limit) {}

    bool accept(std::size_t start) noexcept override {
        if (starts.size() >= limit_) called_after_stop = true;
        starts.push_back(start);
        return starts.size() < limit_;
    }

    // Whether a run that ended with `status` gave the first `limit_` of
    // `expected` and stopped exactly when it had them.
    bool stopped_as(korvane::SearchStatus status, const Starts& expected) const {
        const bool stops = expected.size() >= limit_;
        const auto taken = static_cast<std::ptrdiff_t>(std::min(limit_, expected.size()));
        return status ==
                   (stops ? korvane::SearchStatus::stopped : korvane::SearchStatus::finished) &&
               !called_after_stop &&
               std::equal(starts.begin(), starts.end(), expected.begin(), expected.begin() + taken);
    }

    Starts starts;
    bool called_after_stop = false;

private:
    std::size_t limit_;
};

// Each in its own block of exactly its size, so that a read past either end
// lands in AddressSanitizer's redzone rather than in the other.
struct ExactBlock {
    ExactBlock(const std::uint8_t* bytes, std::size_t length)
        : data(static_cast<std::uint8_t*>(std::malloc(length == 0 ? 1 : length))) {
        // An empty block's one byte is set: g++ 12 warns of a pointer to unset bytes
        // passed on as const, though nothing reads past the length.
        if (length != 0) {
            std::memcpy(data, bytes, length);
        } else {
            data[0] = 0;
        }
    }
    ~ExactBlock() { std::free(data); }
    ExactBlock(const ExactBlock&) = delete;
    ExactBlock& operator=(const ExactBlock&) = delete;
    std::uint8_t* data;
};

// A pattern set built over copies of the patterns in blocks of their own
// (null set when the build fails); the copies live as long as it.
struct CopiedSet {
    std::vector<std::unique_ptr<ExactBlock>> copies;
    std::unique_ptr<korvane::PatternSet> set;
};

inline CopiedSet build_copied_set(const std::vector<std::vector<std::uint8_t>>& patterns,
                                  std::size_t k, korvane::MatchRule rule,
                                  const std::vector<korvane::ExactRegion>& exact) {
    CopiedSet built;
    std::vector<korvane::ByteSpan> spans;
    for (const auto& pattern : patterns) {
        built.copies.push_back(std::make_unique<ExactBlock>(pattern.data(), pattern.size()));
        spans.push_back(korvane::ByteSpan{built.copies.back()->data, pattern.size()});
    }
    built.set = korvane::PatternSet::build(spans.data(), spans.size(), k, rule,
                                           exact.empty() ? nullptr : exact.data());
    return built;
}

// The starts below start_limit of every window whose exact region matches and
// that has at most k mismatches, by brute force.
inline std::vector<std::size_t> naive_starts(korvane::MatchRule rule,
                                             const std::vector<std::uint8_t>& pattern,
                                             const std::vector<std::uint8_t>& text, std::size_t k,
                                             std::size_t start_limit,
                                             korvane::ExactRegion exact = {0, 0}) {
    std::vector<std::size_t> out;
    const std::size_t m = pattern.size();
    for (std::size_t s = 0; s + m <= text.size() && s < start_limit; ++s) {
        const std::size_t region = exact.end - exact.begin;
        if (region != 0 && korvane::window_mismatches(rule, pattern.data() + exact.begin,
                                                      text.data() + s + exact.begin, region) != 0) {
            continue;
        }
        if (k >= m || korvane::window_mismatches(rule, pattern.data(), text.data() + s, m) <= k) {
            out.push_back(s);
        }
    }
    return out;
}

}  // namespace korvane_fuzz
