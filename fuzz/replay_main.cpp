// Drives the fuzz target without libFuzzer: every file named on the command
// line (or found in a named folder), then a run of pseudo-random inputs. Used
// where libFuzzer is not at hand, such as an emulated foreign architecture.
//   replay [--random N] PATH...
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

void run_file(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    const std::vector<char> bytes((std::istreambuf_iterator<char>(file)),
                                  std::istreambuf_iterator<char>());
    LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
}

// xorshift64: the same inputs on every run and every machine.
std::uint64_t next_random(std::uint64_t& state) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
}

}  // namespace

int main(int argc, char** argv) {
    std::size_t random_inputs = 0;
    std::size_t files = 0;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--random") == 0 && i + 1 < argc) {
            random_inputs = std::strtoull(argv[++i], nullptr, 10);
            continue;
        }
        const std::filesystem::path path(argv[i]);
        if (std::filesystem::is_directory(path)) {
            for (const auto& entry : std::filesystem::directory_iterator(path)) {
                run_file(entry.path());
                ++files;
            }
        } else {
            run_file(path);
            ++files;
        }
    }
    std::uint64_t state = 0x9e3779b97f4a7c15ULL;
    std::vector<std::uint8_t> input;
    for (std::size_t i = 0; i < random_inputs; ++i) {
        input.resize(5 + next_random(state) % 600);
        for (auto& byte : input) byte = static_cast<std::uint8_t>(next_random(state));
        LLVMFuzzerTestOneInput(input.data(), input.size());
    }
    std::printf("replay: %zu files and %zu random inputs, no mismatch\n", files, random_inputs);
    return 0;
}
