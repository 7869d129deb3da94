// libFuzzer target: the lp search under each match rule, on every kernel this
// CPU runs and on each vector pass called directly, against a naive model of
// the rules written here on its own. window_mismatches is checked too. Any
// difference aborts. The first input also sweeps lengths that straddle the
// vector widths, the block size and the 255-position flush.
//
// Input layout: byte 0 chooses max_mismatches, byte 1 the rule (exact,
// ignore_case, degenerate or bases) and the alphabet, bytes 2-3 the pattern
// length, byte 4 where an early-stopping sink stops (low half) and the
// pattern's exact region (high half: none below 8); the rest is the pattern
// followed by the text.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <vector>

#include "common/match_rule.hpp"
#include "common/match_sink.hpp"
#include "dispatch/path_choice.hpp"
#include "fuzz_support.hpp"
#include "lp/lp_rule_kernels.hpp"

namespace {

using korvane::ExactRegion;
using korvane::MatchRule;
using korvane::MatchSink;
using korvane::Path;
using korvane::SearchStatus;
using korvane_fuzz::ExactBlock;
using korvane_fuzz::RecordingSink;
using korvane_fuzz::Starts;
using Bytes = std::vector<std::uint8_t>;

const char* rule_name(MatchRule rule) {
    switch (rule) {
        case MatchRule::exact:
            return "exact";
        case MatchRule::ignore_case:
            return "ignore_case";
        case MatchRule::degenerate:
            return "degenerate";
        case MatchRule::bases:
            return "bases";
    }
    return "?";
}

[[noreturn]] void fail(const char* what, const char* path, MatchRule rule, std::size_t m,
                       std::size_t n, std::size_t k) {
    std::fprintf(stderr, "MISMATCH: %s on %s, rule %s (m=%zu n=%zu k=%zu)\n", what, path,
                 rule_name(rule), m, n, k);
    std::abort();
}

// ---- the model, from the rules' wording

std::uint8_t lower(std::uint8_t byte) {
    return (byte >= 'A' && byte <= 'Z') ? static_cast<std::uint8_t>(byte + ('a' - 'A')) : byte;
}

// The bases (small letters, t for U) an IUPAC code stands for, or null.
const char* code_bases(std::uint8_t code) {
    static const char* const table[][2] = {{"a", "a"},   {"c", "c"},   {"g", "g"},   {"t", "t"},
                                           {"u", "t"},   {"r", "ag"},  {"y", "ct"},  {"s", "cg"},
                                           {"w", "at"},  {"k", "gt"},  {"m", "ac"},  {"b", "cgt"},
                                           {"d", "agt"}, {"h", "act"}, {"v", "acg"}, {"n", "acgt"}};
    for (const auto& entry : table) {
        if (entry[0][0] == lower(code)) return entry[1];
    }
    return nullptr;
}

// The base (a, c, g or t) a byte is, U read as T, or 0.
std::uint8_t base_of(std::uint8_t byte) {
    const std::uint8_t base = lower(byte) == 'u' ? 't' : lower(byte);
    return (base == 'a' || base == 'c' || base == 'g' || base == 't') ? base : 0;
}

bool model_match(MatchRule rule, std::uint8_t p, std::uint8_t t) {
    switch (rule) {
        case MatchRule::bases:
            return base_of(p) != 0 && base_of(p) == base_of(t);
        case MatchRule::exact:
            return p == t;
        case MatchRule::ignore_case:
            return lower(p) == lower(t);
        case MatchRule::degenerate: {
            std::uint8_t base = lower(t);
            if (base == 'u') base = 't';
            if (base != 'a' && base != 'c' && base != 'g' && base != 't') return false;
            const char* bases = code_bases(p);
            return bases != nullptr && std::strchr(bases, base) != nullptr;
        }
    }
    return false;
}

std::size_t model_mismatches(MatchRule rule, const std::uint8_t* p, const std::uint8_t* w,
                             std::size_t m) {
    std::size_t count = 0;
    // The model's answer for every pair of bytes, worked out once.
    static const std::vector<bool> matching = [] {
        std::vector<bool> table(4 * 256 * 256);
        for (MatchRule r :
             {MatchRule::exact, MatchRule::ignore_case, MatchRule::degenerate, MatchRule::bases}) {
            for (unsigned a = 0; a < 256; ++a) {
                for (unsigned b = 0; b < 256; ++b) {
                    table[(static_cast<unsigned>(r) * 256 + a) * 256 + b] =
                        model_match(r, static_cast<std::uint8_t>(a), static_cast<std::uint8_t>(b));
                }
            }
        }
        return table;
    }();
    const std::size_t rule_row = static_cast<std::size_t>(rule) * 256;
    for (std::size_t q = 0; q < m; ++q) count += !matching[(rule_row + p[q]) * 256 + w[q]];
    return count;
}

// Windows within k whose exact region matches too.
Starts model_search(MatchRule rule, const Bytes& pattern, const Bytes& text, std::size_t k,
                    ExactRegion exact) {
    Starts out;
    const std::size_t m = pattern.size(), n = text.size();
    if (m == 0 || n < m) return out;
    for (std::size_t s = 0; s + m <= n; ++s) {
        if (model_mismatches(rule, pattern.data(), text.data() + s, m) <= k &&
            model_mismatches(rule, pattern.data() + exact.begin, text.data() + s + exact.begin,
                             exact.end - exact.begin) == 0) {
            out.push_back(s);
        }
    }
    return out;
}

// ---- running the searches

struct Case {
    MatchRule rule;
    const std::uint8_t* pattern;
    std::size_t m;
    const std::uint8_t* text;
    std::size_t n;
    std::size_t k;
    ExactRegion exact;
};

using Search = SearchStatus (*)(const Case&, Path, MatchSink&);

SearchStatus through_dispatch(const Case& c, Path kernel, MatchSink& sink) {
    return korvane::search_lp_rule_using(kernel, c.rule, c.pattern, c.m, c.text, c.n, c.k, sink,
                                         c.exact);
}

// A pass called directly: through the dispatch the 512-bit pass only runs on
// searches larger than most inputs here. Outside the passes' domain the
// dispatch answers.
SearchStatus direct_pass(const Case& c, Path kernel, MatchSink& sink) {
    const std::size_t fixed = c.exact.end - c.exact.begin;
    if ((c.rule == MatchRule::exact && fixed == 0) || c.m == 0 || c.n < c.m || c.k >= c.m ||
        c.m - fixed <= c.k) {
        return through_dispatch(c, kernel, sink);
    }
    const korvane::RuleWorkspace workspace(c.rule, c.pattern, c.m, c.exact);
    if (!workspace.ready()) return SearchStatus::out_of_memory;
    switch (kernel) {
#if defined(__x86_64__)
        case Path::avx512:
            return korvane::scan_lp_rule_avx512(workspace.pattern(), c.text, c.n, c.k,
                                                workspace.ring(), sink);
        case Path::avx2:
            return korvane::scan_lp_rule_avx2(workspace.pattern(), c.text, c.n, c.k,
                                              workspace.ring(), sink);
#endif
        default:
            return korvane::scan_lp_rule_scalar(workspace.pattern(), c.text, c.n, c.k,
                                                workspace.ring(), sink);
    }
}

// Full run, first-start run (the contains question) and a run stopped after `stop_after`.
void check_search(const char* path, Search search, Path kernel, const Case& c,
                  const Starts& expected, std::size_t stop_after) {
    RecordingSink all(std::numeric_limits<std::size_t>::max());
    if (search(c, kernel, all) != SearchStatus::finished || all.starts != expected) {
        fail("starts", path, c.rule, c.m, c.n, c.k);
    }
    for (std::size_t limit : {std::size_t{1}, stop_after}) {
        RecordingSink first(limit);
        if (!first.stopped_as(search(c, kernel, first), expected)) {
            fail("stopped run", path, c.rule, c.m, c.n, c.k);
        }
    }
}

void check_all(MatchRule rule, const Bytes& pattern_bytes, const Bytes& text_bytes, std::size_t k,
               std::size_t stop_after, ExactRegion exact = {0, 0}) {
    const ExactBlock pattern(pattern_bytes.data(), pattern_bytes.size());
    const ExactBlock text(text_bytes.data(), text_bytes.size());
    const Case c{rule, pattern.data, pattern_bytes.size(), text.data, text_bytes.size(), k, exact};
    const Starts expected = model_search(rule, pattern_bytes, text_bytes, k, exact);
    for (Path kernel : {Path::scalar, Path::avx2, Path::avx512}) {
        if (!korvane::path_supported(kernel)) continue;
        check_search(korvane::path_name(kernel), through_dispatch, kernel, c, expected, stop_after);
        check_search("direct pass", direct_pass, kernel, c, expected, stop_after);
    }
    // The count of mismatches at a few starts, hits or not.
    if (c.m == 0 || c.n < c.m) return;
    for (std::size_t s : {std::size_t{0}, (c.n - c.m) / 2, c.n - c.m}) {
        if (korvane::window_mismatches(rule, c.pattern, c.text + s, c.m) !=
            model_mismatches(rule, c.pattern, c.text + s, c.m)) {
            fail("window_mismatches", "scalar", rule, c.m, c.n, k);
        }
    }
}

// ---- making inputs

constexpr char iupac_codes[] = "ACGTURYSWKMBDHVNacgturyswkmbdhvn";  // 32 codes
// Bases in either case and U, and bytes that are none: N, gaps, letters near
// the bases, and bytes that are a base with the high bit set.
constexpr char dna_text[] = "ACGTACGTacgtUuNn-.XZ@[`{";

std::uint8_t pick_pattern(std::uint8_t byte, MatchRule rule, unsigned alphabet) {
    if (rule == MatchRule::degenerate) {
        // The rule requires codes (the callers check them).
        return static_cast<std::uint8_t>(iupac_codes[byte & 31]);
    }
    if (rule == MatchRule::bases && alphabet != 0) {
        // Bases, U and bytes that are none, as the text has them.
        return static_cast<std::uint8_t>(dna_text[byte % (sizeof(dna_text) - 1)]);
    }
    switch (alphabet) {
        case 0:  // raw bytes
            return byte;
        case 1:  // few letters, both cases, and the bytes next to the letters
            return static_cast<std::uint8_t>("aAbBzZ@[`{"[byte % 10]);
        case 2:  // DNA in both cases
            return static_cast<std::uint8_t>("ACGTacgt"[byte & 7]);
        default:  // letters with the high bit set, beside their own letters
            return static_cast<std::uint8_t>("aAa\xc1\xe1\x81"[byte % 6]);
    }
}

std::uint8_t pick_text(std::uint8_t byte, MatchRule rule, unsigned alphabet) {
    if (rule == MatchRule::degenerate || rule == MatchRule::bases) {
        if (alphabet == 0) return byte;  // raw bytes
        if (alphabet == 3) return static_cast<std::uint8_t>(0x80 | "ACGTacgt"[byte & 7]);
        return static_cast<std::uint8_t>(dna_text[byte % (sizeof(dna_text) - 1)]);
    }
    return pick_pattern(byte, rule, alphabet);
}

// xorshift64: the same inputs on every run.
std::uint64_t next_random(std::uint64_t& state) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
}

