"""Reference-count check for a debug interpreter (sys.gettotalrefcount exists
only there): every path of every function, called many times, must leave the
interpreter's total reference count, its allocated blocks and the arguments'
own counts where they were.

Run with the debug interpreter, with the module built against its headers on
sys.path. Exits non-zero on any growth.
"""

import _testcapi
import contextlib
import functools
import os
import resource
import subprocess
import sys

import _korvane
from engine_paths import load_engine  # it reports the path the searches run
from module_paths import allocation_probes, every_path

CALLS = 400
# Growth of one reference every few calls is a leak; a handful in all is the
# interpreter's caches settling.
TOLERANCE = 8

find_lp = _korvane.korvane_find_near_matches_lp_byteslike
has_lp = _korvane.korvane_has_near_matches_lp_byteslike


def call(function, arguments, error, keywords=None):
    with contextlib.suppress(error or ()):  # no error expected: nothing is swallowed
        function(*arguments, **(keywords or {}))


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
    """Growth of the totals over CALLS runs, after a warm-up long enough for
    the interpreter's own caches of a call site (its specialisation after a
    few dozen runs, the keyword-refusal path's among them) to settle."""
    for _ in range(100):
        run()
    before = (
        sys.gettotalrefcount(),
        sys.getallocatedblocks(),
        *(sys.getrefcount(o) for o in watched),
    )
    for _ in range(CALLS):
        run()
    after = (
        sys.gettotalrefcount(),
        sys.getallocatedblocks(),
        *(sys.getrefcount(o) for o in watched),
    )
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
        delta = growth(
            functools.partial(call, function, arguments, MemoryError), arguments[:2]
        )
        if max(map(abs, delta[:1] + delta[2:])) > TOLERANCE or delta[1] > TOLERANCE:
            sys.exit(
                f"refcount check: {function.__name__} ring failure grows by {delta}"
            )


def main():
    if not hasattr(sys, "gettotalrefcount"):
        sys.exit("refcount check: needs a debug interpreter (sys.gettotalrefcount)")
    requested = os.environ.get("KORVANE_KERNEL")
    if requested and load_engine().kernel() != requested:
        sys.exit(
            f"refcount check: KORVANE_KERNEL={requested}, but the searches run "
            f"{load_engine().kernel()}"
        )
    if sys.argv[1:] == ["--ring"]:
        ring_allocation_failure()
        return
    failures = []
    checks = []
    for entry, path in every_path():
        function = entry.load()
        checks.append(
            (
                f"{entry.name}, {path.label}",
                lambda f=function, p=path: call(f, p.arguments, p.error, p.keywords),
                path.arguments,
            )
        )
    # Failing the 1st, 2nd, ... allocation reaches the list, each int and each
    # growth of the list in turn.
    for entry, path in allocation_probes():
        function = entry.load()
        for nth in (0, 1, 2, 5, 50, 150):
            checks.append(
                (
                    f"{entry.name}, {path.label}, allocation {nth} fails",
                    lambda f=function, a=path.arguments, n=nth: call_failing_allocation(
                        f, a, n
                    ),
                    path.arguments,
                )
            )
    for name, run, arguments in checks:
        watched = [o for o in arguments if isinstance(o, (bytes, bytearray, str))]
        delta = growth(run, watched)
        if max(map(abs, delta)) > TOLERANCE:
            failures.append(
                f"{name}: total refs {delta[0]:+d}, "
                f"blocks {delta[1]:+d}, argument refs {delta[2:]}"
            )
    child = subprocess.run([sys.executable, __file__, "--ring"])
    if child.returncode != 0:
        failures.append("counter ring allocation failure path")
    if failures:
        print("refcount check: growth over", CALLS, "calls:")
        print("\n".join(failures))
        sys.exit(1)
    print(
        f"refcount check: flat over {CALLS} calls of each of {len(checks)} paths, "
        "and the ring allocation failure"
    )


if __name__ == "__main__":
    main()
