"""The peers: the implementations the benchmarks time, each as find(subsequence,
sequence, k), and, run as a script, the side-by-side table of korvane and every installed
peer tool.

`_korvane` and `_korvane_plain` are called directly. The peers return the
start set they find; the runner checks every peer's set against `_korvane`'s
before it times that peer.

    taskset -c 7 python benchmarks/peers.py [--repeats 5] [--cases raw,fasta,startup]
        [--offtarget] [--genome [--genome-dir DIR] [--genome-mib 3072]]
        [--genome-prepare] [--no-docs]

The table, one core unless a row says otherwise, each time the median of the repeats
(the tools alternate within each round), whole processes for the tools:
  raw      a cached 64 MiB file of random bases, one 16-base pattern, k = 2: `korvane
           search --raw` (and its start-up, on 1 KB), `korvane.find` and numpy on the bytes
           in memory, ugrep -Z~2 (substitutions only) and tre-agrep -E 2 with insertion and
           deletion costs above 2 (substitutions only) on the file;
  fasta    100 MiB of one FASTA record in 60-base lines, 1, 10, 100 and 1,000 patterns of
           20 bases (half copied from it), k = 2, both strands: `korvane search -j 1`,
           bowtie -v 2 -a -p 1 (its index built beforehand, apart; its load counted),
           bowtie2 --end-to-end scored so that only substitutions fit (1 pattern; its
           index built apart too), seqkit
           locate -m 2 -j 1 (1 pattern) and razers3 as razers_peer.py runs it (1 and 10
           patterns), each once: they take seconds; the hit counts beside;
  startup  benchmarks/command_bench.py --cases startup (its rows);
  --offtarget  benchmarks/offtarget_bench.py: 1,000 guides at k = 3 on 100 MiB, with
           --pam NGG and without, one thread and 6, bowtie -p N beside (its rows);
  --genome the genome-sized row (slow to prepare: opt-in): 3 GiB in 24 records, 10,000
           guides with NGG at k = 4, all cores, time and peak memory; bowtie goes to
           -v 3 at most, so korvane at k = 3 too, with NGG and without (bowtie's own
           search, whose alignment count it should equal), bowtie -v 3 beside that.
           The FASTA, guides and bowtie index are made once under --genome-dir
           (--genome-prepare makes them and stops: bowtie-build niced, on two threads).
The table is printed and written into docs/performance.md (between its peer-table
markers) with the date, the CPU, the instruction-set path and the load; the genome row,
run apart (it takes long), has a table and markers of its own there.
"""

from __future__ import annotations

import argparse
import os
import re
import shutil
import statistics
import subprocess
import sys
import time
from pathlib import Path
from typing import NamedTuple

import numpy as np
import regex

FIND_LP = "korvane_find_near_matches_lp_byteslike"
FIND_NGRAMS = "korvane_find_near_matches_ngrams_byteslike"
HAS_LP = "korvane_has_near_matches_lp_byteslike"
HAS_NGRAMS = "korvane_has_near_matches_ngrams_byteslike"

NUMPY_CHUNK = 1 << 20  # alignments per pass: the compared slices stay in L2


def numpy_find(
    subsequence: bytes, sequence: bytes, k: int, chunk: int = NUMPY_CHUNK
) -> np.ndarray:
    """Every start with at most k mismatches: for each chunk of alignments, one
    vectorised comparison per subsequence byte, added into a mismatch count."""
    m, n = len(subsequence), len(sequence)
    if n < m:
        return np.empty(0, dtype=np.int64)
    if k >= m:
        return np.arange(n - m + 1, dtype=np.int64)
    haystack = np.frombuffer(sequence, dtype=np.uint8)
    needle = np.frombuffer(subsequence, dtype=np.uint8)
    count_type = np.uint8 if m < 256 else np.uint32
    alignments = n - m + 1
    counts = np.empty(min(chunk, alignments), dtype=count_type)
    differs = np.empty(counts.shape, dtype=np.bool_)
    found = []
    for first in range(0, alignments, chunk):
        width = min(chunk, alignments - first)
        count = counts[:width]
        differ = differs[:width]
        count.fill(0)
        for q in range(m):
            np.not_equal(haystack[first + q : first + q + width], needle[q], out=differ)
            np.add(count, differ, out=count, casting="unsafe")
        found.append(np.flatnonzero(count <= k) + first)
    return np.concatenate(found)


