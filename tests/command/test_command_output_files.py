"""`-o FILE`: compressed as its suffix says, `-` as standard output, and nothing left
beside FILE by a run that was killed (SIGKILL), once the next run to FILE has started."""

import fcntl
import gzip
import os
import re
import resource
import shutil
import signal
import subprocess
import sys
import time

import pytest

from command_helpers import fasta, korvane

GENOME = fasta([("chr1", b"TTGACGTACGTTAGGCATGCAACGT" * 40), ("chr2", b"ACGTAC" * 9)])
ARGS = ["-m", "1", "-p", "ACGTACGT", "genome.fa"]

# (suffix, the outside tool that reads it back)
COMPRESSED = [
    (".gz", "gzip"),
    (".bz2", "bzip2"),
    (".xz", "xz"),
    (".zst", "zstd"),
    (".GZ", "gzip"),
]


@pytest.fixture
def files(tmp_path):
    (tmp_path / "genome.fa").write_bytes(GENOME)
    return tmp_path


@pytest.mark.parametrize("suffix,tool", COMPRESSED)
def test_output_is_compressed_as_its_suffix_says(files, suffix, tool):
    if shutil.which(tool) is None:
        pytest.skip(f"needs {tool}")
    plain = korvane(*ARGS, cwd=files)
    out = files / f"out.tsv{suffix}"
    out.write_bytes(b"earlier results\n")
    failed = korvane(*ARGS, "missing.fa", "-o", out.name, cwd=files)
    assert failed.returncode == 2
    assert out.read_bytes() == b"earlier results\n"  # replaced only on success
    done = korvane(*ARGS, "-o", out.name, cwd=files)
    assert (done.returncode, done.stdout, done.stderr) == (0, b"", b"")
    read_back = subprocess.run(
        [tool, "-dc"], stdin=out.open("rb"), capture_output=True, check=True
    )
    assert read_back.stdout == plain.stdout
    assert plain.stdout.count(b"\n") > 10
    assert sorted(os.listdir(files)) == ["genome.fa", out.name]


def _limit_file_size():
    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    resource.setrlimit(resource.RLIMIT_FSIZE, (64, 64))


@pytest.mark.parametrize("suffix", [suffix for suffix, _ in COMPRESSED[:4]])
def test_compressed_output_that_cannot_be_written_fails_the_run(files, suffix):
    # The compressor's writes (some only as it closes) meet the file size limit.
    out = f"out.tsv{suffix}"
    result = subprocess.run(
        [sys.executable, "-m", "korvane", "search", *ARGS, "-o", out],
        cwd=files,
        capture_output=True,
        preexec_fn=_limit_file_size,
        timeout=60,
    )
    assert (result.returncode, result.stderr) == (
        2,
        f"korvane: error: cannot write {out}: File too large\n".encode(),
    )
    assert os.listdir(files) == ["genome.fa"]


def test_dash_is_standard_output(files):
    result = korvane(*ARGS, "-o", "-", cwd=files)
    assert (result.returncode, result.stdout) == (0, korvane(*ARGS, cwd=files).stdout)
    assert os.listdir(files) == ["genome.fa"]


@pytest.mark.parametrize("name", ["/dev/stdout", "/dev/fd/1", "same.tsv"])
def test_output_onto_the_file_standard_output_writes_keeps_what_it_holds(files, name):
    """Standard output redirected to a file, and FILE that file: the rows go after what
    the shell wrote first, as with `-o -`, instead of a new file in its place."""
    out = files / "same.tsv"
    script = f'echo first; "$0" -m korvane search {" ".join(ARGS)} -o {name}; echo last'
    with out.open("wb") as target:
        done = subprocess.run(
            ["sh", "-c", script, sys.executable], cwd=files, stdout=target, check=True
        )
    assert done.returncode == 0
    rows = korvane(*ARGS, cwd=files).stdout
    assert out.read_bytes() == b"first\n" + rows + b"last\n"
    assert sorted(os.listdir(files)) == ["genome.fa", "same.tsv"]


