"""Many patterns in one pass of the text, and the filtered n-gram path for one
pattern: the rows of the "Many patterns" table of docs/performance.md, each against its
peers in the same run. Times are medians of repeated runs (the spread, the
lowest and highest, is printed beside them).

  1. lambda phage genome (48,502 bases) with 2,000 reads' 32-byte prefixes at
     k=3: find_many on one thread and on all, the prepared form, a numpy batch
     program (sorted 8-byte keys, binary search), loops of korvane.find and of
     _korvane's lp search.
  2. one pattern over random DNA (m=32 k=2, m=64 k=3, m=128 k=8): the
     package's n-gram path (algorithm="ngrams", one thread) against its lp
     scan and against _korvane's n-gram and lp searches.
  3. 100,000 patterns of 24 bases against 5 MB of random DNA at k=2: the
     prepared table's build time and size, find_many, and a Python loop of
     korvane.find timed on a sample and scaled.
  4. 20 adapters against one million 150-byte reads through the prepared form:
     reads per second on one thread and on all, and the per-text overhead.

    python benchmarks/many_bench.py [--quick] [--reads N] [--rows 1234]
"""

from __future__ import annotations

import argparse
import os
import statistics
import sys
import time
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import numpy as np

import _korvane
import korvane

sys.path.insert(0, str(Path(__file__).resolve().parent))
import data


def timed(function, repeats):
    """(median, lowest, highest) seconds of `repeats` calls, and the last result."""
    times = []
    result = None
    for _ in range(repeats):
        began = time.perf_counter()
        result = function()
        times.append(time.perf_counter() - began)
    return (statistics.median(times), min(times), max(times)), result


def ms(span):
    median, low, high = span
    return f"{median * 1e3:9.3f} ms ({low * 1e3:.3f}-{high * 1e3:.3f})"


def numpy_batch(prefixes, genome, k):
    """The peer: every prefix's k+1 pieces as 8-byte keys, looked up by binary
    search in the sorted keys of the genome's windows, candidates verified in
    one vector compare, deduplicated per prefix. Returns each prefix's starts."""
    m = len(prefixes[0])
    d = m // (k + 1)
    assert d == 8 and all(len(p) == m for p in prefixes)
    g = np.frombuffer(genome, dtype=np.uint8)
    keys = np.lib.stride_tricks.sliding_window_view(g, 8).copy().view("<u8").ravel()
    order = np.argsort(keys, kind="stable")
    sorted_keys = keys[order]
    reads = np.frombuffer(b"".join(prefixes), dtype=np.uint8).reshape(-1, m)
    piece_keys = reads[:, : d * (k + 1)].copy().view("<u8")  # (reads, k + 1)
    low = np.searchsorted(sorted_keys, piece_keys.ravel(), "left")
    high = np.searchsorted(sorted_keys, piece_keys.ravel(), "right")
    counts = high - low
    rows = np.repeat(np.arange(counts.size), counts)
    within = np.arange(rows.size) - np.repeat(np.cumsum(counts) - counts, counts)
    positions = order[low[rows] + within]
    read = rows // (k + 1)
    starts = positions - (rows % (k + 1)) * d
    fits = (starts >= 0) & (starts + m <= g.size)
    read, starts = read[fits], starts[fits]
    windows = np.lib.stride_tricks.sliding_window_view(g, m)[starts]
    keep = (windows != reads[read]).sum(axis=1) <= k
    pairs = np.unique(read[keep].astype(np.int64) * (1 << 32) + starts[keep])
    bounds = np.searchsorted(pairs >> 32, np.arange(len(prefixes) + 1))
    found = pairs & 0xFFFFFFFF
    return [found[bounds[i] : bounds[i + 1]] for i in range(len(prefixes))]


