// What the C++ tools of benchmarks/ share: the median time of repeated runs,
// and a sink that only counts the hits of a pattern set.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/match_sink.hpp"

// Seconds of the median run of `runs` (0 when none).
template <class F>
double median_seconds(int runs, F&& f) {
    std::vector<double> times;
    for (int r = 0; r < runs; ++r) {
        const auto t0 = std::chrono::steady_clock::now();
        f();
        times.push_back(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
    std::sort(times.begin(), times.end());
    return times.empty() ? 0.0 : times[times.size() / 2];
}

struct CountMultiSink final : korvane::MultiMatchSink {
    std::size_t count = 0;
    bool accept(std::uint32_t, std::size_t) noexcept override {
        ++count;
        return true;
    }
};
