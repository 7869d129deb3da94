"""korvane.find, count and contains: the same starts as the plain model and as
_korvane's lp search on every buffer kind, every threads value and every chunk
size; mismatch counts; edge cases; the table of argument errors."""

import array
import importlib.metadata
import re

import numpy as np
import pytest

import _korvane
import korvane
from inputs import KINDS, dna, planted_text
from model import lp_starts

PATTERN = b"ACGTTGCAAC"
TEXT = planted_text(PATTERN, 2000, seed=5)


def model_mismatches(pattern, text, starts):
    m = len(pattern)
    return [sum(a != b for a, b in zip(pattern, text[s : s + m])) for s in starts]


@pytest.mark.parametrize("kind", sorted(KINDS))
@pytest.mark.parametrize("algorithm", ["lp", "ngrams", "auto"])
def test_every_buffer_kind(kind, algorithm):
    make = KINDS[kind]
    expected = _korvane.korvane_find_near_matches_lp_byteslike(PATTERN, TEXT, 2)
    assert expected == lp_starts(PATTERN, TEXT, 2)
    starts, mismatches = korvane.find(
        make(PATTERN), make(TEXT), 2, algorithm=algorithm, return_mismatches=True
    )
    assert starts.dtype == np.int64 and mismatches.dtype == np.uint32
    assert starts.tolist() == expected
    assert mismatches.tolist() == model_mismatches(PATTERN, TEXT, expected)
    assert korvane.count(make(PATTERN), make(TEXT), 2, algorithm=algorithm) == len(
        expected
    )
    assert korvane.contains(make(PATTERN), make(TEXT), 2, algorithm=algorithm)


@pytest.mark.parametrize("threads", [1, 2, 7, None])
@pytest.mark.parametrize("chunk", [1, 2, 9, 10, 11, 64, None])
@pytest.mark.parametrize("algorithm", ["lp", "ngrams"])
def test_threads_and_chunks_give_one_answer(threads, chunk, algorithm, chunk_size):
    """Tiny chunks put hits on chunk edges; each comes out exactly once."""
    chunk_size(chunk)
    expected = lp_starts(PATTERN, TEXT, 2)
    starts, mismatches = korvane.find(
        PATTERN, TEXT, 2, threads=threads, algorithm=algorithm, return_mismatches=True
    )
    assert starts.tolist() == expected
    assert mismatches.tolist() == model_mismatches(PATTERN, TEXT, expected)
    assert korvane.find(
        PATTERN, TEXT, 2, threads=threads, algorithm=algorithm
    ).tolist() == (expected)
    assert korvane.count(PATTERN, TEXT, 2, threads=threads, algorithm=algorithm) == len(
        expected
    )
    assert korvane.contains(PATTERN, TEXT, 2, threads=threads, algorithm=algorithm)
    assert not korvane.contains(
        b"TTTTTTTTTT", TEXT.replace(b"T", b"A"), 1, threads=threads
    )


def test_ngrams_repeats_come_out_once(chunk_size):
    """The n-gram search reports a start once per intact piece: the package
    reports it once."""
    text = b"ab" * 300
    expected = lp_starts(b"abab", text, 1)
    for chunk in (None, 1, 3):
        chunk_size(chunk)
        assert (
            korvane.find(b"abab", text, 1, algorithm="ngrams", threads=3).tolist()
            == expected
        )
        assert korvane.count(b"abab", text, 1, algorithm="ngrams", threads=3) == len(
            expected
        )


@pytest.mark.parametrize(
    "pattern, text, k, expected",
    [
        (b"abc", b"", 1, []),  # empty text
        (b"abcd", b"abc", 0, []),  # pattern longer than the text
        (b"abc", b"abc", 0, [0]),  # m = n
        (b"abc", b"xyzxy", 3, [0, 1, 2]),  # k = m: every start
        (b"abc", b"xyzxy", 10**30, [0, 1, 2]),  # k of any size
        (b"a", b"banana", 0, [1, 3, 5]),
        (b"\x00\xff", b"\xff\x00\xff\x00", 0, [1]),
    ],
)
@pytest.mark.parametrize("algorithm", ["lp", "ngrams", "auto"])
def test_edge_cases(pattern, text, k, expected, algorithm, chunk_size):
    for chunk in (None, 1):
        chunk_size(chunk)
        for threads in (1, 4):
            options = dict(threads=threads, algorithm=algorithm)
            starts, mismatches = korvane.find(
                pattern, text, k, return_mismatches=True, **options
            )
            assert starts.tolist() == expected
            assert mismatches.tolist() == model_mismatches(pattern, text, expected)
            assert korvane.count(pattern, text, k, **options) == len(expected)
            assert korvane.contains(pattern, text, k, **options) == bool(expected)


