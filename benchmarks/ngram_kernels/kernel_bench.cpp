// Times search_ngrams_using on each kernel over 16 MiB of random DNA and of
// English-like text, without the interpreter in the way.
//
//   benchmarks/kernels.sh ngrams [case]
#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

#include "../workload_file.hpp"
#include "ngram/ngram_search.hpp"

using korvane::Path;

namespace {

// Measures the n-gram search in GB/s on each supported kernel and prints one row per case with the
// speedups over scalar. main takes a piece of the workload, has mutated() alter it, and passes it
// to best_seconds, which returns the fastest of five runs and the number of hits. The hit counts
// are compared before the row is printed, and a difference ends the program with 1.
struct CountSink final : korvane::MatchSink {
    std::size_t count = 0;
    bool accept(std::size_t) noexcept override {
        ++count;
        return true;
    }
};

// Flipping bit 0x20 changes the case of a letter: A (0x41) becomes a (0x61). Two edits on the same
// position cancel out, so edits is an upper limit on the mismatches. As main passes k for it, the
// place the pattern came from still matches within k.
std::vector<std::uint8_t> mutated(const std::uint8_t* from, std::size_t m, std::size_t edits,
                                  unsigned seed) {
    std::mt19937_64 rng(seed);
    std::vector<std::uint8_t> p(from, from + m);
    for (std::size_t i = 0; i < edits; ++i) p[rng() % m] ^= 0x20;
    return p;
}

double best_seconds(Path kernel, const std::vector<std::uint8_t>& pattern,
                    const std::vector<std::uint8_t>& text, std::size_t k, std::size_t& hits) {
    double best = 1e30;
    for (int round = 0; round < 5; ++round) {
        CountSink sink;
        const auto t0 = std::chrono::steady_clock::now();
        korvane::search_ngrams_using(kernel, pattern.data(), pattern.size(), text.data(),
                                     text.size(), k, sink);
        const double s =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        if (s < best) best = s;
        hits = sink.count;
    }
    return best;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: kernel_bench DNA_FILE TEXT_FILE [case]\n");
        return 2;
    }
    const std::size_t n = std::size_t{16} << 20;
    const auto dna = read_workload(argv[1], n);
    const auto text = read_workload(argv[2], n);
    struct Case {
        const char* name;
        const std::vector<std::uint8_t>* data;
        std::size_t m, k;
    } cases[] = {{"dna m=32 k=2", &dna, 32, 2},   {"dna m=64 k=3", &dna, 64, 3},
                 {"text m=24 k=2", &text, 24, 2}, {"dna m=16 k=0", &dna, 16, 0},
                 {"dna m=20 k=2", &dna, 20, 2},   {"text m=64 k=1", &text, 64, 1}};
    const char* only = argc > 3 ? argv[3] : nullptr;
    std::printf("%-16s %10s %10s %10s %8s %8s\n", "case", "scalar", "avx2", "avx512", "avx2 x",
                "avx512 x");
    for (const Case& c : cases) {
        if (only && std::strstr(c.name, only) == nullptr) continue;
        const auto pattern = mutated(c.data->data() + n / 3, c.m, c.k, 7);
        double seconds[3] = {0, 0, 0};
        std::size_t hits[3] = {0, 0, 0};
        const Path kernels[] = {Path::scalar, Path::avx2, Path::avx512};
        for (int i = 0; i < 3; ++i) {
            if (!korvane::path_supported(kernels[i])) continue;
            seconds[i] = best_seconds(kernels[i], pattern, *c.data, c.k, hits[i]);
        }
        // Every path this CPU runs must find what the scalar one finds.
        for (int i = 1; i < 3; ++i) {
            if (korvane::path_supported(kernels[i]) && hits[i] != hits[0]) {
                std::printf("%s: %s finds %zu starts, scalar %zu\n", c.name,
                            korvane::path_name(kernels[i]), hits[i], hits[0]);
                return 1;
            }
        }
        std::printf("%-16s", c.name);
        for (int i = 0; i < 3; ++i) {
            if (korvane::path_supported(kernels[i])) {
                std::printf(" %7.3f GB/s", n / seconds[i] / 1e9);
            } else {
                std::printf(" %12s", "-");
            }
        }
        for (int i = 1; i < 3; ++i) {
            if (korvane::path_supported(kernels[i])) {
                std::printf(" %7.2fx", seconds[0] / seconds[i]);
            } else {
                std::printf(" %8s", "-");
            }
        }
        std::printf("\n");
    }
    return 0;
}
