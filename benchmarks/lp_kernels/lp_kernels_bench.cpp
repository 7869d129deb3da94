// Throughput of each lp kernel, one core, on benchmarks/data.py's random DNA
// and English-like text, 16 MiB each (benchmarks/kernels.sh lp [rounds]).
// Every kernel must return the scalar kernel's starts before its time counts.
// Rounds are interleaved and the best kept, so that noise from other work on
// the machine hits every kernel alike. A second table: a pattern and its
// reverse complement on DNA, both strands as the command searches them, by
// the joint scan (one pass) against two rolling scans, on each path, the
// median of the rounds.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "../workload_file.hpp"
#include "dispatch/path_choice.hpp"
#include "dispatch/path_operations.hpp"
#include "lp/lp_joint.hpp"
#include "lp/lp_search.hpp"

namespace {

using korvane::Path;

// Times each kernel over whole workloads and prints a Markdown table of speeds against the scalar
// kernel. For each case, main cuts a pattern out of the workload, and seconds() runs one kernel on
// it with a Collect sink that keeps the reported starts. The scalar run of a round comes first,
// and its starts become the reference for the wider kernels. A difference ends the program with 1
// before that time is recorded.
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

std::vector<std::uint8_t> reverse_complement(const std::vector<std::uint8_t>& pattern) {
    std::vector<std::uint8_t> out(pattern.rbegin(), pattern.rend());
    for (auto& base : out) {
        base = base == 'A' ? 'T' : base == 'C' ? 'G' : base == 'G' ? 'C' : base == 'T' ? 'A' : base;
    }
    return out;
}

double median(std::vector<double> times) {
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

// Both strands of one pattern: the joint scan's pass, or two rolling scans.
double both_strands(Path kernel, bool joint, const std::vector<std::uint8_t> (&strands)[2],
                    const std::vector<std::uint8_t>& sequence, std::size_t k,
                    Collect (&out)[2]) {
    korvane::JointKeys keys;
    keys.rule = korvane::MatchRule::exact;
    std::vector<std::uint8_t> numbers[2];
    korvane::JointPattern patterns[2];
    for (int s = 0; s < 2; ++s) {
        out[s].starts.clear();
        numbers[s].resize(strands[s].size());
        for (std::size_t q = 0; q < strands[s].size(); ++q) keys.add(strands[s][q], numbers[s][q]);
        patterns[s] = {numbers[s].data(), strands[s].size(), {0, 0},
                       sequence.size() - strands[s].size() + 1, &out[s]};
    }
    const auto t0 = std::chrono::steady_clock::now();
    if (joint) {
        korvane::path_operations(kernel).scan_joint(keys, patterns, 2, sequence.data(),
                                                    sequence.size(), k);
    } else {
        for (int s = 0; s < 2; ++s) {
            korvane::search_lp_using(kernel, strands[s].data(), strands[s].size(),
                                     sequence.data(), sequence.size(), k, out[s]);
        }
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

int strands_table(const std::vector<std::uint8_t>& dna, int rounds) {
    const std::size_t n = dna.size();
    const Path kernels[] = {Path::scalar, Path::avx2, Path::avx512};
    std::printf("\n| both strands on DNA | kernel | joint scan GB/s | two rolling scans GB/s "
                "| joint x |\n|---|---|---|---|---|\n");
    for (const std::size_t m : {20, 32}) {
        const std::size_t k = m == 20 ? 2 : 3;
        const std::vector<std::uint8_t> pattern(dna.begin() + n / 3, dna.begin() + n / 3 + m);
        const std::vector<std::uint8_t> strands[2] = {pattern, reverse_complement(pattern)};
        for (const Path kernel : kernels) {
            if (!korvane::path_supported(kernel)) continue;
            std::vector<double> times[2];
            // The plain path's two rolling scans take seconds: fewer rounds.
            const int own_rounds = kernel == Path::scalar ? 3 : rounds;
            for (int round = 0; round < own_rounds; ++round) {
                Collect found[2][2];
                for (int joint = 0; joint < 2; ++joint) {
                    times[joint].push_back(
                        both_strands(kernel, joint == 1, strands, dna, k, found[joint]));
                }
                for (int s = 0; s < 2; ++s) {
                    if (found[0][s].starts != found[1][s].starts) {
                        std::printf("m=%zu: %s joint scan differs\n", m, korvane::path_name(kernel));
                        return 1;
                    }
                }
            }
            const double scans = median(times[0]), joint = median(times[1]);
            std::printf("| m=%zu k=%zu | %s | %.2f | %.2f | %.2f |\n", m, k,
                        korvane::path_name(kernel), n / joint / 1e9, n / scans / 1e9,
                        scans / joint);
        }
    }
    return 0;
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
    return strands_table(dna, rounds);
}
