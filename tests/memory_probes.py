"""Allocation-failure probes, each run in a child interpreter by test_resources.py:

    python memory_probes.py ring    the counter ring's malloc fails (RLIMIT_AS)
    python memory_probes.py sweep   each interpreter allocation fails in turn

A probe prints one summary line and exits 0, or prints what went wrong and exits 1;
a crash shows as a signal in the exit status."""

import ctypes
import gc
import itertools
import resource
import sys

from support import find_lp, find_ngrams, has_lp, has_ngrams
from model import has_match, lp_starts, ngrams_starts


class _MallInfo2(ctypes.Structure):
    _fields_ = [
        (name, ctypes.c_size_t)
        for name in (
            "arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks",
            "fsmblks", "uordblks", "fordblks", "keepcost",
        )
    ]


try:
    _mallinfo2 = ctypes.CDLL(None).mallinfo2
    _mallinfo2.restype = _MallInfo2
except AttributeError:  # not glibc
    _mallinfo2 = None


def heap_in_use():
    """Bytes the C allocator has handed out and not taken back (glibc), or None."""
    if _mallinfo2 is None:
        return None
    info = _mallinfo2()
    return info.uordblks + info.hblkhd


def _address_space_in_use():
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmSize:"):
                return int(line.split()[1]) * 1024
    raise RuntimeError("no VmSize in /proc/self/status")


def ring():
    m = 200_000_000  # the ring takes 4 * m = 800 MB
    subsequence = bytes(m)  # zero pages: address space, but no resident memory
    sequence = bytes(m + 1)
    limit = _address_space_in_use() + 300_000_000
    resource.setrlimit(resource.RLIMIT_AS, (limit, resource.getrlimit(resource.RLIMIT_AS)[1]))
    # The ring is obtained before the k >= m shortcut, so MemoryError there too.
    for function in (find_lp, has_lp):
        for k in (0, m - 1, m, 2**31 - 1):
            try:
                result = function(subsequence, sequence, k)
            except MemoryError:
                continue
            print(f"{function.__name__}(k={k}) returned {result!r}, expected MemoryError")
            sys.exit(1)
    # The limit leaves room for everything but the ring.
    assert has_ngrams(subsequence, sequence, 0) is True
    assert find_lp(b"ab", b"abab", 0) == [0, 2]
    print("ring: MemoryError in all 8 calls")


# Results past the small-int cache (257 on) so that every start allocates an int,
# and enough of them that the list grows many times.
_MANY = b"x" * 300 + b"ab" * 150 + b"axbx" * 20 + b"ab"
_RING = bytes(range(256)) * 4  # m = 1024 for a ring of 4 KB

SWEEP_CASES = [
    (find_lp, (b"ab", _MANY, 1)),
    (find_ngrams, (b"ab", _MANY, 1)),
    (find_lp, (b"abab", _MANY, 1)),
    (find_ngrams, (b"abab", _MANY, 1)),
    (find_lp, (_RING, b"\x00" * 260 + (_RING + b"\x01" * 7) * 12, 3)),
    (find_lp, (b"ab", _MANY, 2)),  # every alignment
    (find_ngrams, (b"ab", _MANY, 2)),
    (has_lp, (b"ab", _MANY, 1)),
    (has_ngrams, (b"ab", _MANY, 1)),
    (has_lp, (b"zz", _MANY, 0)),
    (has_ngrams, (b"zz", _MANY, 0)),
    (find_lp, (b"abc", b"ab", 0)),
    (find_ngrams, (b"ab", b"a", 5)),
    (find_lp, (b"ab", _MANY, -1)),
    (find_ngrams, (b"", _MANY, 0)),
    (has_lp, ("ab", _MANY, 0)),
]

_MODEL = {
    find_lp: lp_starts,
    find_ngrams: ngrams_starts,
    has_lp: has_match,
    has_ngrams: has_match,
}


def _expected(function, arguments):
    """The model's answer, or (type, message) of the error the call raises."""
    try:
        function(*arguments)
    except Exception as error:
        return type(error), str(error)
    return _MODEL[function](*arguments)


def _right(result, expected):
    if isinstance(expected, tuple):
        return isinstance(result, BaseException) and (type(result), str(result)) == expected
    if isinstance(expected, bool):
        return result is expected
    return type(result) is list and result == expected


def _attempt(testcapi, function, arguments, start, stop):
    testcapi.set_nomemory(start, stop)
    try:
        result = function(*arguments)
    except BaseException as error:  # judged by the caller
        result = error.with_traceback(None)  # no cycle through this frame
    finally:
        testcapi.remove_mem_hooks()
    return result


def sweep():
    import _testcapi

    failures = 0
    memory_errors = 0
    attempts = 0
    for function, arguments in SWEEP_CASES:
        expected = _expected(function, arguments)
        shown = tuple(len(a) if isinstance(a, (bytes, str)) else a for a in arguments)
        name = f"{function.__name__}{shown} (byte arguments by length)"
        for start in itertools.count():
            if start > 20_000:
                print(f"{name}: still failing after {start} allocations")
                return 1
            # Fail the (start + 1)-th allocation alone, then every allocation from it on;
            # the sweep ends when the call makes no more than start allocations.
            for stop in (start + 1, 0):
                attempts += 1
                result = _attempt(_testcapi, function, arguments, start, stop)
                if isinstance(result, MemoryError):
                    memory_errors += 1
                elif not _right(result, expected):
                    failures += 1
                    print(f"{name}, allocations failing from {start + 1} (stop {stop}): "
                          f"got {result!r:.200}")
            if not isinstance(result, MemoryError):
                break
            del result
        # The same failures once more: by now the interpreter's own caches are warm,
        # so whatever stays behind was left by the failing calls.
        rounds = start
        gc.collect()
        blocks_before = sys.getallocatedblocks()
        heap_before = heap_in_use()
        for start in range(rounds):
            for stop in (start + 1, 0):
                _attempt(_testcapi, function, arguments, start, stop)
        gc.collect()
        blocks_grown = sys.getallocatedblocks() - blocks_before
        heap_grown = heap_in_use() - heap_before if heap_before is not None else 0
        if blocks_grown > 20 or heap_grown > 64 * 1024:
            failures += 1
            print(f"{name}: {blocks_grown} blocks and {heap_grown} heap bytes left "
                  f"behind by {2 * rounds} failing calls")
    print(f"sweep: {attempts} calls, {memory_errors} MemoryError, {failures} faults")
    return 1 if failures or memory_errors == 0 else 0


if __name__ == "__main__":
    if sys.argv[1:] == ["ring"]:
        ring()
    elif sys.argv[1:] == ["sweep"]:
        sys.exit(sweep())
    else:
        sys.exit(__doc__)
