// libFuzzer target: the pattern set (every strategy it picks, chunked by
// start_limit and cut into pattern ranges) and the filtered n-gram search on
// every kernel this CPU runs, against a naive implementation. Any difference
// aborts.
//
// Input layout: byte 0 chooses k, byte 1 the alphabet, byte 2 the rule and
// whether patterns are copied from the text, byte 3 the pattern count, byte 4
// the start limit, byte 5 where an early-stopping sink stops (low half) and
// the patterns' exact regions (high half: none, a tail or a head; under the
// degenerate rule an odd alphabet byte keeps codes inside them only); then one byte
// per pattern for its length (and, when copied, one for where it is copied
// from), then the patterns' bytes, then the text. The joint scan of the
// patterns it takes is also run on its own on every path, over the text and
// over the text repeated past one of its blocks (4096 alignments).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <utility>
#include <vector>

#include "common/match_rule.hpp"
#include "common/match_sink.hpp"
#include "dispatch/path_choice.hpp"
#include "dispatch/path_operations.hpp"
#include "fuzz_support.hpp"
#include "lp/lp_joint.hpp"
#include "many/pattern_set.hpp"
#include "ngram/ngram_filter.hpp"

namespace {

using korvane::MatchRule;
using korvane::Path;
using korvane::SearchStatus;
using korvane_fuzz::ExactBlock;
using korvane_fuzz::naive_starts;
using korvane_fuzz::RecordingSink;
using Hits = std::vector<std::vector<std::size_t>>;  // starts per pattern

// Prints the sizes that led to the difference, then aborts so that libFuzzer keeps the input. It
// does not return, so callers need no error path after it.
[[noreturn]] void fail(const char* what, std::size_t patterns, std::size_t n, std::size_t k) {
    std::fprintf(stderr, "MISMATCH: %s (patterns=%zu n=%zu k=%zu)\n", what, patterns, n, k);
    std::abort();
}

// Collects starts per pattern and returns false once `limit` hits are taken, which asks the search
// to stop. Order between different patterns is not recorded, so comparing `hits` checks the order
// of starts within a pattern and nothing across patterns.
class RecordingMultiSink final : public korvane::MultiMatchSink {
public:
    RecordingMultiSink(std::size_t patterns, std::size_t limit) : hits(patterns), limit_(limit) {}

    bool accept(std::uint32_t pattern, std::size_t start) noexcept override {
        // `taken` reaches `limit_` on the very call that returned false, so finding it there on
        // entry means the search went on after being told to stop.
        if (taken >= limit_) called_after_stop = true;
        // An index past the set is flagged instead of used, because indexing `hits` with it would
        // corrupt the harness before the mismatch could be reported.
        if (pattern >= hits.size()) {
            bad_pattern = true;
        } else {
            hits[pattern].push_back(start);
        }
        // The hit that reaches the limit is still recorded. With a limit of 3 the first two calls
        // return true and the third stores its start and returns false.
        return ++taken < limit_;
    }

