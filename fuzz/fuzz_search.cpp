// libFuzzer target: both searches, on every kernel this CPU runs, against a
// naive implementation. Any difference aborts.
//
// Input layout: byte 0 chooses max_l_dist, byte 1 the alphabet, bytes 2-3 the
// subsequence length, byte 4 where an early-stopping sink stops; the rest is
// the subsequence followed by the sequence.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <vector>

#include "common/match_sink.hpp"
#include "dispatch/path_choice.hpp"
#include "fuzz_support.hpp"
#include "lp/lp_kernels.hpp"
#include "lp/lp_search.hpp"
#include "ngram/ngram_finder.hpp"
#include "ngram/ngram_search.hpp"

namespace {

using korvane::MatchSink;
using korvane::Path;
using korvane::SearchStatus;
using korvane_fuzz::ExactBlock;
using korvane_fuzz::RecordingSink;
using korvane_fuzz::Starts;

[[noreturn]] void fail(const char* what, Path kernel, std::size_t m, std::size_t n, std::size_t k) {
    std::fprintf(stderr, "MISMATCH: %s on kernel %s (m=%zu n=%zu k=%zu)\n", what,
                 korvane::path_name(kernel), m, n, k);
    std::abort();
}

std::size_t mismatches(const std::uint8_t* a, const std::uint8_t* b, std::size_t length) {
    std::size_t count = 0;
    for (std::size_t i = 0; i < length; ++i) count += a[i] != b[i];
    return count;
}

// Every matching start, ascending.
Starts naive_lp(const std::uint8_t* sub, std::size_t m, const std::uint8_t* seq, std::size_t n,
                std::size_t k) {
    Starts out;
    if (m == 0 || n < m) return out;
    for (std::size_t s = 0; s + m <= n; ++s) {
        if (k >= m || mismatches(sub, seq + s, m) <= k) out.push_back(s);
    }
    return out;
}

// Grouped by piece of length m / (k + 1), pieces by ascending offset: each
// matching start once per piece that stands unchanged at its own offset.
Starts naive_ngrams(const std::uint8_t* sub, std::size_t m, const std::uint8_t* seq, std::size_t n,
                    std::size_t k, const Starts& matching) {
    if (m == 0 || n < m) return {};
    if (k >= m) return matching;
    const std::size_t d = m / (k + 1);
    Starts out;
    for (std::size_t o = 0; o + d <= m; o += d) {
        for (std::size_t s : matching) {
            if (std::memcmp(seq + s + o, sub + o, d) == 0) out.push_back(s);
        }
    }
    return out;
}

const std::uint8_t* naive_find(const std::uint8_t* hay, std::size_t hay_length,
                               const std::uint8_t* needle, std::size_t needle_length) {
    if (needle_length == 0) return hay;
    for (std::size_t p = 0; p + needle_length <= hay_length; ++p) {
        if (std::memcmp(hay + p, needle, needle_length) == 0) return hay + p;
    }
    return nullptr;
}

using Search = SearchStatus (*)(Path, const std::uint8_t*, std::size_t, const std::uint8_t*,
                                std::size_t, std::size_t, MatchSink&) noexcept;

// Full run, first-start run (the has question) and a run stopped after `stop_after`.
void check_search(const char* name, Search search, Path kernel, const std::uint8_t* sub,
                  std::size_t m, const std::uint8_t* seq, std::size_t n, std::size_t k,
                  const Starts& expected, std::size_t stop_after) {
    RecordingSink all(std::numeric_limits<std::size_t>::max());
    if (search(kernel, sub, m, seq, n, k, all) != SearchStatus::finished) {
        fail(name, kernel, m, n, k);
    }
    if (all.starts != expected) fail(name, kernel, m, n, k);

    for (std::size_t limit : {std::size_t{1}, stop_after}) {
        RecordingSink first(limit);
        const SearchStatus status = search(kernel, sub, m, seq, n, k, first);
        if (!first.stopped_as(status, expected)) fail(name, kernel, m, n, k);
    }
}

#if defined(__x86_64__)
// The 512-bit lp pass, called directly: through search_lp_using it only runs
// on searches larger than any fuzz input, so it would go unchecked.
SearchStatus wide_lp_pass(Path, const std::uint8_t* sub, std::size_t m, const std::uint8_t* seq,
                          std::size_t n, std::size_t k, MatchSink& sink) noexcept {
    if (n < m || k >= m) return korvane::search_lp_using(Path::avx512, sub, m, seq, n, k, sink);
    std::vector<std::uint32_t> ring(m);
    return korvane::detail::scan_lp_avx512(sub, m, seq, n, k, ring.data(), sink);
}
#endif

void map_alphabet(std::uint8_t* bytes, std::size_t length, std::uint8_t alphabet) {
    for (std::size_t i = 0; i < length; ++i) {
        switch (alphabet % 4) {
            case 0:  // raw bytes
                break;
            case 1:  // the two extremes: wrapping byte sums, zero bytes
                bytes[i] = (bytes[i] & 1) ? 0xff : 0x00;
                break;
            case 2:  // a small alphabet: many matches
                bytes[i] = static_cast<std::uint8_t>("ACGT"[bytes[i] & 3]);
                break;
            default:  // sixteen high bytes
                bytes[i] = static_cast<std::uint8_t>(0xf0 | (bytes[i] & 0x0f));
                break;
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    constexpr std::size_t header = 5;
    if (size < header) return 0;
    const std::uint8_t k_choice = data[0];
    const std::uint8_t alphabet = data[1];
    const std::size_t m_choice = data[2] | (std::size_t{data[3]} << 8);
    const std::size_t stop_after = 1 + data[4] % 16;
    const std::uint8_t* payload = data + header;
    const std::size_t payload_length = size - header;

    if (payload_length == 0) return 0;
    // m_choice 1 ... payload_length is taken as it is; others wrap around.
    const std::size_t m = 1 + (m_choice + payload_length - 1) % payload_length;
    const std::size_t n = payload_length - (m < payload_length ? m : payload_length);
    std::size_t k;
    if (k_choice == 0xff) {
        k = std::numeric_limits<std::size_t>::max();
    } else if (k_choice == 0xfe) {
        k = std::numeric_limits<std::int32_t>::max();
    } else {
        k = k_choice % (m + 2);  // 0 ... m + 1: both sides of the all-alignments edge
    }

    ExactBlock sub(payload, m);
    ExactBlock seq(payload + m, n);
    map_alphabet(sub.data, m, alphabet);
    map_alphabet(seq.data, n, alphabet);

    // On repetitive input the n-gram search verifies up to pieces x n
    // candidates of up to m bytes each; past a bound such an input slows the
    // run more than it adds, and smaller inputs reach the same code.
    const bool ngrams_affordable =
        k >= m || n < m || (m / (m / (k + 1))) * n * m <= (std::size_t{1} << 22);

    const Starts expected_lp = naive_lp(sub.data, m, seq.data, n, k);
    const Starts expected_ngrams =
        ngrams_affordable ? naive_ngrams(sub.data, m, seq.data, n, k, expected_lp) : Starts{};

    for (Path kernel : {Path::scalar, Path::avx2, Path::avx512}) {
        if (!korvane::path_supported(kernel)) continue;
        check_search("lp", korvane::search_lp_using, kernel, sub.data, m, seq.data, n, k,
                     expected_lp, stop_after);
        if (ngrams_affordable) {
            check_search("ngrams", korvane::search_ngrams_using, kernel, sub.data, m, seq.data, n,
                         k, expected_ngrams, stop_after);
        }
    }

#if defined(__x86_64__)
    if (korvane::path_supported(Path::avx512)) {
        check_search("lp-wide", wide_lp_pass, Path::avx512, sub.data, m, seq.data, n, k,
                     expected_lp, stop_after);
    }
#endif

    // The exact finder on its own, on every kernel: the subsequence as needle
    // in the sequence.
    const std::uint32_t sum = korvane::ngram_byte_sum(sub.data, m);
    const std::uint8_t* const expected_find = naive_find(seq.data, n, sub.data, m);
    for (Path kernel : {Path::scalar, Path::avx2, Path::avx512}) {
        if (!korvane::path_supported(kernel)) continue;
        if (korvane::find_exact_ngram_using(kernel, seq.data, n, sub.data, m, sum) !=
            expected_find) {
            fail("find_exact_ngram", kernel, m, n, k);
        }
    }
    // A sum that is not the needle's breaks the finder's contract, but every
    // kernel must still give the scalar finder's answer: the wide ones must
    // not lean on the sum more than it does (16-bit lanes, wrapping).
    const std::uint32_t wrong_sums[] = {sum + 65536U, sum + k_choice - 128U, sum * 2654435761U};
    for (std::uint32_t wrong_sum : wrong_sums) {
        const std::uint8_t* const plain =
            korvane::find_exact_ngram(seq.data, n, sub.data, m, wrong_sum);
        for (Path kernel : {Path::avx2, Path::avx512}) {
            if (korvane::path_supported(kernel) &&
                korvane::find_exact_ngram_using(kernel, seq.data, n, sub.data, m, wrong_sum) !=
                    plain) {
                fail("find_exact_ngram, wrong sum", kernel, m, n, k);
            }
        }
    }
    return 0;
}
