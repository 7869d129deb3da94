// Pieces the fuzz targets share: a sink that records and stops on request,
// and input blocks of exactly their size.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/match_sink.hpp"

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

}  // namespace korvane_fuzz
