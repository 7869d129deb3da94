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

from korvane_functions import find_lp, has_lp, has_ngrams
from module_paths import every_path, expected


class _MallInfo2(ctypes.Structure):
    _fields_ = [
        (name, ctypes.c_size_t)
        for name in (
            "arena",
            "ordblks",
            "smblks",
            "hblks",
            "hblkhd",
            "usmblks",
            "fsmblks",
            "uordblks",
            "fordblks",
            "keepcost",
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
    resource.setrlimit(
        resource.RLIMIT_AS, (limit, resource.getrlimit(resource.RLIMIT_AS)[1])
    )
    # The ring is obtained before the k >= m shortcut, so MemoryError there too.
    for function in (find_lp, has_lp):
        for k in (0, m - 1, m, 2**31 - 1):
            try:
                result = function(subsequence, sequence, k)
            except MemoryError:
                continue
            print(
                f"{function.__name__}(k={k}) returned {result!r}, expected MemoryError"
            )
            sys.exit(1)
    # The limit leaves room for everything but the ring.
    assert has_ngrams(subsequence, sequence, 0) is True
    assert find_lp(b"ab", b"abab", 0) == [0, 2]
    print("ring: MemoryError in all 8 calls")


def _expected(entry, function, call):
    """The model's answer, or (type, message) of the error the call raises."""
    if call.error is None:
        return expected(entry, call)
    try:
        function(*call.arguments, **call.keywords)
    except call.error as error:
        return type(error), str(error)
    raise AssertionError(
        f"{function.__name__}: {call.label} raised no {call.error.__name__}"
    )


def _right(result, expected):
    if isinstance(expected, tuple):
        return (
            isinstance(result, BaseException)
            and (type(result), str(result)) == expected
        )
    if isinstance(expected, bool):
        return result is expected
    return type(result) is list and result == expected


def _attempt(testcapi, function, call, start, stop):
    testcapi.set_nomemory(start, stop)
    try:
        result = function(*call.arguments, **call.keywords)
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
    for entry, call in every_path():
        if not call.sweep:
            continue
        function = entry.load()
        answer = _expected(entry, function, call)
        name = f"{function.__name__}, {call.label}"
        for start in itertools.count():
            if start > 20_000:
                print(f"{name}: still failing after {start} allocations")
                return 1
            # Fail the (start + 1)-th allocation alone, then every allocation from it on;
            # the sweep ends when the call makes no more than start allocations.
            for stop in (start + 1, 0):
                attempts += 1
                result = _attempt(_testcapi, function, call, start, stop)
                if isinstance(result, MemoryError):
                    memory_errors += 1
                elif not _right(result, answer):
                    failures += 1
                    print(
                        f"{name}, allocations failing from {start + 1} (stop {stop}): "
                        f"got {result!r:.200}"
                    )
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
                _attempt(_testcapi, function, call, start, stop)
        gc.collect()
        blocks_grown = sys.getallocatedblocks() - blocks_before
        heap_grown = heap_in_use() - heap_before if heap_before is not None else 0
        if blocks_grown > 20 or heap_grown > 64 * 1024:
            failures += 1
            print(
                f"{name}: {blocks_grown} blocks and {heap_grown} heap bytes left "
                f"behind by {2 * rounds} failing calls"
            )
    print(f"sweep: {attempts} calls, {memory_errors} MemoryError, {failures} faults")
    return 1 if failures or memory_errors == 0 else 0


if __name__ == "__main__":
    if sys.argv[1:] == ["ring"]:
        ring()
    elif sys.argv[1:] == ["sweep"]:
        sys.exit(sweep())
    else:
        sys.exit(__doc__)
