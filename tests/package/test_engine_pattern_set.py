"""korvane._engine.PatternSet, the prepared many-pattern search under the
parallel driver: per-pattern starts equal to one-pattern searches for every
threads value and chunk size (text chunks and pattern groups), mismatch
counts, count and contains, and its argument errors."""

import random
import re

import numpy as np
import pytest

from inputs import KINDS, dna, planted_text
from korvane import _engine
from model import lp_starts

PATTERNS = [b"ACGTTGCAAC", b"ACG", b"TTTTTTTT", b"GATTACAGATTACA", b"A"]
TEXT = planted_text(PATTERNS[0], 1500, seed=2) + planted_text(PATTERNS[3], 500, seed=3)


def split(starts, offsets):
    starts = np.frombuffer(starts, dtype=np.int64)
    offsets = np.frombuffer(offsets, dtype=np.int64).tolist()
    return [starts[a:b].tolist() for a, b in zip(offsets, offsets[1:])]


def model(patterns, text, k):
    return [lp_starts(p, text, k) for p in patterns]


@pytest.mark.parametrize("threads", [1, 2, 7, None])
@pytest.mark.parametrize("chunk", [0, 1, 3, 13, 14, 15, 200])
def test_per_pattern_starts(threads, chunk):
    k = 2
    patterns = _engine.PatternSet(PATTERNS, k)
    expected = model(PATTERNS, TEXT, k)
    starts, mismatches, offsets = patterns.find(TEXT, threads, True, chunk)
    assert split(starts, offsets) == expected
    flat = [s for hits in expected for s in hits]
    assert np.frombuffer(starts, dtype=np.int64).tolist() == flat
    owners = [p for p, hits in enumerate(expected) for _ in hits]
    assert np.frombuffer(mismatches, dtype=np.uint32).tolist() == [
        sum(a != b for a, b in zip(PATTERNS[p], TEXT[s : s + len(PATTERNS[p])]))
        for p, s in zip(owners, flat)
    ]
    starts, none, offsets = patterns.find(TEXT, threads=threads, chunk_size=chunk)
    assert none is None and split(starts, offsets) == expected
    counts = patterns.count(TEXT, threads=threads, chunk_size=chunk)
    assert np.frombuffer(counts, dtype=np.int64).tolist() == [len(h) for h in expected]
    assert patterns.contains(TEXT, threads, chunk)
    assert not _engine.PatternSet([b"CCCCCCCC"], 1).contains(
        TEXT.replace(b"C", b"G"), threads, chunk
    )


@pytest.mark.parametrize("kind", sorted(KINDS))
def test_every_buffer_kind(kind):
    make = KINDS[kind]
    patterns = _engine.PatternSet([make(p) for p in PATTERNS], 1)
    starts, _, offsets = patterns.find(make(TEXT))
    assert split(starts, offsets) == model(PATTERNS, TEXT, 1)


def test_random_sets_against_the_model():
    rng = random.Random(4)
    for case in range(40):
        alphabet = b"ab" if case % 2 else b"abc"
        text = bytes(rng.choices(alphabet, k=rng.randrange(0, 200)))
        patterns = [
            bytes(rng.choices(alphabet, k=rng.randrange(1, 9)))
            for _ in range(rng.randrange(1, 6))
        ]
        k = rng.randrange(0, 4)
        prepared = _engine.PatternSet(patterns, k)
        chunk = rng.choice([0, 1, 2, 5, 40])
        threads = rng.choice([1, 2, 5])
        starts, _, offsets = prepared.find(text, threads, False, chunk)
        assert split(starts, offsets) == model(patterns, text, k), (patterns, text, k)


def test_set_properties_and_empty_inputs():
    patterns = _engine.PatternSet(PATTERNS, 10**40)
    assert len(patterns) == 5 and patterns.longest == 14
    assert patterns.max_mismatches == 10**40
    assert patterns.memory_bytes >= sum(map(len, PATTERNS))
    starts, _, offsets = patterns.find(b"")
    assert split(starts, offsets) == [[]] * 5
    assert np.frombuffer(patterns.count(b""), dtype=np.int64).tolist() == [0] * 5
    assert not patterns.contains(b"")
    # k past every length: every start of each pattern that fits
    assert split(*patterns.find(b"xyzw")[::2]) == [[], [0, 1], [], [], [0, 1, 2, 3]]
    empty = _engine.PatternSet([], 1)
    assert len(empty) == 0 and split(*empty.find(TEXT)[::2]) == []
    assert not empty.contains(TEXT)


def test_rules():
    text = b"xxacgTxxACGTxxNCGT"
    assert split(
        *_engine.PatternSet([b"ACGT", b"RCG"], 0, rule="degenerate").find(text)[::2]
    ) == [
        [2, 8],
        [2, 8],
    ]
    assert split(
        *_engine.PatternSet([b"acgt"], 0, rule="ignore_case").find(text)[::2]
    ) == [[2, 8]]


@pytest.mark.parametrize(
    "arguments, keywords, error, message",
    [
        (
            ([b"ab", "cd"], 1),
            {},
            TypeError,
            "patterns[1] must be a bytes-like object, not str; encode it first",
        ),
        (([b"ab", b""], 1), {}, ValueError, "patterns[1] must not be empty"),
        (
            (b"ab", 1),
            {},
            TypeError,
            "patterns[0] must be a bytes-like object, not 'int'",
        ),
        ((5, 1), {}, TypeError, "patterns must be a sequence of bytes-like objects"),
        (
            ([b"ACGT", b"AC", b"ACGX"], 1),
            {"rule": "degenerate"},
            ValueError,
            "patterns[2]: pattern byte b'X' at position 4 is not an IUPAC nucleotide code",
        ),
        (
            ([b"ab"], 1),
            {"rule": "fuzzy"},
            ValueError,
            "rule must be 'exact', 'ignore_case', 'degenerate' or 'bases', not 'fuzzy'",
        ),
        (([b"ab"], 1), {"rule": 1}, TypeError, "rule must be a str, not 'int'"),
        (([b"ab"], -1), {}, ValueError, "max_mismatches must be non-negative"),
        (([b"ab"], False), {}, TypeError, "max_mismatches must be an int"),
        (([b"ab"],), {}, TypeError, None),
    ],
)
def test_errors(arguments, keywords, error, message):
    with pytest.raises(error, match=None if message is None else re.escape(message)):
        _engine.PatternSet(*arguments, **keywords)


@pytest.mark.parametrize(
    "arguments, error, message",
    [
        (("text",), TypeError, "text must be a bytes-like object, not str"),
        ((b"text", 0), ValueError, "threads must be at least 1"),
        ((b"text", True), TypeError, "threads must be an int or None"),
        ((b"text", 1, -1), ValueError, "chunk_size must be non-negative"),
    ],
)
def test_search_errors(arguments, error, message):
    patterns = _engine.PatternSet([b"ab"], 0)
    for search in (patterns.count, patterns.contains):
        with pytest.raises(error, match=re.escape(message)):
            search(*arguments)


def test_long_text_many_workers():
    text = dna(1 << 19, seed=9)
    patterns = [text[i : i + 12] for i in (100, 5000, 400000)]
    prepared = _engine.PatternSet(patterns, 2)
    starts, _, offsets = prepared.find(text)
    single = [
        np.frombuffer(
            _engine.find(p, text, 2, 1, "lp", "exact", False, 0)[0], np.int64
        ).tolist()
        for p in patterns
    ]
    assert split(starts, offsets) == single
