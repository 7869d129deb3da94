"""Benchmarks of the `korvane` command against the in-memory search and the decompressor.

    python benchmarks/command_bench.py [--quick] [--threads N] [--repeats R]

Cases (sizes for the full run; --quick shrinks them for a smoke test):
  1. a 1 GiB FASTA (four records, 60-base lines), one 32-base pattern, k=2, both strands:
     `korvane search` on the file (read through a memory map) against `korvane.find` of the
     pattern and its reverse complement over the same sequence held in memory, and the same
     file redirected to standard input (`< file`: mapped like the file);
  1b. a FASTA of short reads (150 bases each, 256 MiB of them; --quick: 4 MiB): the file
     against standard input, and the same reads as FASTQ;
  1c. `--raw` on a cached 64 MiB file of random bases (--quick: 4 MiB), one 16-base pattern,
     k=2, one thread: the command on it and on a 1 KB file of the same bases, and
     `korvane.find` over the bytes in memory, alternating in each round: what the file costs
     beyond start-up against the in-memory search;
  2. the same file gzip-compressed: the command against the decompressor alone (the xopen
     reader the command uses, read to the end) and `gzip -dc`;
  3. 2,000 patterns (20 bases; half copied from the genome, half random) against the lambda
     phage genome, k=2, both strands: the command against `korvane.Patterns.find_many`;
  4. a generated 4 GiB single-record FASTA: the command's peak resident memory;
  5. start-up: one 20-base primer, k=4, against the lambda genome (gzip, as Debian's
     bowtie2 examples ship it, plain, and plain with --raw), whole process, against
     `python -c pass` and `seqkit locate` (Debian's seqkit, when installed) in the same
     rounds; the plain FASTA also through the installed `korvane` script (the others
     run `python -m korvane`, which loads runpy and importlib.util first);
  6. the first rows: `korvane search ... | head -3` on case 1's file with a primer that
     hits every few hundred bases, the whole pipeline's wall time;
  7. dense hits: one 64 MiB record (--quick: 4 MiB) where every window is a hit (20-base
     primer, k=20, both strands), BED rows to /dev/null: rows/s and peak resident memory
     at the default --chunk-size and at 16M; one FASTQ read of 24 MiB (--quick: 4 MiB)
     whose every window is a hit, counted and as BED rows; and rows/s per format (and -c)
     on one thread for an 8 MiB record (--quick: 1 MiB) with an 8-base primer at k=4
     (about 1.9 M rows).
--cases runs some of them (file, reads, raw, gzip, many, memory, startup, head, dense).
Times are medians over the repeats, with the spread (min-max); the command's time is the
whole process, start-up included, and its throughput is also given from the seconds that
its --stats line reports (after start-up and imports). Case 1's three searches alternate
within each round, and its ratios are taken per round. Files go to
benchmarks/results/command/ and are reused. The table is printed and written to
benchmarks/results/command.md.
"""

from __future__ import annotations

import argparse
import gzip
import os
import re
import shutil
import statistics
import subprocess
import sys
import time
from pathlib import Path

import numpy as np

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

import korvane  # noqa: E402

RESULTS = HERE / "results"
WORK = RESULTS / "command"
GIB = 1 << 30
MIB = 1 << 20
LINE = 60
COMMAND = [sys.executable, "-m", "korvane", "search"]
# The cases, as --cases names them (1, 1b, 1c, 2, ... 7 below).
CASES = ("file", "reads", "raw", "gzip", "many", "memory", "startup", "head", "dense")


def _dna_block(rng: np.random.Generator, size: int) -> np.ndarray:
    return np.frombuffer(b"ACGT", np.uint8)[rng.integers(0, 4, size, dtype=np.uint8)]


def _write_wrapped(out, sequence: np.ndarray) -> None:
    """Write `sequence` as FASTA lines of LINE bases (sizes here are multiples of LINE)."""
    rows = len(sequence) // LINE
    table = np.empty((rows, LINE + 1), np.uint8)
    table[:, :LINE] = sequence[: rows * LINE].reshape(rows, LINE)
    table[:, LINE] = ord("\n")
    out.write(table.tobytes())
    if len(sequence) > rows * LINE:
        out.write(sequence[rows * LINE :].tobytes() + b"\n")


