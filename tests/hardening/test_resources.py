"""Resources: no reference or memory growth over many calls of every path, the
counter ring's MemoryError when malloc fails, and every interpreter allocation
failing in turn without a crash, a SystemError or a wrong list."""

import contextlib
import gc
import itertools
import os
import subprocess
import sys

import pytest

import memory_probes
from memory_probes import heap_in_use
from module_paths import every_path

PROBES = memory_probes.__file__

PATHS = [(function.load(), call) for function, call in every_path()]


def call_many(function, call, times):
    swallowed = call.error or ()  # no error expected: nothing is swallowed
    for _ in itertools.repeat(None, times):
        with contextlib.suppress(swallowed):
            function(*call.arguments, **call.keywords)


@pytest.mark.parametrize(
    "function, call", PATHS, ids=[f"{f.__name__}-{c.label}" for f, c in PATHS]
)
def test_no_reference_or_memory_growth(function, call):
    # Objects whose counts a missing or extra reference would move: the arguments,
    # small ints that a start can be, and the bools that has returns.
    # Other threads of the test runner (xdist's channel) touch the shared
    # singletons now and then, so those may drift by a few; a reference lost
    # or kept per call would move them by hundreds.
    arguments = call.arguments
    small_ints = [a for a in arguments if isinstance(a, int) and -5 <= a <= 256]
    own = [a for a in arguments if not any(a is small for small in small_ints)]
    shared = [*small_ints, 0, 1, 300, True, False]
    call_many(function, call, 20)
    gc.collect()
    heap = heap_in_use()
    blocks = sys.getallocatedblocks()
    own_counts = [sys.getrefcount(obj) for obj in own]
    shared_counts = [sys.getrefcount(obj) for obj in shared]
    call_many(function, call, 300)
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
        capture_output=True,
        text=True,
        timeout=timeout,
    )


def under_address_sanitizer():
    return os.environ.get("KORVANE_SANITIZED") == "1" or "libasan" in os.environ.get(
        "LD_PRELOAD", ""
    )


@pytest.mark.skipif(under_address_sanitizer(), reason="ASan reserves the address space")
@pytest.mark.skipif(
    not sys.platform.startswith("linux"), reason="reads /proc/self/status"
)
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
