"""The records themselves against the rows: `korvane search --records` over N reads of a
FASTQ file beside the same search writing its rows (TSV), each the whole process with its
output to /dev/null. The goal: --records within 1.5 times the rows run.

The reads are random DNA of --length bases (benchmarks/data.py's reads), an adapter planted
in one read in --every (with a mismatch at times), with their qualities; the file is
plain, or gzip with --gzip. Times are medians of --repeats runs (lowest-highest beside).

    python benchmarks/records_bench.py [--reads 10000000] [--length 100] [--every 10]
        [--k 2] [--repeats 3] [--gzip] [--threads N]
"""

from __future__ import annotations

import argparse
import gzip
import os
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent))
import data

ADAPTER = b"AGATCGGAAGAGCACACGTCTGAACTCCAGTCA"


def write_reads(
    path: Path, count: int, length: int, every: int, compress: bool
) -> None:
    rng = np.random.default_rng(7)
    quality = b"I" * length
    opener = gzip.open if compress else open
    with opener(path, "wb") as out:
        for begin in range(0, count, 100_000):
            block = data.reads(min(100_000, count - begin), length, seed=begin)
            lines = []
            for offset, read in enumerate(block):
                number = begin + offset
                if number % every == 0:
                    at = int(rng.integers(0, length - len(ADAPTER)))
                    planted = bytearray(ADAPTER)
                    if number % (3 * every) == 0:
                        planted[5] = ord("T") if planted[5] != ord("T") else ord("A")
                    read = read[:at] + bytes(planted) + read[at + len(planted) :]
                lines.append(b"@read%d\n%s\n+\n%s\n" % (number, read, quality))
            out.write(b"".join(lines))


def timed(command: list[str], repeats: int) -> tuple[float, float, float]:
    times = []
    for _ in range(repeats):
        began = time.perf_counter()
        done = subprocess.run(command, check=False)
        times.append(time.perf_counter() - began)
        if done.returncode not in (0, 1):
            raise SystemExit(f"{' '.join(command[3:])} failed: {done.returncode}")
    return statistics.median(times), min(times), max(times)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--reads", type=int, default=10_000_000)
    parser.add_argument("--length", type=int, default=100)
    parser.add_argument("--every", type=int, default=10)
    parser.add_argument("--k", type=int, default=2)
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--gzip", action="store_true")
    parser.add_argument("--threads", type=int, default=None)
    options = parser.parse_args()
    threads = [] if options.threads is None else ["-j", str(options.threads)]
    with tempfile.TemporaryDirectory(prefix="korvane-records-") as name:
        path = Path(name) / ("reads.fq.gz" if options.gzip else "reads.fq")
        write_reads(path, options.reads, options.length, options.every, options.gzip)
        search = [sys.executable, "-m", "korvane", "search", "-m", str(options.k)]
        search += [*threads, "-p", ADAPTER.decode(), "-o", os.devnull, str(path)]
        rows = timed(search, options.repeats)
        records = timed([*search, "--records"], options.repeats)
        size = path.stat().st_size
    print(
        f"{options.reads} reads of {options.length} bases ({size / 2**20:.0f} MiB"
        f"{', gzip' if options.gzip else ''}), k = {options.k}, "
        f"load {os.getloadavg()[0]:.2f}"
    )
    for label, (median, low, high) in (("rows", rows), ("--records", records)):
        print(f"  {label:10} {median:.3f} s ({low:.3f}-{high:.3f})")
    ratio = records[0] / rows[0]
    verdict = "met" if ratio <= 1.5 else "MISSED"
    print(f"  --records / rows: {ratio:.2f} (goal: at most 1.5) {verdict}")


if __name__ == "__main__":
    main()
