"""`korvane search` as a process: the progress bar on a real pseudo-terminal, Ctrl-C, and a
reader that closes the pipe early."""

import fcntl
import gzip
import os
import pty
import select
import signal
import struct
import subprocess
import sys
import termios
import time

import pytest

COMMAND = [sys.executable, "-m", "korvane", "search"]


def _read_all(fd, deadline=60.0):
    """Everything written to the pty master until the child side closes."""
    out = b""
    end = time.monotonic() + deadline
    while time.monotonic() < end:
        ready, _, _ = select.select([fd], [], [], 0.5)
        if not ready:
            continue
        try:
            data = os.read(fd, 65536)
        except OSError:  # EIO: every slave fd is closed
            break
        if not data:
            break
        out += data
    return out


@pytest.fixture
def genome(tmp_path):
    path = tmp_path / "genome.fa.gz"
    path.write_bytes(gzip.compress(b">chr\n" + b"ACGTTGCATGCAACGTTGCA\n" * 2000))
    return path


@pytest.mark.parametrize(
    "terminal,flag,shown",
    [
        (True, None, True),
        (True, "--no-progress", False),
        (False, None, False),
        (False, "--progress", True),
    ],
)
def test_progress_bar_on_standard_error(tmp_path, genome, terminal, flag, shown):
    args = COMMAND + ["-p", "ACGTTGCATG"] + ([flag] if flag else []) + [str(genome)]
    with open(tmp_path / "out", "wb") as stdout:
        if terminal:
            master, slave = pty.openpty()
            fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 24, 100, 0, 0))
            child = subprocess.Popen(args, stdout=stdout, stderr=slave)
            os.close(slave)
            err = _read_all(master)
            os.close(master)
            child.wait(timeout=60)
        else:
            child = subprocess.run(
                args, stdout=stdout, stderr=subprocess.PIPE, timeout=60
            )
            err = child.stderr
    out = (tmp_path / "out").read_bytes()
    assert child.returncode == 0
    assert out.count(b"\n") == 1 + 2 * 2000  # the rows never go to standard error
    if shown:
        # The bar counts the compressed bytes read, so the gzip file ends at 100%.
        assert b"korvane" in err and b"100%" in err and b"B/s" in err
    else:
        assert err == b""


def test_ctrl_c_prints_interrupted_and_leaves_output_file(tmp_path):
    target = tmp_path / "out.tsv"
    target.write_bytes(b"earlier results\n")
    child = subprocess.Popen(
        [*COMMAND, "--progress", "-o", str(target), "-p", "ACGT", "-"],
        stdin=subprocess.PIPE,
        stderr=subprocess.PIPE,
        cwd=tmp_path,
    )
    child.stdin.write(b">r\nACGTACGT\n")
    child.stdin.flush()
    # The bar appears once the patterns are ready and reading has begun: a safe moment.
    os.set_blocking(child.stderr.fileno(), False)
    seen = b""
    end = time.monotonic() + 60
    while b"korvane" not in seen and time.monotonic() < end:
        select.select([child.stderr], [], [], 0.5)
        seen += child.stderr.read() or b""
    child.send_signal(signal.SIGINT)
    assert child.wait(timeout=30) == 130
    os.set_blocking(child.stderr.fileno(), True)
    err = seen + child.stderr.read()
    child.stdin.close()
    child.stderr.close()
    assert err.rstrip().endswith(b"Interrupted") and b"Traceback" not in err
    assert target.read_bytes() == b"earlier results\n"
    assert sorted(os.listdir(tmp_path)) == ["out.tsv"]


def test_closed_pipe_ends_quietly(tmp_path):
    genome = tmp_path / "a.fa"
    genome.write_bytes(b">r\n" + b"A" * 200_000 + b"\n")
    child = subprocess.Popen(
        [*COMMAND, "-p", "AAAA", str(genome)],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
    )
    assert child.stdout.readline().startswith(b"record\t")
    assert child.stdout.readline() == b"r\tAAAA\t+\t1\t4\t0\tAAAA\n"
    child.stdout.close()
    err = child.stderr.read()
    child.stderr.close()
    assert (child.wait(timeout=60), err) == (0, b"")
