"""Reference-count check of korvane._engine for a debug interpreter
(sys.gettotalrefcount exists only there): every path of the engine's table
(tests/support/engine_paths.py), called many times, and with allocations
failing, must leave the interpreter's total reference count, its allocated
blocks and the arguments' own counts where they were.

    python3-dbg engine_refcount_check.py --build FOLDER
        builds the _engine target in FOLDER (configured for the debug
        interpreter, as .ci/refcount.sh does) and runs the check once per
        kernel this CPU runs
    python3-dbg engine_refcount_check.py
        the check itself, with the built engine on sys.path
"""

import functools
import os
import subprocess
import sys
from pathlib import Path

CALLS = int(os.environ.get("ENGINE_REFCOUNT_CALLS", "200"))
TOLERANCE = 8


def build_and_run(build):
    subprocess.run(
        [
            "cmake",
            "--build",
            build,
            "--parallel",
            str(os.cpu_count() or 2),
            "--target",
            "_engine",
        ],
        check=True,
        stdout=subprocess.DEVNULL,
    )
    engines = list(Path(build).glob("_engine*.so"))
    symbols = subprocess.run(
        ["nm", "-D", str(engines[0])], capture_output=True, text=True
    )
    if "_Py_RefTotal" not in symbols.stdout:
        sys.exit(
            "engine refcount: the engine was not built with the debug reference totals"
        )
    environment = {**os.environ, "PYTHONPATH": str(Path(build).resolve())}
    kernels = subprocess.run(
        [sys.executable, "-c", "import _engine; print(*_engine.kernels())"],
        env=environment,
        capture_output=True,
        text=True,
        check=True,
    )
    for kernel in kernels.stdout.split():
        print(f"engine refcount: KORVANE_KERNEL={kernel}", flush=True)
        environment["KORVANE_KERNEL"] = kernel
        if subprocess.run([sys.executable, __file__], env=environment).returncode != 0:
            sys.exit(1)


def growth(run, watched, calls):
    """Growth of the totals and of the watched objects' counts over `calls`
    runs, after a warm-up."""

    def totals():
        return [
            sys.gettotalrefcount(),
            sys.getallocatedblocks(),
            *map(sys.getrefcount, watched),
        ]

    for _ in range(10):
        run()
    before = totals()
    for _ in range(calls):
        run()
    return [after - was for was, after in zip(before, totals())]


def check():
    from engine_paths import attempt, load_engine, paths

    if not hasattr(sys, "gettotalrefcount"):
        sys.exit("engine refcount: needs a debug interpreter (sys.gettotalrefcount)")
    failures = []
    table = paths(load_engine())
    for name, function, arguments, keywords, _ in table:
        watched = [a for a in arguments if isinstance(a, (bytes, bytearray, str, list))]
        runs = {"": functools.partial(attempt, function, arguments, keywords)}
        for start in (0, 1, 3):
            runs[f", allocation {start} failing"] = functools.partial(
                attempt, function, arguments, keywords, start, start + 1
            )
        for label, run in runs.items():
            delta = growth(run, watched, CALLS)
            if max(map(abs, delta)) > TOLERANCE:
                # A leak grows with the number of calls; the interpreter's
                # caches and free lists (of MemoryError, for one) settle at a
                # fixed offset.
                longer = growth(run, watched, 3 * CALLS)
                delta = [later - first for first, later in zip(delta, longer)]
                if max(delta) <= TOLERANCE:
                    continue
                failures.append(
                    f"{name}{label}: total refs {delta[0]:+d}, blocks {delta[1]:+d}, "
                    f"argument refs {delta[2:]}"
                )
    if failures:
        print(f"engine refcount: growth over {CALLS} calls:")
        print("\n".join(failures))
        sys.exit(1)
    print(
        f"engine refcount: flat over {CALLS} calls of {len(table)} paths, "
        "with and without failing allocations"
    )


if __name__ == "__main__":
    if sys.argv[1:2] == ["--build"]:
        build_and_run(sys.argv[2])
    else:
        check()
