"""Speed of degenerate=True, bases=True and ignore_case=True beside the plain search with
the same m and k, on random DNA and English-like text, one core, every
instruction-set path this CPU runs.

    python benchmarks/rules_bench.py [--rounds N] [--core N] [--mib N] [--package]

By default it builds the search code (CMake, Release) and the kernel-level
micro-benchmark benchmarks/rules/rules_bench.cpp, which calls the rule search
and the exact search of each path in turn, round after round, and prints the
median speeds and the rule's speed as a fraction of the exact one (median, and
the spread over rounds). With --package it times korvane.find(threads=1)
instead, one child process per path (KORVANE_KERNEL), through the installed
package. Each rule's starts are checked against another path's first.
"""

from __future__ import annotations

import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
from pathlib import Path

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent
sys.path.insert(0, str(HERE))

import data  # noqa: E402

BUILD = ROOT / "build" / "rules-bench"
PATHS = ("scalar", "avx2", "avx512")


def workloads(mib: int) -> dict[str, Path]:
    return {
        kind: data.sequence_path(kind, mib * data.MIB) for kind in ("dna", "english")
    }


def build_micro_benchmark() -> Path:
    """The search library from CMake, and the benchmark linked against it."""
    cmake = [
        "cmake",
        "-S",
        str(ROOT),
        "-B",
        str(BUILD),
        "-DCMAKE_BUILD_TYPE=Release",
        f"-DPython_EXECUTABLE={sys.executable}",
    ]
    subprocess.run(cmake, check=True, stdout=subprocess.DEVNULL)
    subprocess.run(
        ["cmake", "--build", str(BUILD), "--target", "korvane_search", "-j4"],
        check=True,
        stdout=subprocess.DEVNULL,
    )
    binary = BUILD / "rules_bench"
    compiler = os.environ.get("CXX", "g++")
    subprocess.run(
        [
            compiler,
            "-std=c++17",
            "-O2",
            f"-I{ROOT / 'src' / 'search'}",
            str(HERE / "rules" / "rules_bench.cpp"),
            str(BUILD / "libkorvane_search.a"),
            "-o",
            str(binary),
        ],
        check=True,
    )
    return binary


def pinned(core: int | None) -> list[str]:
    return (
        ["taskset", "-c", str(core)]
        if core is not None and shutil.which("taskset")
        else []
    )


def run_micro(args: argparse.Namespace) -> None:
    files = workloads(args.mib)
    binary = build_micro_benchmark()
    subprocess.run(
        [
            *pinned(args.core),
            str(binary),
            str(files["dna"]),
            str(files["english"]),
            str(args.rounds),
        ],
        check=True,
    )


# ---------------------------------------------------------------- through the package

CHILD = r"""
import json, statistics, sys, time
import korvane
job = json.load(sys.stdin)
out = []
for case in job["cases"]:
    text = open(case["file"], "rb").read(job["bytes"])
    window = text[len(text) // 3 : len(text) // 3 + case["m"]]
    pattern = bytes.fromhex(case["pattern"])
    options = {case["rule"]: True}
    exact_times, rule_times, found = [], [], None
    for _ in range(job["rounds"]):
        t0 = time.perf_counter()
        korvane.find(window, text, case["k"], threads=1, algorithm="lp")
        t1 = time.perf_counter()
        found = korvane.find(pattern, text, case["k"], threads=1, **options)
        t2 = time.perf_counter()
        exact_times.append(t1 - t0)
        rule_times.append(t2 - t1)
    out.append({"exact": exact_times, "rule": rule_times, "starts": found.tolist()})
json.dump({"kernel": korvane.kernel(), "results": out}, sys.stdout)
"""


def rule_pattern(rule: str, window: bytes) -> bytes:
    """As the micro-benchmark: every fifth position degenerate; under bases every fifth in
    lower case, T as U at every seventh and N at every eleventh; or case flipped."""
    codes = b"RYSWKMN"
    out = bytearray(window)
    for q, byte in enumerate(out):
        if rule == "bases":
            out[q] = byte | 0x20 if q % 5 == 1 else byte
            out[q] = ord("U") if q % 7 == 3 and out[q] | 0x20 == ord("t") else out[q]
            out[q] = ord("N") if q % 11 == 5 else out[q]
        elif rule == "degenerate":
            if byte not in b"ACGTUacgtu":
                out[q] = ord("N")
            if q % 5 == 2:
                out[q] = codes[(q // 5) % 7]
        elif chr(byte).isascii() and chr(byte).isalpha():
            out[q] = byte ^ 0x20
    return bytes(out)


def run_package(args: argparse.Namespace) -> None:
    import korvane

    files = workloads(args.mib)
    size = args.mib * data.MIB
    cases = []
    for kind, title in (("dna", "random DNA"), ("english", "English-like text")):
        text = files[kind].read_bytes()[:size]
        for m in (20, 32):
            for k in (2, 3):
                window = text[len(text) // 3 : len(text) // 3 + m]
                for rule in ("degenerate", "bases", "ignore_case"):
                    cases.append(
                        {
                            "title": title,
                            "file": str(files[kind]),
                            "m": m,
                            "k": k,
                            "rule": rule,
                            "pattern": rule_pattern(rule, window).hex(),
                        }
                    )
    job = json.dumps({"cases": cases, "rounds": args.rounds, "bytes": size})
    print(
        "| text | m | k | rule | path | exact MB/s | rule MB/s | rule / exact (spread) |"
    )
    print("|---|---|---|---|---|---|---|---|")
    reference = None
    rows = {}
    for path in korvane.kernels():
        env = {**os.environ, "KORVANE_KERNEL": path}
        done = subprocess.run(
            [*pinned(args.core), sys.executable, "-c", CHILD],
            input=job,
            env=env,
            capture_output=True,
            text=True,
            check=True,
        )
        results = json.loads(done.stdout)["results"]
        if reference is None:
            reference = [r["starts"] for r in results]
        for index, (case, result) in enumerate(zip(cases, results)):
            if result["starts"] != reference[index]:
                sys.exit(f"{case['title']} m={case['m']}: the {path} path differs")
            ratios = [e / r for e, r in zip(result["exact"], result["rule"])]
            rows.setdefault(index, []).append(
                f"| {case['title']} | {case['m']} | {case['k']} | {case['rule']} | {path} "
                f"| {size / 1e6 / statistics.median(result['exact']):.0f} "
                f"| {size / 1e6 / statistics.median(result['rule']):.0f} "
                f"| {statistics.median(ratios):.2f} ({min(ratios):.2f}-{max(ratios):.2f}) |"
            )
    for index in sorted(rows):
        print("\n".join(rows[index]))


def main() -> None:
    parser = argparse.ArgumentParser(
        description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter
    )
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--core", type=int, default=1, help="CPU to pin to (default 1)")
    parser.add_argument(
        "--mib", type=int, default=16, help="text size (default 16 MiB)"
    )
    parser.add_argument(
        "--package",
        action="store_true",
        help="time korvane.find(threads=1) instead of the kernels",
    )
    args = parser.parse_args()
    (run_package if args.package else run_micro)(args)


if __name__ == "__main__":
    main()
