// The rule passes' common pieces (the byte map, the prepared pattern) and the
// scalar pass: the exact search's counter ring, on mapped text bytes.
#include <algorithm>
#include <limits>

#include "lp/lp_rule_kernels.hpp"

namespace korvane {
namespace {

constexpr std::size_t table_bytes = 16;

// One map from text byte to mapped byte per rule, made once.
struct TextMaps {
    std::uint8_t folded[256];
    std::uint8_t bases[256];
    std::uint8_t same[256];
};

const TextMaps& text_maps() noexcept {
    static const TextMaps maps = [] {
        TextMaps made{};
        for (unsigned byte = 0; byte < 256; ++byte) {
            const auto b = static_cast<std::uint8_t>(byte);
            made.folded[byte] = (b >= 'A' && b <= 'Z') ? static_cast<std::uint8_t>(b | 0x20) : b;
            made.bases[byte] = text_base(b);
            made.same[byte] = b;
        }
        return made;
    }();
    return maps;
}

struct FoldedDiffer {
    bool operator()(std::uint8_t mapped, std::uint8_t key) const noexcept { return mapped != key; }
};

struct BasesDiffer {
    bool operator()(std::uint8_t mapped, std::uint8_t key) const noexcept {
        return (mapped & key) == 0;
    }
};

// Counts position q's mismatch into a counter. With Fixed, a miss at a
// position of [begin, begin + fixed) also sets the counter's top bit, which
// the other positions' counts (fewer than 2^31) never reach or clear.
template <typename Differ, bool Fixed>
struct RingStep {
    Differ differ;
    std::size_t begin, fixed;
    void operator()(std::uint32_t& counter, std::uint8_t mapped, std::uint8_t key,
                    std::size_t q) const noexcept {
        const std::uint32_t missed = differ(mapped, key);
        if constexpr (Fixed) {
            counter = (counter + missed) | (static_cast<std::uint32_t>(q - begin < fixed) & missed)
                                               << 31;
        } else {
            counter += missed;
        }
    }
};

// ring[s mod m] holds the mismatches seen so far by the alignment that starts
// at s; the m open alignments always have m consecutive starts.
template <typename Step>
SearchStatus scan_with_ring(const Step step, const std::uint8_t* keys, std::size_t m,
                            const std::uint8_t* map, const std::uint8_t* text, std::size_t n,
                            std::size_t max_mismatches, std::uint32_t* ring,
                            MatchSink& sink) noexcept {
    // Warm-up: byte j stands at position q of the alignment that starts at j - q.
    for (std::size_t j = 0; j + 1 < m; ++j) {
        ring[j] = 0;
        const std::uint8_t mapped = map[text[j]];
        for (std::size_t q = 0; q <= j; ++q) step(ring[j - q], mapped, keys[q], q);
    }
    ring[m - 1] = 0;

    std::size_t slot_of_i = m - 1;  // i mod m
    for (std::size_t i = m - 1; i < n; ++i) {
        const std::uint8_t mapped = map[text[i]];
        // Position q belongs to the alignment at i - q, whose slot walks down the ring:
        // first from slot_of_i to 0, then from m - 1.
        std::size_t q = 0;
        for (; q <= slot_of_i; ++q) step(ring[slot_of_i - q], mapped, keys[q], q);
        for (; q < m; ++q) step(ring[m + slot_of_i - q], mapped, keys[q], q);
        // The alignment at i - m + 1 is complete; its slot is (i + 1) mod m.
        const std::size_t done = (slot_of_i + 1 == m) ? 0 : slot_of_i + 1;
        if (ring[done] <= max_mismatches && !sink.accept(i - m + 1)) return SearchStatus::stopped;
        ring[done] = 0;  // now the alignment that starts at i + 1
        slot_of_i = done;
    }
    return SearchStatus::finished;
}

template <typename Differ>
SearchStatus scan_ring_with(const RulePattern& pattern, const std::uint8_t* map,
                            const std::uint8_t* text, std::size_t n, std::size_t max_mismatches,
                            std::uint32_t* ring, MatchSink& sink) noexcept {
    const std::size_t fixed = pattern.fixed_end - pattern.fixed_begin;
    if (fixed != 0) {
        return scan_with_ring(RingStep<Differ, true>{Differ{}, pattern.fixed_begin, fixed},
                              pattern.keys, pattern.m, map, text, n, max_mismatches, ring, sink);
    }
    return scan_with_ring(RingStep<Differ, false>{Differ{}, 0, 0}, pattern.keys, pattern.m, map,
                          text, n, max_mismatches, ring, sink);
}

}  // namespace

RegionTrialPlan plan_region_trial(const RulePattern& pattern, std::size_t max_mismatches,
                                  std::size_t group_lanes, bool region_always_counted) noexcept {
    const std::size_t fixed = pattern.fixed_end - pattern.fixed_begin;
    const std::size_t outside = pattern.m - fixed;
    const RegionTrialPlan plain{0,
                                static_cast<double>(region_always_counted ? pattern.m : outside)};
    if (fixed == 0 || max_mismatches + 2 >= outside || max_mismatches >= 32) {
        return RegionTrialPlan{0, static_cast<double>(pattern.m)};
    }
    const auto match_chance = [&pattern](std::size_t q) {
        if (!reads_bases(pattern.rule)) return 0.25;
        return __builtin_popcount(pattern.keys[q] & 0x0Fu) / 4.0;
    };
    double region_passes = 1.0;
    for (std::size_t q = pattern.fixed_begin; q < pattern.fixed_end; ++q) {
        region_passes *= match_chance(q);
    }
    const double lanes = static_cast<double>(group_lanes);
    // ways[j]: the chance of j mismatches over the positions counted so far.
    double ways[33] = {1.0};
    RegionTrialPlan best = plain;
    for (std::size_t h = 1; h < outside; ++h) {
        const std::size_t q = h <= pattern.fixed_begin ? h - 1 : h - 1 + fixed;
        const double match = match_chance(q);
        for (std::size_t j = max_mismatches + 1; j-- > 0;) {
            ways[j] = ways[j] * match + (j > 0 ? ways[j - 1] * (1.0 - match) : 0.0);
        }
        if (h <= max_mismatches) continue;
        double within = 0;
        for (std::size_t j = 0; j <= max_mismatches; ++j) within += ways[j];
        const double group_passes = std::min(1.0, lanes * within * region_passes);
        // The test itself costs about a position's steps.
        const double positions =
            static_cast<double>(h + fixed + 1) + group_passes * static_cast<double>(outside - h);
        // A test that saves less than a tenth does not pay for the branch.
        if (positions < 0.9 * plain.positions && positions < best.positions) {
            best = RegionTrialPlan{h, positions};
        }
    }
    return best;
}

std::uint8_t rule_text_map(MatchRule rule, std::uint8_t byte) noexcept {
    switch (rule) {
        case MatchRule::ignore_case:
            return text_maps().folded[byte];
        case MatchRule::degenerate:
        case MatchRule::bases:
            return text_maps().bases[byte];
        case MatchRule::exact:
            break;
    }
    return byte;
}

RuleWorkspace::RuleWorkspace(MatchRule rule, const std::uint8_t* pattern, std::size_t m,
                             ExactRegion exact) noexcept {
    const std::size_t per_position =
        sizeof(std::uint32_t) + 1 + (reads_bases(rule) ? table_bytes : 0);
    if (m > std::numeric_limits<std::size_t>::max() / per_position) return;
    block_.reset(static_cast<std::uint8_t*>(std::malloc(m * per_position)));
    if (!block_) return;
    ring_ = reinterpret_cast<std::uint32_t*>(block_.get());
    auto* keys = block_.get() + m * sizeof(std::uint32_t);
    pattern_ = RulePattern{rule, m, exact.begin, exact.end, keys, nullptr};
    if (reads_bases(rule)) {
        auto* tables = keys + m;
        for (std::size_t q = 0; q < m; ++q) {
            keys[q] =
                rule == MatchRule::bases ? text_base(pattern[q]) : iupac_code_bases(pattern[q]);
            for (std::size_t c = 0; c < table_bytes; ++c) {
                tables[table_bytes * q + c] = (c & keys[q]) != 0 ? 0xFF : 0;
            }
        }
        pattern_.tables = tables;
    } else {
        for (std::size_t q = 0; q < m; ++q) keys[q] = rule_text_map(rule, pattern[q]);
    }
}

SearchStatus scan_lp_rule_scalar(const RulePattern& pattern, const std::uint8_t* text,
                                 std::size_t n, std::size_t max_mismatches, std::uint32_t* ring,
                                 MatchSink& sink) noexcept {
    if (reads_bases(pattern.rule)) {
        return scan_ring_with<BasesDiffer>(pattern, text_maps().bases, text, n, max_mismatches,
                                           ring, sink);
    }
    return scan_ring_with<FoldedDiffer>(
        pattern, pattern.rule == MatchRule::exact ? text_maps().same : text_maps().folded, text, n,
        max_mismatches, ring, sink);
}

}  // namespace korvane
