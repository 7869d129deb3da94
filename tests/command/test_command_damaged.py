"""Damaged compressed input: the rows of every record read whole before the damage, then
the error and status 2, for each format, FASTA and FASTQ, on the one-process path (the
Dask path: tests/dask)."""

import pytest

from command_helpers import korvane
from damaged_inputs import COMPRESSORS, PATTERN, cut_file

SUFFIX = {"gzip": "gz", "bzip2": "bz2", "xz": "xz", "zstd": "zst"}


@pytest.mark.parametrize("compression", COMPRESSORS)
@pytest.mark.parametrize("kind", ["fasta", "fastq"])
def test_rows_read_whole_before_the_damage_stay(tmp_path, kind, compression):
    cut, whole = cut_file(kind, compression)
    name = f"cut.{'fa' if kind == 'fasta' else 'fq'}.{SUFFIX[compression]}"
    (tmp_path / name).write_bytes(cut)
    (tmp_path / "whole").write_bytes(whole)
    expected = korvane("-p", PATTERN.decode(), "whole", cwd=tmp_path)
    damaged = korvane("-p", PATTERN.decode(), name, cwd=tmp_path)
    assert expected.returncode == 0 and expected.stdout.count(b"\n") > 2
    assert (damaged.returncode, damaged.stdout, damaged.stderr.decode()) == (
        2, expected.stdout,
        f"korvane: error: {name}: truncated {compression} data (the file ends too early)\n")