def _blocks(record_sizes: list[int], seed: int):
    """(record number, block of bases) of generated records, 64 MiB blocks at a time."""
    rng = np.random.default_rng(seed)
    block = 64 * MIB // LINE * LINE
    for number, size in enumerate(record_sizes, 1):
        for done in range(0, size, block):
            yield number, done, _dna_block(rng, min(block, size - done))


def make_fasta(path: Path, record_sizes: list[int], seed: int) -> None:
    """A FASTA of random DNA, written a block at a time so memory stays small."""
    if path.exists():
        return
    tmp = path.with_suffix(".part")
    with open(tmp, "wb") as out:
        for number, done, block in _blocks(record_sizes, seed):
            if done == 0:
                out.write(b">chr%d generated\n" % number)
            _write_wrapped(out, block)
    tmp.rename(path)


def make_fastq(fasta: Path, path: Path) -> None:
    """The records of `fasta` as FASTQ with constant qualities (made once, then reused)."""
    if path.exists():
        return
    tmp = path.with_suffix(".part")
    with open(tmp, "wb") as out:
        for record in fasta.read_bytes().split(b">")[1:]:
            header, lines = record.split(b"\n", 1)
            sequence = lines.replace(b"\n", b"")
            out.write(b"@%s\n%s\n+\n%s\n" % (header, sequence, b"I" * len(sequence)))
    tmp.rename(path)


def fasta_sequence(record_sizes: list[int], seed: int) -> bytes:
    """The bases that make_fasta writes, joined, as one byte string."""
    return b"".join(block.tobytes() for _, _, block in _blocks(record_sizes, seed))


def _median(times: list[float]) -> tuple[float, float, float]:
    return statistics.median(times), min(times), max(times)


def time_command(
    args: list, repeats: int, stdin: Path | None = None
) -> tuple[tuple[float, float, float], float]:
    """Wall time of the whole process (median, min, max), and the median of the seconds
    that its --stats line reports (the run after start-up and imports). With `stdin`, that
    file is the command's standard input."""
    times, inside = [], []
    for _ in range(repeats):
        start = time.perf_counter()
        with open(stdin or os.devnull, "rb") as given:
            done = subprocess.run(
                COMMAND + ["--stats"] + [str(a) for a in args],
                stdin=given,
                stdout=subprocess.DEVNULL,
                stderr=subprocess.PIPE,
                check=False,
            )
        times.append(time.perf_counter() - start)
        match = re.search(rb"hits, ([0-9.]+) s,", done.stderr)
        if done.returncode > 1 or not match:
            raise SystemExit(f"korvane search failed: {done.stderr.decode()}")
        inside.append(float(match.group(1)))
    return _median(times), statistics.median(inside)


def time_call(call, repeats: int) -> tuple[float, float, float]:
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        call()
        times.append(time.perf_counter() - start)
    return _median(times)


# Starts the command from a small process: Linux counts in a child's peak resident memory
# the memory of the process it was started from (this one holds GiBs of test data).
_MEASURE = """import os, subprocess, sys
child = subprocess.Popen(sys.argv[1:], stdout=subprocess.DEVNULL)
print(os.wait4(child.pid, 0)[2].ru_maxrss)
"""


def peak_rss_mib(args: list) -> tuple[float, float]:
    """Peak resident memory (MiB) and wall time of one run of the command."""
    start = time.perf_counter()
    done = subprocess.run(
        [sys.executable, "-c", _MEASURE] + COMMAND + [str(a) for a in args],
        stdout=subprocess.PIPE,
        check=True,
    )
    return int(done.stdout) / 1024, time.perf_counter() - start


def _row(rows: list, case: str, size: int, stats, note=""):
    """A table row; `stats` is (median, min, max) or, for the command, that and the
    seconds its --stats line reported."""
    inside = None
    if isinstance(stats[0], tuple):
        stats, inside = stats
    median, low, high = stats
    own = "" if inside is None else f"; {_rate(size, inside)} after start-up"
    rows.append(
        f"| {case} | {median:.3f} s ({low:.3f}-{high:.3f}) | "
        f"{_rate(size, median)}{own} | {note} |"
    )


def _rate(size: int, seconds: float) -> str:
    rate = size / seconds
    return f"{rate / 1e9:.2f} GB/s" if rate >= 1e8 else f"{rate / 1e6:.1f} MB/s"


