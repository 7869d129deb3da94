"""The hardening harness of both native modules: one loop of each check, run over
each module's table of calls (lowlevel_calls.py for _korvane, engine_calls.py for
korvane._engine). A new function adds rows to its module's table; a new module
adds a table and its entry in TABLES.

    python harness.py kernels                   the paths this CPU runs, worst first
    python harness.py modules                   the tables' module names
    python harness.py refcount [MODULE...]      the debug interpreter's reference
                                                check (sys.gettotalrefcount)
    python harness.py memcheck [MODULE...]      valgrind's workload
    python harness.py memcheck --without-module the same on pure-Python stand-ins
    python harness.py sweep MODULE              each interpreter allocation fails
                                                in turn
    python harness.py limit MODULE NAME         calls under a low address-space limit

MODULE is a table's name (_korvane, korvane._engine); by default every table.
Each check prints one summary line and exits 0, or prints what went wrong and
exits 1; a crash shows as a signal in the exit status. The growth test of the
suite (tests/hardening/test_resources.py) takes its calls from here too.

Plain Python: it imports no native module until a table is built, and neither
pytest nor numpy, so that the debug interpreter and valgrind's run it as well.
"""

import ctypes
import gc
import importlib.machinery
import importlib.util
import os
import resource
import subprocess
import sys
from dataclasses import dataclass, field
from typing import Any, Callable, Optional


@dataclass(frozen=True)
class Call:
    """One call of a module's function: function(*arguments, **keywords)."""

    label: str
    function: Callable
    arguments: tuple = ()
    keywords: dict = field(default_factory=dict)
    error: Optional[type] = None  # the exception the call raises
    message: Optional[str] = None  # its message; None: not checked
    answer: Optional[Callable[[], Any]] = None  # the model's result, when there is one
    slow_model: bool = False  # the model is too slow under valgrind
    same_as: Optional[str] = None  # the label of a call with the same outcome
    # In the full sweep that fails each interpreter allocation in turn.
    sweep: bool = False
    # Its allocations failed deeper by the slow checks (the debug interpreter's,
    # valgrind's), whose full sweeps over every call would take too long there.
    probe: bool = False


@dataclass(frozen=True)
class Limit:
    """Calls under a low address-space limit, in a child process: setup() builds
    the inputs, lowers RLIMIT_AS and returns (calls, after); after (or None) is
    checked once the limit is lifted."""

    name: str
    setup: Callable[[], tuple]
    debug: bool = False  # the debug interpreter checks its MemoryError calls too


@dataclass(frozen=True)
class Table:
    """A module's calls, and how often the loops repeat each (its calls differ in
    cost: the engine's run threads, merge and format thousands of rows)."""

    module: str
    calls: Callable[[], list]  # builds the calls (imports the module)
    repeats: int  # the growth test: runs of each call after the warm-up
    debug_repeats: int  # the debug interpreter's loop
    limits: tuple = ()  # of Limit


# --- the results the checks compare ------------------------------------------------


@dataclass(frozen=True)
class Raised:
    type: type
    message: str


def plain(result):
    """The result as values that compare: memoryviews become their bytes, a
    pattern set its size and longest pattern, a plan of rows its first batch, an
    exception Raised."""
    if isinstance(result, BaseException):
        return Raised(type(result), str(result))
    if isinstance(result, memoryview):
        return bytes(result)
    if isinstance(result, tuple):
        return tuple(plain(item) for item in result)
    if type(result).__name__ == "PatternSet":
        return len(result), result.longest
    if type(result).__name__ == "PyCapsule":  # a plan of order_hits: its rows
        import korvane._engine as engine

        return plain(engine.ordered_rows(result, 0))
    return result


def same(one, other):
    return type(one) is type(other) and one == other


def attempt(call, start=None, stop=0):
    """One call with interpreter allocations start..stop failing (stop 0: every
    one from start on; by default none fails); the result or the exception raised.
    The call is made straight from this frame: a Python frame between it and the
    module would make allocation failures in the interpreter's own traceback code
    look like the module's."""
    if start is None:
        try:
            return call.function(*call.arguments, **call.keywords)
        except BaseException as error:  # judged by the caller
            return error.with_traceback(None)  # no cycle through this frame
    import _testcapi

    _testcapi.set_nomemory(start, stop)
    try:
        result = call.function(*call.arguments, **call.keywords)
    except BaseException as error:
        result = error.with_traceback(None)
    finally:
        _testcapi.remove_mem_hooks()
    return result


