"""Inputs chosen to break an implementation rather than to sample it: every
window a match, the extreme byte values, byte sums and mismatch counts past the
width of narrow lanes, and the edges of the argument ranges."""

import ctypes
import os
import random
import subprocess
import sys
import textwrap
import tracemalloc

import pytest

from korvane_functions import (
    check_against_model,
    find_lp,
    find_ngrams,
    has_lp,
    has_ngrams,
)

SANITIZED = os.environ.get("KORVANE_SANITIZED") == "1"


# --- every window a match -------------------------------------------------------

MILLIONS = 2_000_000


def test_millions_of_starts_all_reported_in_order():
    subsequence, sequence = b"a" * 8, b"a" * (MILLIONS + 7)
    everything = list(range(MILLIONS))
    assert find_lp(subsequence, sequence, 0) == everything
    assert find_ngrams(subsequence, sequence, 0) == everything
    # k = 1: two pieces, both intact everywhere, so every start twice.
    assert find_ngrams(subsequence, sequence, 1) == everything + everything
    assert has_lp(subsequence, sequence, 0) and has_ngrams(subsequence, sequence, 0)


@pytest.mark.parametrize("find", [find_lp, find_ngrams])
def test_result_is_the_only_large_allocation(find):
    """The list and its ints are built as starts are accepted: the peak of the
    interpreter's allocations is the finished result, with no copy beside it."""
    count = 100_000
    subsequence, sequence = b"\xff" * 5, b"\xff" * (count + 4)
    tracemalloc.start()
    try:
        result = find(subsequence, sequence, 1)
        current, peak = tracemalloc.get_traced_memory()
    finally:
        tracemalloc.stop()
    assert len(result) >= count
    assert peak <= current * 1.02 + 65536


@pytest.mark.skipif(
    SANITIZED, reason="the sanitizer's shadow memory swamps the resident size"
)
def test_resident_memory_bounded_by_the_list():
    """Memory outside the interpreter's allocators too (a buffer of starts in
    the search code would show here): resident growth over a call with millions
    of starts stays close to the size of the list and its ints."""
    child = textwrap.dedent(
        f"""
        import resource, sys
        import _korvane
        find = _korvane.korvane_find_near_matches_lp_byteslike
        subsequence, sequence = b"a" * 8, b"a" * ({MILLIONS} + 7)
        find(b"a", b"aa", 0)
        before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
        result = find(subsequence, sequence, 0)
        after = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
        # The object allocator rounds each int up to 16 bytes.
        ints = sum(-(-sys.getsizeof(start) // 16) * 16 for start in result)
        print((after - before) * 1024, sys.getsizeof(result) + ints)
        """
    )
    out = subprocess.run(
        [sys.executable, "-c", child], capture_output=True, text=True, check=True
    )
    growth, result_size = map(int, out.stdout.split())
    assert growth <= result_size * 1.05 + (4 << 20)


# --- reads past the end -------------------------------------------------------


def exact_buffer(data: bytes):
    """A bytes-like copy in a heap block of exactly its length (ctypes keeps
    arrays above 16 bytes outside the object). A bytes object always has a
    terminating zero byte after its data, which hides a read one past the end;
    under AddressSanitizer a read past this block is reported."""
    assert len(data) > 16
    return (ctypes.c_char * len(data)).from_buffer_copy(data)


