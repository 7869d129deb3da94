"""Resources of every engine path (engine_paths.py): no growth of interpreter
blocks, C heap or argument references over many calls; every interpreter
allocation failing in turn, and malloc failing under an address-space limit,
give MemoryError or the right answer, never a crash or a SystemError."""

import gc
import os
import subprocess
import sys
from pathlib import Path

import pytest

import engine_memory_probe
from engine_paths import paths, run
from korvane import _engine
from memory_probes import heap_in_use

PROBE = Path(engine_memory_probe.__file__)
PATHS = paths(_engine)
CALLS = 20


def totals():
    gc.collect()
    return sys.getallocatedblocks(), heap_in_use() or 0


@pytest.mark.parametrize("path", PATHS, ids=[path[0] for path in PATHS])
def test_no_growth(path):
    _, *call = path
    for _ in range(3):
        run(*call)
    blocks, heap = totals()
    for _ in range(CALLS):
        run(*call)
    blocks_after, heap_after = totals()
    assert blocks_after - blocks <= 4, "interpreter blocks grow"
    assert heap_after - heap < 256 << 10, "the C heap grows"


def test_argument_references_stay():
    text, pattern = bytearray(b"ACGT" * 500), b"CGTA"
    before = sys.getrefcount(text), sys.getrefcount(pattern)
    for chunk in (0, 3):
        for _ in range(50):
            _engine.find(pattern, text, 1, 2, "lp", False, False, True, chunk)
            _engine.count(pattern, text, 1, 2, "ngrams", False, False, chunk)
            _engine.PatternSet([pattern], 1).find(text, 2, True, chunk)
    assert (sys.getrefcount(text), sys.getrefcount(pattern)) == before
    text.extend(b"A")  # no export left behind


def probe(which):
    return subprocess.run(
        [sys.executable, str(PROBE), which],
        cwd=PROBE.parent,
        capture_output=True,
        text=True,
        timeout=600,
    )


def test_each_interpreter_allocation_failing():
    result = probe("sweep")
    assert result.returncode == 0, result.stdout + result.stderr


@pytest.mark.skipif(
    "asan" in os.environ.get("LD_PRELOAD", ""),
    reason="AddressSanitizer reserves the address space",
)
def test_malloc_failing_under_an_address_space_limit():
    result = probe("limit")
    assert result.returncode == 0, result.stdout + result.stderr
