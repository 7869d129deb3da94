"""In-silico PCR against the search of its primers: `korvane amplicon` with P primer
pairs over a FASTA genome, beside `korvane search` of the same 2P primers (both strands,
the same -m), each the whole process with its output to /dev/null. The goal: the products
within 1.5 times the search.

The genome is random DNA (benchmarks/data.py's cache) in records of 16 MiB, 60 bases a
line, with every pair's product planted once (a mismatch in each primer), so both runs
have rows to write. Times are medians of --repeats runs (lowest-highest beside them).

    taskset -c 0-13 python benchmarks/amplicon_bench.py [--size-mib 100] [--pairs 100]
        [--k 2] [--repeats 5] [--threads N]
"""

from __future__ import annotations

import argparse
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

_COMPLEMENT = bytes.maketrans(b"ACGT", b"TGCA")
_RECORD = 16 * data.MIB


def _primer(rng: np.random.Generator, length: int) -> bytes:
    return np.frombuffer(b"ACGT", np.uint8)[rng.integers(0, 4, length)].tobytes()


def _mutated(primer: bytes, rng: np.random.Generator) -> bytes:
    out = bytearray(primer)
    at = int(rng.integers(0, len(primer) - 3))
    out[at] = b"ACGT"[(b"ACGT".index(out[at]) + 1) % 4]
    return bytes(out)


def workload(
    folder: Path, size: int, pairs: int, seed: int = 29
) -> tuple[Path, Path, Path]:
    """genome.fa, pairs.tsv and primers.fa in `folder`."""
    rng = np.random.default_rng(seed)
    text = bytearray(data.sequence("dna", size))
    table, primers = [], []
    for number in range(pairs):
        forward = _primer(rng, int(rng.integers(18, 26)))
        reverse = _primer(rng, int(rng.integers(18, 26)))
        table.append(f"pair{number}\t{forward.decode()}\t{reverse.decode()}\n")
        primers.append(
            f">pair{number}_F\n{forward.decode()}\n>pair{number}_R\n{reverse.decode()}\n"
        )
        product = _mutated(forward, rng) + _primer(rng, int(rng.integers(100, 3000)))
        product += _mutated(reverse, rng).translate(_COMPLEMENT)[::-1]
        at = int(rng.integers(0, size - len(product)))
        if at // _RECORD != (at + len(product)) // _RECORD:
            at = (at // _RECORD) * _RECORD + 100
        text[at : at + len(product)] = product
    genome = folder / "genome.fa"
    with open(genome, "wb") as out:
        for record, begin in enumerate(range(0, size, _RECORD)):
            out.write(b">chr%d\n" % record)
            part = bytes(text[begin : begin + _RECORD])
            out.write(
                b"\n".join(part[i : i + 60] for i in range(0, len(part), 60)) + b"\n"
            )
    (folder / "pairs.tsv").write_text("".join(table))
    (folder / "primers.fa").write_text("".join(primers))
    return genome, folder / "pairs.tsv", folder / "primers.fa"


def timed(command: list[str], repeats: int) -> tuple[float, float, float, int]:
    times, rows = [], 0
    for _ in range(repeats):
        began = time.perf_counter()
        done = subprocess.run(command, stdout=subprocess.PIPE, check=False)
        times.append(time.perf_counter() - began)
        if done.returncode not in (0, 1):
            raise SystemExit(f"{command[3]} failed with status {done.returncode}")
        rows = done.stdout.count(b"\n") - 1
    return statistics.median(times), min(times), max(times), rows


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--size-mib", type=int, default=100)
    parser.add_argument("--pairs", type=int, default=100)
    parser.add_argument("--k", type=int, default=2)
    parser.add_argument("--repeats", type=int, default=5)
    parser.add_argument("--threads", type=int, default=None)
    options = parser.parse_args()
    threads = [] if options.threads is None else ["-j", str(options.threads)]
    with tempfile.TemporaryDirectory(prefix="korvane-amplicon-") as name:
        genome, pairs, primers = workload(
            Path(name), options.size_mib * data.MIB, options.pairs
        )
        korvane = [sys.executable, "-m", "korvane"]
        common = ["-m", str(options.k), *threads]
        search = timed(
            [*korvane, "search", *common, "-f", str(primers), str(genome)],
            options.repeats,
        )
        amplicon = timed(
            [*korvane, "amplicon", *common, "--pairs", str(pairs), str(genome)],
            options.repeats,
        )
    print(
        f"{options.pairs} pairs, {options.size_mib} MiB of random DNA, k = {options.k}, "
        f"threads {options.threads or os.cpu_count()}, load {os.getloadavg()[0]:.2f}"
    )
    for label, (median, low, high, rows) in (
        ("search", search),
        ("amplicon", amplicon),
    ):
        print(f"  {label:9} {median:.3f} s ({low:.3f}-{high:.3f}), {rows} rows")
    ratio = amplicon[0] / search[0]
    print(
        f"  amplicon / search: {ratio:.2f} (goal: at most 1.5) "
        f"{'met' if ratio <= 1.5 else 'MISSED'}"
    )


if __name__ == "__main__":
    main()