def exact_buffer_cases():
    rng = random.Random(17)
    for case in range(60):
        m = rng.randrange(17, 90)
        n = rng.randrange(17, 260)
        subsequence = bytes(rng.choice(b"ab\x00\xff") for _ in range(m))
        sequence = bytearray(rng.choice(b"ab\x00\xff") for _ in range(n))
        if case % 2 and n >= m:  # a match in the last window, or none near the end
            sequence[n - m :] = subsequence
        yield bytes(subsequence), bytes(sequence), rng.choice([0, 1, 2, m // 3, m - 1])


@pytest.mark.parametrize("function", [find_lp, find_ngrams, has_lp, has_ngrams])
def test_no_read_outside_the_arguments(function):
    for subsequence, sequence, k in exact_buffer_cases():
        expected = function(subsequence, sequence, k)
        assert (
            function(exact_buffer(subsequence), exact_buffer(sequence), k) == expected
        )


# --- extreme byte values --------------------------------------------------------

# Lengths on both sides of 16-, 32- and 64-byte vector widths (m from WIDTH_LENGTHS).
EXTREME_SHAPES = [
    (1, 70),
    (15, 100),
    (16, 64),
    (17, 129),
    (31, 95),
    (32, 32),
    (33, 200),
    (63, 190),
    (64, 130),
    (65, 257),
    (129, 300),
]


@pytest.mark.parametrize("m, n", EXTREME_SHAPES)
def test_only_bytes_0x00_and_0xff(m, n):
    rng = random.Random(m * 1000 + n)
    subsequence = bytes(rng.choice((0x00, 0xFF)) for _ in range(m))
    # Planted copies with a few flipped bytes, so that windows match at every k.
    sequence = bytearray(rng.choice((0x00, 0xFF)) for _ in range(n))
    for _ in range(3):
        at = rng.randrange(n - m + 1)
        sequence[at : at + m] = subsequence
        for _ in range(rng.randrange(m // 4 + 1)):
            sequence[at + rng.randrange(m)] ^= 0xFF
    for k in sorted({0, 1, m // 4, m // 2, m - 1}):
        check_against_model(subsequence, bytes(sequence), k)


def test_all_windows_differ_everywhere():
    """0x00 against 0xff: every byte of every window differs."""
    for m in (1, 16, 33, 64, 65):
        subsequence, sequence = b"\x00" * m, b"\xff" * (m + 70)
        for k in (0, m - 1):
            check_against_model(subsequence, sequence, k)
        assert find_lp(subsequence, sequence, m) == list(range(71))


# --- mismatch counts and byte sums past narrow lanes ----------------------------


@pytest.mark.parametrize("m", [255, 256, 257, 300, 600])
def test_mismatch_counts_past_255(m):
    """A count kept in 8 bits would wrap: m differing bytes would look like
    m - 256 and match at k = m - 256."""
    subsequence = b"\x00" * m
    # Windows with every byte different, and one with exactly k differences.
    k = max(m - 256, 0) + 3
    near = b"\xff" * k + b"\x00" * (m - k)
    sequence = b"\xff" * (m + 40) + near + b"\xff" * 40
    check_against_model(subsequence, sequence, k)
    check_against_model(subsequence, sequence, k - 1)


# Piece lengths whose 0xff sums cross 2^16, 2^24 and 2^32.
SUM_EDGES = [257, 258, 65793, 65794]
SUM_WRAPS_32 = 2**32 // 255 + 1  # 16,843,010 bytes of 0xff: the sum wraps once


@pytest.mark.parametrize("d", [*SUM_EDGES, SUM_WRAPS_32])
def test_ngram_byte_sums_past_narrow_widths(d):
    """k = 0 makes the whole subsequence one piece of d bytes of 0xff; its sum
    overflows a 16-, 24- or 32-bit accumulator. Occurrences must still be found
    exactly, and near misses (one byte 0xfe) rejected."""
    piece = b"\xff" * d
    near_miss = b"\xff" * (d - 1) + b"\xfe"
    sequence = near_miss + b"\x00" + piece + b"\xff" + near_miss[::-1]
    first = d + 1
    assert find_ngrams(piece, sequence, 0) == [first, first + 1]
    assert has_ngrams(piece, sequence, 0) is True
    assert find_ngrams(piece, near_miss + near_miss, 0) == []
    assert has_ngrams(piece, near_miss, 0) is False
    # k = 1: pieces of d // 2 bytes at 0 and d // 2; the second holds the 0xfe
    # when d is even and leaves it to the leftover byte when d is odd.
    assert find_ngrams(piece, near_miss, 1) == [0] * (1 + d % 2)


def test_rolling_search_on_long_0xff_runs():
    for m in (257, 258):
        subsequence = b"\xff" * m
        sequence = b"\xff" * (m + 3) + b"\xfe" + b"\xff" * m
        for k in (0, 1):
            check_against_model(subsequence, sequence, k)


# --- argument edges -------------------------------------------------------------

K_MAX = 2**31 - 1
BASE = b"abracadabra, abracadabra!"


@pytest.mark.parametrize(
    "subsequence, sequence",
    [
        (b"a", BASE),  # m = 1
        (b"\xff", b"\x00\xff" * 40),
        (BASE, BASE),  # m = n
        (BASE[:-1] + b"?", BASE),
        (b"abra", BASE),
        (BASE + b"x", BASE),  # subsequence longer than the sequence
        (b"abc", b""),
    ],
)
def test_k_at_the_edges_of_its_range(subsequence, sequence):
    m = len(subsequence)
    for k in sorted({0, m - 1, m, m + 1, K_MAX}):
        check_against_model(subsequence, sequence, k)