def memory_error(outcome):
    return isinstance(outcome, Raised) and outcome.type is MemoryError


def run(call):
    """One call as the growth test makes it; the expected exception is swallowed."""
    try:
        call.function(*call.arguments, **call.keywords)
    except BaseException as error:
        if call.error is None or not isinstance(error, call.error):
            raise


def fault(call, result, model=True):
    """What is wrong with the result of an unhindered call, or None."""
    outcome = plain(result)
    if call.error is not None:
        if not isinstance(outcome, Raised) or outcome.type is not call.error:
            return f"{outcome!r:.100} instead of {call.error.__name__}"
        if call.message is not None and outcome.message != call.message:
            return f"the message {outcome.message!r}, not {call.message!r}"
        return None
    if isinstance(outcome, Raised):
        return f"raised {outcome.type.__name__}: {outcome.message:.100}"
    if model and call.answer is not None and not same(outcome, call.answer()):
        return f"wrong answer {outcome!r:.100}"
    return None


def reference(call):
    """The outcome a call with failing allocations must give when it does not
    give MemoryError: the model's, or else the unhindered call's."""
    if call.answer is not None and call.error is None:
        return call.answer()
    return plain(attempt(call))


# --- glibc's heap and the address space ----------------------------------------------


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


def address_space_in_use():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[0]) * os.sysconf("SC_PAGE_SIZE")


def limit_address_space(room):
    """Lowers RLIMIT_AS to what is in use and `room` bytes more; returns a function
    that lifts it again."""
    soft, hard = resource.getrlimit(resource.RLIMIT_AS)
    resource.setrlimit(resource.RLIMIT_AS, (address_space_in_use() + room, hard))
    return lambda: resource.setrlimit(resource.RLIMIT_AS, (soft, hard))


# --- the modules ---------------------------------------------------------------------


def load_engine():
    """korvane._engine: from the installed package, else as a top-level module
    (a build folder on sys.path), else straight from the package's folder
    without running its __init__ (which needs numpy, absent from the checking
    venvs)."""
    try:
        from korvane import _engine

        return _engine
    except ImportError:
        pass
    try:
        import _engine

        return _engine
    except ImportError:
        pass
    package = importlib.util.find_spec("korvane")
    for folder in package.submodule_search_locations if package else ():
        for suffix in importlib.machinery.EXTENSION_SUFFIXES:
            path = f"{folder}/_engine{suffix}"
            module_spec = importlib.util.spec_from_file_location(
                "korvane._engine", path
            )
            if (
                module_spec is not None
                and module_spec.loader is not None
                and os.path.exists(path)
            ):
                module = importlib.util.module_from_spec(module_spec)
                module_spec.loader.exec_module(module)
                return module
    raise ImportError("korvane._engine not found")


def tables():
    """Every module's table, by the module's name."""
    import engine_calls
    import lowlevel_calls

    return {table.module: table for table in (lowlevel_calls.TABLE, engine_calls.TABLE)}


def check_kernel():
    """Stops when the modules do not run the path KORVANE_KERNEL asks for."""
    requested = os.environ.get("KORVANE_KERNEL")
    if requested and load_engine().kernel() != requested:
        sys.exit(
            f"KORVANE_KERNEL={requested}, but the searches run {load_engine().kernel()}"
        )


# --- the debug interpreter's reference check ----------------------------------------

# Growth of one reference every few calls is a leak; a handful in all is the
# interpreter's caches settling.
TOLERANCE = 8
# Long enough for the interpreter's own caches of a call site (its specialisation
# after a few dozen runs, the keyword-refusal path's among them) to settle.
WARM_UP = 100
# Allocations failed one at a time in the slow checks: in every call, and in
# the probe calls, which reach the list, each int and each growth of the list.
FAILING = (0, 1, 3)
PROBE_FAILING = (0, 1, 2, 3, 5, 50, 150)


def growth(repeat, watched, repeats):
    """Growth of the interpreter's total references, its allocated blocks and the
    watched objects' counts over `repeats` runs, after the warm-up."""

    def totals():
        return [
            sys.gettotalrefcount(),
            sys.getallocatedblocks(),
            *map(sys.getrefcount, watched),
        ]

    def measure(repeat):
        for _ in range(WARM_UP):
            repeat()
        before = totals()
        for _ in range(repeats):
            repeat()
        return [after - was for was, after in zip(before, totals())]

    # Less what the measurement itself holds (the totals taken before).
    return [grown - held for grown, held in zip(measure(repeat), measure(lambda: None))]


