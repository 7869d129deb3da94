// libFuzzer target: the parallel driver (chunks, workers, merging, pattern
// groups, cancellation) against a naive search, for one pattern by both
// algorithms under every rule and for a pattern set. Any difference aborts.
//
// Input layout: byte 0 chooses max_mismatches, byte 1 the alphabet, byte 2 the
// pattern length, byte 3 the threads, bytes 4-5 the chunk size (0: sized from
// the cost), byte 6 the rule, byte 7 when the cancelled run is cancelled; the
// rest is the pattern followed by the text.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "common/match_rule.hpp"
#include "many/pattern_set.hpp"
#include "parallel/parallel_search.hpp"

namespace {

using korvane::Algorithm;
using korvane::ByteSpan;
using korvane::MatchRule;
using korvane::ParallelSearch;
using korvane::PatternJob;
using korvane::PatternSetJob;
using korvane::SearchMode;
using korvane::SearchRequest;
using korvane::SearchResult;
using korvane::SearchStatus;

[[noreturn]] void fail(const char* what, const SearchRequest& request, std::size_t m,
                       std::size_t k) {
    std::fprintf(stderr, "MISMATCH: %s (m=%zu n=%zu k=%zu threads=%zu chunk=%zu)\n", what, m,
                 request.n, k, request.threads, request.chunk_starts);
    std::abort();
}

// Two columns of equal length: entry i of both describes the same hit, in ascending order of
// start.
struct Hits {
    std::vector<std::int64_t> starts;
    std::vector<std::uint32_t> mismatches;
};

// Reference search that keeps the mismatch count of each hit, because the driver's counts are
// compared as well as its starts. A text shorter than the pattern gives no hits.
Hits naive(MatchRule rule, const std::uint8_t* pattern, std::size_t m, const std::uint8_t* text,
           std::size_t n, std::size_t k) {
    Hits hits;
    for (std::size_t s = 0; m <= n && s + m <= n; ++s) {
        const std::size_t count = korvane::window_mismatches(rule, pattern, text + s, m);
        if (count <= k) {
            hits.starts.push_back(static_cast<std::int64_t>(s));
            hits.mismatches.push_back(static_cast<std::uint32_t>(count));
        }
    }
    return hits;
}

// Compares a result column with expected values. Sizes are compared first, so a wrong size is
// reported without reading past either side, and with size 0 `expected` is not read and may be
// null.
template <typename T>
bool same(const korvane::HeapArray<T>& block, std::size_t size, const T* expected) {
    if (block.size() != size) return false;
    for (std::size_t i = 0; i < size; ++i) {
        if (block.data()[i] != expected[i]) return false;
    }
    return true;
}

// Starts a search, cancels it after `spin` yields and demands `stopped`. The request is taken by
// value, so changing its mode here does not affect the caller.
template <typename Job>
void check_cancel(SearchRequest request, const Job& job, unsigned spin, std::size_t m,
                  std::size_t k) {
    request.mode = SearchMode::find;
    ParallelSearch search(request, job);
    search.start();
    // Yielding varies how far the workers have got when the cancel arrives: 0 cancels right after
    // the start, 255 gives them more time. How far they really get depends on the scheduler, so a
    // failure may not repeat on each run.
    for (unsigned i = 0; i < spin; ++i) std::this_thread::yield();
    search.cancel();
    // Waits until the search reports it is done before asking for the result. A search that did
    // not end after a cancel would hang here and show up as a timeout.
    while (!search.wait_for(std::chrono::milliseconds(100))) {
    }
    SearchResult result;
    // The status has to be `stopped` even if the workers got through the whole text before the
    // cancel, as the check makes no exception for a late one.
    if (search.finish(result) != SearchStatus::stopped) fail("cancelled run", request, m, k);
}

// Runs one algorithm in three modes against the same expected hits, then the cancelled run.
// `expected` comes from the caller because it depends on the rule and k but not on the algorithm.
void check_pattern(SearchRequest request, const PatternJob& job, const Hits& expected,
                   unsigned spin) {
    const std::size_t m = job.m, k = job.max_mismatches;
    for (SearchMode mode : {SearchMode::find, SearchMode::count, SearchMode::contains}) {
        request.mode = mode;
        // Mismatch counts are requested for `find` alone, the one mode whose columns are compared
        // below.
        request.want_mismatches = mode == SearchMode::find;
        SearchResult result;
        if (korvane::run_parallel_search(request, job, result) != SearchStatus::finished) {
            fail("status", request, m, k);
        }
        const std::size_t hits = expected.starts.size();
        // `contains` reports 0 or 1, not the number of hits: with 5 expected hits, `find` and
        // `count` must give 5 and `contains` must give 1.
        if (result.hits != (mode == SearchMode::contains ? (hits != 0) : hits)) {
            fail("hit count", request, m, k);
        }
        if (mode == SearchMode::find &&
            (!same(result.starts, hits, expected.starts.data()) ||
             !same(result.mismatches, hits, expected.mismatches.data()))) {
            fail(job.algorithm == Algorithm::lp ? "lp starts" : "ngrams starts", request, m, k);
        }
    }
    check_cancel(request, job, spin, m, k);
}

// Checks the driver with several patterns at once: hits in pattern order with offsets, then counts
// per pattern, then a cancelled run.
void check_set(SearchRequest request, MatchRule rule, const std::uint8_t* pattern, std::size_t m,
               std::size_t k, unsigned spin) {
    // The pattern, its first half and its last two thirds: patterns of
    // different lengths, so that chunk overlaps and start limits matter.
    const ByteSpan spans[] = {{pattern, m}, {pattern, (m + 1) / 2}, {pattern + m / 3, m - m / 3}};
    // For m = 10 the spans are 10, 5 and 7 bytes long, the last starting at byte 3. For m = 1 they
    // are three equal one-byte patterns, so duplicates in a set are covered and each must get its
    // own hits.
    const std::unique_ptr<korvane::PatternSet> set = korvane::PatternSet::build(spans, 3, k, rule);
    // Unlike a wrong result, a refused build is not an error here; the input is just skipped.
    if (!set) return;
    // The job points to the set and the spans without owning them, so both have to outlive the
    // runs below, including the cancelled one.
    const PatternSetJob job{set.get(), spans};
    std::vector<std::int64_t> starts, offsets{0};
    std::vector<std::uint32_t> mismatches;
    for (const ByteSpan& span : spans) {
        const Hits hits = naive(rule, span.data, span.length, request.text, request.n, k);
        starts.insert(starts.end(), hits.starts.begin(), hits.starts.end());
        mismatches.insert(mismatches.end(), hits.mismatches.begin(), hits.mismatches.end());
        // The offsets start with 0 and gain the running total after each pattern. Hit counts of 2,
        // 0 and 3 give 0, 2, 2, 5, so pattern p owns entries offsets[p] up to but not including
        // offsets[p + 1], and a pattern without hits has two equal offsets.
        offsets.push_back(static_cast<std::int64_t>(starts.size()));
    }
    request.mode = SearchMode::find;
    request.want_mismatches = true;
    SearchResult result;
    if (korvane::run_parallel_search(request, job, result) != SearchStatus::finished ||
        !same(result.starts, starts.size(), starts.data()) ||
        !same(result.mismatches, mismatches.size(), mismatches.data()) ||
        !same(result.per_pattern, offsets.size(), offsets.data())) {
        fail("set starts", request, m, k);
    }
    // In this mode `per_pattern` has a different shape: one count per pattern, 3 entries, instead
    // of the 4 offsets that `find` returns.
    request.mode = SearchMode::count;
    SearchResult counted;
    if (korvane::run_parallel_search(request, job, counted) != SearchStatus::finished ||
        counted.hits != starts.size() || counted.per_pattern.size() != 3) {
        fail("set count", request, m, k);
    }
    for (std::size_t p = 0; p < 3; ++p) {
        // The expected count is the distance between neighbouring offsets; with 0, 2, 2, 5 these
        // are 2, 0 and 3.
        if (counted.per_pattern.data()[p] != offsets[p + 1] - offsets[p]) {
            fail("set count", request, m, k);
        }
    }
    check_cancel(request, job, spin, m, k);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Eight bytes of choices and at least one more, so that the pattern has a byte to take.
    if (size < 9) return 0;
    const std::size_t k = data[0] % 6;
    const std::uint8_t alphabet = static_cast<std::uint8_t>(2 + data[1] % 5);
    const std::size_t want_m = 1 + data[2] % 40;
    SearchRequest request;
    request.threads = 1 + data[3] % 6;
    // Gives 0 to 69 starts per chunk, often fewer than the pattern's length, so many matches cross
    // a chunk border. Multiples of 70 become 0 and leave the size to the driver.
    request.chunk_starts = (static_cast<std::size_t>(data[4]) | data[5] << 8) % 70;
    const MatchRule rule = static_cast<MatchRule>(data[6] % 3);
    const unsigned spin = data[7];
    data += 8;
    size -= 8;
    // The pattern takes its bytes first; if it uses them up, the text is empty and no hits are
    // expected.
    const std::size_t m = want_m < size ? want_m : size;
    if (m == 0) return 0;
    // Small alphabets give many near matches. Case-blind runs mix the case of
    // both sides; under the degenerate rule the pattern bytes become codes and
    // the text bytes bases, in either case, or other bytes.
    static const char codes[] = "ACGTURYSWKMBDHVN";
    static const char text_bytes[] = "ACGTacgtUuNn-";
    // Picks one of the first `alphabet` letters. The high bit chooses upper case, under
    // `ignore_case` alone: with 4 letters, 0x83 is 131, 131 % 4 is 3, so it becomes 'D' there and
    // 'd' under `exact`.
    auto letter = [&](std::uint8_t byte) {
        const std::uint8_t lower = static_cast<std::uint8_t>('a' + byte % alphabet);
        const bool upper = rule == MatchRule::ignore_case && (byte & 0x80) != 0;
        return upper ? static_cast<std::uint8_t>(lower - 'a' + 'A') : lower;
    };
    std::vector<std::uint8_t> pattern(m), text(size - m);
    for (std::size_t i = 0; i < m; ++i) {
        pattern[i] = rule == MatchRule::degenerate ? static_cast<std::uint8_t>(codes[data[i] % 16])
                                                   : letter(data[i]);
    }
    for (std::size_t i = 0; i < text.size(); ++i) {
        const std::uint8_t byte = data[m + i];
        // One is subtracted from the size to leave out the terminating zero of the string.
        text[i] = rule == MatchRule::degenerate
                      ? static_cast<std::uint8_t>(text_bytes[byte % (sizeof(text_bytes) - 1)])
                      : letter(byte);
    }
    // The request keeps a raw pointer, so `text` must not be resized or destroyed until the last
    // search has ended.
    request.text = text.data();
    request.n = text.size();
    const Hits expected = naive(rule, pattern.data(), m, text.data(), text.size(), k);
    for (Algorithm algorithm : {Algorithm::lp, Algorithm::ngrams}) {
        // The n-gram algorithm is run under the exact rule alone; `lp` runs under each of the
        // three.
        if (algorithm == Algorithm::ngrams && rule != MatchRule::exact) continue;
        check_pattern(request, PatternJob{algorithm, rule, pattern.data(), m, k}, expected, spin);
    }
    check_set(request, rule, pattern.data(), m, k, spin);
    return 0;
}