def test_results_own_their_memory():
    starts = korvane.find(b"ab", b"ab" * 1000, 0)
    again = korvane.find(b"ab", b"ab" * 1000, 0)
    starts[0] = 7  # writable, and not shared with another call's result
    assert again[0] == 0 and starts[0] == 7
    assert starts.tolist()[1:] == list(range(2, 2000, 2))


def test_rules_reach_the_search():
    text = b"xxacgTxxACGTxxNCGT"
    assert korvane.find(b"ACGT", text, 0, ignore_case=True).tolist() == [2, 8]
    assert korvane.find(b"ACGT", text, 0, degenerate=True).tolist() == [2, 8]
    assert korvane.find(b"NCGT", text, 0, degenerate=True).tolist() == [2, 8]
    starts, mismatches = korvane.find(
        b"acgt", text, 1, ignore_case=True, return_mismatches=True
    )
    assert starts.tolist() == [2, 8, 14] and mismatches.tolist() == [0, 0, 1]
    # "auto" with a rule is the rolling scan
    assert korvane.count(b"RCGT", text, 0, degenerate=True, algorithm="auto") == 2


def test_kernels_and_version():
    # One version: the installed distribution's is the package's own.
    assert korvane.__version__ == importlib.metadata.version("korvane")
    assert korvane.kernels()[-1] == "scalar"
    assert korvane.kernel() in korvane.kernels()
    for function in (korvane.find, korvane.count, korvane.contains, korvane.kernel):
        assert function.__doc__ and "DOCSTRING" not in function.__doc__


STRIDED = memoryview(b"abcdefgh")[::2]
ENCODE = "must be a bytes-like object, not str; encode it first, e.g. {}.encode()"
# (arguments, keyword arguments, exception, message)
ERRORS = [
    (("ab", b"abc", 1), {}, TypeError, ENCODE.format("pattern")),
    ((b"ab", "abc", 1), {}, TypeError, ENCODE.format("text")),
    ((b"ab", 12, 1), {}, TypeError, "text must be a bytes-like object, not 'int'"),
    ((b"ab", STRIDED, 1), {}, TypeError, "text must be a C-contiguous buffer"),
    ((STRIDED, b"abc", 1), {}, TypeError, "pattern must be a C-contiguous buffer"),
    (
        (b"ab", array.array("i", [1, 2]), 1),
        {},
        TypeError,
        "text must have 1-byte items",
    ),
    ((b"ab", np.zeros(3, np.int32), 1), {}, TypeError, "text must have 1-byte items"),
    (
        (b"ab", np.zeros(8, np.uint8)[::2], 1),
        {},
        TypeError,
        "text must be a C-contiguous",
    ),
    ((b"ab", b"abc", True), {}, TypeError, "max_mismatches must be an int, not 'bool'"),
    ((b"ab", b"abc", 1.0), {}, TypeError, "max_mismatches must be an int, not 'float'"),
    ((b"ab", b"abc", -1), {}, ValueError, "max_mismatches must be non-negative"),
    ((b"ab", b"abc", -(10**30)), {}, ValueError, "max_mismatches must be non-negative"),
    ((b"ab", b"abc", 1), {"threads": 0}, ValueError, "threads must be at least 1"),
    (
        (b"ab", b"abc", 1),
        {"threads": -(10**30)},
        ValueError,
        "threads must be at least 1",
    ),
    (
        (b"ab", b"abc", 1),
        {"threads": True},
        TypeError,
        "threads must be an int or None",
    ),
    ((b"ab", b"abc", 1), {"threads": 2.0}, TypeError, "threads must be an int or None"),
    (
        (b"ab", b"abc", 1),
        {"algorithm": "fast"},
        ValueError,
        "algorithm must be 'auto', 'lp' or 'ngrams', not 'fast'",
    ),
    ((b"ab", b"abc", 1), {"algorithm": None}, TypeError, "algorithm must be a str"),
    ((b"", b"abc", 1), {}, ValueError, "pattern must not be empty"),
    ((b"", b"", 0), {}, ValueError, "pattern must not be empty"),
    (
        (b"ACXT", b"ACGT", 1),
        {"degenerate": True},
        ValueError,
        "pattern byte b'X' at position 3 is not an IUPAC nucleotide code",
    ),
    (
        (b"AC\x00", b"ACGT", 1),
        {"degenerate": True},
        ValueError,
        "pattern byte b'\\x00' at position 3 is not an IUPAC nucleotide code",
    ),
    (
        (b"ACGT", b"ACGT", 1),
        {"degenerate": True, "algorithm": "ngrams"},
        ValueError,
        "algorithm='ngrams' does not support degenerate, bases or ignore_case; use 'auto' or 'lp'",
    ),
    (
        (b"ACGT", b"ACGT", 1),
        {"ignore_case": True, "algorithm": "ngrams"},
        ValueError,
        "algorithm='ngrams' does not support degenerate, bases or ignore_case; use 'auto' or 'lp'",
    ),
    ((b"ab",), {}, TypeError, None),
    ((b"ab", b"abc", 1), {"chunk": 3}, TypeError, None),
]


