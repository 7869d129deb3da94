"""Ctrl-C in a child process: the child prints "searching" as its search
starts and "interrupted after SECONDS" when KeyboardInterrupt reaches it."""

import os
import signal
import subprocess
import sys
import time
from pathlib import Path

HERE = Path(__file__).parent


def interrupt_search(argv, timeout=30):
    """Runs `python argv...` on the scalar path (long searches stay long), sends
    SIGINT 0.5 s into its search, and returns the seconds the child reports
    between the start of its search and the interrupt."""
    child = subprocess.Popen(
        [sys.executable, *argv],
        cwd=HERE,
        env={**os.environ, "KORVANE_KERNEL": "scalar"},
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )
    try:
        assert child.stdout.readline() == "searching\n"
        time.sleep(0.5)
        child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=timeout)
    finally:
        child.kill()
    assert child.returncode != 0
    assert "KeyboardInterrupt" in err, err
    assert out.startswith("interrupted after "), (out, err)
    return float(out.split()[2])


def interrupt_latency(argv, delay, timeout=60):
    """Runs `python argv...`, whose child prints "searching" as its search starts and
    "interrupted at T" (its monotonic clock) on KeyboardInterrupt; sends SIGINT `delay`
    seconds into the search and returns the seconds from the signal to the interrupt."""
    child = subprocess.Popen(
        [sys.executable, *argv],
        cwd=HERE,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )
    try:
        assert child.stdout.readline() == "searching\n"
        time.sleep(delay)
        sent = time.monotonic()  # the same clock in every process
        child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=timeout)
    finally:
        child.kill()
    assert out.startswith("interrupted at "), (out, err)
    return float(out.split()[2]) - sent