def lambda_row(repeats):
    real = data.real_data()
    if real is None:
        print("1. lambda: skipped (no real data)")
        return
    genome = real.genome
    prefixes = [read[:32] for read in real.reads[:2000]]
    k = 3
    print(
        f"1. lambda phage ({len(genome):,} bases), {len(prefixes):,} prefixes of 32, k={k}"
    )
    one, result = timed(
        lambda: korvane.find_many(prefixes, genome, k, threads=1), repeats
    )
    every, _ = timed(lambda: korvane.find_many(prefixes, genome, k), repeats)
    build, prepared = timed(lambda: korvane.Patterns(prefixes, k), repeats)
    search, _ = timed(lambda: prepared.find_many(genome, threads=1), repeats)
    peer, peer_result = timed(lambda: numpy_batch(prefixes, genome, k), repeats)
    loop, loop_result = timed(
        lambda: [korvane.find(p, genome, k, threads=1) for p in prefixes],
        max(3, repeats // 4),
    )
    plain, _ = timed(
        lambda: [
            _korvane.korvane_find_near_matches_lp_byteslike(p, genome, k)
            for p in prefixes
        ],
        max(3, repeats // 4),
    )
    assert all(np.array_equal(a, b) for a, b in zip(result, peer_result))
    assert all(np.array_equal(a, b) for a, b in zip(result, loop_result))
    hits = sum(len(r) for r in result)
    print(f"   find_many, threads=1          {ms(one)}   hits {hits}")
    print(f"   find_many, all threads        {ms(every)}")
    per_pattern = prepared.memory_bytes / len(prepared)
    print(
        f"   Patterns build                {ms(build)}   {per_pattern:.0f} bytes/pattern"
    )
    print(f"   prepared find_many, threads=1 {ms(search)}")
    print(
        f"   numpy batch peer              {ms(peer)}   "
        f"({peer[0] / one[0]:.1f}x find_many's time)"
    )
    print(f"   loop of korvane.find          {ms(loop)}")
    print(f"   loop of _korvane lp           {ms(plain)}")


def single_row(repeats, size):
    text = data.sequence("dna", size)
    gb = len(text) / 1e9
    print(
        f"2. one pattern, random DNA ({len(text) >> 20} MiB), one thread, GB/s (median)"
    )
    for m, k in [(32, 2), (64, 3), (128, 8)]:
        pattern = data.pattern_from(text, m, seed=m)
        rows = {
            "korvane ngrams": lambda: korvane.find(
                pattern, text, k, threads=1, algorithm="ngrams"
            ),
            "korvane auto": lambda: korvane.find(pattern, text, k, threads=1),
            "korvane lp": lambda: korvane.find(
                pattern, text, k, threads=1, algorithm="lp"
            ),
            "_korvane ngrams": lambda: (
                _korvane.korvane_find_near_matches_ngrams_byteslike(pattern, text, k)
            ),
            "_korvane lp": lambda: _korvane.korvane_find_near_matches_lp_byteslike(
                pattern, text, k
            ),
        }
        speeds = []
        for name, function in rows.items():
            span, _ = timed(function, repeats)
            speeds.append(
                f"{name} {gb / span[0]:5.2f} ({gb / span[2]:.2f}-{gb / span[1]:.2f})"
            )
        print(f"   m={m:3} k={k}:  " + "  ".join(speeds))


def probes_row(repeats, quick):
    text = data.sequence("dna", 5_000_000)
    count = 10_000 if quick else 100_000
    rng = np.random.default_rng(3)
    patterns = []
    for i in range(count):
        at = int(rng.integers(0, len(text) - 24))
        piece = bytearray(text[at : at + 24])
        if i % 2:
            piece[int(rng.integers(0, 24))] = ord("A")
        patterns.append(bytes(piece))
    k = 2
    print(
        f"3. {count:,} patterns of 24 bases, {len(text):,} bytes of random DNA, k={k}"
    )
    build, prepared = timed(lambda: korvane.Patterns(patterns, k), 3)
    one, result = timed(
        lambda: prepared.find_many(text, threads=1), max(1, repeats // 5)
    )
    every, _ = timed(lambda: prepared.find_many(text), max(3, repeats // 2))
    sample = patterns[:: count // 100]
    loop, loop_result = timed(
        lambda: [korvane.find(p, text, k, threads=1) for p in sample], 1
    )
    assert all(
        np.array_equal(result[i * (count // 100)], r) for i, r in enumerate(loop_result)
    )
    scaled = loop[0] * count / len(sample)
    print(
        f"   Patterns build    {ms(build)}   {prepared.memory_bytes / count:.0f} bytes/pattern"
    )
    print(f"   find_many, threads=1 {ms(one)}   hits {sum(len(r) for r in result):,}")
    print(f"   find_many, all threads {ms(every)}")
    print(
        f"   loop of korvane.find, threads=1: {scaled:.1f} s scaled from {len(sample)} patterns "
        f"({scaled / one[0]:.0f}x find_many's time)"
    )


def reads_row(count):
    adapters = [
        b"AGATCGGAAGAGCACACGTCTGAACTCCAGTCA",
        b"AGATCGGAAGAGCGTCGTGTAGGGAAAGAGTGT",
        b"CTGTCTCTTATACACATCT",
        b"TGGAATTCTCGGGTGCCAAGG",
        b"GATCGTCGGACTGTAGAACTCTGAAC",
        b"AATGATACGGCGACCACCGAGATCT",
        b"CAAGCAGAAGACGGCATACGAGAT",
        b"GTTCAGAGTTCTACAGTCCGACGATC",
        b"ACACTCTTTCCCTACACGACGCTCTTCCGATCT",
        b"GTGACTGGAGTTCAGACGTGTGCTCTTCCGATCT",
        b"TCGTCGGCAGCGTCAGATGTGTATAAGAGACAG",
        b"GTCTCGTGGGCTCGGAGATGTGTATAAGAGACAG",
        b"AAGCAGTGGTATCAACGCAGAGT",
        b"TTTTTTTTTTTTTTTTTTTTTTTTT",
        b"CCTACACGACGCTCTTCCGATCT",
        b"GGGGGGGGGGGGGGGGGGGG",
        b"ACGCTCTTCCGATCT",
        b"ATCTCGTATGCCGTCTTCTGCTTG",
        b"CGGTCTCGGCATTCCTGCTGAACCG",
        b"TACACTCTTTCCCTACACGACG",
    ]
    k = 2
    reads = data.reads(count, 150, seed=5)
    prepared = korvane.Patterns(adapters, k)
    print(
        f"4. {len(adapters)} adapters, {count:,} reads of 150 bases, k={k}, prepared form"
    )
    (one, _, _), _ = timed(lambda: [prepared.find_many(r, threads=1) for r in reads], 1)
    (counted, _, _), _ = timed(
        lambda: [prepared.count_many(r, threads=1) for r in reads], 1
    )
    (any_hit, _, _), _ = timed(
        lambda: [prepared.contains_any(r, threads=1) for r in reads], 1
    )
    workers = len(os.sched_getaffinity(0))
    chunks = [reads[i::workers] for i in range(workers)]
    with ThreadPoolExecutor(workers) as pool:
        (every, _, _), _ = timed(
            lambda: list(
                pool.map(
                    lambda part: [prepared.find_many(r, threads=1) for r in part],
                    chunks,
                )
            ),
            1,
        )
    joined = b"".join(reads)
    (scan, _, _), _ = timed(lambda: prepared.count_many(joined, threads=1), 3)
    own = scan / count
    print(
        f"   find_many per read, one thread: {count / one / 1e6:.2f} M reads/s "
        f"({one / count * 1e9:.0f} ns a read)"
    )
    print(
        f"   count_many per read: {count / counted / 1e6:.2f} M reads/s; "
        f"contains_any: {count / any_hit / 1e6:.2f} M reads/s"
    )
    print(
        f"   find_many per read, {workers} threads (one call per read each): "
        f"{count / every / 1e6:.2f} M reads/s"
    )
    print(
        f"   the reads' own scan (one call over all): {own * 1e9:.0f} ns a read; per-text "
        f"overhead of find_many {(one / count - own) * 1e9:.0f} ns, "
        f"of count_many {(counted / count - own) * 1e9:.0f} ns"
    )


def main():
    parser = argparse.ArgumentParser(
        description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter
    )
    parser.add_argument(
        "--quick", action="store_true", help="smaller inputs, fewer repeats"
    )
    parser.add_argument("--reads", type=int, default=None, help="reads of row 4")
    parser.add_argument("--rows", default="1234", help="the rows to run, e.g. 14")
    args = parser.parse_args()
    repeats = 5 if args.quick else 15
    print(
        f"korvane {korvane.__version__}, kernel {korvane.kernel()}, "
        f"{len(os.sched_getaffinity(0))} CPUs"
    )
    if "1" in args.rows:
        lambda_row(repeats)
    if "2" in args.rows:
        single_row(max(3, repeats // 3), (16 if args.quick else 64) << 20)
    if "3" in args.rows:
        probes_row(repeats, args.quick)
    if "4" in args.rows:
        reads_row(args.reads or (100_000 if args.quick else 1_000_000))


if __name__ == "__main__":
    main()
