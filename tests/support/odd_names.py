"""Record and file names that are not plain text, and what the command's record column
writes for them: the one form in which names reach Python, pandas and Parquet."""

import json
import os

from command_helpers import korvane

# (a FASTA header's first word, as bytes; what the command's record column writes)
HEADERS = [
    (b"\xff\xfe\xc3(name", "\\xff\\xfe\\xc3(name"),  # no UTF-8
    ("café".encode(), "café"),  # UTF-8: as it is
    (b"ok\\b", "ok\\x5cb"),  # the backslash, escaped so that names read back
    (b"plain", "plain"),
]
# A raw file's record is its name: one that is no UTF-8.
RAW_NAME = b"raw\xe9.bin"


def write_odd_files(folder):
    """A FASTA file of every header above, and a raw file of an odd name; returns their
    paths (str, the raw one through surrogateescape)."""
    fasta = folder / "odd.fa"
    fasta.write_bytes(b"".join(b">%s desc\nTTACGTACGTTT\n" % raw for raw, _ in HEADERS))
    raw = os.path.join(os.fsencode(folder), RAW_NAME)
    with open(raw, "wb") as out:
        out.write(b"xxACGTACGTxx")
    return str(fasta), os.fsdecode(raw)


def command_records(path, *args):
    """The record column of the command's JSON lines for `-p ACGTACGT PATH`."""
    done = korvane("-p", "ACGTACGT", "--format", "jsonl", *args, path)
    assert done.returncode == 0, done.stderr
    return [json.loads(line)["record"] for line in done.stdout.splitlines()]
