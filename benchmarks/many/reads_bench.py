"""Many long patterns through the command: reads of 100 bases (10,000 to 100,000) at
k = 3 over a FASTA genome, `korvane search -j N -m K -f reads.fa genome.fa` against
`bowtie -f -v K -a -p N` (its index built beforehand and timed apart), hit sets
checked equal as (read, strand, start), and the same set searched in memory
(`korvane.Patterns(both strands).find_many(genome, threads=N)`) beside them, so that
what the command adds to the engine shows.

The genome is the benchmarks' random DNA (data.py) written as FASTA of 60-base lines;
one read in ten is a window of it with up to K substitutions, the rest are random, so
each drawn read has its hit. Files and bowtie's index are kept in
benchmarks/results/data/reads/ for the next run.

    taskset -c 9-14 python benchmarks/many/reads_bench.py [--size-mib 100]
        [--reads 20000,100000] [--length 100] [--k 3] [--threads 1,3,6] [--repeats 3]
        [--no-bowtie] [--no-engine]

The -j counts take turns within each round of repeats (so that a change of the machine's
load touches them alike), and each row says how many CPUs the command kept busy: its
CPU seconds over its wall seconds, which stays well below -j N where other processes
held the CPUs. Start-up, reading the reads and preparing the set take one core whatever
-j says.

`rows(...)` gives the figures as dicts, one per (reads, threads), for other runners.
"""

from __future__ import annotations

import argparse
import os
import resource
import shutil
import statistics
import subprocess
import sys
import time
from pathlib import Path

import numpy as np

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent))
import data  # noqa: E402

FOLDER = data.DEFAULT_DATA_DIR / "reads"


def genome_fasta(size_mib: int) -> tuple[bytes, Path]:
    """The genome's bases and its FASTA file (60-base lines, one record)."""
    genome = data.sequence("dna", size_mib << 20)
    path = FOLDER / f"genome-{size_mib}.fa"
    if not path.exists():
        FOLDER.mkdir(parents=True, exist_ok=True)
        lines = b"\n".join(genome[i : i + 60] for i in range(0, len(genome), 60))
        path.write_bytes(b">chr1\n" + lines + b"\n")
    return genome, path


def reads_fasta(genome: bytes, size_mib: int, count: int, length: int, k: int) -> Path:
    """`count` reads named r0, r1, ...: every tenth drawn from the genome with up to k
    substitutions, the others random."""
    path = FOLDER / f"reads-{size_mib}-{count}-{length}-{k}.fa"
    if path.exists():
        return path
    rng = np.random.default_rng(count)
    reads = data.reads(count, length, seed=count)
    for i in range(0, count, 10):
        at = int(rng.integers(0, len(genome) - length))
        read = bytearray(genome[at : at + length])
        for j in rng.choice(length, int(rng.integers(0, k + 1)), replace=False):
            read[j] = b"ACGT"[(b"ACGT".index(read[j]) + 1) % 4]
        reads[i] = bytes(read)
    path.write_bytes(b"".join(b">r%d\n%s\n" % (i, r) for i, r in enumerate(reads)))
    return path


def read_sequences(path: Path) -> list[bytes]:
    return [line for line in path.read_bytes().split(b"\n")[1::2] if line]


def timed(command: list[str], repeats: int) -> tuple[float, float, float]:
    times = [run_once(command)[0] for _ in range(repeats)]
    return statistics.median(times), min(times), max(times)


def run_once(command: list[str]) -> tuple[float, float]:
    """One run's wall seconds and the CPUs it kept busy (its CPU seconds over them)."""
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    began = time.perf_counter()
    subprocess.run(
        command, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL
    )
    wall = time.perf_counter() - began
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    cpu = after.ru_utime + after.ru_stime - before.ru_utime - before.ru_stime
    return wall, cpu / wall


def alternated(
    commands: dict[int, list[str]], repeats: int
) -> dict[int, tuple[tuple[float, float, float], float]]:
    """Each command once a round, in turn, so that a change of load between rounds
    touches them alike: per key, the wall seconds (median, lowest, highest) and the
    median CPUs busy."""
    walls: dict[int, list[float]] = {key: [] for key in commands}
    busy: dict[int, list[float]] = {key: [] for key in commands}
    for _ in range(repeats):
        for key, command in commands.items():
            wall, cpus = run_once(command)
            walls[key].append(wall)
            busy[key].append(cpus)
    return {
        key: (
            (statistics.median(walls[key]), min(walls[key]), max(walls[key])),
            statistics.median(busy[key]),
        )
        for key in commands
    }


def korvane_hits(rows: Path) -> set[tuple[int, str, int]]:
    """(read, strand, 0-based start) of every row of the command's TSV."""
    found = set()
    with open(rows) as lines:
        next(lines)
        for line in lines:
            _record, pattern, strand, start = line.split("\t")[:4]
            found.add((int(pattern[1:]), strand, int(start) - 1))
    return found


