"""The type stub matches the built module, and mypy finds it as an installed stub
package."""

import textwrap

import pytest

pytest.importorskip("mypy")

from mypy_runs import mypy_error_lines, run_mypy_tool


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
    errors, output = mypy_error_lines(tmp_path)
    assert errors == ["4", "5"], output
