"""The command loads only what the job at hand uses: a plain FASTA search starts without
numpy, dnaio, xopen or tqdm (most of its start-up time), and so do a raw file and a small
gzip file; a large gzip file loads xopen, a FASTQ file numpy, a progress bar tqdm. A job
that loads none of those loads none of the standard library's heavier modules either (each
a tenth to a sixth of a small search's start-up), nor argparse, typing or re: a plain line
is read without argparse, and the package takes nothing from typing at run time. Each case
runs the command in a real child process and reads the modules it had loaded when it
ended."""

import gzip
import subprocess
import sys

import pytest

from command_helpers import fasta, fastq

WATCHED = ("numpy", "dnaio", "xopen", "tqdm", "pandas", "dask", "distributed")
# dataclasses loads inspect; shutil loads bz2 and lzma; secrets loads hashlib; argparse
# loads re and gettext (and gettext locale), typing loads re and contextlib.
HEAVY = ("dataclasses", "inspect", "tempfile", "json", "ctypes", "shutil", "secrets")
HEAVY += ("argparse", "typing", "re", "gettext", "locale")

# The child reports, as it exits, which of the watched packages it had loaded.
_REPORT = """
import atexit, sys
watched = sys.argv[1].split(",")
def report():
    loaded = sorted({m.split(".")[0] for m in sys.modules} & set(watched))
    sys.stderr.write("loaded: " + " ".join(loaded) + "\\n")
atexit.register(report)
from korvane.cli import main
main(["search", *sys.argv[2:]])
"""

GENOME = b"ACGTTGCATGCAACGTTGCA" * 50 + b"GATTACA" * 20


def _loaded(args, cwd, stdin=None):
    with open(stdin or "/dev/null", "rb") as given:
        done = subprocess.run(
            [sys.executable, "-c", _REPORT, ",".join(WATCHED + HEAVY), *map(str, args)],
            stdin=given,
            capture_output=True,
            cwd=cwd,
            timeout=60,
        )
    assert done.returncode == 0, done.stderr.decode()
    last = done.stderr.decode().splitlines()[-1]
    assert last.startswith("loaded:"), done.stderr.decode()
    return set(last.split()[1:]), done.stdout


@pytest.mark.parametrize(
    "case, args, stdin, expected",
    [
        ("FASTA by name", ["-m", "2", "-p", "GATTACA", "g.fa"], None, set()),
        ("FASTA, both strands, JSONL", ["--format", "jsonl", "-p", "TGCA", "g.fa"], None, set()),
        ("FASTA counts", ["-c", "-p", "GATTACA", "g.fa"], None, set()),
        ("FASTA on standard input", ["-p", "GATTACA", "-"], "g.fa", set()),
        ("small gzip FASTA", ["-p", "GATTACA", "g.fa.gz"], None, set()),
        ("gzip FASTA past 4 MiB", ["-c", "-p", "GATTACA", "big.fa.gz"], None, {"xopen"}),
        ("FASTQ", ["-p", "GATTACA", "r.fq"], None, {"numpy"}),
        ("raw", ["--raw", "-p", "GATTACA", "g.fa"], None, set()),
        ("raw on standard input", ["--raw", "-p", "GATTACA", "-"], "g.fa", set()),
        ("progress bar", ["--progress", "-p", "GATTACA", "g.fa"], None, {"tqdm"}),
    ],
)  # fmt: skip
def test_modules_the_command_loads(tmp_path, case, args, stdin, expected):
    (tmp_path / "g.fa").write_bytes(fasta([("chr1", GENOME), ("chr2", GENOME[::-1])]))
    (tmp_path / "g.fa.gz").write_bytes(gzip.compress((tmp_path / "g.fa").read_bytes()))
    if "big.fa.gz" in args:  # stored, not compressed: as large as its text
        big = fasta([("chr1", GENOME * 4000)])
        (tmp_path / "big.fa.gz").write_bytes(gzip.compress(big, compresslevel=0))
    (tmp_path / "r.fq").write_bytes(fastq([("r1", GENOME[:150]), ("r2", GENOME[-90:])]))
    loaded, rows = _loaded(args, tmp_path, stdin and tmp_path / stdin)
    assert loaded & set(WATCHED) == expected
    if not expected:
        assert not loaded & set(HEAVY)
    assert rows.count(b"\n") > 2  # the search ran and wrote its rows