def steady(repeat, watched, repeats):
    """The growth over `repeats` runs if it is a leak, else None. A leak grows with
    the number of calls; the interpreter's caches and free lists (of MemoryError,
    for one) settle at a fixed offset."""
    delta = growth(repeat, watched, repeats)
    if max(map(abs, delta)) <= TOLERANCE:
        return None
    longer = growth(repeat, watched, 3 * repeats)
    delta = [later - first for first, later in zip(delta, longer)]
    return delta if max(map(abs, delta)) > TOLERANCE else None


def watched_arguments(call):
    return [a for a in call.arguments if isinstance(a, (bytes, bytearray, str, list))]


def refcount(table):
    failures = []
    checks = 0
    for call in table.calls():
        runs = {"": lambda c=call: attempt(c)}
        for start in PROBE_FAILING if call.probe else FAILING:
            runs[f", allocation {start} failing"] = lambda c=call, s=start: attempt(
                c, s, s + 1
            )
        for label, repeat in runs.items():
            checks += 1
            delta = steady(repeat, watched_arguments(call), table.debug_repeats)
            if delta is not None:
                failures.append(
                    f"{call.label}{label}: total refs {delta[0]:+d}, "
                    f"blocks {delta[1]:+d}, argument refs {delta[2:]}"
                )
    for limit in (limit for limit in table.limits if limit.debug):
        child = subprocess.run(
            [sys.executable, __file__, "refcount-limit", table.module, limit.name]
        )
        if child.returncode != 0:
            failures.append(f"the calls under the address-space limit {limit.name}")
    if failures:
        print(f"refcount {table.module}: growth over {table.debug_repeats} calls:")
        print("\n".join(failures))
        return 1
    print(
        f"refcount {table.module}: flat over {table.debug_repeats} calls of each of "
        f"{checks} calls and allocation failures, and under "
        f"{sum(limit.debug for limit in table.limits)} address-space limits"
    )
    return 0


def refcount_limit(table, name):
    """In a child: the calls that must raise MemoryError under the limit leave
    nothing behind."""
    (limit,) = [limit for limit in table.limits if limit.name == name]
    calls, _ = limit.setup()
    for call in (call for call in calls if call.error is MemoryError):
        problem = fault(call, attempt(call))
        if problem:
            sys.exit(f"refcount {table.module}: {call.label}: {problem}")
        delta = steady(
            lambda c=call: attempt(c), watched_arguments(call), table.debug_repeats
        )
        if delta is not None:
            sys.exit(f"refcount {table.module}: {call.label} grows by {delta}")
    return 0


# --- valgrind's workload -----------------------------------------------------------

MEMCHECK_FAILING = range(6)  # allocations failed one at a time in every call
PROBE_SWEEP = range(480)  # and in the probe calls, one at a time and from there on


def memcheck(table, calls=None, failing=MEMCHECK_FAILING):
    """Every call, checked for the right answer or the right exception, inline
    and through threads alike, then its first few interpreter allocations failing
    in turn; the probe calls' allocations failing much further."""
    calls = table.calls() if calls is None else calls
    wrong = []
    seen = {}
    for call in calls:
        result = attempt(call)
        problem = fault(call, result, model=not call.slow_model)
        if problem:
            wrong.append(f"{call.label}: {problem}")
        expected = plain(result)
        seen[call.label] = expected
        if call.same_as in seen and not same(seen[call.same_as], expected):
            wrong.append(f"{call.label}: differs from {call.same_as}")
        for start in failing:
            failed = plain(attempt(call, start, start + 1))
            if not memory_error(failed) and not same(failed, expected):
                wrong.append(f"{call.label}, allocation {start} fails: {failed!r:.60}")
        if call.probe:
            memory_errors = 0
            for first in PROBE_SWEEP:
                memory_errors += failing_from(call, first, expected, wrong)[0]
            if memory_errors == 0 and expected is not True:
                wrong.append(f"{call.label}: the sweep never failed an allocation")
    if wrong:
        print("\n".join(wrong))
        return 1
    print(f"memcheck {table.module}: {len(calls)} calls right")
    return 0


# --- each interpreter allocation failing in turn ----------------------------------

SWEEP_LIMIT = 20_000  # allocations of one call


