"""The Dask path's planning and tasks, without Dask: a FASTA file cut into parts at any
bytes, each searched on its own where it lies and their rows mended in order, and a raw file cut
into overlapping blocks, against the same file searched whole by the command's reader:
the same rows and the same error, for every layout (headers cut anywhere, CRLF, blank
lines, binary bytes) and every part size; and none of it needs the dask extra."""

import gzip
import subprocess
import sys
import tempfile
import textwrap
from pathlib import Path

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from korvane._output import rows_of
from korvane._query import build, python_patterns
from korvane._readers import InputError
from korvane._run import RunOptions
from korvane._sinks import Collect
from korvane.dask import _plan, _tasks

QUERY = RunOptions(("acg", "a"), (b"ACG", b"AA"), 1, ("+", "-"))


def searched(path: Path, block: int):
    """(rows, error message) of the file in parts of `block` bytes, or whole."""
    plan = _plan.plan_file(str(path), str(path), block, QUERY.overlap, False)
    assert plan.error is None
    if block >= path.stat().st_size:
        assert [t.kind for t in plan.tasks] == ["whole"]
    # The parts' rows one after another, mended as the runners write them.
    mend = _tasks.Mend()
    rows = []
    for task in plan.tasks:
        sink = Collect()
        done = _tasks.run_task(task, QUERY, sink, 1)
        if isinstance(done, InputError):
            return None, str(done)
        for batch in sink.batches():
            rows.extend(rows_of(mend.batch(batch), QUERY.names))
        if done.error is not None:
            return rows, str(done.error)
        if done.tail is not None:
            mend.part_done(done.tail)
    return rows, None


def check(data: bytes, block: int) -> None:
    with tempfile.TemporaryDirectory() as folder:
        path = Path(folder) / "f.fa"
        path.write_bytes(data)
        if not data.lstrip().startswith(b">") or len(data) <= block:
            return  # searched whole however it is cut
        plan = _plan.plan_file(str(path), str(path), block, QUERY.overlap, False)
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


def test_raw_blocks_give_the_whole_files_rows(tmp_path):
    # Patterns of two lengths: a block's overlap holds hits of the short one that start
    # in the next block, which only the next block may keep.
    query = RunOptions(("long", "short"), (b"ACGTACG", b"TAC"), 1, ("+",), raw=True)
    path = tmp_path / "blob.bin"
    path.write_bytes(b"ACGTACGTTACGGTACAACGTAC\x00\xffTAC" * 40)
    size = path.stat().st_size

    def rows(block, order="start"):
        plan = _plan.plan_file(str(path), "blob", block, query.overlap, True)
        sink = Collect()
        for task in plan.tasks:
            done = _tasks.run_task(task, query, sink, 1)
            assert done.error is None
        assert sum(plan.sizes) == size
        return [r for batch in sink.batches() for r in rows_of(batch, query.names)]

    whole = rows(size)
    assert len(whole) > 200
    for block in (1, 7, 13, 64, 333, size - 1):
        assert rows(block) == whole, block
    # Rows by pattern need a record's rows at once: such a file stays one task.
    plan = _plan.plan_file(str(path), "blob", 13, query.overlap, True, split=False)
    assert [t.kind for t in plan.tasks] == ["whole"]


def test_planning_and_tasks_need_no_dask(tmp_path):
    # Dask, distributed and pandas made unimportable: the package still plans a file and
    # runs its tasks, and the command's --scheduler local:N needs none of them.
    fasta = tmp_path / "f.fa"
    fasta.write_bytes(b">r\n" + b"ACGTAACG" * 400 + b"\n")
    script = textwrap.dedent(
        f"""
        import sys

        class Refuse:
            def find_spec(self, name, path=None, target=None):
                if name.split(".")[0] in ("dask", "distributed", "pandas"):
                    raise ImportError(name)

        sys.meta_path.insert(0, Refuse())
        import korvane.dask
        from korvane._sinks import Collect
        from korvane._run import RunOptions
        from korvane.dask import _plan, _tasks
        query = RunOptions(("acg",), (b"ACG",), 0, ("+",))
        plan = _plan.plan_file({str(fasta)!r}, "f.fa", 1000, query.overlap, False)
        assert [t.kind for t in plan.tasks] == ["part"] * 4, plan
        sink = Collect()
        done = [_tasks.run_task(t, query, sink, 1) for t in plan.tasks]
        assert sum(d.hits for d in done) == 800, done
        assert sum(len(b.start) for b in sink.batches()) == 800
        assert "korvane.cli" not in sys.modules  # the Dask path never imports the command
        from korvane.cli import main
        main(["search", *sys.argv[1:]])
        """
    )

    def command(*args):
        return subprocess.run(
            [sys.executable, "-c", script, *args],
            capture_output=True,
            text=True,
            timeout=60,
        )

    # A cluster needs distributed: the command's words for its absence.
    result = command("--scheduler", "tcp://127.0.0.1:9", "-p", "ACG", str(fasta))
    assert (result.returncode, result.stderr) == (
        2,
        "korvane: error: --scheduler needs korvane's Dask support, which this "
        "installation lacks\n",
    )
    result = command("--scheduler", "local:2", "-c", "-p", "ACG", str(fasta))
    assert result.returncode == 0, result.stderr
    # ACGTAACGACGT... holds ACG twice per 8 bases, and CGT (its reverse complement) once.
    # The count, then the hits with 0 mismatches: all of them at -m 0.
    assert result.stdout.splitlines()[1:] == [
        "r\tACG\t+\t800\t800",
        "r\tACG\t-\t400\t400",
    ]


_FASTQ = b"".join(b"@r%d\nACGTGATTACAGG\n+\nIIIIIIIIIIIII\n" % i for i in range(50))
_FASTA = b">r\n" + b"ACGTGATTACAGGT\n" * 5000


@pytest.mark.parametrize(
    "name, data, block, hits",
    [
        ("r.fq", _FASTQ, 1 << 40, 50),
        ("r.fq.gz", gzip.compress(_FASTQ), 1 << 40, 50),
        ("r.fa", _FASTA, 20_000, 5000),  # in parts
        ("r.fa.gz", gzip.compress(_FASTA), 1 << 40, 5000),
        ("r.bin", _FASTA, 20_000, 5000),  # raw, in blocks
    ],
)
def test_a_profiler_that_keeps_the_runs_frames(tmp_path, name, data, block, hits):
    # A Dask worker's profiler samples every thread's frames: a frame it keeps after its
    # function returned keeps that function's locals, which must not hold a buffer the
    # reader then releases (a FASTQ buffer's failed with BufferError on workers).
    path = tmp_path / name
    path.write_bytes(data)
    raw = name.endswith(".bin")
    query = build(python_patterns(["GATTACA"]), 0, raw=raw, chunk_size=4096)
    plan = _plan.plan_file(str(path), name, block, query.overlap, raw)
    kept = []
    sink = Collect()
    sys.setprofile(lambda frame, event, _: event == "return" and kept.append(frame))
    try:
        done = [_tasks.run_task(task, query, sink, 1) for task in plan.tasks]
    finally:
        sys.setprofile(None)
    assert all(isinstance(d, _tasks.Done) and d.error is None for d in done), done
    assert sum(len(b.start) for b in sink.batches()) == hits
