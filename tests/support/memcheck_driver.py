"""A small workload for valgrind memcheck: every function of _korvane on its
success paths and each error path, then a sweep that fails each interpreter
allocation of a call in turn. Exits non-zero on any wrong answer.

With --without-module the same workload runs on pure-Python stand-ins, so that
a memcheck run of it shows the interpreter's own reports (the suppressions).
"""

import _testcapi
import os
import sys

from module_paths import allocation_probes, every_path, expected


def stand_in(model):
    def function(subsequence, sequence, max_l_dist, /):
        if not isinstance(subsequence, bytes) or not isinstance(sequence, bytes):
            raise TypeError("a read-only bytes-like object is required")
        subsequence, sequence = bytes(subsequence), bytes(sequence)
        if not isinstance(max_l_dist, int):
            raise TypeError("an integer is required")
        if not -(2**31) <= max_l_dist < 2**31:
            raise OverflowError("signed integer is greater than maximum")
        if max_l_dist < 0:
            raise ValueError("max_l_dist must be non-negative")
        if not subsequence:
            raise ValueError("subsequence must not be empty")
        return model(subsequence, sequence, max_l_dist)

    return function


def check(condition, what):
    if not condition:
        sys.exit(f"memcheck driver: {what}")


WITHOUT_MODULE = "--without-module" in sys.argv
if not WITHOUT_MODULE and os.environ.get("KORVANE_KERNEL"):
    from engine_paths import load_engine

    running = load_engine().kernel()
    check(
        running == os.environ["KORVANE_KERNEL"],
        f"KORVANE_KERNEL={os.environ['KORVANE_KERNEL']}, but the searches run {running}",
    )
# (function, its description, call) for every path through the module
PATHS = [
    (stand_in(entry.model) if WITHOUT_MODULE else entry.load(), entry, call)
    for entry, call in every_path()
]


# Above this many byte comparisons the model is too slow under valgrind; such
# calls are only made (the test suite checks their answers).
MODEL_WORK_LIMIT = 100_000


def model_affordable(call):
    subsequence, sequence = call.arguments[:2]
    return (
        len(subsequence) * max(0, len(sequence) - len(subsequence) + 1)
        <= MODEL_WORK_LIMIT
    )


def run_success_and_errors():
    for function, entry, call in PATHS:
        what = f"{entry.name}, {call.label}"
        try:
            result = function(*call.arguments, **call.keywords)
        except Exception as raised:
            check(
                call.error is not None and type(raised) is call.error,
                f"{what}: {raised!r}",
            )
            check(
                call.message is None or str(raised) == call.message, f"{what}: {raised}"
            )
        else:
            check(
                call.error is None, f"{what}: no {getattr(call.error, '__name__', '')}"
            )
            check(
                not model_affordable(call) or result == expected(entry, call),
                f"{what}: wrong answer",
            )


def run_allocation_failure_sweep():
    """Fails the i-th interpreter allocation of a call, for every i; the call
    must raise MemoryError or give the right answer. One call per function,
    the one with many starts that the table names."""
    for entry, call in allocation_probes():
        function = stand_in(entry.model) if WITHOUT_MODULE else entry.load()
        answer = expected(entry, call)
        memory_errors = 0
        for first in range(0, 480, 1):
            for stop in (first + 1, 0):  # one failure, or every one from there on
                try:
                    _testcapi.set_nomemory(first, stop)
                    try:
                        result = function(*call.arguments)
                    finally:
                        _testcapi.remove_mem_hooks()
                except MemoryError:
                    memory_errors += 1
                    continue
                check(result == answer, f"wrong answer with allocation {first} failing")
        check(
            memory_errors > 0 or answer is True, "the sweep never failed an allocation"
        )


run_success_and_errors()
run_allocation_failure_sweep()
print("memcheck driver: all answers right")
