"""SIGTERM and SIGHUP during `korvane search -o FILE`, and the --summary lines."""

import contextlib
import gzip
import json
import os
import signal
import subprocess
import sys
import time
from pathlib import Path

import pytest

from command_helpers import fasta, fastq, korvane
from command_model import hits

PRIMER = b"ACGTTGCATG"


@pytest.mark.parametrize("number", [signal.SIGTERM, signal.SIGHUP])
def test_a_signal_removes_the_temporary_file_and_leaves_the_output(tmp_path, number):
    out = tmp_path / "out.tsv"
    out.write_bytes(b"old\n")
    # Standard input a pipe kept open: the run waits in a read when the signal comes.
    child = subprocess.Popen(
        [sys.executable, "-m", "korvane", "search", "-p", "ACGT", "-o", str(out), "-"],
        stdin=subprocess.PIPE,
        stderr=subprocess.PIPE,
    )
    child.stdin.write(b">r\nACGTACGT\n")
    child.stdin.flush()
    deadline = time.monotonic() + 30
    while not _writes_into(child.pid, tmp_path):
        assert time.monotonic() < deadline, "no temporary file"
        time.sleep(0.01)
    time.sleep(0.2)  # in its read
    child.send_signal(number)
    assert child.wait(timeout=10) == 128 + number
    assert child.stderr.read() == b""
    assert [p.name for p in tmp_path.iterdir()] == ["out.tsv"]
    assert out.read_bytes() == b"old\n"
    child.stdin.close()


def _writes_into(pid, folder):
    """Whether process `pid` holds a file of `folder` open (-o's new file, which may have
    no name there)."""
    fds = Path(f"/proc/{pid}/fd")
    with contextlib.suppress(OSError):
        return any(os.readlink(fd).startswith(f"{folder}/") for fd in fds.iterdir())
    return False


def test_summary_per_file_pattern_and_strand(tmp_path):
    reads = [
        (f"read{i}", (PRIMER if i % 3 else b"TTTT") + b"ACGTAC" * (i % 4))
        for i in range(30)
    ]
    genome = [("chr", b"GGCATGCAACGTGG" * 20 + PRIMER)]
    one = tmp_path / "reads.fq.gz"
    one.write_bytes(gzip.compress(fastq(reads)))
    two = tmp_path / "genome.fa"
    two.write_bytes(fasta(genome))
    patterns = [(PRIMER.decode(), PRIMER), ("ACGTAC", b"ACGTAC")]
    args = ["-m", "1", "-p", PRIMER.decode(), "-p", "ACGTAC", "--summary", one, two]
    result = korvane(*args)
    assert result.returncode == 0, result.stderr
    expected = ["file\tpattern\tstrand\thits\trecords\t0\t1"]
    for path, records in ((one, reads), (two, genome)):
        found = hits(records, patterns, 1)
        for name, _ in patterns:
            for strand in "+-":
                mine = [r for r in found if r[1:3] == (name, strand)]
                by_mismatches = [sum(r[5] == m for r in mine) for m in (0, 1)]
                expected.append(
                    f"{path}\t{name}\t{strand}\t{len(mine)}\t"
                    f"{len({r[0] for r in mine})}\t"
                    + "\t".join(map(str, by_mismatches))
                )
    assert result.stdout.decode().splitlines() == expected
    lines = korvane(*args, "--format", "jsonl").stdout.decode().splitlines()
    assert json.loads(lines[0]) == dict(
        zip(
            ["file", "pattern", "strand", "hits", "records", "0", "1"],
            [str(one), PRIMER.decode(), "+"]
            + [int(v) for v in expected[1].split("\t")[3:]],
        )
    )
    assert korvane("--summary", "-c", "-p", "ACGT", two).stderr.startswith(
        b"korvane: error: --summary has no BED form"
    )
