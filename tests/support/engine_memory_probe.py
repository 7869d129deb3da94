"""Allocation-failure probes of the engine, each run in a child interpreter by
test_engine_resources.py:

    python engine_memory_probe.py sweep    each interpreter allocation of every
                                           path fails in turn
    python engine_memory_probe.py limit    malloc fails under a low RLIMIT_AS:
                                           the result block, the workers'
                                           buffers, the threads

A probe prints one summary line and exits 0, or prints what went wrong and
exits 1; a crash shows as a signal in the exit status."""

import functools
import os
import resource
import sys

from engine_paths import attempt, outcome, paths
from korvane import _engine


def sweep():
    failures = []
    checked = 0
    for name, function, arguments, keywords, _ in paths(_engine):
        expected = outcome(attempt(function, arguments, keywords))
        for start in range(400):
            for stop in (start + 1, 0):
                result = attempt(function, arguments, keywords, start, stop)
                checked += 1
                if not isinstance(result, MemoryError) and outcome(result) != expected:
                    failures.append(
                        f"{name}, allocations from {start} (stop {stop}) fail: "
                        f"{outcome(result)!r:.80}"
                    )
            if not isinstance(result, MemoryError):
                break  # the call made no more than `start` allocations
    if failures:
        print("\n".join(failures))
        sys.exit(1)
    print(f"sweep: {checked} calls gave MemoryError or the right answer")


def used_address_space():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[0]) * os.sysconf("SC_PAGE_SIZE")


def limit():
    hits = 16 << 20
    text = b"a" * hits
    prepared = _engine.PatternSet([b"a", b"aa"], 0)
    soft, hard = resource.getrlimit(resource.RLIMIT_AS)
    # Worker threads first, while there is room: their stacks and the C
    # library's per-thread heaps stay for the threads of later calls. (Past
    # that, the C library ends the process when it cannot set up a new
    # thread's thread-local storage; no program can catch that.)
    _engine.count(b"a", text, 0, 4, "lp", False, False, 1 << 20)
    # Room for the interpreter, the texts and the workers, not for 8 bytes a hit.
    cap = used_address_space() + 4 * hits
    resource.setrlimit(resource.RLIMIT_AS, (cap, hard))
    outcomes = []
    for chunk in (0, 1 << 20):
        for threads in (1, 4):
            lp = (b"a", text, 0, threads, "lp", False, False, True, chunk)
            ngrams = (b"aa", text, 0, threads, "ngrams", False, False, False, chunk)
            for search in (
                functools.partial(_engine.find, *lp),
                functools.partial(_engine.find, *ngrams),
                functools.partial(prepared.find, text, threads, False, chunk),
            ):
                try:
                    search()
                except MemoryError:
                    outcomes.append("MemoryError")
                else:
                    sys.exit("limit: a result of 8 bytes per hit fit under the limit")
            # No per-hit data: these fit, with or without threads to be had.
            count = _engine.count(b"a", text, 0, threads, "lp", False, False, chunk)
            set_counts = bytes(prepared.count(text, threads, chunk))
            if count != hits or set_counts != b"".join(
                n.to_bytes(8, sys.byteorder) for n in (hits, hits - 1)
            ):
                sys.exit(f"limit: count gave {count}")
    resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
    starts, _ = _engine.find(b"a", text, 0, 4, "lp", False, False, False, 0)
    if len(starts) != hits:
        sys.exit("limit: the call after the failures went wrong")
    print(f"limit: {len(outcomes)} MemoryErrors, counts right, the next call works")


if __name__ == "__main__":
    {"sweep": sweep, "limit": limit}[sys.argv[1]]()
