// Throughput of each lp kernel, one core, on benchmarks/data.py's random DNA
// and English-like text, 16 MiB each (benchmarks/kernels.sh lp [rounds]).
// Every kernel must return the scalar kernel's starts before its time counts.
// Rounds are interleaved and the best kept, so that noise from other work on
// the machine hits every kernel alike.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "../workload_file.hpp"
#include "dispatch/path_choice.hpp"
#include "lp/lp_search.hpp"

namespace {

using korvane::Path;

struct Collect final : korvane::MatchSink {
    std::vector<std::size_t> starts;
    bool accept(std::size_t start) noexcept override {
        starts.push_back(start);
        return true;
    }
};

double seconds(Path kernel, const std::vector<std::uint8_t>& subsequence,
               const std::vector<std::uint8_t>& sequence, std::size_t k, Collect& out) {
    out.starts.clear();
    const auto t0 = std::chrono::steady_clock::now();
    korvane::search_lp_using(kernel, subsequence.data(), subsequence.size(), sequence.data(),
                             sequence.size(), k, out);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: lp_kernels_bench DNA_FILE TEXT_FILE [rounds]\n");
        return 2;
    }
    const std::size_t n = std::size_t{16} << 20;
    const auto dna = read_workload(argv[1], n);
    const auto text = read_workload(argv[2], n);
    const int rounds = argc > 3 ? std::atoi(argv[3]) : 10;
    struct Case {
        const char* name;
        const std::vector<std::uint8_t>* sequence;
        std::size_t m, k;
    } const cases[] = {{"DNA m=32 k=2", &dna, 32, 2},
                       {"DNA m=128 k=8", &dna, 128, 8},
                       {"text m=16 k=3", &text, 16, 3}};
    const Path kernels[] = {Path::scalar, Path::avx2, Path::avx512};

    std::printf("| case | kernel | GB/s | ms | x scalar |\n|---|---|---|---|---|\n");
    for (const Case& c : cases) {
        const std::vector<std::uint8_t> subsequence(c.sequence->begin() + n / 3,
                                                    c.sequence->begin() + n / 3 + c.m);
        Collect plain;
        double best[3] = {1e300, 1e300, 1e300};
        for (int round = 0; round < rounds; ++round) {
            for (int i = 0; i < 3; ++i) {
                if (!korvane::path_supported(kernels[i])) continue;
                if (i == 0 && round >= 2) continue;  // the scalar kernel is slow and steady
                Collect got;
                const double t = seconds(kernels[i], subsequence, *c.sequence, c.k, got);
                if (i == 0) plain = got;
                if (got.starts != plain.starts) {
                    std::printf("%s: %s kernel differs from scalar\n", c.name,
                                korvane::path_name(kernels[i]));
                    return 1;
                }
                if (t < best[i]) best[i] = t;
            }
        }
        for (int i = 0; i < 3; ++i) {
            if (!korvane::path_supported(kernels[i])) continue;
            std::printf("| %s | %s | %.3f | %.2f | %.1f |\n", c.name,
                        korvane::path_name(kernels[i]), n / best[i] / 1e9, best[i] * 1e3,
                        best[0] / best[i]);
        }
    }
    return 0;
}
