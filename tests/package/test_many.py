"""korvane.find_many and korvane.Patterns: each pattern's result exactly what
korvane.find (and the plain model) gives, whichever search the engine picks for
the set (the shared piece table, the filtered n-gram search, the rolling scan),
on every buffer kind, threads value and chunk size; the dense case; the
arguments' errors. Also the filtered n-gram path of korvane.find for one
pattern."""

import json
import os
import random
import re
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import korvane
from cpu_kernels import package_answers
from inputs import KINDS, dna, planted_text
from interrupting import interrupt_search
from model import lp_starts


def pieces_of(text, lengths, seed, changes=1):
    """Patterns cut from the text at random places, some bytes changed: near
    matches for every one."""
    rng = random.Random(seed)
    patterns = []
    for m in lengths:
        at = rng.randrange(len(text) - m + 1)
        pattern = bytearray(text[at : at + m])
        for q in rng.sample(range(m), min(changes, m)):
            pattern[q] = rng.choice(b"ACGT")
        patterns.append(bytes(pattern))
    return patterns


def model_mismatches(pattern, text, starts):
    m = len(pattern)
    return [sum(a != b for a, b in zip(pattern, text[s : s + m])) for s in starts]


TEXT = planted_text(b"ACGTTGCAACGGATCCATGACGTTAGCATGCA", 3000, seed=11)
# Lengths on both sides of the vector widths, duplicates, and two longer than
# the short texts below.
MIXED = pieces_of(
    TEXT, [32] * 12 + [1, 5, 8, 15, 16, 17, 24, 31, 33, 63, 64, 65, 100], seed=3
)
MIXED += [*MIXED[:3], b"ACGT" * 300]

SETS = {
    "mixed lengths and duplicates": (MIXED, TEXT),
    "many of one length": (
        pieces_of(TEXT[:1500], [32] * 60, seed=4, changes=2),
        TEXT[:1500],
    ),
    "short text": (MIXED, TEXT[:40]),
    # Two letters: every piece occurs everywhere.
    "dense": (
        [*pieces_of(b"AC" * 20 + b"A", [24] * 20, seed=6), b"AC" * 12],
        bytes(random.Random(7).choices(b"AC", k=1500)),
    ),
    # Patterns of many byte values, so their keys look selective, whose first
    # piece is everywhere in the text: the pass hands over to the scans.
    "dense text under selective keys": (
        [
            b"A" * 16 + bytes(random.Random(i).choices(range(256), k=16))
            for i in range(8)
        ],
        b"A" * 2000 + bytes(range(256)) + b"A" * 700,
    ),
    "one repeated byte": ([b"A" * 24] * 8 + [b"A" * 9], b"A" * 600 + b"C" + b"A" * 300),
    "bytes of every value": (
        [bytes(range(i, i + 40)) for i in range(0, 200, 10)],
        bytes(range(256)) * 4 + bytes(random.Random(8).choices(range(256), k=900)),
    ),
}


@pytest.mark.parametrize("case", sorted(SETS))
@pytest.mark.parametrize("k", [0, 1, 2, 3, 8, 40])
def test_each_pattern_as_find_gives_it(case, k):
    patterns, text = SETS[case]
    results = korvane.find_many(patterns, text, k, return_mismatches=True)
    assert len(results) == len(patterns)
    for pattern, (starts, mismatches) in zip(patterns, results):
        expected = lp_starts(pattern, text, k) if len(pattern) <= len(text) else []
        assert starts.dtype == np.int64 and mismatches.dtype == np.uint32
        assert starts.tolist() == expected
        assert mismatches.tolist() == model_mismatches(pattern, text, expected)


_LARGE_TABLE_CHILD = """
import json, sys
import korvane
text, patterns, k, ignore_case = json.load(sys.stdin)
prepared = korvane.Patterns([bytes.fromhex(p) for p in patterns], k, ignore_case=ignore_case)
found = prepared.find_many(bytes.fromhex(text), threads=2)
print(json.dumps([sorted(set(prepared._set.strategies)), [s.tolist() for s in found]]))
"""


