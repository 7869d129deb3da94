#!/usr/bin/env bash
# Builds the lp kernel micro-benchmark beside the search sources (release flags)
# and runs it on one core: ./run.sh [rounds] [cpu]
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
src="$here/../../src/search"
out="$(mktemp -d)"
trap 'rm -rf "$out"' EXIT
"${CXX:-g++}" -std=c++17 -O3 -DNDEBUG -I"$src" "$here/lp_kernels_bench.cpp" \
  "$src/kernel.cpp" "$src/match_sink.cpp" "$src/lp_search.cpp" "$src/lp_avx2.cpp" \
  "$src/lp_avx512.cpp" -o "$out/lp_kernels_bench"
taskset -c "${2:-1}" "$out/lp_kernels_bench" "${1:-10}"
