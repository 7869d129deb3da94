// Speed of the lp search under the case-blind, IUPAC and bases rules beside the exact
// search with the same pattern length and k, one core, on every path this CPU
// runs. The rules' starts are checked against the scalar path's first.
//   rules_bench DNA_FILE TEXT_FILE [rounds [paths]]   (paths: e.g. "avx2,avx512")
// Prints one line per case and path: median and spread of each, and the
// rule's speed as a fraction of the exact search's (higher is better).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "dispatch/path_choice.hpp"
#include "lp/lp_search.hpp"
#include "common/match_rule.hpp"

namespace {

using korvane::Path;
using korvane::MatchRule;
using Bytes = std::vector<std::uint8_t>;

struct Collect final : korvane::MatchSink {
    std::vector<std::size_t> starts;
    bool accept(std::size_t start) noexcept override {
        starts.push_back(start);
        return true;
    }
};

Bytes read_file(const char* path) {
    std::ifstream file(path, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

double run(Path kernel, MatchRule rule, const Bytes& pattern, const Bytes& text, std::size_t k,
           Collect& out) {
    out.starts.clear();
    const auto t0 = std::chrono::steady_clock::now();
    korvane::search_lp_rule_using(kernel, rule, pattern.data(), pattern.size(), text.data(),
                                  text.size(), k, out);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// The pattern under a rule: a window of the text with every fifth position
// made degenerate (R, Y, S, W, K, M, N in turn), with its case flipped, or,
// under bases, every fifth position in lower case, T as U at every seventh
// and N at every eleventh.
Bytes rule_pattern(MatchRule rule, const Bytes& window) {
    Bytes pattern = window;
    static const char codes[] = "RYSWKMN";
    for (std::size_t q = 0; q < pattern.size(); ++q) {
        std::uint8_t& byte = pattern[q];
        if (rule == MatchRule::degenerate) {
            if (korvane::iupac_code_bases(byte) == 0) byte = 'N';
            if (q % 5 == 2) byte = static_cast<std::uint8_t>(codes[(q / 5) % 7]);
        } else if (rule == MatchRule::bases) {
            if (q % 5 == 1) byte |= 0x20;
            if (q % 7 == 3 && (byte | 0x20) == 't') byte = 'U';
            if (q % 11 == 5) byte = 'N';
        } else if ((byte | 0x20) >= 'a' && (byte | 0x20) <= 'z') {
            byte ^= 0x20;
        }
    }
    return pattern;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t half = values.size() / 2;
    return values.size() % 2 ? values[half] : (values[half - 1] + values[half]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s DNA_FILE TEXT_FILE [rounds]\n", argv[0]);
        return 2;
    }
    const Bytes dna = read_file(argv[1]);
    const Bytes english = read_file(argv[2]);
    const int rounds = argc > 3 ? std::atoi(argv[3]) : 7;
    const std::string paths = argc > 4 ? argv[4] : "scalar,avx2,avx512";
    struct Text {
        const char* name;
        const Bytes* bytes;
    } const texts[] = {{"random DNA", &dna}, {"English-like text", &english}};
    const Path kernels[] = {Path::scalar, Path::avx2, Path::avx512};
    const MatchRule rules[] = {MatchRule::degenerate, MatchRule::bases, MatchRule::ignore_case};

    std::printf("| text | m | k | rule | path | exact MB/s | rule MB/s | rule / exact (spread) |\n");
    std::printf("|---|---|---|---|---|---|---|---|\n");
    for (const Text& t : texts) {
        const Bytes& text = *t.bytes;
        for (std::size_t m : {20, 32}) {
            for (std::size_t k : {2, 3}) {
                const Bytes window(text.begin() + text.size() / 3,
                                   text.begin() + text.size() / 3 + m);
                for (MatchRule rule : rules) {
                    const Bytes pattern = rule_pattern(rule, window);
                    // The reference: the scalar path, or the first path run.
                    Collect reference;
                    bool have_reference = false;
                    for (Path kernel : kernels) {
                        if (!korvane::path_supported(kernel) ||
                            paths.find(korvane::path_name(kernel)) == std::string::npos) {
                            continue;
                        }
                        const int path_rounds = kernel == Path::scalar ? 3 : rounds;
                        std::vector<double> exact_times, rule_times, ratios;
                        for (int round = 0; round < path_rounds; ++round) {
                            Collect got;
                            const double exact =
                                run(kernel, MatchRule::exact, window, text, k, got);
                            const double ruled = run(kernel, rule, pattern, text, k, got);
                            if (!have_reference) {
                                reference = got;
                                have_reference = true;
                            }
                            if (got.starts != reference.starts) {
                                std::printf("%s m=%zu: %s path differs from scalar\n", t.name,
                                            m, korvane::path_name(kernel));
                                return 1;
                            }
                            exact_times.push_back(exact);
                            rule_times.push_back(ruled);
                            ratios.push_back(exact / ruled);
                        }
                        const double mb = static_cast<double>(text.size()) / 1e6;
                        std::printf(
                            "| %s | %zu | %zu | %s | %s | %.0f | %.0f | %.2f (%.2f-%.2f) |\n",
                            t.name, m, k,
                            rule == MatchRule::degenerate ? "degenerate" : rule == MatchRule::bases ? "bases" : "ignore_case",
                            korvane::path_name(kernel), mb / median(exact_times),
                            mb / median(rule_times), median(ratios),
                            *std::min_element(ratios.begin(), ratios.end()),
                            *std::max_element(ratios.begin(), ratios.end()));
                        std::fflush(stdout);
                    }
                }
            }
        }
    }
    return 0;
}