// A text of length n with the pattern planted, changed at `changes` positions, at a few starts.
Bytes planted_text(const Bytes& pattern, std::size_t n, std::size_t changes, MatchRule rule,
                   std::uint64_t& state) {
    Bytes text(n);
    for (auto& byte : text)
        byte = pick_text(static_cast<std::uint8_t>(next_random(state)), rule, 2);
    const std::size_t m = pattern.size();
    if (n < m) return text;
    for (std::size_t s : {std::size_t{0}, (n - m) / 3, n - m}) {
        for (std::size_t q = 0; q < m; ++q) {
            // A base the code stands for (degenerate), or the byte in the other case
            // (under bases a byte that is no base stays a mismatch).
            std::uint8_t byte = pattern[q];
            if (rule == MatchRule::degenerate)
                byte = static_cast<std::uint8_t>(code_bases(byte)[0]);
            if (rule == MatchRule::bases && byte == 'u') byte = 't';
            text[s + q] =
                (byte >= 'a' && byte <= 'z') ? static_cast<std::uint8_t>(byte - 32) : byte;
        }
        for (std::size_t i = 0; i < changes && i < m; ++i) text[s + i] = '-';
    }
    return text;
}

// Alignment counts beside the register widths and the 4096-alignment block,
// patterns beside the 255-position flush; k at the edge.
void sweep_lengths() {
    const std::size_t alignment_counts[] = {1,   2,    15,   16,   17,   31,   32,  33,
                                            63,  64,   65,   127,  128,  129,  255, 256,
                                            257, 1023, 1024, 1025, 4095, 4096, 4097};
    const std::size_t pattern_lengths[] = {1,  2,  15,  20,  31,  32,  33,  63,
                                           64, 65, 254, 255, 256, 257, 511, 600};
    std::uint64_t state = 0x243f6a8885a308d3ULL;
    for (MatchRule rule : {MatchRule::ignore_case, MatchRule::degenerate, MatchRule::bases}) {
        for (std::size_t m : pattern_lengths) {
            Bytes pattern(m);
            for (auto& byte : pattern) {
                byte = pick_pattern(static_cast<std::uint8_t>(next_random(state)), rule, 2);
            }
            const std::size_t k = (m < 8) ? m / 2 : 3;
            // Texts shorter than the pattern, then every count of alignments.
            check_all(rule, pattern, Bytes{}, k, 1);
            check_all(rule, pattern, planted_text(pattern, m - 1, k, rule, state), k, 1);
            for (std::size_t alignments : alignment_counts) {
                // Past the first block, one short pattern and the longest short one.
                if (alignments > 1025 && m != 20 && m != 255) continue;
                // Planted at exactly k and k + 1 changes: both sides of the limit.
                for (std::size_t changes : {k, k + 1}) {
                    check_all(rule, pattern,
                              planted_text(pattern, m - 1 + alignments, changes, rule, state), k,
                              2);
                }
                // With an exact region: the first positions (the changes fall in
                // it), the last three, three in the middle (the positions before
                // the region's trial end in it or past it), or one across the
                // 255-position flush; the exact rule too, which then takes the
                // rule passes.
                if (m < 4 || alignments > 129) continue;
                const ExactRegion regions[] = {{0, 2},
                                               {m - 3, m},
                                               {m / 2 - 1, m / 2 + 2},
                                               m > 256
                                                   ? ExactRegion{250, std::min<std::size_t>(m, 262)}
                                                   : ExactRegion{1, m - k}};
                for (const ExactRegion exact : regions) {
                    for (MatchRule region_rule : {rule, MatchRule::exact}) {
                        check_all(region_rule, pattern,
                                  planted_text(pattern, m - 1 + alignments, k, rule, state), k, 2,
                                  exact);
                    }
                }
            }
        }
    }
}

