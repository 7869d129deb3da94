"""The type stub matches the built module, and mypy finds it as an installed stub
package."""

import subprocess
import sys
import textwrap

import pytest

pytest.importorskip("mypy")


def run_mypy_tool(arguments, cwd):
    return subprocess.run(
        [sys.executable, "-m", *arguments],
        cwd=cwd,
        capture_output=True,
        text=True,
        timeout=300,
    )


def test_stubtest(tmp_path):
    result = run_mypy_tool(["mypy.stubtest", "_korvane"], tmp_path)
    assert result.returncode == 0, result.stdout + result.stderr


def test_mypy_reads_the_stub(tmp_path):
    (tmp_path / "use.py").write_text(
        textwrap.dedent(
            """\
            import _korvane
            starts: list[int] = _korvane.korvane_find_near_matches_lp_byteslike(b"ab", b"abc", 0)
            found: bool = _korvane.korvane_has_near_matches_ngrams_byteslike(b"ab", b"abc", 0)
            _korvane.korvane_find_near_matches_ngrams_byteslike("ab", b"abc", 0)
            _korvane.korvane_has_near_matches_lp_byteslike(b"ab", b"abc", max_l_dist=0)
            """
        )
    )
    result = run_mypy_tool(
        [
            "mypy",
            "--no-incremental",
            "--no-error-summary",
            "--hide-error-context",
            "use.py",
        ],
        tmp_path,
    )
    errors = [
        line.split(":")[1] for line in result.stdout.splitlines() if ": error:" in line
    ]
    assert errors == ["4", "5"], result.stdout + result.stderr
