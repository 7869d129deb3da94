// Reads a workload that benchmarks/data.py made (benchmarks/kernels.sh passes
// the paths), so that the C++ tools time the inputs the benchmark suite does.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

// The first size bytes of the file (the workload files only ever grow: a
// shorter sequence is a prefix of a longer one).
inline std::vector<std::uint8_t> read_workload(const char* path, std::size_t size) {
    std::FILE* file = std::fopen(path, "rb");
    if (file == nullptr) {
        std::fprintf(stderr, "cannot open workload %s (run benchmarks/data.py)\n", path);
        std::exit(2);
    }
    std::vector<std::uint8_t> bytes;
    std::uint8_t chunk[1 << 16];
    while (bytes.size() < size) {
        const std::size_t got = std::fread(chunk, 1, sizeof(chunk), file);
        if (got == 0) break;
        bytes.insert(bytes.end(), chunk, chunk + got);
    }
    std::fclose(file);
    if (bytes.size() < size) {
        std::fprintf(stderr, "workload %s holds fewer than %zu bytes\n", path, size);
        std::exit(2);
    }
    bytes.resize(size);
    return bytes;
}