def bowtie_index(genome_path: Path, size_mib: int) -> tuple[Path, float]:
    """bowtie's index of the genome (built once), and its build time in seconds (0 when
    it was there)."""
    index = FOLDER / f"bowtie-{size_mib}"
    if Path(f"{index}.1.ebwt").exists():
        return index, 0.0
    began = time.perf_counter()
    cpus = str(len(os.sched_getaffinity(0)))
    subprocess.run(
        ["bowtie-build", "--threads", cpus, "-q", str(genome_path), str(index)],
        check=True,
        capture_output=True,
    )
    return index, time.perf_counter() - began


def bowtie_hits(rows: Path) -> set[tuple[int, str, int]]:
    found = set()
    with open(rows) as lines:
        for line in lines:
            name, strand, _reference, start = line.split("\t")[:4]
            found.add((int(name[1:]), strand, int(start)))
    return found


def engine_seconds(
    genome: bytes, reads: list[bytes], k: int, threads: int, repeats: int
):
    """The in-memory search of both strands in one prepared set, and its hit count."""
    import korvane

    prepared = korvane.Patterns(
        reads + [korvane.reverse_complement(r) for r in reads], k
    )
    times, hits = [], 0
    for _ in range(repeats):
        began = time.perf_counter()
        hits = sum(len(s) for s in prepared.find_many(genome, threads=threads))
        times.append(time.perf_counter() - began)
    return statistics.median(times), hits


def rows(
    size_mib: int = 100,
    counts: tuple[int, ...] = (20_000, 100_000),
    length: int = 100,
    k: int = 3,
    threads: tuple[int, ...] = (1, 3, 6),
    repeats: int = 3,
    bowtie: bool = True,
    engine: bool = True,
    log=print,
) -> list[dict]:
    """One dict per (reads, threads): the command's seconds (median, lowest, highest),
    the in-memory search's, bowtie's, and whether the hit sets agree."""
    genome, genome_path = genome_fasta(size_mib)
    index = None
    if bowtie and shutil.which("bowtie"):
        index, built = bowtie_index(genome_path, size_mib)
        if built:
            log(f"bowtie-build: {built:.1f} s (not counted)")
    out = []
    for count in counts:
        reads_path = reads_fasta(genome, size_mib, count, length, k)
        sequences = read_sequences(reads_path) if engine else []
        commands = {}
        for n in threads:
            commands[n] = ["korvane", "search", "-j", str(n), "-m", str(k), "-f"]
            commands[n] += [str(reads_path), str(genome_path), "-o"]
            commands[n].append(str(FOLDER / f"korvane-rows-{n}.tsv"))
        timings = alternated(commands, repeats)
        for n in threads:
            row: dict = {"reads": count, "length": length, "k": k, "threads": n}
            row["command"], row["cpus busy"] = timings[n]
            ours = korvane_hits(FOLDER / f"korvane-rows-{n}.tsv")
            row["hits"] = len(ours)
            if engine:
                row["engine"], row["engine hits"] = engine_seconds(
                    genome, sequences, k, n, repeats
                )
            if index is not None:
                peer_rows = FOLDER / "bowtie-rows.txt"
                peer = ["bowtie", "-f", "-v", str(k), "-a", "-p", str(n), "--quiet"]
                peer += [str(index), str(reads_path), str(peer_rows)]
                row["bowtie"] = timed(peer, repeats)
                row["same hits"] = bowtie_hits(peer_rows) == ours
            log(describe(row))
            out.append(row)
    return out


def describe(row: dict) -> str:
    median, low, high = row["command"]
    text = (
        f"{row['reads']:>7,} reads k={row['k']} -j {row['threads']:<2} "
        f"command {median:7.3f} s ({low:.3f}-{high:.3f}, {row['cpus busy']:.2f} CPUs "
        f"busy), {row['hits']:,} hits"
    )
    if "engine" in row:
        text += f"; in memory {row['engine']:.3f} s"
    if "bowtie" in row:
        peer = row["bowtie"][0]
        same = "same hits" if row["same hits"] else "DIFFERENT hits"
        text += (
            f"; bowtie -p {row['threads']} {peer:.3f} s ({same}): {peer / median:.2f}x"
        )
    return text


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--size-mib", type=int, default=100)
    parser.add_argument("--reads", default="20000,100000")
    parser.add_argument("--length", type=int, default=100)
    parser.add_argument("--k", type=int, default=3)
    parser.add_argument("--threads", default="1,3,6")
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--no-bowtie", action="store_true")
    parser.add_argument("--no-engine", action="store_true")
    args = parser.parse_args()
    import korvane

    print(
        f"korvane {korvane.__version__}, kernel {korvane.kernel()}, "
        f"{len(os.sched_getaffinity(0))} CPUs allowed, load {os.getloadavg()[0]:.1f}"
    )
    rows(
        args.size_mib,
        tuple(int(c) for c in args.reads.split(",")),
        args.length,
        args.k,
        tuple(int(t) for t in args.threads.split(",")),
        args.repeats,
        bowtie=not args.no_bowtie,
        engine=not args.no_engine,
    )
    print(f"load after: {os.getloadavg()[0]:.1f}")


if __name__ == "__main__":
    main()
