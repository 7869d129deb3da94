"""Ctrl-C during a search of a pattern of 4 MiB: a start costs tens of microseconds
there, and the command still stops at once, whether the text is a mapped file, a pipe
or --raw, searched by one thread or more."""

import signal
import subprocess
import sys
import time

import pytest

from inputs import dna

PATTERN = dna(4 * 2**20, 27)
TEXT = dna(12 * 2**20, 28)  # minutes of work on two threads


@pytest.fixture(scope="module")
def files(tmp_path_factory):
    folder = tmp_path_factory.mktemp("long")
    (folder / "p4m.txt").write_bytes(PATTERN + b"\n")
    lines = b"\n".join(TEXT[i : i + 2**16] for i in range(0, len(TEXT), 2**16))
    (folder / "big.fa").write_bytes(b">chr1\n" + lines + b"\n")
    (folder / "big.bin").write_bytes(TEXT)
    return folder


@pytest.mark.parametrize(
    "source,threads",
    [(["big.fa"], 1), (["big.fa"], 2), (["-"], 2), (["--raw", "big.bin"], 2)],
    ids=["file", "file-2", "pipe-2", "raw-2"],
)
def test_ctrl_c_stops_a_search_of_a_long_pattern_at_once(files, source, threads):
    stdin = (files / "big.fa").open("rb") if source == ["-"] else subprocess.DEVNULL
    if source == ["-"]:  # a pipe, not the file itself: read into buffers, not mapped
        cat = subprocess.Popen(["cat"], stdin=stdin, stdout=subprocess.PIPE)
        stdin = cat.stdout
    search = ["search", "-j", str(threads), "-m", "100", "--strand", "forward"]
    child = subprocess.Popen(
        [sys.executable, "-m", "korvane", *search, "-f", "p4m.txt", *source],
        cwd=files,
        stdin=stdin,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
    )
    try:
        time.sleep(1.5)  # well into the search: the pattern is read in 0.2 s
        assert child.poll() is None, child.stderr.read()
        sent = time.monotonic()
        child.send_signal(signal.SIGINT)
        _, err = child.communicate(timeout=60)
        took = time.monotonic() - sent
    finally:
        child.kill()
        if source == ["-"]:
            cat.kill()
    assert (child.returncode, err) == (130, b"Interrupted\n")
    # The search itself stops within tens of milliseconds; the bound leaves room for
    # a loaded machine. It used to stop only after its part of the text (128 KiB of
    # starts, 6 s here).
    assert took < 1.0, took
