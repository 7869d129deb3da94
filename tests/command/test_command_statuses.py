"""The command's exit status when its words cannot be written: an error stays an error
(2), a diagnostic that is lost (--stats, the progress bar, a warning) leaves the run's own
status, and help or --version that cannot reach standard output is an error, as grep's."""

import importlib.util
import os
import subprocess
import sys

import pytest

GENOME = b">chr1 a genome\nTTTTACGTACGTTTTT\nGGGGCCCC\n"
HAS_DASK = importlib.util.find_spec("distributed") is not None
needs_dask = pytest.mark.skipif(not HAS_DASK, reason="needs the dask extra")


def _run(args, cwd, stdout="pipe", stderr="pipe"):
    """`python -m korvane ARGS` with each standard stream a pipe, /dev/full or closed."""
    streams, closing = {}, []
    with open("/dev/full", "wb") as full:
        for name, how, fd in (("stdout", stdout, 1), ("stderr", stderr, 2)):
            if how == "full":
                streams[name] = full
            elif how == "closed":
                streams[name] = subprocess.DEVNULL
                closing.append(fd)
            else:
                streams[name] = subprocess.PIPE
        return subprocess.run(
            [sys.executable, "-m", "korvane", *map(str, args)],
            cwd=cwd,
            stdin=subprocess.DEVNULL,
            preexec_fn=lambda: [os.close(fd) for fd in closing],
            timeout=120,
            **streams,
        )


SEARCH = ["search", "-p", "ACGTACGT", "genome.fa"]
NOTHING = ["search", "-p", "GATTACAGATTACA", "genome.fa"]
ERRORS = [
    ["search", "-p", "ACGT", "missing.fa"],
    ["search", "-p", "ACGT", "binary.fa"],
    ["search", "-m", "-1", "-p", "ACGT", "genome.fa"],
    ["search", "--no-such-option"],
    ["frobnicate"],
]
DIAGNOSED = [  # (arguments, the run's own status)
    ([*SEARCH, "--stats"], 0),
    ([*NOTHING, "--stats"], 1),
    ([*SEARCH, "--progress"], 0),
    ([*SEARCH, "-m", "8"], 0),  # warns that every window matches
    ([*SEARCH, "--scheduler", "local:2", "--stats"], 0),
]

# (the command's arguments, the fate of standard output, of standard error, the status):
# an error whose message cannot be written is still an error; a diagnostic that cannot be
# written leaves the run's own status; help and the version are output, and when they
# cannot be written the status is grep's, 2.
STATUSES = [
    *[(args, "pipe", lost, 2) for args in ERRORS for lost in ("full", "closed")],
    *[
        pytest.param(
            args,
            "pipe",
            lost,
            status,
            marks=[needs_dask] if "--scheduler" in args else [],
        )
        for args, status in DIAGNOSED
        for lost in ("full", "closed")
    ],
    (["--version"], "full", "pipe", 2),
    (["--version"], "closed", "pipe", 2),
    (["search", "--version"], "full", "pipe", 2),
    (["search", "--help"], "full", "pipe", 2),
    (["--help"], "closed", "pipe", 2),
    (["--version"], "pipe", "full", 0),
    (["search", "--help"], "pipe", "closed", 0),
]


@pytest.fixture
def files(tmp_path):
    (tmp_path / "genome.fa").write_bytes(GENOME)
    (tmp_path / "binary.fa").write_bytes(b">r\nAC\0GT\n")
    return tmp_path


@pytest.mark.parametrize("args,stdout,stderr,status", STATUSES)
def test_status_when_a_stream_cannot_be_written(files, args, stdout, stderr, status):
    result = _run(args, files, stdout, stderr)
    assert result.returncode == status, result.stderr
    if stdout == "pipe" and args[0] == "search" and status != 2:
        # The rows are what a run with a writable standard error prints.
        assert result.stdout == _run(args, files).stdout
        assert (result.stdout.count(b"\n") > 1) == (status == 0)


@pytest.mark.parametrize("where", [["--version"], ["search", "--version"]])
def test_version_from_either_place(files, where):
    result = _run(where, files)
    assert (result.returncode, result.stderr) == (0, b"")
    assert result.stdout.decode().startswith("korvane ")


def test_help_or_version_that_cannot_be_written_says_so(files):
    result = _run(["search", "--help"], files, stdout="full")
    assert result.stderr == (
        b"korvane: error: cannot write standard output: No space left on device\n"
    )
