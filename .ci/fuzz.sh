#!/usr/bin/env bash
# Builds the libFuzzer targets in fuzz/ with clang (ASan + UBSan) and runs each
# from the seed corpus for a bounded time. Every target compares the searches
# on every kernel this CPU runs against a naive implementation.
#   KORVANE_FUZZ_SECONDS  time for all targets together (default 120)
#   KORVANE_FUZZ_BUILD    build folder (default build/fuzz)
set -euo pipefail
cd "$(dirname "$0")/.."
. .ci/hardening-common.sh

total_seconds="${KORVANE_FUZZ_SECONDS:-120}"
build="${KORVANE_FUZZ_BUILD:-build/fuzz}"

ensure_apt_packages clang cmake
# libFuzzer's runtime comes in a package named after clang's major version.
if [ ! -f "$(clang++ -print-file-name=libclang_rt.fuzzer-x86_64.a)" ]; then
    clang_major="$(clang++ -dumpversion | cut -d. -f1)"
    ensure_apt_packages "libclang-rt-${clang_major}-dev"
fi

CXX=clang++ cmake -S . -B "$build" -DKORVANE_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
targets=(korvane_fuzz_search korvane_fuzz_rules korvane_fuzz_many korvane_fuzz_short korvane_fuzz_parallel
         korvane_fuzz_lines korvane_fuzz_scan korvane_fuzz_rows korvane_fuzz_order)
cmake --build "$build" --parallel "$(nproc)" --target "${targets[@]}" >/dev/null

seconds_each=$(( total_seconds / ${#targets[@]} ))
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
status=0
for target in "${targets[@]}"; do
    mkdir -p "$work/$target"
    echo "fuzz: $target for ${seconds_each}s"
    if ! "$build/fuzz/$target" -max_total_time="$seconds_each" -max_len=1024 -timeout=20 \
            -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$work/" \
            "$work/$target" fuzz/corpus >"$work/$target.log" 2>&1; then
        status=1
        # From the first report on: the sanitizer's or the target's own.
        awk '/ERROR: |MISMATCH|runtime error|deadly signal/ {on = 1} on' "$work/$target.log" |
            head -n 80
        for artifact in "$work"/crash-* "$work"/timeout-* "$work"/oom-*; do
            [ -f "$artifact" ] || continue
            echo "failing input $artifact:"
            od -A d -t x1 "$artifact" | head -n 20
        done
    else
        grep -E '^(Done|stat::number_of_executed_units|stat::new_units_added)' "$work/$target.log"
    fi
done
[ "$status" = 0 ] && echo "fuzz: all targets clean"
exit "$status"