def regex_pattern(subsequence: bytes, k: int) -> regex.Pattern[bytes]:
    return regex.compile(b"(?:" + regex.escape(subsequence) + b"){s<=%d}" % k)


def regex_find(compiled: regex.Pattern[bytes], sequence: bytes) -> list[int]:
    """Starts of the fuzzy pattern's overlapped matches (substitutions only)."""
    return [match.start() for match in compiled.finditer(sequence, overlapped=True)]


def absent_byte(sequence: bytes) -> int | None:
    """A byte value that does not occur in the sequence, if there is one."""
    seen = np.bincount(np.frombuffer(sequence, dtype=np.uint8), minlength=256)
    missing = np.flatnonzero(seen == 0)
    return int(missing[0]) if missing.size else None


def ceiling_buffer(sequence: bytes) -> tuple[bytes, bytes]:
    """A buffer and a one-byte needle it lacks, so that bytes.find runs memchr over the
    whole buffer: the sequence itself when some byte value is absent from it, else a
    same-size copy with byte 255 turned into 254."""
    byte = absent_byte(sequence)
    if byte is not None:
        return sequence, bytes([byte])
    table = bytes(range(255)) + b"\xfe"
    return sequence.translate(table), b"\xff"


def bytes_find_scan(sequence: bytes, needle: bytes) -> int:
    """bytes.find of a needle that does not occur: memchr over the whole buffer."""
    return sequence.find(needle)


# The side-by-side table (run as a script).

HERE = Path(__file__).resolve().parent
WORK = HERE / "results" / "peers"
DOCS = HERE.parent / "docs" / "performance.md"
BEGIN, END = (
    "<!-- peer table: benchmarks/peers.py -->",
    "<!-- end of the peer table -->",
)
GENOME_BEGIN, GENOME_END = (
    "<!-- genome row: benchmarks/peers.py --genome -->",
    "<!-- end of the genome row -->",
)
MIB = 1 << 20
KORVANE = [sys.executable, "-m", "korvane", "search"]
# A child's standard output, then its peak RSS (KiB) and CPU seconds on a line of their own.
_MEASURE = """import os, subprocess, sys
child = subprocess.Popen(sys.argv[1:], stdout=subprocess.PIPE)
output = child.stdout.read()
used = os.wait4(child.pid, 0)[2]
cpu = used.ru_utime + used.ru_stime
sys.stdout.buffer.write(output + b"\\n%d %.3f" % (used.ru_maxrss, cpu))
"""


def _run(args: list, timeout: float = 600) -> tuple[float, bytes, bytes]:
    """Wall seconds, standard output and error of one whole process."""
    start = time.perf_counter()
    done = subprocess.run(
        [str(a) for a in args], capture_output=True, timeout=timeout, check=False
    )
    seconds = time.perf_counter() - start
    if done.returncode > 1:
        raise SystemExit(f"{args[0]} failed: {done.stderr.decode()[-2000:]}")
    return seconds, done.stdout, done.stderr


def _peer_run(args: list, timeout: float = 120) -> tuple[float, bytes, bytes]:
    """A peer's run, given up after `timeout` seconds (its time then reads as that)."""
    try:
        return _run(args, timeout)
    except subprocess.TimeoutExpired:
        return timeout, b"", b""


def _rounds(runs: dict, repeats: int) -> dict:
    """Each of `runs` (name: a call giving (seconds, hits)) once per round, alternating:
    name -> (median seconds, low, high, hits of the last run)."""
    times: dict = {name: [] for name in runs}
    hits: dict = {}
    for _ in range(repeats):
        for name, call in runs.items():
            seconds, found = call()
            times[name].append(seconds)
            hits[name] = found
    return {
        name: (statistics.median(t), min(t), max(t), hits[name])
        for name, t in times.items()
    }


