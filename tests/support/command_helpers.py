"""Helpers of the command's end-to-end tests: run `python -m korvane` in a subprocess, and
write FASTA/FASTQ files the way real ones look."""

import json
import os
import resource
import signal
import subprocess
import sys


def korvane(
    *args, input=None, stdin=None, stdout=subprocess.PIPE, cwd=None, timeout=60
):
    """Run `korvane search ARGS...`; returns the CompletedProcess (bytes out and err).
    `input`: bytes through a pipe; `stdin`, `stdout`: open files instead of pipes."""
    return subprocess.run(
        [sys.executable, "-m", "korvane", "search", *map(str, args)],
        input=input,
        stdin=stdin,
        stdout=stdout,
        stderr=subprocess.PIPE,
        cwd=cwd,
        timeout=timeout,
    )


# The child reports its own peak (VmHWM): the rusage of a child also counts the memory of
# the test process it was forked from, before the exec.
_REPORT_PEAK = """
import atexit, sys
def peak():
    with open("/proc/self/status") as status:
        sys.stderr.write(next(line for line in status if line.startswith("VmHWM")))
atexit.register(peak)
from korvane.cli import main
main(["search", *sys.argv[1:]])
"""


def peak_rss(*args, timeout=120):
    """Peak resident memory (bytes) of `korvane search ARGS`, its standard output to
    /dev/null."""
    with open(os.devnull, "wb") as sink:
        done = subprocess.run(
            [sys.executable, "-c", _REPORT_PEAK, *map(str, args)],
            stdout=sink,
            stderr=subprocess.PIPE,
            timeout=timeout,
        )
    assert done.returncode == 0, done.stderr
    return int(done.stderr.split()[-2]) * 1024


def fasta(records, width=60):
    """FASTA text with each sequence wrapped at `width` (None: one line)."""
    out = []
    for name, sequence in records:
        out.append(b">" + name.encode() + " a description in UTF-8: 5 µm\n".encode())
        step = width or max(len(sequence), 1)
        out.extend(
            sequence[i : i + step] + b"\n" for i in range(0, len(sequence), step)
        )
    return b"".join(out)


def fastq(records):
    return b"".join(
        b"@%s\n%s\n+\n%s\n" % (name.encode(), seq, b"I" * len(seq))
        for name, seq in records
    )


def unescape(text: str) -> bytes:
    """The matched column back to bytes (non-printable bytes and '\\' are written \\xNN)."""
    out, i = bytearray(), 0
    while i < len(text):
        if text[i] == "\\":
            out.append(int(text[i + 2 : i + 4], 16))
            i += 4
        else:
            out.append(ord(text[i]))
            i += 1
    return bytes(out)


def parse(output: bytes, fmt: str):
    """Rows of any output format as (record, pattern, strand, start, end, mismatches,
    matched) with 0-based half-open coordinates (BED has no matched column: None)."""
    lines = output.decode("utf-8", "surrogateescape").splitlines()
    rows = []
    if fmt == "tsv":
        assert lines[0] == "record\tpattern\tstrand\tstart\tend\tmismatches\tmatched"
        for line in lines[1:]:
            rec, pat, strand, start, end, mm, matched = line.split("\t")
            rows.append(
                (rec, pat, strand, int(start) - 1, int(end), int(mm), unescape(matched))
            )
    elif fmt == "bed":
        for line in lines:
            rec, start, end, pat, mm, strand = line.split("\t")
            rows.append((rec, pat, strand, int(start), int(end), int(mm), None))
    else:
        for line in lines:
            o = json.loads(line)
            rows.append(
                (
                    o["record"],
                    o["pattern"],
                    o["strand"],
                    o["start"],
                    o["end"],
                    o["mismatches"],
                    unescape(o["matched"]),
                )
            )
    return rows


def as_format(rows, fmt):
    """Model rows as `parse` returns them for `fmt`."""
    return [(*r[:6], None) for r in rows] if fmt == "bed" else rows


def limit_files_to_a_mebibyte():
    """For a child's preexec_fn: no file it writes may grow past 1 MiB (a write past it
    fails with EFBIG, SIGXFSZ ignored)."""
    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    resource.setrlimit(resource.RLIMIT_FSIZE, (2**20, 2**20))
