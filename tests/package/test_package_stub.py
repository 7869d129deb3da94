"""The package's types: stubtest finds the engine's stub and the typed modules
in step with the built package, and mypy --strict reads the overloads of find."""

import importlib.metadata
import textwrap

import pytest

pytest.importorskip("mypy")

from mypy_runs import mypy_error_lines, run_mypy_tool

# Libraries of the command and the Dask path that ship no types.
UNTYPED_LIBRARIES = "fsspec.*,pandas.*,tqdm.*,dask.*,distributed.*"


def test_stubtest(tmp_path):
    config = tmp_path / "mypy.ini"
    config.write_text(
        f"[mypy]\n[mypy-{UNTYPED_LIBRARIES}]\nignore_missing_imports = True\n"
    )
    # (tests/dask would pass for a dask module on the import path: ask for the
    # installed distribution instead.)
    try:
        importlib.metadata.distribution("dask")
    except importlib.metadata.PackageNotFoundError:
        pytest.skip("stubtest imports korvane.dask, which needs the dask extra")
    result = run_mypy_tool(
        ["mypy.stubtest", "--mypy-config-file", str(config), "korvane"], tmp_path
    )
    assert result.returncode == 0, result.stdout + result.stderr


def test_mypy_strict_reads_the_types(tmp_path):
    (tmp_path / "use.py").write_text(
        textwrap.dedent(
            """\
            import numpy as np
            import numpy.typing as npt
            import korvane

            starts: npt.NDArray[np.int64] = korvane.find(b"ab", bytearray(b"abc"), 0)
            pair: tuple[npt.NDArray[np.int64], npt.NDArray[np.uint32]] = korvane.find(
                b"ab", memoryview(b"abc"), 1, return_mismatches=True)
            hits: int = korvane.count(b"ab", b"abc", 0, threads=2)
            found: bool = korvane.contains(b"ab", b"abc", 0, algorithm="lp")
            name: str = korvane.kernel()
            korvane.find("ab", b"abc", 0)
            korvane.count(b"ab", b"abc", 0, 2)
            wrong: npt.NDArray[np.int64] = korvane.find(b"a", b"a", 0, return_mismatches=True)
            """
        )
    )
    errors, output = mypy_error_lines(tmp_path, "--strict")
    assert errors == ["11", "12", "13"], output