@pytest.mark.parametrize("function", [korvane.find, korvane.count, korvane.contains])
@pytest.mark.parametrize("arguments, keywords, error, message", ERRORS)
def test_argument_errors(function, arguments, keywords, error, message):
    with pytest.raises(error, match=None if message is None else re.escape(message)):
        function(*arguments, **keywords)


def test_random_texts_against_the_model(chunk_size):
    """Small alphabets, many hits and near-hits, chunk sizes around m."""
    import random

    rng = random.Random(11)
    for case in range(60):
        alphabet = b"ab" if case % 2 else b"abcd"
        text = bytes(rng.choices(alphabet, k=rng.randrange(0, 300)))
        pattern = bytes(rng.choices(alphabet, k=rng.randrange(1, 12)))
        k = rng.randrange(0, len(pattern) + 2)
        chunk_size(rng.choice([None, 1, 2, len(pattern), len(pattern) + 1, 50]))
        threads = rng.choice([1, 2, 3, 7])
        expected = lp_starts(pattern, text, k)
        for algorithm in ("lp", "ngrams"):
            found = korvane.find(pattern, text, k, threads=threads, algorithm=algorithm)
            assert found.tolist() == expected, (pattern, text, k, algorithm)
            assert korvane.count(
                pattern, text, k, threads=threads, algorithm=algorithm
            ) == len(expected)


def test_long_text_all_threads():
    text = dna(1 << 20, seed=3)
    pattern = text[123456 : 123456 + 20]
    expected = _korvane.korvane_find_near_matches_lp_byteslike(pattern, text, 3)
    for algorithm in ("lp", "ngrams"):
        assert korvane.find(pattern, text, 3, algorithm=algorithm).tolist() == expected
        assert korvane.count(pattern, text, 3, algorithm=algorithm, threads=5) == len(
            expected
        )


@pytest.mark.parametrize(
    "integer", [np.int64, np.uint8, np.int32, lambda v: np.array(v, np.int16)]
)
def test_numpy_integers_are_counts(integer):
    """Any integer with __index__ is a budget, a thread count or an exact region's bound,
    as _korvane takes it."""
    text = TEXT[:400]
    expected = lp_starts(PATTERN, text, 2)
    assert korvane.find(PATTERN, text, integer(2), threads=integer(3)).tolist() == (
        expected
    )
    assert korvane.count(PATTERN, text, integer(2)) == len(expected)
    assert korvane.contains(PATTERN, text, integer(2), threads=integer(1))
    prepared = korvane.Patterns([PATTERN], integer(2), exact=slice(integer(0), None))
    assert prepared.max_mismatches == 2
    assert prepared.find_many(text, threads=integer(2))[0].tolist() == (
        korvane.find(PATTERN, text, 0).tolist()
    )
    assert korvane.find(
        PATTERN, text, integer(2), exact=slice(np.int64(-1), None)
    ).tolist() == (korvane.find(PATTERN, text, 2, exact=slice(-1, None)).tolist())
    with pytest.raises(TypeError, match="max_mismatches must be an int, not 'numpy"):
        korvane.count(PATTERN, text, np.bool_(True))
