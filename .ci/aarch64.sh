#!/usr/bin/env bash
# Cross-compiles the search code for aarch64, where only the scalar path
# exists, and runs four fuzz targets' checks under user-mode emulation: the
# search's seed corpus and a few thousand pseudo-random inputs against the naive
# search, and random inputs against the line-break copy's, the FASTA scan's and
# the rows' models.
#   KORVANE_AARCH64_INPUTS  number of random inputs (default 3000)
set -euo pipefail
cd "$(dirname "$0")/.."
. .ci/hardening-common.sh
ensure_apt_packages g++-aarch64-linux-gnu qemu-user-static

out="$(mktemp -d)"
trap 'rm -rf "$out"' EXIT
aarch64-linux-gnu-g++ -std=c++17 -O2 -Wall -Wextra -Werror -static -Isrc/search \
    src/search/*/*.cpp fuzz/fuzz_search.cpp fuzz/replay_main.cpp -o "$out/replay"
qemu-aarch64-static "$out/replay" --random "${KORVANE_AARCH64_INPUTS:-3000}" fuzz/corpus
# The line-break copy's plain form (x86-64 always has its SSE2 form): random inputs.
aarch64-linux-gnu-g++ -std=c++17 -O2 -Wall -Wextra -Werror -static -pthread -Isrc/search \
    src/search/*/*.cpp fuzz/fuzz_lines.cpp fuzz/replay_main.cpp -o "$out/replay_lines"
qemu-aarch64-static "$out/replay_lines" --random "${KORVANE_AARCH64_INPUTS:-3000}"
# The FASTA scan on the plain path, its threads under the emulator's own timing (which
# once showed a race in the helper threads that native runs had not): random inputs.
aarch64-linux-gnu-g++ -std=c++17 -O2 -Wall -Wextra -Werror -static -pthread -Isrc/search \
    src/search/*/*.cpp fuzz/fuzz_scan.cpp fuzz/replay_main.cpp -o "$out/replay_scan"
qemu-aarch64-static "$out/replay_scan" --random "${KORVANE_AARCH64_INPUTS:-3000}"
# The command's rows (word-at-a-time text checks): random inputs against their model.
aarch64-linux-gnu-g++ -std=c++17 -O2 -Wall -Wextra -Werror -static -Isrc/search \
    src/search/rows/*.cpp fuzz/fuzz_rows.cpp fuzz/replay_main.cpp -o "$out/replay_rows"
qemu-aarch64-static "$out/replay_rows" --random "${KORVANE_AARCH64_INPUTS:-3000}"
# The rows' order and their texts read on their strands: random inputs against their model.
aarch64-linux-gnu-g++ -std=c++17 -O2 -Wall -Wextra -Werror -static -Isrc/search \
    src/search/rows/*.cpp fuzz/fuzz_order.cpp fuzz/replay_main.cpp -o "$out/replay_order"
qemu-aarch64-static "$out/replay_order" --random "${KORVANE_AARCH64_INPUTS:-3000}"