// Once per process: before the first input under libFuzzer (outside its
// per-input timeout), at the first input under the replay driver.
void sweep_once() {
    static const bool swept = (sweep_lengths(), true);
    static_cast<void>(swept);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    sweep_once();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    sweep_once();
    constexpr std::size_t header = 5;
    if (size < header) return 0;
    const std::uint8_t k_choice = data[0];
    const MatchRule rules[] = {MatchRule::exact, MatchRule::ignore_case, MatchRule::degenerate,
                               MatchRule::bases};
    const MatchRule rule = rules[data[1] % 4];
    const unsigned alphabet = (data[1] / 4) % 4;
    const std::size_t m_choice = data[2] | (std::size_t{data[3]} << 8);
    const std::size_t stop_after = 1 + data[4] % 16;
    const unsigned region_choice = data[4] >> 4;
    const std::uint8_t* payload = data + header;
    const std::size_t payload_length = size - header;
    if (payload_length == 0) return 0;

    // m_choice 1 ... payload_length is taken as it is; others wrap around.
    const std::size_t m = 1 + (m_choice + payload_length - 1) % payload_length;
    const std::size_t n = payload_length - std::min(m, payload_length);
    std::size_t k;
    if (k_choice == 0xff) {
        k = std::numeric_limits<std::size_t>::max();
    } else {
        k = k_choice % (m + 2);  // 0 ... m + 1: both sides of the all-alignments edge
    }
    Bytes pattern(m), text(n);
    for (std::size_t i = 0; i < m; ++i) pattern[i] = pick_pattern(payload[i], rule, alphabet);
    for (std::size_t i = 0; i < n; ++i) text[i] = pick_text(payload[m + i], rule, alphabet);
    ExactRegion exact{0, 0};
    if (region_choice >= 8) {
        // A region starting at one of eight places, of one position up to most of the pattern.
        exact.begin = m * (region_choice - 8) / 8;
        exact.end = std::min(m, exact.begin + 1 + (k_choice >> 4) * (m / 8 + 1) / 2);
    }
    check_all(rule, pattern, text, k, stop_after, exact);
    return 0;
}
