"""Builds the plain baseline module _korvane_plain beside the benchmarks.

The module lands in benchmarks/results/plain_module/, which the runner puts
on sys.path; nothing is installed. It is a target of the project's own CMake
build (-DKORVANE_BENCHMARKS=ON), linked with the same korvane_search library
as the module. CMake rebuilds only what changed, so the runner calls this
every time.
"""

from __future__ import annotations

import shutil
import subprocess
import sys
from pathlib import Path

HERE = Path(__file__).resolve().parent
SOURCE_DIR = HERE.parent  # the project: the module links its korvane_search library
BUILD_DIR = HERE / "results" / "build" / "plain"
MODULE_DIR = HERE / "results" / "plain_module"


def _cmake() -> list[str]:
    found = shutil.which("cmake")
    if found:
        return [found]
    try:  # the PyPI cmake package, as scikit-build-core uses it
        import cmake  # type: ignore[import-not-found]

        return [str(Path(cmake.CMAKE_BIN_DIR) / "cmake")]
    except ImportError:
        sys.exit(
            "cmake not found: install it (pip install cmake) to build _korvane_plain"
        )


def build_plain(quiet: bool = True) -> Path:
    """Configures (once) and builds _korvane_plain; returns the folder holding it."""
    BUILD_DIR.mkdir(parents=True, exist_ok=True)
    MODULE_DIR.mkdir(parents=True, exist_ok=True)
    cmake = _cmake()
    out = subprocess.DEVNULL if quiet else None
    subprocess.run(
        [
            *cmake,
            "-S",
            str(SOURCE_DIR),
            "-B",
            str(BUILD_DIR),
            "-DCMAKE_BUILD_TYPE=Release",
            "-DKORVANE_BENCHMARKS=ON",
            f"-DPython_EXECUTABLE={sys.executable}",
            f"-DKORVANE_PLAIN_OUTPUT_DIR={MODULE_DIR}",
        ],
        check=True,
        stdout=out,
    )
    subprocess.run(
        [
            *cmake,
            "--build",
            str(BUILD_DIR),
            "--parallel",
            "4",
            "--target",
            "_korvane_plain",
        ],
        check=True,
        stdout=out,
    )
    return MODULE_DIR


def import_plain():
    """Builds and imports _korvane_plain."""
    folder = str(build_plain())
    if folder not in sys.path:
        sys.path.insert(0, folder)
    import _korvane_plain  # type: ignore[import-not-found]

    return _korvane_plain


if __name__ == "__main__":
    print(build_plain(quiet=False))
