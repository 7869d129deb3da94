"""The off-target workload: thousands of 20-base guides with 3 to 5 mismatches
over a genome, both strands, optionally followed by a PAM that must match.

Rows: 1,000 and 10,000 random guides (seeded), k = 3, 4, 5, over the lambda
phage genome and random DNA (100 MiB by default), one thread and all threads;
each row reports the search time (median of the repeats, lowest-highest
beside it), hits in all and per guide, and the prepared set's build time and
memory. Both strands are one prepared set: the guides and their reverse
complements (with a PAM: guide + PAM and the reverse complement of that, the
PAM positions marked exact).

Peers: bowtie -v K -a -p N (K <= 3; its index built first and timed apart, both
strands, hits checked equal as sets of (guide, strand, position); run at each
thread count korvane runs, beside its figure), and a
numpy brute force on the lambda genome that checks the hit sets of every k.

    taskset -c 7 python benchmarks/offtarget_bench.py [--size-mib 100] [--guides 1000,10000]
        [--k 3,4,5] [--pam NGG] [--threads 1,0] [--repeats 3] [--no-bowtie] [--texts lambda,dna]

--region-cost times each search (rolling scans, filtered n-grams, shared filter,
neighbourhood table) with and without a three-position exact region instead;
--pam-cost times each guide count and k with the PAM (NGG unless --pam) and without.

--threads 0 means all the CPUs the process may use; a list such as 1,2,4,6 gives
the scaling, each row's speed over one thread beside it. The thread counts take turns
within each round of repeats, and each row says how many CPUs the process kept busy:
a figure well below its thread count means other processes held the CPUs (the machine
was loaded) and that row's speed-up says little about the search. A slow row (today's
fallback at k >= 4) is best run with a smaller --size-mib and scaled.
"""

from __future__ import annotations

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

import korvane

sys.path.insert(0, str(Path(__file__).resolve().parent))
import data

_COMPLEMENT = bytes.maketrans(b"ACGTRYSWKMBDHVN", b"TGCAYRSWMKVHDBN")


def guides_of(count: int, seed: int = 21) -> list[bytes]:
    rng = np.random.default_rng(seed)
    block = np.frombuffer(b"ACGT", dtype=np.uint8)[rng.integers(0, 4, (count, 20))]
    return [row.tobytes() for row in block]


def reverse_complement(sequence: bytes) -> bytes:
    return sequence.translate(_COMPLEMENT)[::-1]


def strand_patterns(guides: list[bytes], pam: bytes) -> tuple[list[bytes], object]:
    """Both strands' patterns in one list (forward first) and the exact= value for them."""
    forward = [g + pam for g in guides]
    patterns = forward + [reverse_complement(p) for p in forward]
    if not pam:
        return patterns, None
    m = len(forward[0])
    count = len(guides)
    return patterns, [slice(m - len(pam), m)] * count + [slice(0, len(pam))] * count


def timed(function, repeats: int):
    times, result = [], None
    for _ in range(repeats):
        began = time.perf_counter()
        result = function()
        times.append(time.perf_counter() - began)
    return (statistics.median(times), min(times), max(times)), result


def rounds(function, counts: list[int], repeats: int):
    """function(threads) for every thread count in turn, `repeats` rounds, so that a
    change of the machine's load between rounds touches every count alike. Per count:
    the wall seconds (median, lowest, highest) and the median CPUs busy (the process's
    CPU seconds over the wall seconds: below the thread count when its workers waited
    for a CPU that other processes held, or for each other); and the last result."""
    walls: dict[int, list[float]] = {threads: [] for threads in counts}
    busy: dict[int, list[float]] = {threads: [] for threads in counts}
    result = None
    for _ in range(repeats):
        for threads in counts:
            cpu = time.process_time()
            began = time.perf_counter()
            result = function(threads)
            wall = time.perf_counter() - began
            walls[threads].append(wall)
            busy[threads].append((time.process_time() - cpu) / wall)
    spans = {t: (statistics.median(v), min(v), max(v)) for t, v in walls.items()}
    return spans, {t: statistics.median(v) for t, v in busy.items()}, result


