#!/usr/bin/env bash
# Builds the C++ kernel tools with the search library the module links
# (-DKORVANE_BENCHMARKS=ON, release flags), makes the workloads with
# benchmarks/data.py, and runs one tool on one core:
#   benchmarks/kernels.sh lp [rounds]        lp kernels, DNA and English-like text, 16 MiB
#   benchmarks/kernels.sh ngrams [case]      n-gram search on each kernel, the same data
#   benchmarks/kernels.sh finder [KiB]       the exact finder on data held in cache
#   benchmarks/kernels.sh crosscheck [N]     wide n-gram kernels against the scalar one
#   benchmarks/kernels.sh text [MiB] [W...]  the line-break copy and the FASTA scan, on the
#                                            path KORVANE_KERNEL picks (text/text_bench.cpp)
#   KORVANE_BENCH_CPU    core to pin to (default 1)
#   KORVANE_BENCH_BUILD  build folder (default build/bench)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${KORVANE_BENCH_BUILD:-$root/build/bench}"
tool="${1:?usage: kernels.sh lp|ngrams|finder|crosscheck|text [arguments]}"
shift
case "$tool" in
    lp) target=lp_kernels_bench ;;
    ngrams) target=kernel_bench ;;
    finder) target=finder_bench ;;
    crosscheck) target=crosscheck ;;
    text) target=text_bench ;;
    *) echo "kernels.sh: unknown tool $tool" >&2; exit 2 ;;
esac
cmake -S "$root" -B "$build" -DKORVANE_BENCHMARKS=ON -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" --parallel 4 --target "$target" >/dev/null
workloads=()
if [ "$tool" = lp ] || [ "$tool" = ngrams ]; then
    mapfile -t workloads < <(cd "$root/benchmarks" && python3 -c '
import data
for kind in ("dna", "english"):
    print(data.sequence_path(kind, 16 * data.MIB))')
fi
taskset -c "${KORVANE_BENCH_CPU:-1}" "$build/benchmarks/$target" "${workloads[@]}" "$@"
