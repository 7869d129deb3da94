"""Benchmarks of the command's rows: how fast TSV, BED and JSON lines are written.

    python benchmarks/rows_bench.py [--quick] [--repeats R] [--rows N] [--cpu C]
        [--baseline PYTHON] [--command-only]

Cases, all on one core (the process pinned to CPU C, the command with --threads 1):
  1. the formatter alone: `korvane._engine.format_hits` on N random rows (names of 20
     characters, 20-base texts), rows/s per format, in one batch (its output is fresh memory:
     the kernel's page faults count), in batches of 65,536 rows (new bytes each: whether the
     allocator hands the freed memory back decides), and in batches written into one reused
     bytearray (as the command's sink does), beside the Python formatter of the rows
     (tests/support/row_model.py: `Formatter.hits` over `Hit` tuples) on a tenth of them;
     then the same rows put in row order (`order_hits`, planned) and written a batch at a
     time into one bytearray, straight from the plan (`format_planned`, as the command
     does) and through each batch's columns (`ordered_rows`, then `format_hits`);
  2. dense rows: `korvane search` over a one-record FASTA of random DNA with an 8-base
     pattern and -m 4 (about one hit in four windows on either strand), output to
     /dev/null: rows/s per format, the count-only run (-c) beside them, and each run's
     peak resident memory.
Times are medians over the repeats, with the range. The table is printed and written to
benchmarks/results/rows.md.
"""

from __future__ import annotations

import argparse
import os
import subprocess
import sys
import time
from pathlib import Path

import numpy as np

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

from command_bench import COMMAND, MIB, WORK, _median, make_fasta, time_call  # noqa: E402
from korvane import _engine  # noqa: E402
from korvane._hits import HitBatch  # noqa: E402

FORMATS = ("tsv", "bed", "jsonl")
PATTERN = "ACGTTGCA"

# Peak resident memory (KiB) and status of a child, from a small process: Linux counts in a
# child's peak the memory of the process it was started from.
_MEASURE = """import os, subprocess, sys
child = subprocess.Popen(sys.argv[1:], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
_, status, usage = os.wait4(child.pid, 0)
print(usage.ru_maxrss, os.waitstatus_to_exitcode(status))
"""


def random_batch(rows: int, seed: int) -> tuple[HitBatch, list[str]]:
    rng = np.random.default_rng(seed)
    names = [f"chr{i}_{'x' * 14}"[:20] for i in range(16)]
    patterns = [f"primer_{i:02d}_{'y' * 10}"[:20] for i in range(4)]
    start = np.sort(rng.integers(0, 250_000_000, rows)).astype(np.int64)
    column = lambda values: np.ascontiguousarray(values, dtype=np.int64)  # noqa: E731
    matched = np.frombuffer(b"ACGT", np.uint8)[rng.integers(0, 4, rows * 20)].tobytes()
    return HitBatch(
        names,
        column(rng.integers(0, 16, rows)),
        column(rng.integers(0, 4, rows)),
        column(rng.integers(0, 2, rows)),
        start,
        start + 20,
        column(rng.integers(0, 5, rows)),
        matched,
    ), patterns


BATCH = 65_536  # rows a batch in the steady-state case


