"""Damaged compressed input: the rows of every record read whole before the damage, then
the error and status 2, for each format, FASTA and FASTQ, on the one-process path (the
Dask path: tests/dask)."""

import errno
import io
import os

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
