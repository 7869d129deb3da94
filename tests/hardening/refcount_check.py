"""Reference-count check for a debug interpreter (sys.gettotalrefcount exists
only there): every path of every function, called many times, must leave the
interpreter's total reference count, its allocated blocks and the arguments'
own counts where they were.

Run with the debug interpreter, with the module built against its headers on
sys.path. Exits non-zero on any growth.
"""

import os
import resource
import subprocess
import sys

import _testcapi

import _korvane

CALLS = 400
# Growth of one reference every few calls is a leak; a handful in all is the
# interpreter's caches settling.
TOLERANCE = 8

find_lp = _korvane.korvane_find_near_matches_lp_byteslike
find_ngrams = _korvane.korvane_find_near_matches_ngrams_byteslike
has_lp = _korvane.korvane_has_near_matches_lp_byteslike
has_ngrams = _korvane.korvane_has_near_matches_ngrams_byteslike
FUNCTIONS = (find_lp, find_ngrams, has_lp, has_ngrams)

SUBSEQUENCE = b"abcd"
SEQUENCE = b"xbcdabcd" * 80  # 160 starts for lp, many above 256
# name -> (arguments, exception type or None)
PATHS = {
    "matches": ((SUBSEQUENCE, SEQUENCE, 1), None),
    "no match": ((b"qqqq", SEQUENCE, 1), None),
    "k = 0": ((SUBSEQUENCE, SEQUENCE, 0), None),
    "k >= m": ((SUBSEQUENCE, SEQUENCE, 4), None),
    "k = 2**31 - 1": ((SUBSEQUENCE, SEQUENCE, 2**31 - 1), None),
    "n < m": ((SEQUENCE, SUBSEQUENCE, 0), None),
    "m = n": ((SEQUENCE, SEQUENCE, 3), None),
    "negative k": ((SUBSEQUENCE, SEQUENCE, -1), ValueError),
    "empty subsequence": ((b"", SEQUENCE, 1), ValueError),
    "str argument": ((SUBSEQUENCE, "xbcd", 1), TypeError),
    "writable buffer": ((bytearray(SUBSEQUENCE), SEQUENCE, 1), TypeError),
    "k out of range": ((SUBSEQUENCE, SEQUENCE, 2**31), OverflowError),
    "two arguments": ((SUBSEQUENCE, SEQUENCE), TypeError),
    "four arguments": ((SUBSEQUENCE, SEQUENCE, 1, 1), TypeError),
}


def call(function, arguments, error):
    try:
        function(*arguments)
    except error or ():
        pass


def call_failing_allocation(function, arguments, nth):
    """One call whose nth interpreter allocation fails."""
    _testcapi.set_nomemory(nth, nth + 1)
    try:
        function(*arguments)
    except MemoryError:
        pass
    finally:
        _testcapi.remove_mem_hooks()


def growth(run, watched):
    """Growth of the totals over CALLS runs, after a warm-up."""
    for _ in range(20):
        run()
    before = (sys.gettotalrefcount(), sys.getallocatedblocks(),
              *(sys.getrefcount(o) for o in watched))
    for _ in range(CALLS):
        run()
    after = (sys.gettotalrefcount(), sys.getallocatedblocks(),
             *(sys.getrefcount(o) for o in watched))
    return [b - a for a, b in zip(before, after)]


def ring_allocation_failure():
    """In a child: the counter ring cannot be had under a low address-space
    limit; MemoryError, and nothing left behind."""
    m = 64 << 20
    subsequence, sequence = b"a" * m, b"a" * m
    with open("/proc/self/statm") as statm:
        used = int(statm.read().split()[0]) * os.sysconf("SC_PAGE_SIZE")
    # Room for the interpreter, not for the ring of 4 * m bytes.
    limit = used + m
    resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
    try:
        find_lp(subsequence, sequence, m)
    except MemoryError:
        pass
    else:
        sys.exit("refcount check: the ring allocation did not fail")
    arguments = (subsequence, sequence, m)
    for function in (find_lp, has_lp):
        delta = growth(lambda: call(function, arguments, MemoryError), arguments[:2])
        if max(map(abs, delta[:1] + delta[2:])) > TOLERANCE or delta[1] > TOLERANCE:
            sys.exit(f"refcount check: {function.__name__} ring failure grows by {delta}")


def main():
    if not hasattr(sys, "gettotalrefcount"):
        sys.exit("refcount check: needs a debug interpreter (sys.gettotalrefcount)")
    if sys.argv[1:] == ["--ring"]:
        ring_allocation_failure()
        return
    failures = []
    for function in FUNCTIONS:
        checks = [(name, lambda a=arguments, e=error: call(function, a, e), arguments)
                  for name, (arguments, error) in PATHS.items()]
        # Failing the 1st, 2nd, ... allocation reaches the list, each int and
        # each growth of the list in turn.
        for nth in (0, 1, 2, 5, 50, 150):
            arguments = (SUBSEQUENCE, SEQUENCE, 1)
            checks.append((f"allocation {nth} fails",
                           lambda a=arguments, n=nth: call_failing_allocation(function, a, n),
                           arguments))
        for name, run, arguments in checks:
            watched = [o for o in arguments if isinstance(o, (bytes, bytearray, str))]
            delta = growth(run, watched)
            if max(map(abs, delta)) > TOLERANCE:
                failures.append(f"{function.__name__}, {name}: total refs {delta[0]:+d}, "
                                f"blocks {delta[1]:+d}, argument refs {delta[2:]}")
    child = subprocess.run([sys.executable, __file__, "--ring"])
    if child.returncode != 0:
        failures.append("counter ring allocation failure path")
    if failures:
        print("refcount check: growth over", CALLS, "calls:")
        print("\n".join(failures))
        sys.exit(1)
    print(f"refcount check: flat over {CALLS} calls of {len(FUNCTIONS)} functions x "
          f"{len(checks)} paths, and the ring allocation failure")


if __name__ == "__main__":
    main()