    Hits hits;
    std::size_t taken = 0;
    bool called_after_stop = false;
    bool bad_pattern = false;

private:
    std::size_t limit_;
};

// Turns a raw input byte into a letter that suits the rule, so that random input gives matches
// often enough to be useful. The modulus in each branch has to equal the number of letters in its
// string, or letters would be lost or the terminating zero picked up.
std::uint8_t map_byte(std::uint8_t byte, std::uint8_t alphabet, MatchRule rule) {
    if (rule == MatchRule::degenerate) return static_cast<std::uint8_t>("ACGTacgtNRYn-"[byte % 13]);
    // Bases mostly (so that the shared table takes the patterns), U, N and others.
    if (rule == MatchRule::bases && alphabet % 2 == 1) {
        // Under the `bases` rule an even `alphabet` skips this mix and uses the switch below,
        // where one choice in five passes raw bytes through.
        return static_cast<std::uint8_t>("ACGTACGTacgtUuNn-R\xc1"[byte % 19]);
    }
    switch (alphabet % 5) {
        case 0:
            return byte;
        case 1:  // two letters: every piece everywhere
            return static_cast<std::uint8_t>("AC"[byte & 1]);
        case 2:
            return static_cast<std::uint8_t>("ACGT"[byte & 3]);
        case 3:  // both cases
            return static_cast<std::uint8_t>("ACGTacgt"[byte & 7]);
        default:
            return static_cast<std::uint8_t>("ACGTN"[byte % 5]);
    }
}

void check_set(const std::vector<std::vector<std::uint8_t>>& patterns,
               const std::vector<std::uint8_t>& text, std::size_t k, MatchRule rule,
               std::size_t start_limit, std::size_t stop_after,
               const std::vector<korvane::ExactRegion>& exact) {
    const korvane_fuzz::CopiedSet built = korvane_fuzz::build_copied_set(patterns, k, rule, exact);
    const auto& set = built.set;
    if (!set) fail("build", patterns.size(), text.size(), k);
    const ExactBlock text_copy(text.data(), text.size());
    const std::size_t n = text.size();

    Hits expected;
    for (std::size_t p = 0; p < patterns.size(); ++p) {
        expected.push_back(naive_starts(rule, patterns[p], text, k, start_limit,
                                        exact.empty() ? korvane::ExactRegion{0, 0} : exact[p]));
    }

    // Whole range, then the range cut in two at every third pattern.
    RecordingMultiSink all(patterns.size(), std::numeric_limits<std::size_t>::max());
    if (set->search(0, patterns.size(), text_copy.data, n, start_limit, all) !=
            SearchStatus::finished ||
        all.bad_pattern || all.hits != expected) {
        for (std::size_t p = 0; p < patterns.size() && !all.bad_pattern; ++p) {
            if (all.hits[p] == expected[p]) continue;
            std::fprintf(stderr, "pattern %zu (m=%zu, strategy %d):", p, patterns[p].size(),
                         static_cast<int>(set->strategy(p)));
            for (std::size_t s : all.hits[p]) std::fprintf(stderr, " %zu", s);
            std::fprintf(stderr, "\n  expected:");
            for (std::size_t s : expected[p]) std::fprintf(stderr, " %zu", s);
            std::fprintf(stderr, "\n");
        }
        fail("pattern set", patterns.size(), n, k);
    }
    for (std::size_t cut = 0; cut <= patterns.size(); cut += 3) {
        RecordingMultiSink halves(patterns.size(), std::numeric_limits<std::size_t>::max());
        if (set->search(0, cut, text_copy.data, n, start_limit, halves) != SearchStatus::finished ||
            set->search(cut, patterns.size(), text_copy.data, n, start_limit, halves) !=
                SearchStatus::finished ||
            halves.hits != expected) {
            fail("pattern set in two ranges", patterns.size(), n, k);
        }
    }
    // Stopping: the hits taken are a prefix of each pattern's starts.
    std::size_t total = 0;
    for (const auto& starts : expected) total += starts.size();
    RecordingMultiSink early(patterns.size(), stop_after);
    const SearchStatus status =
        set->search(0, patterns.size(), text_copy.data, n, start_limit, early);
    if (status != (total >= stop_after ? SearchStatus::stopped : SearchStatus::finished) ||
        early.called_after_stop) {
        fail("pattern set stopping", patterns.size(), n, k);
    }
    for (std::size_t p = 0; p < patterns.size(); ++p) {
        if (early.hits[p].size() > expected[p].size() ||
            !std::equal(early.hits[p].begin(), early.hits[p].end(), expected[p].begin())) {
            fail("pattern set stopping order", patterns.size(), n, k);
        }
    }
}

void check_filtered(const std::vector<std::uint8_t>& pattern, const std::vector<std::uint8_t>& text,
                    std::size_t k, std::size_t stop_after, korvane::ExactRegion exact) {
    const auto expected = naive_starts(MatchRule::exact, pattern, text, k,
                                       std::numeric_limits<std::size_t>::max(), exact);
    const ExactBlock sub(pattern.data(), pattern.size());
    const ExactBlock seq(text.data(), text.size());
    for (Path kernel : {Path::scalar, Path::avx2, Path::avx512}) {
        if (!korvane::path_supported(kernel)) continue;
        for (std::size_t limit : {std::numeric_limits<std::size_t>::max(), stop_after}) {
            RecordingSink sink(limit);
            const SearchStatus status = korvane::search_ngrams_filtered_using(
                kernel, sub.data, pattern.size(), seq.data, text.size(), k, sink, exact);
            if (!sink.stopped_as(status, expected)) {
                fail(korvane::path_name(kernel), 1, text.size(), k);
            }
        }
    }
}

// The joint scan of the first patterns it takes, on every path, against the
// naive search; the first pattern's sink stops after stop_after starts.
void check_joint(const std::vector<std::vector<std::uint8_t>>& patterns,
                 const std::vector<std::uint8_t>& text, std::size_t k, MatchRule rule,
                 std::size_t stop_after, const std::vector<korvane::ExactRegion>& exact) {
    if (k > korvane::kJointMostMismatches) return;
    korvane::JointKeys keys;
    keys.rule = rule;
    std::vector<std::size_t> taken;
    std::vector<std::vector<std::uint8_t>> key_numbers;
    for (std::size_t p = 0; p < patterns.size() && taken.size() < korvane::kJointMostPatterns;
         ++p) {
        const std::size_t m = patterns[p].size();
        if (m > korvane::kJointLongest || k >= m || m > text.size()) continue;
        std::vector<std::uint8_t> numbers(m);
        bool fits = true;
        for (std::size_t q = 0; q < m && fits; ++q) fits = keys.add(patterns[p][q], numbers[q]);
        if (!fits) break;
        taken.push_back(p);
        key_numbers.push_back(std::move(numbers));
    }
    if (taken.empty()) return;
    const ExactBlock text_copy(text.data(), text.size());
    Hits expected;
    for (std::size_t p : taken) {
        expected.push_back(naive_starts(rule, patterns[p], text, k,
                                        std::numeric_limits<std::size_t>::max(),
                                        exact.empty() ? korvane::ExactRegion{0, 0} : exact[p]));
    }
    for (Path kernel : {Path::scalar, Path::avx2, Path::avx512}) {
        if (!korvane::path_supported(kernel)) continue;
        for (std::size_t limit : {std::numeric_limits<std::size_t>::max(), stop_after}) {
            std::vector<std::unique_ptr<RecordingSink>> sinks;
            std::vector<korvane::JointPattern> joint;
            for (std::size_t i = 0; i < taken.size(); ++i) {
                const std::size_t m = patterns[taken[i]].size();
                sinks.push_back(std::make_unique<RecordingSink>(
                    i == 0 ? limit : std::numeric_limits<std::size_t>::max()));
                joint.push_back(korvane::JointPattern{
                    key_numbers[i].data(), m,
                    exact.empty() ? korvane::ExactRegion{0, 0} : exact[taken[i]],
                    text.size() - m + 1, sinks.back().get()});
            }
            const SearchStatus status = korvane::path_operations(kernel).scan_joint(
                keys, joint.data(), joint.size(), text_copy.data, text.size(), k);
            bool right = sinks[0]->stopped_as(status, expected[0]);
            for (std::size_t i = 1; i < taken.size() && status == SearchStatus::finished; ++i) {
                right = right && sinks[i]->starts == expected[i];
            }
            if (!right) fail("joint scan", taken.size(), text.size(), k);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    constexpr std::size_t header = 6;
    if (size < header) return 0;
    const std::uint8_t k_choice = data[0];
    const std::uint8_t alphabet = data[1];
    // exact, ignore_case, degenerate, bases
    const MatchRule rule = static_cast<MatchRule>(data[2] % 4);
    const bool copied = (data[2] / 4) % 2 == 1;
    const std::size_t count = 1 + data[3] % 24;
    const std::uint8_t limit_choice = data[4];
    const std::size_t stop_after = 1 + data[5] % 16;
    std::size_t at = header;
    if (size < at + count * (copied ? 2 : 1)) return 0;
    std::vector<std::size_t> lengths, sources;
    for (std::size_t p = 0; p < count; ++p) {
        // Mostly up to 48 bytes, sometimes up to 168 (many long pieces).
        const std::uint8_t length_choice = data[at++];
        lengths.push_back(length_choice >= 240 ? 48 + (length_choice - 239) * 8
                                               : 1 + length_choice % 48);
        if (copied) sources.push_back(data[at++]);
    }
    std::size_t pattern_bytes = 0;
    if (!copied) {
        for (std::size_t length : lengths) pattern_bytes += length;
    }
    if (size < at + pattern_bytes) return 0;
    std::vector<std::uint8_t> text;
    for (std::size_t i = at + pattern_bytes; i < size; ++i) {
        text.push_back(map_byte(data[i], alphabet, rule));
    }
    std::vector<std::vector<std::uint8_t>> patterns;
    for (std::size_t p = 0; p < count; ++p) {
        std::vector<std::uint8_t> pattern(lengths[p]);
        for (std::size_t i = 0; i < lengths[p]; ++i) {
            if (copied) {
                // From the text, every seventh byte changed: near matches.
                const std::size_t from = text.empty() ? 0 : (sources[p] * 7 + i) % text.size();
                pattern[i] = text.empty() || (i + p) % 7 == 3
                                 ? map_byte(static_cast<std::uint8_t>(i * 31 + p), alphabet, rule)
                                 : text[from];
            } else {
                pattern[i] = map_byte(data[at++], alphabet, rule);
            }
        }
        if (rule == MatchRule::degenerate) {
            for (auto& byte : pattern) {
                if (korvane::iupac_code_bases(byte) == 0) byte = 'N';
            }
        }
        patterns.push_back(std::move(pattern));
    }
    std::size_t k;
    if (k_choice == 0xff) {
        k = std::numeric_limits<std::size_t>::max();
    } else {
        k = k_choice % 8 == 7 ? k_choice % 60 : k_choice % 5;  // mostly small, sometimes past m
    }
    const std::size_t start_limit =
        limit_choice >= 0xf0 ? std::numeric_limits<std::size_t>::max() : limit_choice * 5;

    // Exact regions: none, the last 1-4 positions (a PAM) or the first 1-4.
    std::vector<korvane::ExactRegion> exact;
    const std::size_t region_choice = data[5] >> 4;
    if (region_choice >= 8) {
        const std::size_t width = 1 + region_choice % 4;
        for (const auto& pattern : patterns) {
            const std::size_t m = pattern.size(), w = std::min(width, m);
            exact.push_back(region_choice < 12 ? korvane::ExactRegion{m - w, m}
                                               : korvane::ExactRegion{0, w});
        }
    }
    if (rule == MatchRule::degenerate && alphabet % 2 == 1) {
        // Codes only in the exact regions: the shared table takes such patterns.
        for (std::size_t p = 0; p < patterns.size(); ++p) {
            const korvane::ExactRegion region =
                exact.empty() ? korvane::ExactRegion{0, 0} : exact[p];
            for (std::size_t i = 0; i < patterns[p].size(); ++i) {
                if ((i < region.begin || i >= region.end) &&
                    korvane::text_base(patterns[p][i]) == 0) {
                    patterns[p][i] = static_cast<std::uint8_t>("ACGTacgu"[(i + p) % 8]);
                }
            }
        }
    }
    check_set(patterns, text, k, rule, start_limit, stop_after, exact);
    check_joint(patterns, text, k, rule, stop_after, exact);
    if (!text.empty() && text.size() < 4200) {
        std::vector<std::uint8_t> repeated;
        while (repeated.size() < 4200) repeated.insert(repeated.end(), text.begin(), text.end());
        check_joint(patterns, repeated, k, rule, stop_after, exact);
    }
    if (rule == MatchRule::exact) {
        check_filtered(patterns[0], text, k, stop_after,
                       exact.empty() ? korvane::ExactRegion{0, 0} : exact[0]);
    }
    return 0;
}
