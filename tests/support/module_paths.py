"""Every path through the native module, in one table: each function with its
model, and the calls that reach each path of the argument frame and of both
searches. The checks that call every path many times or under a memory
checker all read it: the resource test (test_resources.py), its
allocation-failure probe (memory_probes.py), valgrind's driver
(hardening/memcheck_driver.py) and the debug interpreter's reference check
(hardening/refcount_check.py).

Plain data: it imports neither pytest nor any native module, so that scripts
run by other interpreters (the debug one, valgrind's) read it as well. A new
native module adds a Group of its functions and calls."""

from dataclasses import dataclass, field
from importlib import import_module
from typing import Callable, Optional

from model import has_match, lp_starts, ngrams_starts


@dataclass(frozen=True)
class Function:
    module: str
    name: str
    model: Callable  # the expected result of a call that succeeds

    def load(self):
        return getattr(import_module(self.module), self.name)


@dataclass(frozen=True)
class Call:
    label: str
    arguments: tuple
    error: Optional[type] = None  # the exception the call raises
    message: Optional[str] = None  # its message; None: the argument parser's own
    keywords: dict = field(default_factory=dict)
    # In the sweeps that fail each interpreter allocation of a call in turn:
    # results past the small-int cache, so that each start allocates.
    sweep: bool = False


@dataclass(frozen=True)
class Group:
    functions: tuple  # every call goes to every function of the group
    calls: tuple
    # The label of the call, with many results, whose allocations the slow
    # checks fail (valgrind's driver each in turn, the debug interpreter's a
    # few): the full sweeps over every sweep call take too long there.
    allocation_probe: str


LONG = bytes(range(256)) * 4  # m = 1024: each lp call takes a 4 KB counter ring
HAYSTACK = b"\x00" * 300 + LONG + b"\x01" * 300 + LONG
REPEATS = b"ab" * 600
SHORT = b"abcd"
SEQUENCE = b"xbcdabcd" * 80  # 160 lp starts, many above 256
# Starts past the small-int cache (257 on), and enough that the list grows often.
MANY = b"x" * 300 + b"ab" * 150 + b"axbx" * 20 + b"ab"
K = int("1000")  # not a cached small int, so its reference count is its own

SEARCHES = (
    Function("_korvane", "korvane_find_near_matches_lp_byteslike", lp_starts),
    Function("_korvane", "korvane_find_near_matches_ngrams_byteslike", ngrams_starts),
    Function("_korvane", "korvane_has_near_matches_lp_byteslike", has_match),
    Function("_korvane", "korvane_has_near_matches_ngrams_byteslike", has_match),
)

NEGATIVE = "max_l_dist must be non-negative"
EMPTY = "subsequence must not be empty"

SEARCH_CALLS = (
    # successes
    Call("matches, m = 4", (SHORT, SEQUENCE, 1)),
    Call("no match", (b"qqqq", SEQUENCE, 1)),
    Call("k = 0", (SHORT, SEQUENCE, 0)),
    Call("k >= m", (SHORT, SEQUENCE, 4)),
    Call("k = 2**31 - 1", (SHORT, SEQUENCE, 2**31 - 1)),
    Call("n < m", (SEQUENCE, SHORT, 0), sweep=True),
    Call("m = n", (SEQUENCE, SEQUENCE, 3)),
    Call("n = 0, k >= m", (b"abc", b"", 5), sweep=True),
    Call("m = 1", (b"a", b"banana", 0)),
    Call("m = n = k + 1", (b"ab", b"ab", 2)),
    Call("every byte differs", (b"\x00\xff" * 8, b"\xff\x00" * 40, 3)),
    Call("m = 1024, matches past 256", (LONG, HAYSTACK, 3)),
    Call("m = 1024, no match to the end", (LONG, b"\x00" * 2000, 3)),
    Call("m = 1024, k >= m after taking the ring", (LONG, HAYSTACK, K + 24)),
    Call("m = 1024, n < m", (LONG, b"abc", 0)),
    Call("repeated starts", (b"ab", REPEATS, 1)),
    Call("no match in repeats", (b"zz", REPEATS, 1)),
    Call("every alignment, k past m", (b"ab", REPEATS, K)),
    Call("many starts", (b"ab", MANY, 1), sweep=True),
    Call("many starts, m = 4", (b"abab", MANY, 1), sweep=True),
    Call("many starts, every alignment", (b"ab", MANY, 2), sweep=True),
    Call(
        "many starts, m = 1024",
        (LONG, b"\x00" * 260 + (LONG + b"\x01" * 7) * 12, 3),
        sweep=True,
    ),
    Call("no start", (b"zz", MANY, 0), sweep=True),
    # refusals, in the order they are checked
    Call("negative k", (LONG, HAYSTACK, -K), ValueError, NEGATIVE, sweep=True),
    Call(
        "negative k before empty subsequence", (b"", b"abc", -1), ValueError, NEGATIVE
    ),
    Call("empty subsequence", (b"", HAYSTACK, K), ValueError, EMPTY, sweep=True),
    Call("empty subsequence and sequence", (b"", b"", 0), ValueError, EMPTY),
    Call("str subsequence", ("ab", HAYSTACK, K), TypeError, sweep=True),
    Call("str sequence", (SHORT, "xbcd", 1), TypeError),
    Call("None k", (SHORT, SEQUENCE, None), TypeError),
    Call("k out of range", (SHORT, SEQUENCE, 2**31), OverflowError),
    Call("writable buffer", (bytearray(SHORT), SEQUENCE, 1), TypeError),
    Call("memoryview", (SHORT, memoryview(SEQUENCE), 1), TypeError),
    Call("two arguments", (SHORT, SEQUENCE), TypeError),
    Call("four arguments", (SHORT, SEQUENCE, 1, 1), TypeError),
    Call("keyword argument", (SHORT, SEQUENCE), TypeError, keywords={"max_l_dist": 1}),
)

GROUPS = (Group(SEARCHES, SEARCH_CALLS, allocation_probe="many starts"),)


def every_path(groups=GROUPS):
    """(function, call) for every call of every group."""
    for group in groups:
        for function in group.functions:
            for call in group.calls:
                yield function, call


def allocation_probes():
    """(function, call) for the allocation probe of each group."""
    for group in GROUPS:
        (call,) = [call for call in group.calls if call.label == group.allocation_probe]
        yield from every_path([Group(group.functions, (call,), call.label)])


def expected(function, call):
    """What the call returns, or None for a call that raises."""
    if call.error is not None:
        return None
    return function.model(*call.arguments)
