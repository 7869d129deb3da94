#include "common/match_rule.hpp"

#include <limits>

#include "dispatch/path_operations.hpp"
#include "lp/lp_rule_kernels.hpp"
#include "lp/lp_search.hpp"

namespace korvane {
namespace {

constexpr std::uint8_t base_a = 1, base_c = 2, base_g = 4, base_t = 8;

constexpr std::uint8_t fold_case(std::uint8_t byte) noexcept {
    return (byte >= 'A' && byte <= 'Z') ? static_cast<std::uint8_t>(byte | 0x20) : byte;
}

// The codes, and the bases each stands for.
constexpr char iupac_codes[] = "ACGTURYSWKMBDHVN";
constexpr std::uint8_t iupac_bases[] = {base_a,
                                        base_c,
                                        base_g,
                                        base_t,
                                        base_t,
                                        base_a | base_g,
                                        base_c | base_t,
                                        base_c | base_g,
                                        base_a | base_t,
                                        base_g | base_t,
                                        base_a | base_c,
                                        base_c | base_g | base_t,
                                        base_a | base_g | base_t,
                                        base_a | base_c | base_t,
                                        base_a | base_c | base_g,
                                        base_a | base_c | base_g | base_t};
static_assert(sizeof(iupac_bases) + 1 == sizeof(iupac_codes), "one set of bases per code");

// The bases of every byte, 0 for a byte that is no code.
struct CodeTable {
    std::uint8_t bases[256];
};

constexpr CodeTable make_code_table() {
    CodeTable table{};
    for (std::size_t i = 0; i < sizeof(iupac_bases); ++i) {
        const auto code = static_cast<std::uint8_t>(iupac_codes[i]);
        table.bases[code] = iupac_bases[i];
        table.bases[code | 0x20] = iupac_bases[i];
    }
    return table;
}

constexpr CodeTable code_table = make_code_table();

// Every window on its own, stopping at the first mismatch past the budget.
SearchStatus scan_rule_scalar(MatchRule rule, const std::uint8_t* pattern, std::size_t m,
                              const std::uint8_t* text, std::size_t n, std::size_t max_mismatches,
                              ExactRegion exact, MatchSink& sink) noexcept {
    for (std::size_t start = 0; start + m <= n; ++start) {
        const std::uint8_t* window = text + start;
        std::size_t budget = max_mismatches + 1;
        for (std::size_t q = 0; q < m; ++q) {
            if (!bytes_match(rule, pattern[q], window[q]) &&
                ((q >= exact.begin && q < exact.end) || --budget == 0)) {
                budget = 0;
                break;
            }
        }
        if (budget != 0 && !sink.accept(start)) return SearchStatus::stopped;
    }
    return SearchStatus::finished;
}

}  // namespace

std::uint8_t iupac_code_bases(std::uint8_t code) noexcept { return code_table.bases[code]; }

std::uint8_t text_base(std::uint8_t byte) noexcept {
    // The bases are the codes that stand for one base alone.
    const std::uint8_t bases = code_table.bases[byte];
    return (bases & (bases - 1)) == 0 ? bases : 0;
}

std::size_t first_non_iupac_code(const std::uint8_t* pattern, std::size_t length) noexcept {
    for (std::size_t i = 0; i < length; ++i) {
        if (iupac_code_bases(pattern[i]) == 0) return i;
    }
    return length;
}

bool bytes_match(MatchRule rule, std::uint8_t pattern_byte, std::uint8_t text_byte) noexcept {
    switch (rule) {
        case MatchRule::exact:
            return pattern_byte == text_byte;
        case MatchRule::ignore_case:
            return fold_case(pattern_byte) == fold_case(text_byte);
        case MatchRule::degenerate:
            return (iupac_code_bases(pattern_byte) & text_base(text_byte)) != 0;
        case MatchRule::bases:
            return (text_base(pattern_byte) & text_base(text_byte)) != 0;
    }
    return false;
}

std::size_t window_mismatches(MatchRule rule, const std::uint8_t* pattern,
                              const std::uint8_t* window, std::size_t m) noexcept {
    std::size_t mismatches = 0;
    for (std::size_t q = 0; q < m; ++q) mismatches += !bytes_match(rule, pattern[q], window[q]);
    return mismatches;
}

SearchStatus search_lp_rule_using(Path path, MatchRule rule, const std::uint8_t* pattern,
                                  std::size_t m, const std::uint8_t* text, std::size_t n,
                                  std::size_t max_mismatches, MatchSink& sink,
                                  ExactRegion exact) noexcept {
    const std::size_t fixed = exact.end > exact.begin ? exact.end - exact.begin : 0;
    if (rule == MatchRule::exact && fixed == 0) {
        return search_lp_using(path, pattern, m, text, n, max_mismatches, sink);
    }
    if (m == 0 || n < m) return SearchStatus::finished;
    if (fixed != 0 && m - fixed <= max_mismatches) {
        // Every window whose region matches is within budget: the region's own
        // search without mismatches finds the same starts.
        return search_lp_rule_using(path, rule, pattern + exact.begin, fixed, text + exact.begin,
                                    n - (m - fixed), 0, sink);
    }
    if (max_mismatches >= m) return report_all_alignments(m, n, sink);
    // The passes keep 32-bit counters; with a region, the scalar one marks a
    // missed position in the top bit.
    if (m > std::numeric_limits<std::uint32_t>::max() ||
        (fixed != 0 && m > std::numeric_limits<std::uint32_t>::max() / 2)) {
        return scan_rule_scalar(rule, pattern, m, text, n, max_mismatches,
                                fixed != 0 ? exact : ExactRegion{0, 0}, sink);
    }
    const RuleWorkspace workspace(rule, pattern, m, fixed != 0 ? exact : ExactRegion{0, 0});
    if (!workspace.ready()) return SearchStatus::out_of_memory;
    return path_operations(path).scan_lp_rule(workspace.pattern(), text, n, max_mismatches,
                                              workspace.ring(), sink);
}

}  // namespace korvane
