#include "lp/lp_search.hpp"

#include <cstdlib>
#include <limits>
#include <memory>
#include <type_traits>

#include "dispatch/path_operations.hpp"
#include "lp/lp_kernels.hpp"

namespace korvane {
namespace {

struct FreeDeleter {
    void operator()(void* block) const noexcept { std::free(block); }
};

// counter[s mod m] holds the mismatches seen so far by the alignment that
// starts at s; the m open alignments always have m consecutive starts.
template <typename Counter>
SearchStatus scan_with_ring(const std::uint8_t* pattern, std::size_t m, const std::uint8_t* text,
                            std::size_t n, std::size_t max_mismatches, Counter* ring,
                            MatchSink& sink) noexcept {
    // Warm-up: byte j stands at position q of the alignment that starts at j - q.
    for (std::size_t j = 0; j + 1 < m; ++j) {
        ring[j] = 0;
        for (std::size_t q = 0; q <= j; ++q) {
            ring[j - q] += static_cast<Counter>(text[j] != pattern[q]);
        }
    }
    ring[m - 1] = 0;

    std::size_t slot_of_i = (m - 1) % m;  // i mod m
    for (std::size_t i = m - 1; i < n; ++i) {
        const std::uint8_t byte = text[i];
        // Position q belongs to the alignment at i - q, whose slot walks down the ring.
        std::size_t slot = slot_of_i;
        for (std::size_t q = 0; q < m; ++q) {
            ring[slot] += static_cast<Counter>(byte != pattern[q]);
            slot = (slot == 0) ? m - 1 : slot - 1;
        }
        // The alignment at i - m + 1 is complete; its slot is (i + 1) mod m.
        const std::size_t done = (slot_of_i + 1 == m) ? 0 : slot_of_i + 1;
        if (ring[done] <= max_mismatches && !sink.accept(i - m + 1)) return SearchStatus::stopped;
        ring[done] = 0;  // now the alignment that starts at i + 1
        slot_of_i = done;
    }
    return SearchStatus::finished;
}

template <typename Counter>
SearchStatus search_with_counters(Path path, const std::uint8_t* pattern, std::size_t m,
                                  const std::uint8_t* text, std::size_t n,
                                  std::size_t max_mismatches, MatchSink& sink) noexcept {
    if (m > std::numeric_limits<std::size_t>::max() / sizeof(Counter)) {
        return SearchStatus::out_of_memory;
    }
    std::unique_ptr<Counter, FreeDeleter> ring(
        static_cast<Counter*>(std::malloc(m * sizeof(Counter))));
    if (!ring) return SearchStatus::out_of_memory;
    if (max_mismatches >= m) return report_all_alignments(m, n, sink);
    if constexpr (std::is_same_v<Counter, std::uint32_t>) {
        return path_operations(path).scan_lp(pattern, m, text, n, max_mismatches, ring.get(), sink);
    } else {
        // The vector passes keep 32-bit counters; longer patterns stay scalar.
        static_cast<void>(path);
        return scan_with_ring(pattern, m, text, n, max_mismatches, ring.get(), sink);
    }
}

}  // namespace

SearchStatus detail::scan_lp_scalar(const std::uint8_t* pattern, std::size_t m,
                                    const std::uint8_t* text, std::size_t n,
                                    std::size_t max_mismatches, std::uint32_t* ring,
                                    MatchSink& sink) noexcept {
    return scan_with_ring(pattern, m, text, n, max_mismatches, ring, sink);
}

SearchStatus search_lp(const std::uint8_t* pattern, std::size_t pattern_length,
                       const std::uint8_t* text, std::size_t text_length,
                       std::size_t max_mismatches, MatchSink& sink) noexcept {
    return search_lp_using(active_path(), pattern, pattern_length, text, text_length,
                           max_mismatches, sink);
}

SearchStatus search_lp_using(Path path, const std::uint8_t* pattern, std::size_t pattern_length,
                             const std::uint8_t* text, std::size_t text_length,
                             std::size_t max_mismatches, MatchSink& sink) noexcept {
    if (pattern_length == 0 || text_length < pattern_length) {
        return SearchStatus::finished;
    }
    // A counter never exceeds m; 32 bits hold it for every m below 2^32.
    if (pattern_length <= std::numeric_limits<std::uint32_t>::max()) {
        return search_with_counters<std::uint32_t>(path, pattern, pattern_length, text, text_length,
                                                   max_mismatches, sink);
    }
    return search_with_counters<std::uint64_t>(path, pattern, pattern_length, text, text_length,
                                               max_mismatches, sink);
}

}  // namespace korvane
