"""Resources of every call of both native modules' tables (tests/support/harness.py):
no growth of references, interpreter blocks or C heap over many calls; every
interpreter allocation failing in turn, and malloc failing under a low address-space
limit, give MemoryError or the right answer, never a crash, a SystemError or a wrong
result."""

import gc
import importlib
import itertools
import os
import subprocess
import sys

import pytest

import harness
from korvane import _engine

TABLES = harness.tables().values()
CALLS = [(table, call) for table in TABLES for call in table.calls()]
WARM_UP = 20
# Interpreter blocks that a call's repeats may leave behind: the caches settling.
BLOCKS = 4
HEAP_GROWTH = 256 * 1024


def call_many(call, times):
    for _ in itertools.repeat(None, times):
        harness.run(call)


@pytest.mark.parametrize(
    "table, call", CALLS, ids=[f"{t.module}-{c.label}" for t, c in CALLS]
)
def test_no_reference_or_memory_growth(table, call):
    # Objects whose counts a missing or extra reference would move: the arguments,
    # small ints that a start can be, and the bools that has returns.
    # Other threads of the test runner (xdist's channel) touch the shared
    # singletons now and then, so those may drift by a few; a reference lost
    # or kept per call would move them by hundreds.
    arguments = call.arguments
    small_ints = [a for a in arguments if isinstance(a, int) and -5 <= a <= 256]
    own = [a for a in arguments if not any(a is small for small in small_ints)]
    shared = [*small_ints, 0, 1, 300, True, False]
    call_many(call, WARM_UP)
    gc.collect()
    own_counts = [sys.getrefcount(obj) for obj in own]
    shared_counts = [sys.getrefcount(obj) for obj in shared]
    heap = harness.heap_in_use()
    blocks = sys.getallocatedblocks()
    call_many(call, table.repeats)
    gc.collect()
    blocks_grown = sys.getallocatedblocks() - blocks
    heap_after = harness.heap_in_use()
    assert [sys.getrefcount(obj) for obj in own] == own_counts
    drift = [sys.getrefcount(obj) - count for obj, count in zip(shared, shared_counts)]
    assert all(abs(change) < 50 for change in drift), drift
    assert blocks_grown <= BLOCKS, "interpreter blocks grow"
    if heap is not None:  # a counter ring left behind would be 300 * 4 KB
        if heap_after - heap >= HEAP_GROWTH:
            # A helper thread that first took a part in these repeats (a loaded machine
            # schedules them late) sets up its buffers once; a leak grows again.
            heap = heap_after
            call_many(call, table.repeats)
            gc.collect()
            heap_after = harness.heap_in_use()
        assert heap_after - heap < HEAP_GROWTH, "the C heap grows"


@pytest.mark.parametrize("table", TABLES, ids=lambda table: table.module)
def test_the_table_calls_every_function_and_method(table):
    """A function or method added to a module without rows in its table fails here."""
    module = importlib.import_module(table.module)
    calls = table.calls()
    public = [name for name in dir(module) if not name.startswith("_")]
    missing = [
        name
        for name in public
        if callable(getattr(module, name))
        and not any(call.function is getattr(module, name) for call in calls)
    ]
    for kind in (getattr(module, name) for name in public):
        if not isinstance(kind, type):
            continue
        for method in (name for name in dir(kind) if not name.startswith("_")):
            if callable(getattr(kind, method)) and not any(
                isinstance(getattr(call.function, "__self__", None), kind)
                and call.function.__name__ == method
                for call in calls
            ):
                missing.append(f"{kind.__name__}.{method}")
    assert not missing, f"no calls in the table of {table.module}: {missing}"


def test_argument_references_stay():
    text, pattern = bytearray(b"ACGT" * 500), b"CGTA"
    before = sys.getrefcount(text), sys.getrefcount(pattern)
    for chunk in (0, 3):
        for _ in range(50):
            _engine.find(pattern, text, 1, 2, "lp", "exact", True, chunk)
            _engine.count(pattern, text, 1, 2, "ngrams", "exact", chunk)
            _engine.PatternSet([pattern], 1).find(text, 2, True, chunk)
    assert (sys.getrefcount(text), sys.getrefcount(pattern)) == before
    text.extend(b"A")  # no export left behind


def run_harness(*arguments):
    return subprocess.run(
        [sys.executable, harness.__file__, *arguments],
        capture_output=True,
        text=True,
        timeout=600,
    )


@pytest.mark.parametrize("table", TABLES, ids=lambda table: table.module)
def test_each_interpreter_allocation_failing_in_turn(table):
    if not hasattr(pytest.importorskip("_testcapi"), "set_nomemory"):
        pytest.skip("this interpreter's _testcapi has no allocation hooks")
    result = run_harness("sweep", table.module)
    assert result.returncode == 0, result.stdout + result.stderr
    assert " 0 faults" in result.stdout


def under_address_sanitizer():
    return os.environ.get("KORVANE_SANITIZED") == "1" or "libasan" in os.environ.get(
        "LD_PRELOAD", ""
    )


LIMITS = [(table, limit) for table in TABLES for limit in table.limits]


@pytest.mark.skipif(under_address_sanitizer(), reason="ASan reserves the address space")
@pytest.mark.skipif(
    not sys.platform.startswith("linux"), reason="reads /proc/self/statm"
)
@pytest.mark.parametrize(
    "table, limit", LIMITS, ids=[f"{t.module}-{limit.name}" for t, limit in LIMITS]
)
def test_calls_under_an_address_space_limit(table, limit):
    result = run_harness("limit", table.module, limit.name)
    assert result.returncode == 0, result.stdout + result.stderr
