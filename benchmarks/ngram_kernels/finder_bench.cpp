// Times find_exact_ngram_using on each kernel over random DNA held in cache
// (64 KiB by default, or the KiB given), for needles whose sum no window has,
// needles that are absent, and needles found early.
//
//   benchmarks/kernels.sh finder [KiB]
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <random>
#include <vector>
#include "ngram/ngram_finder.hpp"
using namespace korvane;
int main(int argc, char** argv) {
    std::mt19937_64 rng(1);
    const size_t n = (argc > 1 ? atol(argv[1]) : 64) << 10;
    std::vector<uint8_t> hay(n);
    for (auto& b : hay) b = "ACGT"[rng() & 3];
    struct { const char* name; std::vector<uint8_t> needle; } cases[] = {
        {"no window sum d=10", {'A', 255,255,255,255,255,255,255,255,255}},
        {"absent d=10", {'A','C','G','T','T','G','C','A','A','G'}},
        {"absent d=16", {'A','C','G','T','T','G','C','A','A','G','T','T','A','C','C','G'}},
        {"found d=6", {'A','C','G','T','T','G'}},
    };
    for (auto& c : cases) {
        uint32_t sum = ngram_byte_sum(c.needle.data(), c.needle.size());
        double best[3] = {1e9, 1e9, 1e9}; size_t found = 0;
        Path ks[3] = {Path::scalar, Path::avx2, Path::avx512};
        for (int r = 0; r < 25; ++r) for (int ki = 0; ki < 3; ++ki) {
            auto t0 = std::chrono::steady_clock::now();
            for (int i = 0; i < (int)(1 + (1 << 20) / n); ++i) {
                const uint8_t* p = find_exact_ngram_using(ks[ki], hay.data(), n, c.needle.data(), c.needle.size(), sum);
                found += p ? (size_t)(p - hay.data()) : 1;
            }
            double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
            if (s < best[ki]) best[ki] = s;
        }
        printf("%-18s", c.name);
        for (int ki = 0; ki < 3; ++ki) printf("  %s %.3f ns/B", path_name(ks[ki]), best[ki] / ((1 + (1 << 20) / n) * (double)n) * 1e9);
        printf("  x%.2f x%.2f\n", best[0]/best[1], best[0]/best[2]);
    }
}
