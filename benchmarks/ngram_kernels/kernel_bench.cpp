// Times search_ngrams_using on each kernel over 16 MiB of random DNA and of
// English-like text, without the interpreter in the way.
//
//   cmake -S . -B build/bench -DKORVANE_BENCHMARKS=ON && cmake --build build/bench --target kernel_bench
//   taskset -c 5 build/bench/benchmarks/kernel_bench
#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "ngram_search.hpp"

using korvane::Kernel;

namespace {

struct CountSink final : korvane::MatchSink {
    std::size_t count = 0;
    bool accept(std::size_t) noexcept override {
        ++count;
        return true;
    }
};

std::vector<std::uint8_t> random_dna(std::size_t n, unsigned seed) {
    std::mt19937_64 rng(seed);
    std::vector<std::uint8_t> v(n);
    for (auto& b : v) b = "ACGT"[rng() & 3];
    return v;
}

std::vector<std::uint8_t> english_like(std::size_t n, unsigned seed) {
    static const char* const words[] = {
        "the", "of", "and", "to", "in", "a", "is", "that", "for", "it", "as", "was", "with",
        "be", "by", "on", "not", "he", "this", "are", "or", "his", "from", "at", "which",
        "but", "have", "an", "they", "you", "were", "her", "she", "there", "been", "one",
        "all", "we", "their", "has", "would", "when", "if", "so", "no", "will", "more",
        "can", "what", "out", "up", "who", "them", "some", "said", "into", "could", "time"};
    const std::size_t count = sizeof words / sizeof *words;
    std::mt19937_64 rng(seed);
    std::vector<double> weights(count);
    for (std::size_t i = 0; i < count; ++i) weights[i] = 1.0 / static_cast<double>(i + 1);
    std::discrete_distribution<std::size_t> pick(weights.begin(), weights.end());
    std::vector<std::uint8_t> v;
    v.reserve(n + 16);
    while (v.size() < n) {
        const char* w = words[pick(rng)];
        v.insert(v.end(), w, w + std::strlen(w));
        v.push_back((rng() % 12 == 0) ? '\n' : ' ');
    }
    v.resize(n);
    return v;
}

std::vector<std::uint8_t> mutated(const std::uint8_t* from, std::size_t m, std::size_t edits,
                                  unsigned seed) {
    std::mt19937_64 rng(seed);
    std::vector<std::uint8_t> p(from, from + m);
    for (std::size_t i = 0; i < edits; ++i) p[rng() % m] ^= 0x20;
    return p;
}

double best_seconds(Kernel kernel, const std::vector<std::uint8_t>& pattern,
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
    const std::size_t n = std::size_t{16} << 20;
    const auto dna = random_dna(n, 1);
    const auto text = english_like(n, 3);
    struct Case {
        const char* name;
        const std::vector<std::uint8_t>* data;
        std::size_t m, k;
    } cases[] = {{"dna m=32 k=2", &dna, 32, 2},   {"dna m=64 k=3", &dna, 64, 3},
                 {"text m=24 k=2", &text, 24, 2}, {"dna m=16 k=0", &dna, 16, 0},
                 {"dna m=20 k=2", &dna, 20, 2},   {"text m=64 k=1", &text, 64, 1}};
    const char* only = argc > 1 ? argv[1] : nullptr;
    std::printf("%-16s %10s %10s %10s %8s %8s\n", "case", "scalar", "avx2", "avx512", "avx2 x",
                "avx512 x");
    for (const Case& c : cases) {
        if (only && std::strstr(c.name, only) == nullptr) continue;
        const auto pattern = mutated(c.data->data() + n / 3, c.m, c.k, 7);
        double seconds[3] = {0, 0, 0};
        std::size_t hits[3] = {0, 0, 0};
        const Kernel kernels[] = {Kernel::scalar, Kernel::avx2, Kernel::avx512};
        for (int i = 0; i < 3; ++i) {
            if (!korvane::kernel_supported(kernels[i])) continue;
            seconds[i] = best_seconds(kernels[i], pattern, *c.data, c.k, hits[i]);
        }
        if (hits[1] != hits[0] || hits[2] != hits[0]) std::printf("hit counts differ!\n");
        std::printf("%-16s %7.3f GB/s %7.3f GB/s %7.3f GB/s %7.2fx %7.2fx\n", c.name,
                    n / seconds[0] / 1e9, n / seconds[1] / 1e9, n / seconds[2] / 1e9,
                    seconds[0] / seconds[1], seconds[0] / seconds[2]);
    }
    return 0;
}
