// Times the pattern set and the filtered n-gram search without the
// interpreter in the way: the rows of benchmarks/many_bench.py at the C++
// level, each the median of several runs.
//
//   cmake -S . -B build/bench -DKORVANE_BENCHMARKS=ON
//   cmake --build build/bench --target many_kernels_bench
//   build/bench/benchmarks/many_kernels_bench [GENOME PREFIXES]
//   build/bench/benchmarks/many_kernels_bench short [MIB]
// GENOME is a file of bases, PREFIXES one pattern a line (the lambda row).
// short: 1 to 1,000 random patterns of 20 at k = 2 and of 32 at k = 3 and
// their reverse complements over MIB (default 100) MiB of random DNA, the
// set's search against one pattern's times the count, in ns a text position.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "lp/lp_search.hpp"
#include "many/pattern_set.hpp"
#include "ngram/ngram_filter.hpp"
#include "ngram/ngram_search.hpp"
#include "tool_timing.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;
using korvane::Path;

// Times three kinds of search and prints one line for each row: many patterns at once over one
// text, a small set of adapters over many short reads, and single patterns under three search
// functions. The sinks only count, so storing matches adds nothing to the times. Each row function
// runs its work through median_seconds and reports the count of the last run beside the speed.
// Inputs come from fixed seeds, except for the two optional files.
struct CountSink final : korvane::MatchSink {
    std::size_t count = 0;
    bool accept(std::size_t) noexcept override {
        ++count;
        return true;
    }
};

// The low two bits of each draw choose the base. The generator's output is fixed by the standard,
// so a seed gives the same bytes on each run.
Bytes random_dna(std::size_t n, unsigned seed) {
    std::mt19937_64 rng(seed);
    Bytes v(n);
    for (auto& b : v) b = "ACGT"[rng() & 3];
    return v;
}

// The spans point at the bytes of patterns without copying them. Both callers keep patterns alive
// until they have finished searching the set.
std::unique_ptr<korvane::PatternSet> build_set(const std::vector<Bytes>& patterns, std::size_t k) {
    std::vector<korvane::ByteSpan> spans;
    for (const auto& p : patterns) spans.push_back({p.data(), p.size()});
    return korvane::PatternSet::build(spans.data(), spans.size(), k, korvane::MatchRule::exact);
}

void many_row(const char* name, const std::vector<Bytes>& patterns, const Bytes& text,
              std::size_t k, int runs) {
    std::unique_ptr<korvane::PatternSet> set;
    // Each run assigns a new set and so frees the one before it; the second and third times
    // include that. The set of the last run is the one searched below.
    const double build = median_seconds(3, [&] { set = build_set(patterns, k); });
    std::size_t hits = 0;
    const double search = median_seconds(runs, [&] {
        CountMultiSink sink;
        set->search(0, set->size(), text.data(), text.size(), text.size(), sink);
        // Assigned, not added, so hits is the count of one run however many are timed.
        hits = sink.count;
    });
    std::size_t shared = 0;
    for (std::size_t p = 0; p < set->size(); ++p) {
        // The comparison adds 1 for a pattern on the shared filter and 0 for another.
        shared += set->strategy(p) == korvane::PatternStrategy::shared_filter;
    }
    std::printf(
        "%-34s search %9.3f ms  build %8.3f ms  %6.1f bytes/pattern  shared %zu/%zu  hits %zu\n",
        name, search * 1e3, build * 1e3,
        static_cast<double>(set->memory_bytes()) / static_cast<double>(set->size()), shared,
        set->size(), hits);
}

void reads_row(const std::vector<Bytes>& adapters, std::size_t k, std::size_t reads,
               std::size_t read_length) {
    // All reads lie end to end in one buffer, read r starting at r * read_length. A million reads
    // of 150 bases take 150 MB, made before the clock starts.
    const Bytes all = random_dna(reads * read_length, 7);
    const auto set = build_set(adapters, k);
    std::size_t hits = 0;
    const double seconds = median_seconds(3, [&] {
        // One sink serves a whole pass, so hits is the sum over all reads.
        CountMultiSink sink;
        for (std::size_t r = 0; r < reads; ++r) {
            const std::uint8_t* read = all.data() + r * read_length;
            set->search(0, set->size(), read, read_length, read_length, sink);
        }
        hits = sink.count;
    });
    // seconds is the time of a full pass: 0.5 s for 1000000 reads prints as 2.00 M reads/s and 500
    // ns a read.
    std::printf("%zu adapters x %zu reads of %zu: %.2f M reads/s (%.0f ns a read), hits %zu\n",
                adapters.size(), reads, read_length, reads / seconds / 1e6, seconds / reads * 1e9,
                hits);
}

void single_row(std::size_t m, std::size_t k, const Bytes& text) {
    // A pattern that occurs, mutated in k places, at a few places.
    Bytes pattern(text.begin() + 1000, text.begin() + 1000 + static_cast<long>(m));
    const Path kernel = korvane::active_path();
    const double gb = static_cast<double>(text.size()) / 1e9;
    std::size_t counts[3] = {};
    const double lp = median_seconds(5, [&] {
        CountSink sink;
        korvane::search_lp_using(kernel, pattern.data(), m, text.data(), text.size(), k, sink);
        counts[0] = sink.count;
    });
    const double filtered = median_seconds(5, [&] {
        CountSink sink;
        korvane::search_ngrams_filtered_using(kernel, pattern.data(), m, text.data(), text.size(),
                                              k, sink);
        counts[1] = sink.count;
    });
    const double ngrams = median_seconds(5, [&] {
        CountSink sink;
        korvane::search_ngrams_using(kernel, pattern.data(), m, text.data(), text.size(), k, sink);
        counts[2] = sink.count;
    });
    std::printf(
        "m=%3zu k=%zu  lp %6.2f GB/s  filtered %6.2f GB/s  ngrams %6.2f GB/s  hits %zu %zu %zu(per "
        "piece)\n",
        m, k, gb / lp, gb / filtered, gb / ngrams, counts[0], counts[1], counts[2]);
}