def formatter_rows(rows: int, repeats: int) -> list[tuple]:
    sys.path.insert(0, str(HERE.parent / "tests" / "support"))
    from korvane._output import Hit
    from row_model import Formatter

    batch, patterns = random_batch(rows, 1)
    matched = memoryview(batch.matched)
    # Every text is 20 bytes: batch i's texts are matched[20 * lo:20 * hi].
    pieces = [
        (
            batch.names,
            patterns,
            *(c[lo : lo + BATCH] for c in batch[1:7]),
            matched[20 * lo : 20 * (lo + BATCH)],
        )
        for lo in range(0, rows, BATCH)
    ]
    table = []
    for kind in FORMATS:
        size = len(_engine.format_hits(kind, batch.names, patterns, *batch[1:]))
        stats = time_call(
            lambda: _engine.format_hits(kind, batch.names, patterns, *batch[1:]),
            repeats,
        )
        table.append((f"format_hits {kind}, one batch", rows, size, stats))
        stats = time_call(
            lambda: [_engine.format_hits(kind, *piece) for piece in pieces], repeats
        )
        table.append((f"format_hits {kind}, batches of {BATCH:,}", rows, size, stats))
        out = bytearray()
        stats = time_call(
            lambda: [_engine.format_hits(kind, *piece, out) for piece in pieces],
            repeats,
        )
        table.append(
            (
                f"format_hits {kind}, batches of {BATCH:,} into one bytearray",
                rows,
                size,
                stats,
            )
        )
        few = rows // 10
        columns = zip(*(c[:few].tolist() for c in batch[1:7]))
        hits = [
            Hit(
                batch.names[r],
                patterns[p],
                "+-"[s],
                b,
                e,
                m,
                batch.matched[20 * i : 20 * i + 20],
            )
            for i, (r, p, s, b, e, m) in enumerate(columns)
        ]
        formatter = Formatter(kind)
        stats = time_call(
            lambda: formatter.hits(hits).encode("utf-8", "surrogateescape"),
            max(1, repeats // 2),
        )
        table.append((f"Python Formatter.hits {kind}", few, None, stats))
    return table


def planned_rows(rows: int, repeats: int) -> list[tuple]:
    """The rows of random_batch put in row order, then written a batch at a time."""
    batch, patterns = random_batch(rows, 2)
    lengths = np.full(len(patterns), 20, np.int64)
    sets = np.ascontiguousarray(batch.strand * len(patterns) + batch.pattern)
    table = []

    def plan() -> tuple:
        return _engine.order_hits(
            "start", len(patterns), b"\x00\x01", lengths, batch.record, sets,
            batch.start, batch.mismatches, batch.matched, None, BATCH, (), True,
        )  # fmt: skip

    slots, bounds, _ordered = plan()
    names = [
        [batch.names[s] for s in slots[bounds[at + 2] : bounds[at + 3]]]
        for at in range(0, len(bounds), 6)
    ]
    for kind in FORMATS:
        out = bytearray()

        def straight() -> None:
            ordered = plan()[2]
            for index, batch_names in enumerate(names):
                _engine.format_planned(kind, ordered, index, batch_names, patterns, out)

        def through_columns() -> None:
            ordered = plan()[2]
            for index, batch_names in enumerate(names):
                columns = _engine.ordered_rows(ordered, index)
                _engine.format_hits(kind, batch_names, patterns, *columns, out)

        for label, run in (("format_planned", straight), ("ordered_rows + format_hits",
                                                          through_columns)):  # fmt: skip
            stats = time_call(run, repeats)
            table.append(
                (f"order_hits + {label} {kind}, one bytearray", rows, None, stats)
            )
    return table


def command_rows(
    path: Path, cpu: int, repeats: int, baseline: str | None = None
) -> list[tuple]:
    """The command's dense rows; with `baseline` (another installation's Python), its
    runs alternate with this one's in each round, in rows of their own."""
    table = []
    runs = [(kind, ["--format", kind]) for kind in FORMATS] + [("-c (counts)", ["-c"])]
    pythons = [("", sys.executable)] + ([(" (baseline)", baseline)] if baseline else [])
    for label, extra in runs:
        commands = {
            tag: [
                "taskset",
                "-c",
                str(cpu),
                python,
                *COMMAND[1:],
                "--threads",
                "1",
                "--stats",
                "-m",
                "4",
                "-p",
                PATTERN,
                *extra,
                str(path),
            ]
            for tag, python in pythons
        }
        times: dict[str, list[float]] = {tag: [] for tag in commands}
        hits = 0
        for _ in range(repeats):
            for tag, args in commands.items():
                begin = time.perf_counter()
                done = subprocess.run(
                    args, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, check=True
                )
                times[tag].append(time.perf_counter() - begin)
                hits = int(done.stderr.split(b" bytes, ")[1].split(b" hits")[0])
        for tag, args in commands.items():
            measured = subprocess.run(
                [sys.executable, "-c", _MEASURE, *args],
                stdout=subprocess.PIPE,
                check=True,
            ).stdout.split()
            table.append(
                (
                    f"korvane search {label}{tag}",
                    hits,
                    None,
                    _median(times[tag]),
                    int(measured[0]) / 1024,
                )
            )
    return table


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--repeats", type=int, default=5)
    parser.add_argument("--rows", type=int, default=None)
    parser.add_argument("--cpu", type=int, default=min(os.sched_getaffinity(0)))
    parser.add_argument(
        "--baseline",
        metavar="PYTHON",
        help="another installation's Python: its command runs alternate with these",
    )
    parser.add_argument(
        "--command-only", action="store_true", help="only the command's dense rows"
    )
    options = parser.parse_args()
    os.sched_setaffinity(0, {options.cpu})
    rows = options.rows or (200_000 if options.quick else 2_000_000)
    WORK.mkdir(parents=True, exist_ok=True)
    size = (1 if options.quick else 8) * MIB
    fasta = WORK / f"dense_{size // MIB}mib.fa"
    make_fasta(fasta, [size], seed=7)

    lines = [
        "| case | rows | output | median s (min-max) | rows/s (median; best) | peak RSS |",
        "|---|---:|---:|---|---:|---:|",
    ]
    table = [] if options.command_only else formatter_rows(rows, options.repeats)
    if not options.command_only:
        table += planned_rows(rows, options.repeats)
    table += command_rows(fasta, options.cpu, options.repeats, options.baseline)
    for entry in table:
        case, count, output, (median, low, high) = entry[:4]
        peak = f"{entry[4]:.0f} MiB" if len(entry) > 4 else ""
        shown = f"{output / MIB:.1f} MiB" if output else ""
        lines.append(
            f"| {case} | {count:,} | {shown} | {median:.3f} ({low:.3f}-{high:.3f}) "
            f"| {count / median / 1e6:.2f} M; {count / low / 1e6:.2f} M | {peak} |"
        )
    lines.append("")
    lines.append(
        f"One core (CPU {options.cpu}); the command: {size // MIB} MiB one-record FASTA, "
        f"-p {PATTERN} -m 4, both strands, --threads 1, output to /dev/null, whole "
        f"process (start-up included); medians of {options.repeats} runs."
    )
    text = "\n".join(lines)
    print(text)
    (WORK.parent / "rows.md").write_text(text + "\n")


if __name__ == "__main__":
    main()
