"""Resources: no reference or memory growth over many calls of every path, the
counter ring's MemoryError when malloc fails, and every interpreter allocation
failing in turn without a crash, a SystemError or a wrong list."""

import gc
import itertools
import os
import subprocess
import sys
from pathlib import Path

import pytest

from support import find_lp, find_ngrams, has_lp, has_ngrams
from memory_probes import heap_in_use

PROBES = Path(__file__).with_name("memory_probes.py")

LONG = bytes(range(256)) * 4  # m = 1024: each lp call takes a 4 KB ring
HAYSTACK = b"\x00" * 300 + LONG + b"\x01" * 300 + LONG
REPEATS = b"ab" * 600
K = int("1000")  # not a cached small int, so its count is its own

# (function, arguments): every path of the frame and of both searches
PATHS = [
    (find_lp, (LONG, HAYSTACK, 3)),  # scan with matches past 256
    (has_lp, (LONG, HAYSTACK, 3)),  # stops at the first
    (has_lp, (LONG, b"\x00" * 2000, 3)),  # scans to the end
    (find_lp, (LONG, HAYSTACK, K + 24)),  # k >= m after taking the ring
    (has_lp, (LONG, HAYSTACK, K + 24)),
    (find_ngrams, (b"ab", REPEATS, 1)),  # repeated starts
    (find_ngrams, (LONG, HAYSTACK, 3)),
    (has_ngrams, (LONG, HAYSTACK, 3)),
    (has_ngrams, (b"zz", REPEATS, 1)),
    (find_ngrams, (b"ab", REPEATS, K)),  # every alignment
    (has_ngrams, (b"ab", REPEATS, K)),
] + [
    (function, arguments)
    for function in (find_lp, find_ngrams, has_lp, has_ngrams)
    for arguments in [
        (LONG, b"abc", 0),  # shorter sequence
        (LONG, HAYSTACK, -K),  # negative k
        (b"", HAYSTACK, K),  # empty subsequence
        ("ab", HAYSTACK, K),  # refused by the parser
        (LONG, HAYSTACK, 2**31),
        (LONG, HAYSTACK),
    ]
]


def call_many(function, arguments, times):
    for _ in itertools.repeat(None, times):
        try:
            function(*arguments)
        except (TypeError, ValueError, OverflowError):
            pass


@pytest.mark.parametrize(
    "function, arguments", PATHS, ids=[f"{f.__name__}-{i}" for i, (f, _) in enumerate(PATHS)]
)
def test_no_reference_or_memory_growth(function, arguments):
    # Objects whose counts a missing or extra reference would move: the arguments,
    # small ints that a start can be, and the bools that has returns.
    # Other threads of the test runner (xdist's channel) touch the shared
    # singletons now and then, so those may drift by a few; a reference lost
    # or kept per call would move them by hundreds.
    small_ints = [a for a in arguments if isinstance(a, int) and -5 <= a <= 256]
    own = [a for a in arguments if not any(a is small for small in small_ints)]
    shared = small_ints + [0, 1, 300, True, False]
    call_many(function, arguments, 20)
    gc.collect()
    heap = heap_in_use()
    blocks = sys.getallocatedblocks()
    own_counts = [sys.getrefcount(obj) for obj in own]
    shared_counts = [sys.getrefcount(obj) for obj in shared]
    call_many(function, arguments, 300)
    gc.collect()
    assert [sys.getrefcount(obj) for obj in own] == own_counts
    drift = [sys.getrefcount(obj) - count for obj, count in zip(shared, shared_counts)]
    assert all(abs(change) < 50 for change in drift), drift
    assert sys.getallocatedblocks() - blocks < 30
    if heap is not None:  # a ring left behind would be 300 * 4 KB
        assert heap_in_use() - heap < 256 * 1024


def run_probe(name, timeout):
    return subprocess.run(
        [sys.executable, str(PROBES), name],
        capture_output=True, text=True, timeout=timeout,
    )


def under_address_sanitizer():
    return os.environ.get("KORVANE_SANITIZED") == "1" or "libasan" in os.environ.get(
        "LD_PRELOAD", ""
    )


@pytest.mark.skipif(under_address_sanitizer(), reason="ASan reserves the address space")
@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="reads /proc/self/status")
def test_ring_allocation_failure_raises_memory_error():
    probe = run_probe("ring", timeout=120)
    assert probe.returncode == 0, probe.stdout + probe.stderr
    assert "MemoryError in all 8 calls" in probe.stdout


def test_each_interpreter_allocation_failing_in_turn():
    if not hasattr(pytest.importorskip("_testcapi"), "set_nomemory"):
        pytest.skip("this interpreter's _testcapi has no allocation hooks")
    probe = run_probe("sweep", timeout=300)
    assert probe.returncode == 0, probe.stdout + probe.stderr
    assert " 0 faults" in probe.stdout
