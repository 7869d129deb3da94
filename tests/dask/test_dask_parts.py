"""A FASTA file cut into parts at any bytes, each searched on its own where it lies and the
parts joined, against the same file searched whole by the command's reader: the same rows
and the same error, for every layout (headers cut anywhere, CRLF, blank lines, binary
bytes) and every part size."""

import tempfile
from pathlib import Path

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

pytest.importorskip("distributed")
from korvane import dask as kdask
from korvane._run import RunOptions

QUERY = RunOptions(("acg", "a"), (b"ACG", b"AA"), 1, ("+", "-"))


def searched(path: Path, block: int):
    """(rows, error message) of the file in parts of `block` bytes, or whole."""
    plan = kdask._plan_file(str(path), str(path), block, QUERY.overlap, False)
    assert plan.error is None
    if block >= path.stat().st_size:
        assert [t.kind for t in plan.tasks] == ["whole"]
        done = kdask._run_task(plan.tasks[0], QUERY, True)
    else:
        done = kdask._join_parts(
            [kdask._run_task(t, QUERY, True) for t in plan.tasks], QUERY, True
        )
    if isinstance(done, kdask.InputError):
        return None, str(done)
    rows = list(done.items[0].itertuples(index=False, name=None))
    return rows, None if done.error is None else str(done.error)


def check(data: bytes, block: int) -> None:
    with tempfile.TemporaryDirectory() as folder:
        path = Path(folder) / "f.fa"
        path.write_bytes(data)
        if not data.lstrip().startswith(b">") or len(data) <= block:
            return  # searched whole however it is cut
        plan = kdask._plan_file(str(path), str(path), block, QUERY.overlap, False)
        assert {t.kind for t in plan.tasks} == {"part"}
        assert searched(path, block) == searched(path, len(data))


lines = st.lists(
    st.sampled_from(
        [
            b">",
            b">r1 d\n",
            b">",
            b"A",
            b"C",
            b"G",
            b"ACGAAC",
            b"\n",
            b"\n",
            b"\r\n",
            b" ",
            b"\t",
            b"\x00",
            b"\xc2\xb5",
            b">n\n",
            b"ACG\n",
            b"AAAA",
        ]
    ),
    max_size=60,
)


@settings(max_examples=300, deadline=None)
@given(lines, st.integers(1, 12))
def test_parts_give_the_whole_files_rows_and_error(parts, block):
    check(b">first\n" + b"".join(parts), block)


@pytest.mark.parametrize(
    "data",
    [
        b">r\n" + b"ACGTAACG" * 40 + b"\n",  # one line: cuts inside it
        b">a\nACG\n>b\nAACG\n" * 30,  # many small records: cuts at and inside headers
        b"\n\n>r one\r\nACGA\r\nAC\r\n>s\r\n"
        + b"AAC\r\n" * 40,  # CRLF, leading blank lines
        b">r\n" + b"ACGA\n" * 30 + b"AC\x00\n" + b"ACGA\n" * 30,  # binary data mid-file
        b">"
        + b"h" * 200
        + b"\nACG\n>"
        + b"x" * 300,  # long headers, a last one unended
    ],
)
def test_layouts_cut_at_every_size(data):
    for block in (1, 2, 3, 5, 8, 13, 40, 97):
        check(data, block)