def _ms(stats: tuple) -> str:
    median, low, high = stats[:3]
    return f"{median * 1e3:.0f} ms ({low * 1e3:.0f}-{high * 1e3:.0f})"


def _rows_of(stdout: bytes) -> int:
    return sum(1 for line in stdout.splitlines() if line and not line.startswith(b"#"))


def _korvane_hits(stdout: bytes) -> int:
    """The rows of `korvane search` TSV output, its header left out."""
    return max(0, _rows_of(stdout) - 1)


def _bowtie_hits(stderr: bytes) -> int:
    match = re.search(rb"Reported (\d+) alignments", stderr)
    return int(match.group(1)) if match else -1


def _dna(rng: np.random.Generator, size: int) -> bytes:
    return np.frombuffer(b"ACGT", np.uint8)[
        rng.integers(0, 4, size, dtype=np.uint8)
    ].tobytes()


def _wrapped(path: Path, records: list[tuple[str, bytes]], width: int = 60) -> None:
    with open(path, "wb") as out:
        for name, sequence in records:
            out.write(b">%s\n" % name.encode())
            rows = len(sequence) // width
            table = np.empty((rows, width + 1), np.uint8)
            table[:, :width] = np.frombuffer(
                sequence[: rows * width], np.uint8
            ).reshape(rows, width)
            table[:, width] = ord("\n")
            out.write(table.tobytes())
            if len(sequence) > rows * width:
                out.write(sequence[rows * width :] + b"\n")


def _bowtie_index(fasta: Path, threads: int, niceness: int = 0) -> tuple[Path, float]:
    """The bowtie index of `fasta` (built once, then reused) and its build time. A file
    beside it, written once the build ended, holds that time: an index whose build was
    cut short has none and is built again."""
    index = fasta.with_suffix("")
    built = Path(f"{index}.built")
    if built.exists():
        return index, float(built.read_text())
    command = ["bowtie-build", "--threads", threads, "-q", fasta, index]
    if niceness:
        command = ["nice", "-n", niceness, *command]
    seconds, _, _ = _run(command, timeout=36000)
    built.write_text(f"{seconds:.1f}\n")
    return index, seconds


def _bowtie2_index(fasta: Path, threads: int) -> Path:
    """The bowtie2 index of `fasta` (built once, then reused)."""
    index = fasta.with_name(fasta.stem + "-bt2")
    if not Path(f"{index}.1.bt2").exists():
        _run(["bowtie2-build", "--threads", threads, "-q", fasta, index], timeout=36000)
    return index


# bowtie2 end to end, scored so that 2 mismatches fit and no gap does (every mismatch 6,
# a gap 99 or more), seeds short enough for 2 mismatches in 20 bases, every alignment.
BOWTIE2_SUBSTITUTIONS = ["--end-to-end", "--mp", "6,6", "--np", "6", "--rdg", "99,99"]
BOWTIE2_SUBSTITUTIONS += [
    "--rfg",
    "99,99",
    "--score-min",
    "C,-12,0",
    "-L",
    "10",
    "-N",
    "1",
]
BOWTIE2_SUBSTITUTIONS += ["-i", "C,1,0", "-a", "--no-hd", "--no-unal"]


