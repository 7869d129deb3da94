// The rule passes' common pieces (the byte map, the prepared pattern) and the
// scalar pass: the exact search's counter ring, on mapped text bytes.
#include <limits>

#include "lp/lp_rule_kernels.hpp"

namespace korvane {
namespace {

constexpr std::size_t table_bytes = 16;

// One map from text byte to mapped byte per rule, made once.
struct TextMaps {
    std::uint8_t folded[256];
    std::uint8_t bases[256];
};

const TextMaps& text_maps() noexcept {
    static const TextMaps maps = [] {
        TextMaps made{};
        for (unsigned byte = 0; byte < 256; ++byte) {
            const auto b = static_cast<std::uint8_t>(byte);
            made.folded[byte] = (b >= 'A' && b <= 'Z') ? static_cast<std::uint8_t>(b | 0x20) : b;
            made.bases[byte] = text_base(b);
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

// ring[s mod m] holds the mismatches seen so far by the alignment that starts
// at s; the m open alignments always have m consecutive starts.
template <typename Differ>
SearchStatus scan_with_ring(const std::uint8_t* keys, std::size_t m, const std::uint8_t* map,
                            const std::uint8_t* text, std::size_t n, std::size_t max_mismatches,
                            std::uint32_t* ring, MatchSink& sink) noexcept {
    const Differ differ;
    // Warm-up: byte j stands at position q of the alignment that starts at j - q.
    for (std::size_t j = 0; j + 1 < m; ++j) {
        ring[j] = 0;
        const std::uint8_t mapped = map[text[j]];
        for (std::size_t q = 0; q <= j; ++q) ring[j - q] += differ(mapped, keys[q]);
    }
    ring[m - 1] = 0;

    std::size_t slot_of_i = m - 1;  // i mod m
    for (std::size_t i = m - 1; i < n; ++i) {
        const std::uint8_t mapped = map[text[i]];
        // Position q belongs to the alignment at i - q, whose slot walks down the ring:
        // first from slot_of_i to 0, then from m - 1.
        std::size_t q = 0;
        for (; q <= slot_of_i; ++q) ring[slot_of_i - q] += differ(mapped, keys[q]);
        for (; q < m; ++q) ring[m + slot_of_i - q] += differ(mapped, keys[q]);
        // The alignment at i - m + 1 is complete; its slot is (i + 1) mod m.
        const std::size_t done = (slot_of_i + 1 == m) ? 0 : slot_of_i + 1;
        if (ring[done] <= max_mismatches && !sink.accept(i - m + 1)) return SearchStatus::stopped;
        ring[done] = 0;  // now the alignment that starts at i + 1
        slot_of_i = done;
    }
    return SearchStatus::finished;
}

}  // namespace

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

RuleWorkspace::RuleWorkspace(MatchRule rule, const std::uint8_t* pattern, std::size_t m) noexcept {
    const std::size_t per_position =
        sizeof(std::uint32_t) + 1 + (reads_bases(rule) ? table_bytes : 0);
    if (m > std::numeric_limits<std::size_t>::max() / per_position) return;
    block_.reset(static_cast<std::uint8_t*>(std::malloc(m * per_position)));
    if (!block_) return;
    ring_ = reinterpret_cast<std::uint32_t*>(block_.get());
    auto* keys = block_.get() + m * sizeof(std::uint32_t);
    pattern_ = RulePattern{rule, m, keys, nullptr};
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
        return scan_with_ring<BasesDiffer>(pattern.keys, pattern.m, text_maps().bases, text, n,
                                           max_mismatches, ring, sink);
    }
    return scan_with_ring<FoldedDiffer>(pattern.keys, pattern.m, text_maps().folded, text, n,
                                        max_mismatches, ring, sink);
}

}  // namespace korvane