@pytest.mark.parametrize("kernel", korvane.kernels())
@pytest.mark.parametrize("ignore_case", [False, True])
def test_a_table_past_the_caches_behind_its_key_bits(kernel, ignore_case):
    """6,000 long patterns in one shared table, large enough to be probed through its
    bit per key hash, with keys of 12 bytes (one word and part of the next): each
    pattern's starts as korvane.find gives them, on every path."""
    text = bytearray(dna(30_000, seed=12))
    patterns = pieces_of(bytes(text), [36] * 1000 + [60] * 2500 + [100] * 2500, seed=13)
    if ignore_case:
        text[::7] = bytes(text[::7]).lower()
    text = bytes(text)
    k = 2
    strategies, found = package_answers(
        kernel,
        _LARGE_TABLE_CHILD,
        json.dumps([text.hex(), [p.hex() for p in patterns], k, ignore_case]),
    )
    assert strategies == ["shared_filter"]
    expected = [
        korvane.find(p, text, k, ignore_case=ignore_case).tolist() for p in patterns
    ]
    assert found == expected
    assert sum(map(len, expected)) >= len(patterns)


@pytest.mark.parametrize("threads", [1, 3, None])
@pytest.mark.parametrize("chunk", [1, 7, 64, None])
def test_threads_and_chunks_give_one_answer(threads, chunk, chunk_size):
    patterns, text = SETS["mixed lengths and duplicates"]
    expected = [korvane.find(p, text, 2, threads=1).tolist() for p in patterns]
    chunk_size(chunk)
    prepared = korvane.Patterns(patterns, 2)
    assert [r.tolist() for r in prepared.find_many(text, threads=threads)] == expected
    assert prepared.count_many(text, threads=threads) == [len(e) for e in expected]
    assert prepared.contains_any(text, threads=threads)


def test_chunk_size_from_the_environment():
    """KORVANE_CHUNK_SIZE, read once as the package loads, cuts every search into tiny
    chunks too: a set of patterns and a single search, with the same hits."""
    patterns, text = SETS["mixed lengths and duplicates"]
    expected = [korvane.find(p, text, 1, threads=1).tolist() for p in patterns]
    child = f"""
import korvane
from korvane import _api
patterns, text = {patterns!r}, {text!r}
prepared = korvane.Patterns(patterns, 1)
assert prepared._chunk() == _api._chunk_size() == 3
print([r.tolist() for r in prepared.find_many(text, threads=4)])
print([korvane.find(p, text, 1, threads=4).tolist() for p in patterns])
"""
    env = {**os.environ, "KORVANE_CHUNK_SIZE": "3"}
    done = subprocess.run(
        [sys.executable, "-c", child], env=env, capture_output=True, check=True
    )
    assert done.stdout.decode().splitlines() == [str(expected)] * 2


@pytest.mark.parametrize("kind", sorted(KINDS))
def test_every_buffer_kind(kind):
    make = KINDS[kind]
    patterns = MIXED[:14]
    expected = [lp_starts(p, TEXT, 2) for p in patterns]
    results = korvane.find_many([make(p) for p in patterns], make(TEXT), 2)
    assert [r.tolist() for r in results] == expected
    # Any iterable of patterns.
    prepared = korvane.Patterns((make(p) for p in patterns), 2)
    assert [r.tolist() for r in prepared.find_many(make(TEXT))] == expected


@pytest.mark.parametrize(
    "options",
    [
        {"ignore_case": True},
        {"degenerate": True},
        {"degenerate": True, "ignore_case": True},
    ],
)
def test_rules_as_find_applies_them(options):
    rng = random.Random(9)
    text = bytes(rng.choices(b"ACGTacgtNn-", k=2500))
    patterns = [
        bytes(rng.choices(b"ACGTacgt", k=m)) for m in [8, 20, 32, 32, 32, 32, 48]
    ]
    if options.get("degenerate"):
        patterns += [
            bytes(rng.choices(b"ACGTRYSWKMBDHVNacgtn", k=m)) for m in [12, 32, 32]
        ]
    for k in [0, 2, 5]:
        expected = [
            korvane.find(p, text, k, threads=1, **options).tolist() for p in patterns
        ]
        results = korvane.find_many(
            patterns, text, k, return_mismatches=True, **options
        )
        assert [s.tolist() for s, _ in results] == expected
        for pattern, (_starts, mismatches) in zip(patterns, results):
            _, own = korvane.find(pattern, text, k, return_mismatches=True, **options)
            assert mismatches.tolist() == own.tolist()


def test_prepared_form_over_many_texts():
    adapters = [
        b"AGATCGGAAGAGCACACGTCTGAACTCCAGTCA",
        b"AGATCGGAAGAGCGTCGTGTAGGGAAAGAGTGT",
        b"CTGTCTCTTATACACATCT",
        b"TGGAATTCTCGGGTGCCAAGG",
    ] * 5
    prepared = korvane.Patterns(adapters, 3)
    assert len(prepared) == 20 and prepared.max_mismatches == 3
    assert prepared.memory_bytes > sum(map(len, adapters))
    for seed in range(30):
        read = bytearray(dna(150, seed))
        if seed % 3 == 0:
            read[100:133] = adapters[seed % 4][:33].ljust(33, b"A")[
                : len(read[100:133])
            ]
        read = bytes(read)
        expected = [lp_starts(a, read, 3) for a in adapters]
        assert [r.tolist() for r in prepared.find_many(read)] == expected
        assert prepared.count_many(read) == [len(e) for e in expected]
        assert prepared.contains_any(read) == any(expected)