def raw_rows(rows: list, repeats: int) -> None:
    import korvane

    rng = np.random.default_rng(6)
    data = _dna(rng, 64 * MIB)
    big, small = WORK / "raw-64m.bin", WORK / "raw-1k.bin"
    if not big.exists() or big.read_bytes() != data:
        big.write_bytes(data)
    small.write_bytes(data[:1000])
    pattern = data[5000:5016]
    expected = len(korvane.find(pattern, data, 2, threads=1))
    search = [*KORVANE, "--raw", "-j", 1, "-m", 2, "-p", pattern.decode()]

    def timed(call):
        def run():
            start = time.perf_counter()
            found = call()
            return time.perf_counter() - start, found

        return run

    runs = {
        "korvane search --raw, 64 MiB file": lambda: (
            lambda r: (r[0], _korvane_hits(r[1]))
        )(_run([*search, big])),
        "korvane search --raw, 1 KB (start-up)": lambda: (
            lambda r: (r[0], _korvane_hits(r[1]))
        )(_run([*search, small])),
        "korvane.find, in memory": timed(
            lambda: len(korvane.find(pattern, data, 2, threads=1))
        ),
        "numpy, in memory": timed(lambda: len(numpy_find(pattern, data, 2))),
    }
    peers: dict = {}
    if shutil.which("ugrep"):
        # One line, so ugrep can only say that it matched: its time is the figure.
        peers["ugrep -Z~2 -c"] = lambda: (lambda r: (r[0], int(r[1] or 0)))(
            _peer_run(["ugrep", "-Z~2", "-c", pattern.decode(), big])
        )
    if shutil.which("tre-agrep"):
        peers["tre-agrep -E 2 -D 3 -I 3 -S 1 -c"] = lambda: (
            lambda r: (r[0], int(r[1] or 0))
        )(
            _peer_run(
                [
                    "tre-agrep",
                    "-E",
                    2,
                    "-D",
                    3,
                    "-I",
                    3,
                    "-S",
                    1,
                    "-c",
                    pattern.decode(),
                    big,
                ],
            )
        )
    found = _rounds(runs, repeats)
    slow = _rounds(peers, max(1, min(3, repeats)))
    file_cost = (
        found["korvane search --raw, 64 MiB file"][0]
        - found["korvane search --raw, 1 KB (start-up)"][0]
    )
    memory = found["korvane.find, in memory"][0]
    case = "`--raw`, cached 64 MiB, 1 pattern m=16 k=2"
    rows.append(
        f"| {case} | {_ms(found['korvane search --raw, 64 MiB file'])}; on 1 KB "
        f"{_ms(found['korvane search --raw, 1 KB (start-up)'])}; `korvane.find` on the "
        f"bytes {_ms(found['korvane.find, in memory'])}, {expected} hits | numpy "
        f"{_ms(found['numpy, in memory'])}"
        + "".join(f"; {name} {_ms(stats)}" for name, stats in slow.items())
        + f" | beyond start-up the file costs {file_cost / memory:.2f}x the in-memory "
        f"search; numpy / `korvane.find` {found['numpy, in memory'][0] / memory:.1f}x |"
    )


