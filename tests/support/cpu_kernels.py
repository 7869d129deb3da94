"""The instruction-set paths the built modules run, as the engine reports them,
and a child-process harness that runs code on one path."""

import json
import os
import subprocess
import sys

# --- instruction-set paths, as the engine reports them ---------------------------

# Every path the modules have, best first; the ones this CPU lacks are skipped
# visibly rather than left out.
KERNELS = ["avx512", "avx2", "scalar"]


def supported(kernel):
    import korvane

    return kernel in korvane.kernels()


def skip_unless_supported(kernel):
    import pytest

    if not supported(kernel):
        pytest.skip(f"this CPU does not run the {kernel} kernel")


def kernel_of_this_run():
    """The kernel the searches of this process use."""
    import korvane

    return korvane.kernel()


# --- running code on one path ----------------------------------------------------

# KORVANE_KERNEL is read once per process, so another path means another process.


def run_on_kernel(kernel, arguments, timeout=600, **run_options):
    """Runs the interpreter with arguments and KORVANE_KERNEL=kernel; returns the
    finished process (output captured as text)."""
    env = {**os.environ, "KORVANE_KERNEL": kernel, **run_options.pop("env", {})}
    return subprocess.run(
        [sys.executable, *arguments],
        env=env,
        capture_output=True,
        text=True,
        timeout=timeout,
        **run_options,
    )


def package_answers(kernel, code, payload):
    """What a child running the package's `code` on the kernel prints as JSON, given the
    JSON `payload` on its standard input (no chunk size forced from outside)."""
    env = {**os.environ, "KORVANE_KERNEL": kernel}
    env.pop("KORVANE_CHUNK_SIZE", None)
    if os.environ.get("KORVANE_SANITIZED") == "1":
        # Importing numpy leaks a few objects at exit under LeakSanitizer. The
        # children's other errors still stop them; the leaks of these searches
        # are checked in the sanitizer suite's own run on each path.
        env["ASAN_OPTIONS"] = env.get("ASAN_OPTIONS", "") + ":detect_leaks=0"
    done = subprocess.run(
        [sys.executable, "-c", code],
        input=payload,
        env=env,
        capture_output=True,
        text=True,
        check=True,
    )
    return json.loads(done.stdout)


_ANSWERS = """
import json, sys
import _korvane
import korvane
if korvane.kernel() != sys.argv[1]:
    sys.exit(f"the child runs {korvane.kernel()}, not {sys.argv[1]}")
functions = [getattr(_korvane, name) for name in sys.argv[2:]]
answers = []
for subsequence, sequence, k in json.load(sys.stdin):
    subsequence, sequence = bytes.fromhex(subsequence), bytes.fromhex(sequence)
    answers.append([function(subsequence, sequence, k) for function in functions])
json.dump(answers, sys.stdout)
"""


def answers_on_kernel(kernel, functions, cases):
    """For each (subsequence, sequence, k) of cases, the list of what each of
    functions returns on that kernel, computed in a child process that checks
    it runs the kernel asked for."""
    payload = json.dumps([[s.hex(), q.hex(), k] for s, q, k in cases])
    names = [function.__name__ for function in functions]
    child = run_on_kernel(kernel, ["-c", _ANSWERS, kernel, *names], input=payload)
    assert child.returncode == 0, child.stderr[-3000:]
    return json.loads(child.stdout)