Bytes reverse_complement(const Bytes& pattern) {
    Bytes out(pattern.rbegin(), pattern.rend());
    for (auto& b : out) b = b == 'A' ? 'T' : b == 'C' ? 'G' : b == 'G' ? 'C' : 'A';
    return out;
}

const char* strategy_name(korvane::PatternStrategy strategy) {
    switch (strategy) {
        case korvane::PatternStrategy::scan:
            return "scan";
        case korvane::PatternStrategy::filtered_ngrams:
            return "ngrams";
        case korvane::PatternStrategy::shared_filter:
            return "shared";
        case korvane::PatternStrategy::neighbourhood:
            return "neighbourhood";
        case korvane::PatternStrategy::short_bitmap:
            return "short";
    }
    return "?";
}

// Few short patterns on both strands: the set against one pattern's search.
void short_rows(std::size_t mib) {
    const Bytes text = random_dna(mib << 20, 11);
    const double positions = static_cast<double>(text.size());
    for (auto [m, k] : {std::pair<std::size_t, std::size_t>{20, 2}, {32, 3}}) {
        std::mt19937_64 rng(17);
        std::vector<Bytes> all;
        for (std::size_t i = 0; i < 1000; ++i) {
            // One in two drawn from the text, so that some windows match.
            Bytes p = random_dna(m, static_cast<unsigned>(1000 + i));
            if (i % 2 == 0) {
                const std::size_t at = rng() % (text.size() - m);
                p.assign(text.begin() + static_cast<long>(at),
                         text.begin() + static_cast<long>(at + m));
            }
            all.push_back(p);
        }
        double one = 0;
        for (std::size_t count : {1, 10, 100, 1000}) {
            std::vector<Bytes> patterns;
            for (std::size_t i = 0; i < count; ++i) {
                patterns.push_back(all[i]);
                patterns.push_back(reverse_complement(all[i]));
            }
            const auto set = build_set(patterns, k);
            std::size_t hits = 0;
            const double seconds = median_seconds(5, [&] {
                CountMultiSink sink;
                set->search(0, set->size(), text.data(), text.size(), text.size(), sink);
                hits = sink.count;
            });
            if (count == 1) one = seconds;
            std::size_t chosen[5] = {};
            for (std::size_t p = 0; p < set->size(); ++p) {
                ++chosen[static_cast<std::size_t>(set->strategy(p))];
            }
            std::printf("m=%zu k=%zu %4zu patterns x2: %7.3f ns/position (%7.1f ms; one x count "
                        "%8.1f ms)  hits %zu  [",
                        m, k, count, seconds / positions * 1e9, seconds * 1e3,
                        one * 1e3 * static_cast<double>(count), hits);
            for (std::size_t s = 0; s < 5; ++s) {
                if (chosen[s] != 0) {
                    std::printf(" %s %zu", strategy_name(static_cast<korvane::PatternStrategy>(s)),
                                chosen[s]);
                }
            }
            std::printf(" ]\n");
        }
    }
}

// Binary mode keeps the bytes as they are on disk, so line ends reach the caller unchanged.
Bytes read_file(const char* path) {
    std::ifstream file(path, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

}  // namespace

int main(int argc, char** argv) {
    std::printf("kernel %s\n", korvane::path_name(korvane::active_path()));
    if (argc >= 2 && std::string(argv[1]) == "short") {
        short_rows(argc >= 3 ? std::stoul(argv[2]) : 100);
        return 0;
    }
    if (argc == 3) {
        const Bytes genome = read_file(argv[1]);
        const Bytes lines = read_file(argv[2]);
        std::vector<Bytes> prefixes;
        Bytes current;
        for (std::uint8_t b : lines) {
            if (b == '\n') {
                if (!current.empty()) prefixes.push_back(current);
                current.clear();
            } else {
                current.push_back(b);
            }
        }
        many_row("lambda, 2000 prefixes of 32, k=3", prefixes, genome, 3, 21);
    }
    const Bytes dna = random_dna(5'000'000, 1);
    std::vector<Bytes> probes;
    std::mt19937_64 rng(3);
    for (int i = 0; i < 100000; ++i) {
        const std::size_t at = rng() % (dna.size() - 24);
        Bytes p(dna.begin() + static_cast<long>(at), dna.begin() + static_cast<long>(at + 24));
        if (i % 2) p[rng() % 24] = 'A';
        if (i % 4 == 1)
            probes.push_back(random_dna(24, static_cast<unsigned>(i)));
        else
            probes.push_back(p);
    }
    many_row("100000 x 24 vs 5 MB, k=2", probes, dna, 2, 3);

    std::vector<Bytes> adapters;
    for (int i = 0; i < 20; ++i) adapters.push_back(random_dna(20 + i % 14, 100 + i));
    reads_row(adapters, 2, 1'000'000, 150);

    const Bytes big = random_dna(64 << 20, 5);
    for (auto [m, k] :
         {std::pair<std::size_t, std::size_t>{32, 2}, {64, 3}, {128, 8}, {16, 3}, {24, 2}}) {
        single_row(m, k, big);
    }
    return 0;
}
