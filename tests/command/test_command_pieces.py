"""The command's reading and row-making parts that other front ends reuse: records read
whole from a file, and rows of one record searched in overlapping pieces."""

import gzip
import random

import pytest

from command_helpers import fasta
from command_model import hits
from korvane._readers import InputError, read_records
from korvane._run import record_rows
from korvane._strands import PatternSearch

PATTERNS = [("p", b"ACGTTGCATG"), ("q", b"GATTAC")]


def test_read_records_gives_whole_records(tmp_path):
    records = [("a", b"ACGT" * 40), ("b", b""), ("c", b"GATTACA")]
    path = tmp_path / "x.fa.gz"
    path.write_bytes(gzip.compress(fasta(records, 7)))
    assert list(read_records(str(path))) == records
    (tmp_path / "bad.fa").write_bytes(b">a\nAC\0GT\n")
    with pytest.raises(
        InputError, match=r"bad\.fa: line 2: binary data in a FASTA file"
    ):
        list(read_records(str(tmp_path / "bad.fa")))


@pytest.mark.parametrize("cut", [10, 57, 100])
def test_record_rows_of_overlapping_pieces_add_up_to_the_record(cut):
    rng = random.Random(cut)
    sequence = bytes(rng.choice(b"ACGT") for _ in range(200))
    search = PatternSearch([n for n, _ in PATTERNS], [p for _, p in PATTERNS], 3)
    overlap = search.overlap
    # Two pieces: [0, cut + overlap) owns the starts before `cut`; [cut, 200) the rest.
    first = record_rows(search, "r", sequence[: cut + overlap], 0, keep=cut)
    second = record_rows(search, "r", sequence[cut:], cut)
    got = sorted(first + second, key=lambda h: (h.pattern, h.strand, h.start))
    expected = hits([("r", sequence)], PATTERNS, 3, order="pattern")
    assert [tuple(h) for h in got] == expected
