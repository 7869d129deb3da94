"""The hardening harness's table of _korvane (harness.py): each function with its
model, and the calls that reach each path of the argument frame and of both
searches; and the counter ring's allocation under a low address-space limit."""

from dataclasses import dataclass, field
from typing import Optional

from harness import Call, Limit, Table, limit_address_space
from model import has_match, lp_starts, ngrams_starts

LONG = bytes(range(256)) * 4  # m = 1024: each lp call takes a 4 KB counter ring
HAYSTACK = b"\x00" * 300 + LONG + b"\x01" * 300 + LONG
REPEATS = b"ab" * 600
SHORT = b"abcd"
SEQUENCE = b"xbcdabcd" * 80  # 160 lp starts, many above 256
# Starts past the small-int cache (257 on), and enough that the list grows often.
MANY = b"x" * 300 + b"ab" * 150 + b"axbx" * 20 + b"ab"
K = int("1000")  # not a cached small int, so its reference count is its own

# Each function, by name, in the module's table order, with its model.
MODELS = {
    "korvane_find_near_matches_lp_byteslike": lp_starts,
    "korvane_find_near_matches_ngrams_byteslike": ngrams_starts,
    "korvane_has_near_matches_lp_byteslike": has_match,
    "korvane_has_near_matches_ngrams_byteslike": has_match,
}

NEGATIVE = "max_l_dist must be non-negative"
EMPTY = "subsequence must not be empty"


@dataclass(frozen=True)
class Row:
    """A call that every function gets."""

    label: str
    arguments: tuple
    error: Optional[type] = None
    message: Optional[str] = (
        None  # the error's message; None: the argument parser's own
    )
    keywords: dict = field(default_factory=dict)
    sweep: bool = False  # in the full sweep of allocation failures


ROWS = (
    # successes
    Row("matches, m = 4", (SHORT, SEQUENCE, 1)),
    Row("no match", (b"qqqq", SEQUENCE, 1)),
    Row("k = 0", (SHORT, SEQUENCE, 0)),
    Row("k >= m", (SHORT, SEQUENCE, 4)),
    Row("k = 2**31 - 1", (SHORT, SEQUENCE, 2**31 - 1)),
    Row("n < m", (SEQUENCE, SHORT, 0), sweep=True),
    Row("m = n", (SEQUENCE, SEQUENCE, 3)),
    Row("n = 0, k >= m", (b"abc", b"", 5), sweep=True),
    Row("m = 1", (b"a", b"banana", 0)),
    Row("m = n = k + 1", (b"ab", b"ab", 2)),
    Row("every byte differs", (b"\x00\xff" * 8, b"\xff\x00" * 40, 3)),
    Row("m = 1024, matches past 256", (LONG, HAYSTACK, 3)),
    Row("m = 1024, no match to the end", (LONG, b"\x00" * 2000, 3)),
    Row("m = 1024, k >= m after taking the ring", (LONG, HAYSTACK, K + 24)),
    Row("m = 1024, n < m", (LONG, b"abc", 0)),
    Row("repeated starts", (b"ab", REPEATS, 1)),
    Row("no match in repeats", (b"zz", REPEATS, 1)),
    Row("every alignment, k past m", (b"ab", REPEATS, K)),
    Row("many starts", (b"ab", MANY, 1), sweep=True),
    Row("many starts, m = 4", (b"abab", MANY, 1), sweep=True),
    Row("many starts, every alignment", (b"ab", MANY, 2), sweep=True),
    Row(
        "many starts, m = 1024",
        (LONG, b"\x00" * 260 + (LONG + b"\x01" * 7) * 12, 3),
        sweep=True,
    ),
    Row("no start", (b"zz", MANY, 0), sweep=True),
    # refusals, in the order they are checked
    Row("negative k", (LONG, HAYSTACK, -K), ValueError, NEGATIVE, sweep=True),
    Row("negative k before empty subsequence", (b"", b"abc", -1), ValueError, NEGATIVE),
    Row("empty subsequence", (b"", HAYSTACK, K), ValueError, EMPTY, sweep=True),
    Row("empty subsequence and sequence", (b"", b"", 0), ValueError, EMPTY),
    Row("str subsequence", ("ab", HAYSTACK, K), TypeError, sweep=True),
    Row("str sequence", (SHORT, "xbcd", 1), TypeError),
    Row("None k", (SHORT, SEQUENCE, None), TypeError),
    Row("k out of range", (SHORT, SEQUENCE, 2**31), OverflowError),
    Row("writable buffer", (bytearray(SHORT), SEQUENCE, 1), TypeError),
    Row("memoryview", (SHORT, memoryview(SEQUENCE), 1), TypeError),
    Row("two arguments", (SHORT, SEQUENCE), TypeError),
    Row("four arguments", (SHORT, SEQUENCE, 1, 1), TypeError),
    Row("keyword argument", (SHORT, SEQUENCE), TypeError, keywords={"max_l_dist": 1}),
)

# The call, with many results, whose allocations the slow checks fail deeper.
PROBE = "many starts"
# Above this many byte comparisons the model is too slow under valgrind; such
# calls are only made there (the test suite checks their answers).
MODEL_WORK_LIMIT = 100_000


def _calls(functions):
    calls = []
    for name, function in functions.items():
        model = MODELS[name]
        for row in ROWS:
            work = 0
            if row.error is None:
                m, n = len(row.arguments[0]), len(row.arguments[1])
                work = m * max(0, n - m + 1)
            calls.append(
                Call(
                    f"{name}, {row.label}",
                    function,
                    row.arguments,
                    row.keywords,
                    row.error,
                    row.message,
                    answer=None
                    if row.error
                    else lambda f=model, a=row.arguments: f(*a),
                    slow_model=work > MODEL_WORK_LIMIT,
                    sweep=row.sweep,
                    probe=row.label == PROBE,
                )
            )
    return calls


def calls():
    import _korvane

    return _calls({name: getattr(_korvane, name) for name in MODELS})


def _stand_in(model):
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


def stand_in_calls():
    """The same calls on pure-Python stand-ins: a memcheck run of them shows the
    interpreter's own reports (valgrind's suppressions)."""
    return _calls({name: _stand_in(model) for name, model in MODELS.items()})


def ring():
    """The counter ring (4 * m bytes) cannot be had: MemoryError, before the
    k >= m shortcut too; the limit leaves room for everything but the ring."""
    import _korvane

    find_lp = _korvane.korvane_find_near_matches_lp_byteslike
    has_lp = _korvane.korvane_has_near_matches_lp_byteslike
    has_ngrams = _korvane.korvane_has_near_matches_ngrams_byteslike
    m = 200_000_000  # the ring takes 4 * m = 800 MB
    subsequence = bytes(m)  # zero pages: address space, but no resident memory
    sequence = bytes(m + 1)
    limit_address_space(300_000_000)
    calls = [
        Call(f"{function.__name__}(k={k})", function, (subsequence, sequence, k))
        for function in (find_lp, has_lp)
        for k in (0, m - 1, m, 2**31 - 1)
    ]
    calls = [Call(c.label, c.function, c.arguments, error=MemoryError) for c in calls]
    calls.append(
        Call(
            "has_ngrams, no ring",
            has_ngrams,
            (subsequence, sequence, 0),
            answer=lambda: True,
        )
    )
    calls.append(
        Call("a small find_lp", find_lp, (b"ab", b"abab", 0), answer=lambda: [0, 2])
    )
    return calls, None


TABLE = Table(
    "_korvane",
    calls,
    repeats=300,
    debug_repeats=400,
    limits=(Limit("ring", ring, debug=True),),
)