def failing_from(call, start, expected, faults):
    """The call with its (start + 1)-th interpreter allocation failing alone, then
    with every one from it on: each must give MemoryError or the expected outcome
    (else a line in faults). Returns how many gave MemoryError, and the outcome of
    the second."""
    memory_errors = 0
    for stop in (start + 1, 0):
        result = plain(attempt(call, start, stop))
        if memory_error(result):
            memory_errors += 1
        elif not same(result, expected):
            faults.append(
                f"{call.label}, allocations failing from {start + 1} "
                f"(stop {stop}): got {result!r:.200}"
            )
    return memory_errors, result


def sweep(table):
    """Fails the (start + 1)-th allocation of each sweep call alone, then every
    allocation from it on, for start = 0, 1, ... until the call makes no more than
    start allocations; each must give MemoryError or the right answer. The same
    failures once more must leave nothing behind."""
    faults = []
    memory_errors = attempts = 0
    for call in table.calls():
        if not call.sweep:
            continue
        problem = fault(call, attempt(call))
        if problem:
            faults.append(f"{call.label}: {problem}")
            continue
        expected = reference(call)
        start = 0
        while True:
            if start > SWEEP_LIMIT:
                faults.append(f"{call.label}: still failing after {start} allocations")
                break
            attempts += 2
            errors, result = failing_from(call, start, expected, faults)
            memory_errors += errors
            if not memory_error(result):
                break
            del result
            start += 1
        # The same failures once more: by now the interpreter's own caches are
        # warm, so whatever stays behind was left by the failing calls.
        gc.collect()
        blocks_before = sys.getallocatedblocks()
        heap_before = heap_in_use()
        for again in range(start):
            for stop in (again + 1, 0):
                attempt(call, again, stop)
        gc.collect()
        blocks_grown = sys.getallocatedblocks() - blocks_before
        heap_grown = heap_in_use() - heap_before if heap_before is not None else 0
        if blocks_grown > 20 or heap_grown > 64 * 1024:
            faults.append(
                f"{call.label}: {blocks_grown} blocks and {heap_grown} heap bytes "
                f"left behind by {2 * start} failing calls"
            )
    print("\n".join([*faults, ""]), end="")
    print(
        f"sweep {table.module}: {attempts} calls, {memory_errors} MemoryError, "
        f"{len(faults)} faults"
    )
    return 1 if faults or memory_errors == 0 else 0


# --- calls under an address-space limit ----------------------------------------------


def limit(table, name):
    (chosen,) = [limit for limit in table.limits if limit.name == name]
    calls, after = chosen.setup()
    wrong = [
        f"{call.label}: {problem}"
        for call in calls
        for problem in [fault(call, attempt(call))]
        if problem
    ]
    if after is not None:
        problem = after()
        if problem:
            wrong.append(f"after the limit: {problem}")
    if wrong:
        print("\n".join(wrong))
        return 1
    errors = sum(call.error is MemoryError for call in calls)
    print(f"limit {name}: {errors} MemoryErrors, the other calls right")
    return 0


def main(argv):
    command, *names = argv or [""]
    if command == "kernels":
        print("\n".join(reversed(load_engine().kernels())))
        return 0
    if command == "modules":
        print("\n".join(tables()))
        return 0
    if command == "memcheck" and names == ["--without-module"]:
        import lowlevel_calls

        # (The interpreter's own code raises SystemError when some of its
        # allocations fail: no single failures in every call here.)
        return memcheck(lowlevel_calls.TABLE, lowlevel_calls.stand_in_calls(), ())
    if command not in ("refcount", "refcount-limit", "memcheck", "sweep", "limit"):
        sys.exit(__doc__)
    if command.startswith("refcount") and not hasattr(sys, "gettotalrefcount"):
        sys.exit("refcount: needs a debug interpreter (sys.gettotalrefcount)")
    check_kernel()
    known = tables()
    if command in ("refcount-limit", "limit"):
        return {"refcount-limit": refcount_limit, "limit": limit}[command](
            known[names[0]], names[1]
        )
    if command == "sweep":
        (name,) = names
        return sweep(known[name])
    check = {"refcount": refcount, "memcheck": memcheck}[command]
    status = 0
    for name in names or known:
        status |= check(known[name])
    return status


if __name__ == "__main__":
    # As the module the tables import, not as a second copy of it.
    import harness

    sys.exit(harness.main(sys.argv[1:]))