def seconds(span) -> str:
    median, low, high = span
    return f"{median:8.3f} s ({low:.3f}-{high:.3f})"


def hit_set(result, count: int) -> set:
    """(guide, strand, start) of every hit of a both-strand result."""
    found = set()
    for index, starts in enumerate(result):
        strand = "+" if index < count else "-"
        guide = index % count
        found.update((guide, strand, int(s)) for s in starts)
    return found


def brute_force(
    patterns: list[bytes], text: bytes, k: int, pam: bytes, count: int
) -> set:
    """Every window counted position by position in numpy: mismatches over the guide's
    positions at most k, the PAM's positions (IUPAC) all matching."""
    bits = np.zeros(256, dtype=np.uint8)
    for base, bit in zip(b"ACGT", (1, 2, 4, 8)):
        bits[base] = bits[base + 32] = bit
    masks = np.zeros(256, dtype=np.uint8)
    for code, bases in zip(
        b"ACGTRYSWKMBDHVN",
        (
            b"A",
            b"C",
            b"G",
            b"T",
            b"AG",
            b"CT",
            b"CG",
            b"AT",
            b"GT",
            b"AC",
            b"CGT",
            b"AGT",
            b"ACT",
            b"ACG",
            b"ACGT",
        ),
    ):
        masks[code] = int(bits[np.frombuffer(bases, dtype=np.uint8)].sum())
    t = bits[np.frombuffer(text, dtype=np.uint8)]
    found = set()
    for index, pattern in enumerate(patterns):
        m = len(pattern)
        windows = len(t) - m + 1
        if windows <= 0:
            continue
        forward = index < count
        pam_at = range(m - len(pam), m) if forward else range(len(pam))
        mismatches = np.zeros(windows, dtype=np.int32)
        allowed = np.ones(windows, dtype=bool)
        for j in range(m):
            ok = (t[j : j + windows] & masks[pattern[j]]) != 0
            if pam and j in pam_at:
                allowed &= ok
            else:
                mismatches += ~ok
        starts = np.flatnonzero(allowed & (mismatches <= k))
        found.update((index % count, "+" if forward else "-", int(s)) for s in starts)
    return found


class Bowtie:
    """bowtie over one text: its index built once in a scratch folder."""

    def __init__(self, text: bytes, folder: Path) -> None:
        self.folder = folder
        reference = folder / "text.fa"
        with open(reference, "wb") as out:
            out.write(b">text\n")
            for at in range(0, len(text), 1 << 20):
                out.write(text[at : at + (1 << 20)] + b"\n")
        began = time.perf_counter()
        subprocess.run(
            [
                "bowtie-build",
                "--threads",
                str(len(os.sched_getaffinity(0))),
                "-q",
                str(reference),
                str(folder / "index"),
            ],
            check=True,
            capture_output=True,
        )
        self.build_seconds = time.perf_counter() - began

    def search(self, guides: list[bytes], k: int, threads: int) -> tuple[float, set]:
        reads = self.folder / "guides.fa"
        reads.write_bytes(b"".join(b">%d\n%s\n" % (i, g) for i, g in enumerate(guides)))
        out = self.folder / "hits.txt"
        began = time.perf_counter()
        subprocess.run(
            [
                "bowtie",
                "-f",
                "-v",
                str(k),
                "-a",
                "-p",
                str(threads),
                "--quiet",
                str(self.folder / "index"),
                str(reads),
                str(out),
            ],
            check=True,
            capture_output=True,
        )
        took = time.perf_counter() - began
        found = set()
        with open(out) as rows:
            for row in rows:
                name, strand, _ref, start = row.split("\t")[:4]
                found.add((int(name), strand, int(start)))
        return took, found


