#!/usr/bin/env bash
# Cross-compiles the search code for aarch64, where only the scalar path
# exists, and runs the fuzz target's checks under user-mode emulation: the
# seed corpus and a few thousand pseudo-random inputs against the naive search.
#   KORVANE_AARCH64_INPUTS  number of random inputs (default 3000)
set -euo pipefail
cd "$(dirname "$0")/.."
. .ci/hardening-common.sh
ensure_apt_packages g++-aarch64-linux-gnu qemu-user-static

out="$(mktemp -d)"
trap 'rm -rf "$out"' EXIT
aarch64-linux-gnu-g++ -std=c++17 -O2 -Wall -Wextra -Werror -static -Isrc/search \
    src/search/*.cpp fuzz/fuzz_search.cpp fuzz/replay_main.cpp -o "$out/replay"
qemu-aarch64-static "$out/replay" --random "${KORVANE_AARCH64_INPUTS:-3000}" fuzz/corpus