def _start_writing(files, out):
    """A run to `out` whose standard input stays open: it has hits written and waits."""
    child = subprocess.Popen(
        [sys.executable, "-m", "korvane", "search", "-p", "ACGT", "-o", out, "-"],
        cwd=files,
        stdin=subprocess.PIPE,
        stderr=subprocess.PIPE,
    )
    child.stdin.write(GENOME * 2000)  # past the buffers: rows reach the new file
    child.stdin.flush()
    deadline = time.monotonic() + 30
    while not _writes_into(child.pid, files):
        assert time.monotonic() < deadline, "the run opened no file of its own"
        time.sleep(0.01)
    return child


def _writes_into(pid, folder):
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            where = os.readlink(f"/proc/{pid}/fd/{fd}")
        except OSError:
            continue
        if where.startswith(f"{folder}/") and "genome.fa" not in where:
            return True
    return False


@pytest.mark.parametrize("suffix", ["", ".gz"])
def test_a_killed_run_leaves_nothing_that_the_next_run_keeps(files, suffix):
    out = f"out.tsv{suffix}"
    (files / out).write_bytes(b"earlier results\n")
    child = _start_writing(files, out)
    time.sleep(0.3)
    child.kill()  # SIGKILL: no handler runs, as when the system runs out of memory
    assert child.wait(timeout=10) == -signal.SIGKILL
    child.stdin.close()
    assert (files / out).read_bytes() == b"earlier results\n"
    again = korvane(*ARGS, "-o", out, cwd=files)
    assert again.returncode == 0, again.stderr
    assert sorted(os.listdir(files)) == ["genome.fa", out]


def test_the_next_run_removes_only_left_files_that_no_run_holds(files):
    # As a killed run leaves them where the file system has no unnamed files (and as
    # older versions left them everywhere), one still held by a running search, and
    # files of other names.
    left = files / ".out.tsv.k3v9a0_x.tmp"
    held = files / ".out.tsv.0123abcd.tmp"
    others = [".out.tsv.mine", ".other.tsv.k3v9a0_x.tmp", "out.tsv.k3v9a0_x.tmp"]
    for path in [left, held, *(files / name for name in others)]:
        path.write_bytes(b"rows\n" * 100)
    with held.open("rb") as holder:
        fcntl.flock(holder, fcntl.LOCK_EX)
        result = korvane(*ARGS, "-o", "out.tsv", cwd=files)
    assert result.returncode == 0, result.stderr
    assert sorted(os.listdir(files)) == sorted(
        ["genome.fa", "out.tsv", held.name, *others]
    )


def test_a_run_in_progress_keeps_its_file_when_another_starts(files):
    child = _start_writing(files, "out.tsv")
    other = korvane(*ARGS, "-o", "out.tsv", cwd=files)
    assert other.returncode == 0
    child.stdin.close()  # the first run ends now, and its rows replace the other's
    assert child.wait(timeout=60) == 0, child.stderr.read()
    rows = (files / "out.tsv").read_bytes()
    assert rows.count(b"\n") > 4000 and rows.endswith(b"\n")
    assert sorted(os.listdir(files)) == ["genome.fa", "out.tsv"]


@pytest.mark.parametrize("ending", ["commit", "discard"])
def test_a_named_new_file_where_unnamed_ones_cannot_be_made(
    tmp_path, monkeypatch, ending
):
    # As on a system without O_TMPFILE: the new file is named, and held locked so that
    # no other run takes it for one a killed run left.
    from korvane._output import Output

    monkeypatch.delattr(os, "O_TMPFILE")
    target = tmp_path / "out.tsv.gz"
    target.write_bytes(b"earlier results\n")
    output = Output(str(target))
    output.write(b"rows\n" * 1000)
    [named] = [p for p in tmp_path.iterdir() if p != target]
    assert re.fullmatch(r"\.out\.tsv\.gz\.[a-z0-9_]{8}\.tmp", named.name)
    with named.open("rb") as other, pytest.raises(BlockingIOError):
        fcntl.flock(other, fcntl.LOCK_EX | fcntl.LOCK_NB)
    getattr(output, ending)()
    assert list(tmp_path.iterdir()) == [target]
    if ending == "commit":
        assert gzip.decompress(target.read_bytes()) == b"rows\n" * 1000
    else:
        assert target.read_bytes() == b"earlier results\n"
