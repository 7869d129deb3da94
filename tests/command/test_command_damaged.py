"""Damaged input: the rows of every record read whole before the damage, then the error and
status 2, for each compressed format, FASTA and FASTQ, on the one-process path (the Dask
path: tests/dask); damage a decompressor cannot see until a checksum, and line ends that
korvane does not read."""

import errno
import gzip
import io
import os
import random
import re

import pytest

from command_helpers import korvane
from damaged_inputs import COMPRESSORS, PATTERN, cut_file

SUFFIX = {"gzip": "gz", "bzip2": "bz2", "xz": "xz", "zstd": "zst"}


@pytest.mark.parametrize("given", ["by name", "- < file"])
@pytest.mark.parametrize("compression", COMPRESSORS)
@pytest.mark.parametrize("kind", ["fasta", "fastq"])
def test_rows_read_whole_before_the_damage_stay(tmp_path, kind, compression, given):
    cut, whole = cut_file(kind, compression)
    name = f"cut.{'fa' if kind == 'fasta' else 'fq'}.{SUFFIX[compression]}"
    (tmp_path / name).write_bytes(cut)
    (tmp_path / "whole").write_bytes(whole)
    expected = korvane("-p", PATTERN.decode(), "whole", cwd=tmp_path)
    if given == "by name":
        damaged, label = korvane("-p", PATTERN.decode(), name, cwd=tmp_path), name
    else:
        with open(tmp_path / name, "rb") as stdin:
            damaged = korvane("-p", PATTERN.decode(), "-", stdin=stdin, cwd=tmp_path)
        label = "standard input"
    assert expected.returncode == 0 and expected.stdout.count(b"\n") > 2
    # Rows stream out as they are found: after those of the whole records may come rows of
    # the record the damage cuts, found before it (with --order pattern, held: none).
    assert damaged.stdout.startswith(expected.stdout)
    cut_rows = damaged.stdout[len(expected.stdout) :].splitlines()
    assert len({row.split(b"\t")[0] for row in cut_rows}) <= 1
    assert (damaged.returncode, damaged.stderr.decode()) == (
        2,
        f"korvane: error: {label}: truncated {compression} data (the file ends too early)\n",
    )
    if given == "by name":
        held = korvane("--order", "pattern", "-p", PATTERN.decode(), name, cwd=tmp_path)
        whole = korvane(
            "--order", "pattern", "-p", PATTERN.decode(), "whole", cwd=tmp_path
        )
        assert (held.returncode, held.stdout) == (2, whole.stdout)


class _FailingDisk(io.RawIOBase):
    """The bytes of a file, then the error a failing disk gives (EIO) instead of the rest."""

    def __init__(self, data):
        self._data = memoryview(data)

    def readable(self):
        return True

    def readinto(self, buffer):
        if not self._data:
            raise OSError(errno.EIO, os.strerror(errno.EIO))
        size = min(len(buffer), len(self._data), 4096)
        buffer[:size] = self._data[:size]
        self._data = self._data[size:]
        return size


@pytest.mark.parametrize("compression", COMPRESSORS)
def test_a_failing_read_of_compressed_data_is_a_read_error(compression):
    """An I/O error under a decompressor is worded as a failed read, as for a plain file,
    not as corrupt data; the records read whole before it still come."""
    from korvane._readers import InputError, Source, pieces

    cut, whole = cut_file("fasta", compression)
    records = []
    with (
        pytest.raises(InputError) as raised,
        Source("disk.fa.x", _FailingDisk(cut)) as source,
    ):
        records.extend(piece.name for piece in pieces(source, chunk_size=2**30))
    assert str(raised.value) == "disk.fa.x: Input/output error"
    # A gzip stream that cannot be opened again (a pipe, this one) loses the block the
    # threaded reader was decompressing; a file by name is read again (above).
    if compression != "gzip":
        assert records == [f"r{i}" for i in range(whole.count(b">"))]


def test_a_damaged_gzip_member_is_reported_with_what_gzip_cannot_know(tmp_path):
    """One byte flipped in the middle of a single-member .fa.gz: gzip finds the damage only
    by the member's checksum at its end, after giving out wrongly decompressed text. The
    rows found before stay streamed (whole lines), and the error line says that they may
    come from the damaged member."""
    rng = random.Random(1)
    sequence = bytes(rng.choice(b"ACGT") for _ in range(400_000))
    text = b">r\n" + b"".join(
        sequence[at : at + 60] + b"\n" for at in range(0, len(sequence), 60)
    )
    damaged = bytearray(gzip.compress(text, mtime=0))
    damaged[len(damaged) // 2] ^= 1
    (tmp_path / "flip.fa.gz").write_bytes(damaged)
    result = korvane("-m", "1", "-p", "ACGTACGT", "flip.fa.gz", cwd=tmp_path)
    assert result.returncode == 2
    assert re.fullmatch(
        rb"korvane: error: flip\.fa\.gz: corrupt gzip data: CRC check failed \S+ != \S+; "
        rb"rows before this line may come from the damaged member, whose checksum is "
        rb"read at its end\n",
        result.stderr,
    ), result.stderr
    rows = result.stdout.split(b"\n")
    assert len(rows) > 100 and rows[-1] == b""
    assert all(len(row.split(b"\t")) == 7 for row in rows[:-1])


@pytest.mark.parametrize(
    "text, where",
    [
        (b">a\rACGTACGT\r", "its lines end"),
        (b"\n>a desc\rACGT\rACGT\r>b\rAC\r", "its lines end"),
        (b"@r\rACGTACGT\r+\rIIIIIIII\r", "its lines end"),
        # LF or CRLF first, CR alone later: the header b would be read as sequence, a
        # header line would take the next lines in.
        (b">a\nACGTACGT\rACGT\r>b\rAC\r", "line 2 ends"),
        (b"\n\n>a\r\nACGT\r\nAC\r\n>b x\rACGTACGT\n", "line 6 ends"),
        (b"@r\nACGTACGT\r+\rIIIIIIII\r", "line 2 ends"),
    ],
)
@pytest.mark.parametrize("given", ["by name", "gzip on standard input"])
def test_lines_ended_by_cr_alone_are_refused(tmp_path, text, where, given):
    """Classic Mac OS line ends (CR alone) would read as one long header line, or a
    header as sequence: refused with a message that says so, at the first such line
    when an earlier one ends otherwise, and how to convert them; status 2, no output."""
    if given == "by name":
        (tmp_path / "cr.fa").write_bytes(text)
        result, label = korvane("-p", "ACGTACGT", "cr.fa", cwd=tmp_path), "cr.fa"
    else:
        result = korvane("-p", "ACGTACGT", "-", input=gzip.compress(text))
        label = "standard input"
    assert (result.returncode, result.stdout, result.stderr.decode()) == (
        2,
        b"",
        f"korvane: error: {label}: {where} in CR alone (classic Mac OS line "
        "ends), which korvane does not read; convert them to LF first, e.g. with "
        "tr '\\r' '\\n'\n",
    )