def fasta_rows(rows: list, repeats: int) -> None:
    rng = np.random.default_rng(1)
    genome = _dna(rng, 100 * MIB // 60 * 60)
    fasta = WORK / "genome-100m.fa"
    if not fasta.exists():
        _wrapped(fasta, [("chr1", genome)])
    index, built = (
        _bowtie_index(fasta, len(os.sched_getaffinity(0)))
        if shutil.which("bowtie")
        else (None, 0)
    )
    for count in (1, 10, 100, 1000):
        taken = [
            genome[s : s + 20]
            for s in rng.integers(0, len(genome) - 20, max(1, count // 2))
        ]
        patterns = (taken + [_dna(rng, 20) for _ in range(count - len(taken))])[:count]
        patterns_fa = WORK / f"patterns-{count}.fa"
        patterns_fa.write_bytes(
            b"".join(b">p%d\n%s\n" % (i, p) for i, p in enumerate(patterns))
        )
        runs = {
            "korvane": lambda: (lambda r: (r[0], _korvane_hits(r[1])))(
                _run([*KORVANE, "-j", 1, "-m", 2, "-f", patterns_fa, fasta])
            )
        }
        if index is not None:
            runs["bowtie -v 2 -a -p 1"] = lambda: (
                lambda r: (r[0], _bowtie_hits(r[2]))
            )(_run(["bowtie", "-v", 2, "-a", "-p", 1, "-f", "-x", index, patterns_fa]))
        if count == 1 and shutil.which("bowtie2"):
            index2 = _bowtie2_index(fasta, len(os.sched_getaffinity(0)))
            runs["bowtie2 (substitutions only) -p 1"] = lambda: (
                lambda r: (r[0], _rows_of(r[1]))
            )(
                _run(
                    [
                        "bowtie2",
                        *BOWTIE2_SUBSTITUTIONS,
                        "-p",
                        1,
                        "-f",
                        "-x",
                        index2,
                        "-U",
                        patterns_fa,
                    ]
                )
            )
        slow: dict = {}
        if count <= 10 and shutil.which("razers3"):
            # As razers_peer.py runs it: the identity that allows exactly 2 mismatches in
            # 20 bases, no indels, every hit, one thread.
            out = WORK / f"razers-{count}.razers"
            slow["razers3 -i 87.5 -rr 100 -ng -tc 1"] = lambda: (
                lambda r: (r[0], len(out.read_text().splitlines()) if out.exists() else -1)
            )(
                _peer_run(
                    ["razers3", "-i", "87.5", "-rr", "100", "-ng", "-m", "100000000",
                     "-tc", "1", "-o", out, fasta, patterns_fa],
                    300,
                )
            )  # fmt: skip
        if count == 1 and shutil.which("seqkit"):
            # Some 20 s a run here: timed once.
            slow["seqkit locate -m 2 -j 1"] = lambda: (
                lambda r: (r[0], _korvane_hits(r[1]))
            )(
                _peer_run(
                    ["seqkit", "locate", "-m", 2, "-j", 1, "-f", patterns_fa, fasta],
                    300,
                )
            )
        found = _rounds(runs, repeats)
        found.update(_rounds(slow, 1))
        own = found["korvane"]
        peers = [
            f"{name}: {_ms(stats)}, {stats[3]:,} hits ({stats[0] / own[0]:.2f}x)"
            for name, stats in found.items()
            if name != "korvane"
        ]
        rows.append(
            f"| FASTA 100 MiB (60-base lines), {count} pattern{'s' if count > 1 else ''} "
            f"m=20 k=2, both strands | {_ms(own)}, {own[3]:,} hits | "
            + "; ".join(peers)
            + " | peer / korvane in brackets; the indexes built apart"
            + (f" (bowtie's: {built:.0f} s)" if built else "")
            + " |"
        )


def command_rows(rows: list, cases: str, repeats: int) -> None:
    """The rows of benchmarks/command_bench.py for `cases`, as it prints them."""
    done = subprocess.run(
        [sys.executable, str(HERE / "command_bench.py"), "--cases", cases, "--repeats",
         str(repeats)],
        capture_output=True, check=True, text=True,
    )  # fmt: skip
    for line in done.stdout.splitlines():
        if line.startswith("| ") and not line.startswith("| case"):
            case, seconds, _rate, note = line.strip("| ").split(" | ")
            rows.append(f"| {case} | {seconds} | | {note} |")


def offtarget_rows(rows: list, repeats: int) -> None:
    """benchmarks/offtarget_bench.py's figures as rows: 1,000 guides at k = 3 over 100 MiB,
    with NGG and without, 1 and 6 threads, bowtie beside (without the PAM: bowtie has
    none)."""
    for pam in ([], ["--pam", "NGG"]):
        done = subprocess.run(
            [sys.executable, str(HERE / "offtarget_bench.py"), "--guides", "1000", "--k", "3",
             "--threads", "1,6", "--texts", "dna", "--repeats", str(repeats), "--no-check",
             *pam],
            capture_output=True, check=True, text=True,
        )  # fmt: skip
        lines = [" ".join(line.split()) for line in done.stdout.splitlines()]
        ours = [line for line in lines if line.startswith("threads=")]
        peers = [line for line in lines if line.startswith("bowtie -v")]
        rows.append(
            f"| off-target: 1,000 guides of 20 bases, k=3, 100 MiB, both strands"
            f"{', --pam NGG' if pam else ''} (benchmarks/offtarget_bench.py) | "
            f"{'; '.join(ours)} | {'; '.join(peers) or '-'} | |"
        )


def genome_inputs(directory: Path, mib: int = 3072) -> tuple[Path, Path]:
    """The genome row's FASTA (`mib` MiB in 24 records of 60-base lines) and its 10,000
    guides of 20 bases, made once under `directory` and then reused."""
    directory.mkdir(parents=True, exist_ok=True)
    fasta = directory / f"genome-{mib}m.fa"
    if not fasta.exists():
        rng = np.random.default_rng(24)
        sizes = [mib * MIB // 24 // 60 * 60] * 24
        with open(fasta.with_suffix(".part"), "wb") as out:
            for number, size in enumerate(sizes, 1):
                out.write(b">chr%d\n" % number)
                for done in range(0, size, 60 * MIB):
                    block = _dna(rng, min(60 * MIB, size - done))
                    table = np.frombuffer(block, np.uint8).reshape(-1, 60)
                    lines = np.empty((len(table), 61), np.uint8)
                    lines[:, :60] = table
                    lines[:, 60] = ord("\n")
                    out.write(lines.tobytes())
        fasta.with_suffix(".part").rename(fasta)
    guides = directory / "guides-10000.fa"
    if not guides.exists():
        rng = np.random.default_rng(25)
        guides.write_bytes(
            b"".join(b">g%d\n%s\n" % (i, _dna(rng, 20)) for i in range(10000))
        )
    return fasta, guides


class Measured(NamedTuple):
    seconds: float  # wall
    peak: int  # KiB
    cpus: float  # CPU seconds over wall seconds
    stdout: bytes
    stderr: bytes


def _timed_peak(args: list) -> Measured:
    """Wall seconds, peak RSS, CPUs busy, standard output and error of a whole process."""
    start = time.perf_counter()
    done = subprocess.run(
        [sys.executable, "-c", _MEASURE, *[str(a) for a in args]],
        capture_output=True, timeout=36000, check=False,
    )  # fmt: skip
    seconds = time.perf_counter() - start
    if done.returncode > 1:
        raise SystemExit(f"{args[0]} failed: {done.stderr.decode()[-2000:]}")
    output, _, last = done.stdout.rpartition(b"\n")
    peak, cpu = last.split()
    return Measured(seconds, int(peak), float(cpu) / seconds, output, done.stderr)


def _counted(stdout: bytes) -> int:
    """The hits that `korvane search -c` counted: its count column added up."""
    lines = stdout.splitlines()[1:]
    return sum(int(line.split(b"\t")[3]) for line in lines if line)


def genome_rows(rows: list, directory: Path, mib: int = 3072) -> None:
    """`mib` MiB (3 GiB) in 24 records, 10,000 guides + NGG at k = 4 on all cores: time and
    peak RSS. bowtie goes to -v 3 at most: beside it korvane at k = 3, with NGG and
    without (bowtie's own search: its alignment count should equal korvane's hits); its
    index built apart, before (--genome-prepare)."""
    cores = len(os.sched_getaffinity(0))
    fasta, guides = genome_inputs(directory, mib)
    runs = {}
    for k, pam in ((4, "NGG"), (3, "NGG"), (3, "")):
        pam_option = ["--pam", pam] if pam else []
        runs[k, pam] = _timed_peak(
            [*KORVANE, "-c", "-m", k, *pam_option, "-f", guides, fasta]
        )

    def ours(k: int, pam: str) -> str:
        run = runs[k, pam]
        return (
            f"k={k}{' --pam ' + pam if pam else ''}: {run.seconds:.1f} s "
            f"({run.cpus:.1f} CPUs busy), peak RSS {run.peak / 1024:.0f} MiB, "
            f"{_counted(run.stdout):,} hits"
        )

    beside = "bowtie not installed"
    if shutil.which("bowtie"):
        index, built = _bowtie_index(fasta, cores)
        peer = _timed_peak(
            [
                "bowtie",
                "-v",
                3,
                "-a",
                "-p",
                cores,
                "-f",
                "-x",
                index,
                guides,
                os.devnull,
            ]
        )
        beside = (
            f"bowtie -v 3 -a -p {cores} (no PAM; beside korvane's k=3): "
            f"{peer.seconds:.1f} s ({peer.cpus:.1f} CPUs busy), peak RSS "
            f"{peer.peak / 1024:.0f} MiB, {_bowtie_hits(peer.stderr):,} alignments "
            f"(index built apart, before: {built:.0f} s)"
        )
    rows.append(
        f"| genome-sized: {mib / 1024:.2f} GiB in 24 records, 10,000 guides of 20 "
        f"bases, both strands, all {cores} cores, `korvane search -c` | "
        f"{ours(4, 'NGG')}; {ours(3, 'NGG')}; {ours(3, '')} | {beside} | |"
    )


def _machine() -> str:
    import korvane

    model = "unknown CPU"
    with open("/proc/cpuinfo") as info:
        for line in info:
            if line.startswith("model name"):
                model = line.split(":", 1)[1].strip()
                break
    commit = subprocess.run(
        ["git", "-C", str(HERE), "rev-parse", "--short", "HEAD"],
        capture_output=True, text=True, check=False,
    ).stdout.strip()  # fmt: skip
    return (
        f"{time.strftime('%Y-%m-%d')}, {model}, {len(os.sched_getaffinity(0))} CPUs "
        f"this run may use, path {korvane.kernel()}, korvane {korvane.__version__} "
        f"({commit or 'no git'})"
    )


def _load() -> str:
    return (
        subprocess.run(["uptime"], capture_output=True, text=True)
        .stdout.split("load average:")[-1]
        .strip()
    )


def main() -> None:
    parser = argparse.ArgumentParser(
        description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter
    )
    parser.add_argument("--repeats", type=int, default=5)
    parser.add_argument("--cases", default="raw,fasta,startup")
    parser.add_argument("--offtarget", action="store_true")
    parser.add_argument("--genome", action="store_true")
    parser.add_argument(
        "--genome-mib",
        type=int,
        default=3072,
        help="the genome row's size (a smoke test)",
    )
    parser.add_argument(
        "--genome-dir",
        type=Path,
        default=WORK,
        help="where the genome row's FASTA, guides and bowtie index are kept",
    )
    parser.add_argument(
        "--genome-prepare",
        action="store_true",
        help="only make the genome row's FASTA, guides and bowtie index, then stop",
    )
    parser.add_argument("--no-docs", action="store_true", help="print only")
    options = parser.parse_args()
    WORK.mkdir(parents=True, exist_ok=True)
    if options.genome_prepare:
        fasta, guides = genome_inputs(options.genome_dir, options.genome_mib)
        print(fasta, guides, sep="\n")
        if shutil.which("bowtie"):
            # Apart from the run, niced and on two threads: a shared machine's others
            # keep their cores.
            index, built = _bowtie_index(fasta, 2, niceness=15)
            print(f"{index}: built in {built:.0f} s")
        return
    cases = set(options.cases.split(","))
    header = ["| case | korvane | peers | note |", "|---|---|---|---|"]
    tables = []  # (its markers, its rows): the genome row's table stands apart
    before = _load()
    rows = list(header)
    if "raw" in cases:
        raw_rows(rows, options.repeats)
    if "fasta" in cases:
        fasta_rows(rows, options.repeats)
    if "startup" in cases:
        command_rows(rows, "startup", max(11, options.repeats))
    if options.offtarget:
        offtarget_rows(rows, 3)
    if len(rows) > len(header):
        tables.append(((BEGIN, END), rows, before))
    if options.genome:
        before = _load()
        rows = list(header)
        genome_rows(rows, options.genome_dir, options.genome_mib)
        tables.append(((GENOME_BEGIN, GENOME_END), rows, before))
    for markers, rows, before in tables:
        heading = (
            f"{_machine()}; `{' '.join(sys.argv)}`; load (1, 5, 15 min) {before} "
            f"before, {_load()} after; one core unless a row says otherwise (pin the "
            "run with taskset)."
        )
        table = heading + "\n\n" + "\n".join(rows) + "\n"
        print(table)
        if not options.no_docs:
            _write_table(markers, table)


def _write_table(markers: tuple[str, str], table: str) -> None:
    """The table into docs/performance.md between its markers (at the end when they
    are not there yet)."""
    begin, end = markers
    text = DOCS.read_text()
    block = f"{begin}\n{table}{end}"
    if begin in text:
        head, rest = text.split(begin, 1)
        text = head + block + rest.split(end, 1)[1]
    else:
        text = text.rstrip("\n") + "\n\n" + block + "\n"
    DOCS.write_text(text)


if __name__ == "__main__":
    main()
