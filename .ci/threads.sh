#!/usr/bin/env bash
# Builds the threaded fuzz targets' checks (the line-break copy, the FASTA scan,
# the parallel search) with ThreadSanitizer and runs each on pseudo-random
# inputs on every path: the helper threads take their tasks without a lock.
#   KORVANE_THREADS_INPUTS  number of random inputs (default 1500)
set -euo pipefail
cd "$(dirname "$0")/.."
. .ci/hardening-common.sh
ensure_apt_packages g++ libtsan2

out="$(mktemp -d)"
trap 'rm -rf "$out"' EXIT
targets=(lines scan parallel)
for target in "${targets[@]}"; do
    g++ -std=c++17 -O1 -g -fsanitize=thread -Wall -Wextra -Werror -pthread -Isrc/search \
        src/search/*/*.cpp "fuzz/fuzz_$target.cpp" fuzz/replay_main.cpp -o "$out/$target" &
done
wait
export TSAN_OPTIONS="halt_on_error=1:exitcode=66"
status=0
for target in "${targets[@]}"; do
    # A path the CPU lacks runs the plain one: no harm, only repeated.
    for kernel in avx512 avx2 scalar; do
        echo "threads: $target with KORVANE_KERNEL=$kernel"
        KORVANE_KERNEL="$kernel" "$out/$target" --random "${KORVANE_THREADS_INPUTS:-1500}" ||
            status=1
    done
done
exit "$status"