def run(args) -> None:
    pam = args.pam.encode()
    cpus = len(os.sched_getaffinity(0))
    print(
        f"korvane {korvane.__version__}, kernel {korvane.kernel()}, {cpus} CPUs allowed, "
        f"PAM {args.pam or 'none'}"
    )
    texts = {}
    for name in args.texts.split(","):
        if name == "lambda":
            real = data.real_data()
            if real is not None:
                texts["lambda"] = real.genome
        else:
            texts[f"dna {args.size_mib} MiB"] = data.sequence(
                "dna", args.size_mib << 20
            )
    for text_name, text in texts.items():
        print(f"\n{text_name} ({len(text):,} bases)")
        scratch = tempfile.mkdtemp(prefix="offtarget-bowtie-")
        bowtie = None
        if not args.no_bowtie and shutil.which("bowtie-build") and not pam:
            bowtie = Bowtie(text, Path(scratch))
            print(
                f"  bowtie-build index: {bowtie.build_seconds:.2f} s (not counted below)"
            )
        for count in [int(c) for c in args.guides.split(",")]:
            guides = guides_of(count)
            patterns, exact = strand_patterns(guides, pam)
            options = dict(degenerate=bool(pam))
            if exact is not None:
                options["exact"] = exact
            for k in [int(v) for v in args.k.split(",")]:
                build, prepared = timed(
                    lambda: korvane.Patterns(patterns, k, **options), 1
                )
                print(
                    f"  {count:,} guides k={k}: build {build[0]:.3f} s, "
                    f"{prepared.memory_bytes / 2**20:.1f} MiB prepared"
                )
                counts = [int(t) or cpus for t in args.threads.split(",")]
                spans, busy, result = rounds(
                    lambda threads: prepared.find_many(text, threads=threads),
                    counts,
                    args.repeats,
                )
                ours = {threads: spans[threads][0] for threads in counts}
                hits = sum(len(r) for r in result)
                for threads in counts:
                    print(
                        f"    threads={threads:<3} {seconds(spans[threads])}   "
                        f"hits {hits:,} ({hits / count:.2f} per guide), "
                        f"{ours[1 if 1 in ours else threads] / ours[threads]:.2f}x "
                        f"{'one thread' if 1 in ours else 'itself'}, "
                        f"{busy[threads]:.2f} CPUs busy"
                    )
                found = hit_set(result, count)
                if text_name == "lambda" and not args.no_check:
                    expected = brute_force(patterns, text, k, pam, count)
                    assert found == expected, (
                        f"brute force differs: {len(found)} vs {len(expected)}"
                    )
                    print("    hit set equal to the numpy brute force")
                if bowtie is not None and k <= 3:
                    # At each thread count korvane ran: the median of the repeats,
                    # and korvane's speed over bowtie's at the same count.
                    for threads, our_time in ours.items():
                        runs = [
                            bowtie.search(guides, k, threads)
                            for _ in range(args.repeats)
                        ]
                        took = statistics.median(t for t, _ in runs)
                        peer = runs[-1][1]
                        same = (
                            "equal" if peer == found else f"DIFFERENT ({len(peer):,})"
                        )
                        print(
                            f"    bowtie -v {k} -a -p {threads:<3} {took:8.3f} s   "
                            f"hit set {same}; korvane {took / our_time:.1f}x faster"
                        )
        shutil.rmtree(scratch, ignore_errors=True)


# The sets each search takes, for --region-cost: (name, rule, count, length, k).
REGION_SHAPES = [
    ("rolling scan", "exact", 2, 70, 8),
    ("rolling scan, degenerate", "degenerate", 2, 70, 6),
    ("rolling scan, long", "exact", 1, 300, 20),
    ("filtered n-grams", "exact", 1, 40, 3),
    ("shared filter", "exact", 200, 40, 3),
    ("neighbourhood", "degenerate", 2000, 23, 4),
]


