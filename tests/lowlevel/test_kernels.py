"""The model comparisons once more on every instruction-set path other than the
one this run uses: KORVANE_KERNEL forces a path for a whole process. And what
the engine says of its paths, and what the low-level module says of a
KORVANE_KERNEL value it cannot honour."""

from pathlib import Path

import pytest

import korvane
from cpu_kernels import (
    KERNELS,
    kernel_of_this_run,
    run_on_kernel,
    skip_unless_supported,
    supported,
)

HERE = Path(__file__).parent


@pytest.mark.parametrize("kernel", KERNELS)
def test_kernel(kernel):
    skip_unless_supported(kernel)
    if kernel == kernel_of_this_run():
        pytest.skip(f"{kernel} is the kernel of this run")
    result = run_on_kernel(
        kernel,
        [
            "-m",
            "pytest",
            "-q",
            "-p",
            "no:cacheprovider",
            str(HERE / "test_examples.py"),
            str(HERE / "test_properties.py"),
        ],
        env={"KORVANE_HYPOTHESIS_PROFILE": "quick"},
        cwd=HERE.parent.parent,
    )
    assert result.returncode == 0, result.stdout[-5000:] + result.stderr[-2000:]


REPORT = """
import _korvane, korvane
print(korvane.kernel())
_korvane.korvane_find_near_matches_lp_byteslike(b"ab", b"abab", 0)
_korvane.korvane_has_near_matches_ngrams_byteslike(b"ab", b"abab", 0)
"""


def test_the_engine_names_its_paths():
    assert korvane.kernels()[-1] == "scalar"
    assert list(korvane.kernels()) == [k for k in KERNELS if k in korvane.kernels()]
    assert kernel_of_this_run() in korvane.kernels()


@pytest.mark.parametrize("kernel", KERNELS)
def test_a_supported_request_is_honoured_silently(kernel):
    skip_unless_supported(kernel)
    child = run_on_kernel(kernel, ["-W", "always", "-c", REPORT], timeout=60)
    assert child.returncode == 0, child.stderr
    assert child.stdout.split() == [kernel]
    assert child.stderr == ""


# A typo, a case change, a path this CPU lacks (skipped where it has them all).
@pytest.mark.parametrize("request_", ["avx3", "AVX2", "scalar ", *KERNELS])
def test_an_unusable_request_warns_once_and_names_the_path_used(request_):
    if supported(request_):
        pytest.skip(f"this CPU runs {request_}")
    child = run_on_kernel(request_, ["-W", "always", "-c", REPORT], timeout=60)
    assert child.returncode == 0, child.stderr
    best = korvane.kernels()[0]
    assert child.stdout.split() == [best]
    warnings = [line for line in child.stderr.splitlines() if "RuntimeWarning" in line]
    assert warnings == [
        f"<string>:4: RuntimeWarning: KORVANE_KERNEL={request_!r} names no instruction-set "
        f"path this CPU runs; the searches use {best}"
    ]


def test_the_warning_as_an_error_fails_the_first_search_only():
    child = run_on_kernel(
        "avx3",
        [
            "-W",
            "error::RuntimeWarning",
            "-c",
            """
import _korvane
try:
    _korvane.korvane_find_near_matches_lp_byteslike(b"ab", b"abab", 0)
except RuntimeWarning as warning:
    print("raised", "avx3" in str(warning))
print(_korvane.korvane_find_near_matches_lp_byteslike(b"ab", b"abab", 0))
""",
        ],
        timeout=60,
    )
    assert child.stdout.split("\n")[:2] == ["raised True", "[0, 2]"], child.stderr


def test_importing_the_module_reads_no_environment():
    # The path is chosen at the first search: a value set after the import
    # still counts, and still warns then.
    child = run_on_kernel(
        "",
        [
            "-W",
            "always",
            "-c",
            """
import os, _korvane
os.environ["KORVANE_KERNEL"] = "avx3"
_korvane.korvane_find_near_matches_lp_byteslike(b"ab", b"abab", 0)
""",
        ],
        timeout=60,
    )
    assert child.returncode == 0, child.stderr
    assert (
        "RuntimeWarning: KORVANE_KERNEL='avx3' names no instruction-set path"
        in child.stderr
    )