def test_huge_max_mismatches_and_empty_inputs():
    assert korvane.find_many([], TEXT, 2) == []
    prepared = korvane.Patterns([b"ACG", b"ACGTACGT"], 2**70)
    assert prepared.max_mismatches == 2**70
    assert [r.tolist() for r in prepared.find_many(b"ACGTA")] == [[0, 1, 2], []]
    assert [r.tolist() for r in prepared.find_many(b"")] == [[], []]
    assert prepared.count_many(b"") == [0, 0] and not prepared.contains_any(b"")
    assert korvane.Patterns([], 1).count_many(TEXT) == []


@pytest.mark.parametrize(
    "call, error, message",
    [
        (
            lambda: korvane.find_many([b"AC", b"GT", b"", b"A"], TEXT, 1),
            ValueError,
            "patterns[2] must not be empty",
        ),
        (lambda: korvane.find_many([b"AC", "GT"], TEXT, 1), TypeError, "patterns[1]"),
        (
            lambda: korvane.find_many([b"AC"], "ACGT", 1),
            TypeError,
            "text must be a bytes-like object, not str; encode it first",
        ),
        (lambda: korvane.find_many(b"ACGT", TEXT, 1), TypeError, "not a single bytes"),
        (
            lambda: korvane.find_many([b"AC"], TEXT, -1),
            ValueError,
            "max_mismatches must be non-negative",
        ),
        (lambda: korvane.find_many([b"AC"], TEXT, True), TypeError, "max_mismatches"),
        (
            lambda: korvane.find_many([b"AC"], TEXT, 1, threads=0),
            ValueError,
            "threads must be at least 1",
        ),
        (
            lambda: korvane.find_many([b"ACGT", b"AXGT"], TEXT, 1, degenerate=True),
            ValueError,
            "patterns[1]: pattern byte b'X' at position 2 is not an IUPAC nucleotide code",
        ),
        (
            lambda: korvane.Patterns([b"AC"], 1).count_many(memoryview(b"ACGT")[::2]),
            TypeError,
            "text",
        ),
    ],
)
def test_argument_errors(call, error, message):
    with pytest.raises(error, match=re.escape(message)):
        call()


@pytest.mark.parametrize(
    "m, k",
    [(32, 2), (33, 2), (64, 3), (65, 7), (128, 8), (130, 1), (200, 15), (48, 20)],
)
@pytest.mark.parametrize("chunk", [None, 5, 100])
def test_one_pattern_ngram_path(m, k, chunk, chunk_size):
    """find with algorithm="ngrams" and "auto" (which takes the filtered
    n-gram search for such patterns) against the model, hits at every
    distance from the text's end."""
    pattern = dna(m, m * 31 + k)
    text = planted_text(pattern, 20 * m + 37, seed=m + k)
    expected = lp_starts(pattern, text, k)
    chunk_size(chunk)
    for algorithm in ("ngrams", "auto"):
        for end in (len(text), len(text) - 1, len(text) - 63, m + 70):
            part = text[:end]
            want = [s for s in expected if s + m <= end]
            assert korvane.find(pattern, part, k, algorithm=algorithm).tolist() == want


def test_sigint_stops_a_long_find_many():
    """Ctrl-C during a set's search (seconds of per-pattern scans on the plain
    path: patterns longer than the neighbourhood table takes, pieces too short
    for the shared one) raises KeyboardInterrupt soon after, and the next call
    works."""
    child_code = textwrap.dedent(
        """
        import time
        import korvane
        from inputs import dna
        patterns = [dna(70, seed) for seed in range(200)]
        text = dna(4_000_000, 1)
        print("searching", flush=True)
        started = time.monotonic()
        try:
            korvane.find_many(patterns, text, 20, threads=2)
        except KeyboardInterrupt:
            assert korvane.find_many([b"GT"], b"ACGTGT", 0)[0].tolist() == [2, 4]
            print(f"interrupted after {time.monotonic() - started:.2f}", flush=True)
            raise
        print("finished", flush=True)
        """
    )
    assert interrupt_search(["-c", child_code]) < 5