def region_cost(args) -> None:
    """Each search's time with the last three positions of every pattern exact
    (TGG, or NGG under the degenerate rule) over its time without: the region is
    counted inside each search, so it should cost nothing."""
    text = data.sequence("dna", args.size_mib << 20)
    print(
        f"korvane {korvane.__version__}, kernel {korvane.kernel()}, one thread, "
        f"{len(text):,} bases; medians of {args.repeats}"
    )
    for name, rule, count, m, k in REGION_SHAPES:
        rng = np.random.default_rng(7)
        pam = b"NGG" if rule == "degenerate" else b"TGG"
        guides = np.frombuffer(b"ACGT", dtype=np.uint8)[
            rng.integers(0, 4, (count, m - 3))
        ]
        patterns = [row.tobytes() + pam for row in guides]
        options = {"degenerate": True} if rule == "degenerate" else {}
        plain = korvane.Patterns(patterns, k, **options)
        fixed = korvane.Patterns(patterns, k, exact=slice(-3, None), **options)
        spans = {}
        for label, prepared in (("without", plain), ("with", fixed)):
            spans[label], found = timed(
                lambda prepared=prepared: prepared.find_many(text, threads=1),
                args.repeats,
            )
            spans[label + " hits"] = sum(len(f) for f in found)
        print(
            f"  {name:<26} {sorted(set(fixed._set.strategies))[0]:<16} "
            f"without {seconds(spans['without'])} ({spans['without hits']:,} hits)   "
            f"with {seconds(spans['with'])} ({spans['with hits']:,} hits)   "
            f"{spans['without'][0] / spans['with'][0]:.2f}x"
        )


def pam_cost(args) -> None:
    """Each guide count and k with the PAM (default NGG) against without it, one thread,
    both strands in one set: the PAM only removes candidates, so the ratio should be at
    most 1. The two searches take turns within each repeat, so that a change in the
    machine's load falls on both; each row names the strategies of both sets."""
    text = data.sequence("dna", args.size_mib << 20)
    pam = (args.pam or "NGG").encode()
    print(
        f"korvane {korvane.__version__}, kernel {korvane.kernel()}, one thread, "
        f"{len(text):,} bases, PAM {pam.decode()}; medians of {args.repeats}"
    )
    for count in [int(c) for c in args.guides.split(",")]:
        guides = guides_of(count)
        for k in [int(v) for v in args.k.split(",")]:
            prepared = {}
            for with_pam in (False, True):
                patterns, exact = strand_patterns(guides, pam if with_pam else b"")
                options = {"degenerate": True, "exact": exact} if with_pam else {}
                prepared[with_pam] = korvane.Patterns(patterns, k, **options)
            times: dict[bool, list[float]] = {False: [], True: []}
            for _ in range(args.repeats):
                for with_pam in (False, True):
                    began = time.perf_counter()
                    prepared[with_pam].count_many(text, threads=1)
                    times[with_pam].append(time.perf_counter() - began)
            spans = {
                side: (statistics.median(t), min(t), max(t))
                for side, t in times.items()
            }
            names = {
                side: "+".join(sorted(set(p._set.strategies)))
                for side, p in prepared.items()
            }
            print(
                f"  {count:>6,} guides k={k}: without {seconds(spans[False])} "
                f"{names[False]:<14} with {seconds(spans[True])} {names[True]:<14} "
                f"{spans[True][0] / spans[False][0]:.2f}x"
            )


def main() -> None:
    parser = argparse.ArgumentParser(
        description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter
    )
    parser.add_argument("--size-mib", type=int, default=100)
    parser.add_argument("--guides", default="1000,10000")
    parser.add_argument("--k", default="3,4,5")
    parser.add_argument(
        "--pam", default="", help="IUPAC PAM 3' of every guide, e.g. NGG"
    )
    parser.add_argument("--threads", default="1,0")
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--texts", default="lambda,dna")
    parser.add_argument("--no-bowtie", action="store_true")
    parser.add_argument("--no-check", action="store_true", help="skip the brute force")
    parser.add_argument(
        "--region-cost",
        action="store_true",
        help="each search with and without an exact region of three positions",
    )
    parser.add_argument(
        "--pam-cost",
        action="store_true",
        help="each guide count and k with the PAM (default NGG) and without it",
    )
    args = parser.parse_args()
    if args.region_cost:
        region_cost(args)
    elif args.pam_cost:
        pam_cost(args)
    else:
        run(args)


if __name__ == "__main__":
    main()