def main() -> None:
    parser = argparse.ArgumentParser(
        description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter
    )
    parser.add_argument(
        "--quick", action="store_true", help="small sizes, a smoke test"
    )
    parser.add_argument(
        "--threads",
        type=int,
        default=None,
        help="-j of the command and "
        "threads= of the in-memory search (default: all CPUs)",
    )
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument(
        "--cases",
        default=",".join(CASES),
        help=f"the cases to run, comma-separated, of {', '.join(CASES)} (default: all)",
    )
    options = parser.parse_args()
    cases = set(options.cases.split(","))
    if not cases <= set(CASES):
        parser.error(f"--cases: unknown {', '.join(sorted(cases - set(CASES)))}")
    WORK.mkdir(parents=True, exist_ok=True)
    quick = options.quick
    record = (4 * MIB if quick else 256 * MIB) // LINE * LINE
    big = (64 * MIB if quick else 4 * GIB) // LINE * LINE
    n_patterns = 200 if quick else 2000
    repeats = options.repeats
    threads = [] if options.threads is None else ["-j", options.threads]
    tag = "quick" if quick else "full"
    rows = [
        "| case | time (median, min-max) | throughput | note |",
        "|---|---|---|---|",
    ]

    # Case 1's file and primer, which cases 1b, 2, 4 and 6 use too.
    fasta = WORK / f"genome-{tag}.fa"
    size = 4 * record
    pattern = next(_blocks([record], seed=1))[2][1000:1032].tobytes()
    if cases & {"file", "gzip", "head"}:
        make_fasta(fasta, [record] * 4, seed=1)
    # The lambda phage genome (Debian's bowtie2 examples), for cases 3 and 5.
    real = None
    if cases & {"many", "startup"}:
        import data

        real = data.real_data(log=lambda message: print(message, file=sys.stderr))
    if real is not None:
        lambda_fa = WORK / "lambda.fa"
        lambda_fa.write_bytes(b">lambda\n" + real.genome + b"\n")

    # 1. FASTA on disk against the in-memory search, both strands.
    if "file" in cases:
        sequence = fasta_sequence([record] * 4, seed=1)
        reverse = korvane.reverse_complement(pattern)
        # The three alternate within each round, so that a neighbour's load, which moves from
        # minute to minute on a shared machine, weighs on the ratios' both sides alike.
        in_memory, from_file, from_stdin = [], [], []
        search = ["-m", 2, "-p", pattern.decode()]
        for _ in range(repeats):
            in_memory.append(
                time_call(
                    # The GiB is bound here: `del sequence` below frees it.
                    lambda sequence=sequence: (
                        korvane.find(pattern, sequence, 2, threads=options.threads),
                        korvane.find(reverse, sequence, 2, threads=options.threads),
                    ),
                    1,
                )[0]
            )
            from_file.append(time_command(threads + search + [fasta], 1))
            from_stdin.append(time_command(threads + search + ["-"], 1, fasta))
        memory = _median(in_memory)
        _row(
            rows,
            f"`korvane.find`, in memory, {size / GIB:.2f} GiB, m=32, k=2, both strands",
            size,
            memory,
        )
        for case, runs in (
            ("`korvane search` on the FASTA file, same search", from_file),
            ("`korvane search - < file`, the FASTA file on standard input", from_stdin),
        ):
            whole = [run[0][0] for run in runs]
            ratios = [seconds / run[1] for seconds, run in zip(in_memory, runs)]
            _row(
                rows,
                case,
                size,
                (_median(whole), statistics.median(run[1] for run in runs)),
                f"{memory[0] / _median(whole)[0]:.0%} of the in-memory throughput; after "
                f"start-up {statistics.median(ratios):.0%} "
                f"({min(ratios):.0%}-{max(ratios):.0%} over the rounds)",
            )
        del sequence

    # 1b. Many short records: the mapped file against the stream.
    if "reads" in cases:
        reads = WORK / f"reads-{tag}.fa"
        read_count = (4 * MIB if quick else 256 * MIB) // 150
        make_fasta(reads, [150] * read_count, seed=4)
        reads_size = 150 * read_count
        for label, source, stdin in (
            ("the file", reads, None),
            ("standard input", "-", reads),
        ):
            timed = time_command(
                [*threads, "-m", 2, "-p", pattern.decode(), source], repeats, stdin
            )
            _row(
                rows,
                f"`korvane search` on {read_count:,} reads of 150 bases, {label}",
                reads_size,
                timed,
            )
        reads_fq = WORK / f"reads-{tag}.fq"
        make_fastq(reads, reads_fq)
        timed = time_command(
            [*threads, "-m", 2, "-p", pattern.decode(), reads_fq], repeats
        )
        _row(
            rows,
            f"`korvane search` on the same reads as FASTQ "
            f"({reads_fq.stat().st_size / 1e6:.0f} MB)",
            reads_size,
            timed,
        )

    # 1c. --raw: a cached file against the same bytes in memory, beyond start-up.
    if "raw" in cases:
        raw_size = 4 * MIB if quick else 64 * MIB
        raw_bytes = _dna_block(np.random.default_rng(6), raw_size).tobytes()
        raw_file, raw_small = WORK / f"raw-{tag}.bin", WORK / "raw-1k.bin"
        raw_file.write_bytes(raw_bytes)
        raw_small.write_bytes(raw_bytes[:1000])
        primer = raw_bytes[5000:5016]
        search = ["--raw", "-j", 1, "-m", 2, "-p", primer.decode()]
        big_runs, small_runs, memory_runs = [], [], []
        for _ in range(max(7, repeats)):
            big_runs.append(time_command([*search, raw_file], 1)[0][0])
            small_runs.append(time_command([*search, raw_small], 1)[0][0])
            memory_runs.append(
                time_call(lambda: korvane.find(primer, raw_bytes, 2, threads=1), 1)[0]
            )
        beyond = [big - small for big, small in zip(big_runs, small_runs)]
        memory = _median(memory_runs)
        _row(
            rows,
            f"`korvane.find`, in memory, {raw_size // MIB} MiB, m=16, k=2, one thread",
            raw_size,
            memory,
        )
        _row(
            rows,
            f"`korvane search --raw -j 1` on the {raw_size // MIB} MiB file",
            raw_size,
            _median(big_runs),
            f"beyond start-up {statistics.median(beyond) * 1e3:.1f} ms: "
            f"{statistics.median(beyond) / memory[0]:.2f}x the in-memory search",
        )
        _row(
            rows,
            "`korvane search --raw -j 1` on 1 KB of it (start-up)",
            1000,
            _median(small_runs),
        )

    # 2. The gzip-compressed FASTA against the decompressor alone.
    if "gzip" in cases:
        gz = WORK / f"genome-{tag}.fa.gz"
        if not gz.exists():
            from xopen import xopen

            with (
                open(fasta, "rb") as source,
                xopen(
                    gz.with_suffix(".part"), "wb", compresslevel=1, format="gz"
                ) as out,
            ):
                shutil.copyfileobj(source, out, 16 * MIB)
            gz.with_suffix(".part").rename(gz)

        def decompress():
            from xopen import xopen

            with xopen(open(gz, "rb"), "rb", format="gz") as stream:
                while stream.read(4 * MIB):
                    pass

        alone = time_call(decompress, repeats)
        gzip_tool = None
        if shutil.which("gzip"):
            gzip_tool = time_call(
                lambda: subprocess.run(
                    ["gzip", "-dc", str(gz)], stdout=subprocess.DEVNULL
                ),
                repeats,
            )
        on_gz = time_command([*threads, "-m", 2, "-p", pattern.decode(), gz], repeats)
        _row(
            rows,
            f"decompressor alone (xopen, as the command reads), {gz.stat().st_size / MIB:.0f} "
            "MiB gzip",
            size,
            alone,
            "throughput in uncompressed bases",
        )
        if gzip_tool:
            _row(rows, "`gzip -dc` alone", size, gzip_tool)
        _row(
            rows,
            "`korvane search` on the gzip file",
            size,
            on_gz,
            f"{alone[0] / on_gz[0][0]:.0%} of the decompressor's speed "
            f"({alone[0] / on_gz[1]:.0%} after start-up)",
        )

    # 3. 2,000 patterns against the lambda phage genome.
    if "many" in cases and real is not None:
        genome = real.genome
        rng = np.random.default_rng(3)
        taken = [
            genome[s : s + 20]
            for s in rng.integers(0, len(genome) - 20, n_patterns // 2)
        ]
        made = [_dna_block(rng, 20).tobytes() for _ in range(n_patterns - len(taken))]
        patterns = taken + made
        patterns_fa = WORK / f"patterns-{n_patterns}.fa"
        patterns_fa.write_bytes(
            b"".join(b">p%d\n%s\n" % (i, p) for i, p in enumerate(patterns))
        )
        forward = korvane.Patterns(patterns, 2)
        backward = korvane.Patterns(
            [korvane.reverse_complement(p) for p in patterns], 2
        )
        in_memory = time_call(
            lambda: (
                forward.find_many(genome, threads=options.threads),
                backward.find_many(genome, threads=options.threads),
            ),
            repeats,
        )
        many = time_command([*threads, "-m", 2, "-f", patterns_fa, lambda_fa], repeats)
        _row(
            rows,
            f"`Patterns.find_many`, {n_patterns} patterns, lambda genome "
            f"({len(genome):,} bases), k=2, both strands",
            len(genome),
            in_memory,
        )
        _row(
            rows,
            "`korvane search -f` on the lambda FASTA, same search",
            len(genome),
            many,
            "includes start-up and pattern preparation",
        )

    # 4. Peak memory of a single huge record.
    if "memory" in cases:
        huge = WORK / f"record-{tag}.fa"
        make_fasta(huge, [big], seed=2)
        rss, seconds = peak_rss_mib([*threads, "-m", 2, "-p", pattern.decode(), huge])
        rows.append(
            f"| `korvane search` on one {big / GIB:.2f} GiB record (default --chunk-size) "
            f"| {seconds:.1f} s | {_rate(big, seconds)} | peak RSS {rss:.0f} MiB |"
        )

    # 5. Start-up, in the same rounds as `python -c pass` and `seqkit locate`: the
    # README's search of the lambda genome as it comes (gzip), and the plain file.
    if "startup" in cases and real is not None:
        lambda_gz = WORK / "lambda_virus.fa.gz"
        lines = [real.genome[i : i + 70] for i in range(0, len(real.genome), 70)]
        lambda_gz.write_bytes(gzip.compress(b">lambda\n" + b"\n".join(lines) + b"\n"))
        primer = ["-m", "4", "-p", "AGGTGCGCCGATCCCGTGGC"]
        runs = {
            "korvane search, lambda_virus.fa.gz": COMMAND
            + threads
            + primer
            + [str(lambda_gz)],
            "korvane search, the plain FASTA": COMMAND
            + threads
            + primer
            + [str(lambda_fa)],
            "korvane search --raw, the plain FASTA": [
                *COMMAND,
                *threads,
                "--raw",
                *primer,
                str(lambda_fa),
            ],
            "python -c pass": [sys.executable, "-c", "pass"],
        }
        script = Path(sys.executable).with_name("korvane")
        if script.exists():  # what a user types: no runpy, no `-m`
            runs["korvane search (the installed script), the plain FASTA"] = [
                str(script),
                "search",
                *threads,
                *primer,
                str(lambda_fa),
            ]
        if shutil.which("seqkit"):
            runs["seqkit locate, lambda_virus.fa.gz"] = [
                "seqkit",
                "locate",
                *primer,
                str(lambda_gz),
            ]
        walls: dict = {name: [] for name in runs}
        for _ in range(max(11, repeats)):
            for name, args in runs.items():
                walls[name].append(
                    time_call(
                        lambda: subprocess.run(
                            args, stdout=subprocess.DEVNULL, check=True
                        ),
                        1,
                    )[0]
                )
        for name, times in walls.items():
            _row(
                rows,
                f"start-up: {name}" + (", -m 4, 20 bases" if "korvane" in name else ""),
                len(real.genome),
                _median(times),
                "the interpreter alone"
                if name == "python -c pass"
                else "whole process, same rounds",
            )

    # 6. The first rows through `| head -3`.
    if "head" in cases:
        head = f"{' '.join(map(str, COMMAND + threads))} -m 6 -p {pattern[:20].decode()} {fasta}"
        latency = time_call(
            lambda: subprocess.run(
                f"{head} | head -3", shell=True, stdout=subprocess.DEVNULL, check=True
            ),
            repeats,
        )
        _row(
            rows,
            f"`korvane search -m 6 (20 bases) {fasta.name} | head -3`",
            size,
            latency,
            "the whole pipeline: the first rows come after the first stretch's search",
        )

    # 7. Dense hits: every window of one record a hit.
    if "dense" in cases:
        dense_size = 4 * MIB if quick else 64 * MIB
        dense = WORK / f"dense-{tag}.fa"
        if not dense.exists():
            dense.write_bytes(
                b">dense\n"
                + _dna_block(np.random.default_rng(4), dense_size).tobytes()
                + b"\n"
            )
        dense_rows = 2 * (dense_size - 19)
        for chunk in ([], ["--chunk-size", "16M"]):
            rss, seconds = peak_rss_mib(
                threads
                + chunk
                + ["--format", "bed", "-m", 20, "-p", "ACGTTGCATGCAACGTTGCA", dense]
            )
            given = " ".join(chunk) or "default --chunk-size"
            rows.append(
                f"| dense: every window of a {dense_size // MIB} MiB record a hit, "
                f"{dense_rows:,} BED rows to /dev/null, {given} | {seconds:.1f} s | "
                f"{dense_rows / seconds / 1e6:.2f} M rows/s | peak RSS {rss:.0f} MiB |"
            )
        # One FASTQ read whose every window is a hit, searched a stretch of its sequence
        # at a time as the FASTA record is: counted and written.
        read_size = 4 * MIB if quick else 24 * MIB
        long_read = WORK / f"long-read-{tag}.fq"
        if not long_read.exists():
            long_read.write_bytes(
                b"@long\n" + b"A" * read_size + b"\n+\n" + b"I" * read_size + b"\n"
            )
        read_rows = read_size - 7
        for given in (["-c"], ["--format", "bed"]):
            rss, seconds = peak_rss_mib(
                threads
                + given
                + ["--strand", "forward", "-m", 0, "-p", "AAAAAAAA", long_read]
            )
            rows.append(
                f"| dense: one FASTQ read of {read_size // MIB} MiB, every window a hit "
                f"({read_rows:,} hits), `{' '.join(given)}` | {seconds:.1f} s | "
                f"{read_rows / seconds / 1e6:.2f} M hits/s | peak RSS {rss:.0f} MiB |"
            )
        # Rows per second per format, one thread: an 8 MiB record, an 8-base primer at
        # k=4 on both strands (about 1.9 M rows), whole process to /dev/null.
        rows_file = WORK / f"rows-{tag}.fa"
        rows_size = (MIB if quick else 8 * MIB) // LINE * LINE
        make_fasta(rows_file, [rows_size], seed=5)
        search = ["-j", 1, "-m", 4, "-p", "ACGTTGCA", rows_file]
        found = subprocess.run(
            COMMAND + ["-c", "--strand", "both"] + [str(a) for a in search],
            capture_output=True,
            check=True,
        )
        hit_rows = sum(
            int(line.split(b"\t")[3]) for line in found.stdout.splitlines()[1:]
        )
        for given in (
            ["--format", "tsv"],
            ["--format", "bed"],
            ["--format", "jsonl"],
            ["-c"],
        ):
            timed = time_call(
                lambda: subprocess.run(
                    COMMAND + [str(a) for a in given + search],
                    stdout=subprocess.DEVNULL,
                    check=False,
                ),
                repeats,
            )
            rss, _ = peak_rss_mib(given + search)
            rows.append(
                f"| dense rows, one thread: {rows_size / MIB:.0f} MiB record, 8-base primer, "
                f"k=4, both strands, {hit_rows:,} hits, `{' '.join(given)}` | "
                f"{timed[0]:.3f} s ({timed[1]:.3f}-{timed[2]:.3f}) | "
                f"{hit_rows / timed[0] / 1e6:.2f} M hits/s | whole process, peak RSS "
                f"{rss:.0f} MiB |"
            )

    table = "\n".join(rows) + "\n"
    header = (
        f"korvane {korvane.__version__}, kernel {korvane.kernel()}, "
        f"{len(os.sched_getaffinity(0))} CPUs, threads {options.threads or 'all'}, "
        f"{repeats} repeats\n\n"
    )
    print(header + table)
    (RESULTS / "command.md").write_text(header + table)


if __name__ == "__main__":
    main()
