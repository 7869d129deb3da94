#!/usr/bin/env bash
# Builds the C++ benchmark tools with the search library (release flags) and
# runs the lp kernel micro-benchmark on one core: ./run.sh [rounds] [cpu]
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="${KORVANE_BENCH_BUILD:-$root/build/bench}"
cmake -S "$root" -B "$build" -DKORVANE_BENCHMARKS=ON -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" --parallel 4 --target lp_kernels_bench >/dev/null
taskset -c "${2:-1}" "$build/benchmarks/lp_kernels_bench" "${1:-10}"
