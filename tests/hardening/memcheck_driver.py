"""A small workload for valgrind memcheck: every function of _korvane on its
success paths and each error path, then a sweep that fails each interpreter
allocation of a call in turn. Exits non-zero on any wrong answer.

With --without-module the same workload runs on pure-Python stand-ins, so that
a memcheck run of it shows the interpreter's own reports (the suppressions).
"""

import sys
from pathlib import Path

import _testcapi

sys.path.insert(0, str(Path(__file__).resolve().parent.parent))
from model import has_match, lp_starts, ngrams_starts  # noqa: E402

NAMES = (
    "korvane_find_near_matches_lp_byteslike",
    "korvane_find_near_matches_ngrams_byteslike",
    "korvane_has_near_matches_lp_byteslike",
    "korvane_has_near_matches_ngrams_byteslike",
)
MODELS = (lp_starts, ngrams_starts, has_match, has_match)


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


if "--without-module" in sys.argv:
    FUNCTIONS = tuple(stand_in(model) for model in MODELS)
else:
    import _korvane

    FUNCTIONS = tuple(getattr(_korvane, name) for name in NAMES)

# Many starts above 256, so that the interpreter allocates every int.
MANY = (b"ab", b"ab" * 400, 1)
SUCCESS = [
    (b"abcd", b"xbcdabcd", 1),
    (b"aaaa", b"aaaa", 1),
    (b"abc", b"zzabczz", 0),
    (b"abcde", b"abcdx", 1),
    (b"abc", b"", 5),  # n < m
    (b"ab", b"xyz", 2),  # k >= m
    (b"ab", b"ab", 2**31 - 1),
    (b"a", b"banana", 0),  # m = 1
    (b"\x00\xff" * 8, b"\xff\x00" * 40, 3),
    (b"abcdefghij", b"no match anywhere here", 0),
    MANY,
]
# (arguments, exception type, message or None for the parser's own)
ERRORS = [
    ((b"", b"abc", -1), ValueError, "max_l_dist must be non-negative"),
    ((b"", b"", 0), ValueError, "subsequence must not be empty"),
    ((b"a", b"abc", -5), ValueError, "max_l_dist must be non-negative"),
    (("a", b"abc", 1), TypeError, None),
    ((b"a", "abc", 1), TypeError, None),
    ((b"a", b"abc", 2**31), OverflowError, None),
    ((b"a", b"abc", None), TypeError, None),
    # buffers that must be released are refused
    ((bytearray(b"a"), b"abc", 1), TypeError, None),
    ((b"a", memoryview(b"abc"), 1), TypeError, None),
    ((b"a", b"abc"), TypeError, None),
    ((b"a", b"abc", 1, 2), TypeError, None),
]


def check(condition, what):
    if not condition:
        sys.exit(f"memcheck driver: {what}")


def expected(model, arguments):
    subsequence, sequence, max_l_dist = arguments
    return model(bytes(subsequence), bytes(sequence), max_l_dist)


def run_success_and_errors():
    for function, model in zip(FUNCTIONS, MODELS):
        for arguments in SUCCESS:
            check(function(*arguments) == expected(model, arguments), f"{arguments[:2]!r}")
        for arguments, error, message in ERRORS:
            try:
                function(*arguments)
            except error as raised:
                check(message is None or str(raised) == message, f"message {raised}")
            else:
                check(False, f"no {error.__name__} for {arguments!r}")
        try:
            function(b"a", b"abc", max_l_dist=1)
        except TypeError:
            pass
        else:
            check(False, "keyword argument accepted")


def run_allocation_failure_sweep():
    """Fails the i-th interpreter allocation of a call, for every i; the call
    must raise MemoryError or give the right answer."""
    for function, model in zip(FUNCTIONS, MODELS):
        answer = expected(model, MANY)
        memory_errors = 0
        for first in range(0, 480, 1):
            for stop in (first + 1, 0):  # one failure, or every one from there on
                try:
                    _testcapi.set_nomemory(first, stop)
                    try:
                        result = function(*MANY)
                    finally:
                        _testcapi.remove_mem_hooks()
                except MemoryError:
                    memory_errors += 1
                    continue
                check(result == answer, f"wrong answer with allocation {first} failing")
        check(memory_errors > 0 or answer is True, "the sweep never failed an allocation")


run_success_and_errors()
run_allocation_failure_sweep()
print("memcheck driver: all answers right")
