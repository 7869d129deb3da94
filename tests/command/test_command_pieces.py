"""The command's reading and row-making parts that other front ends reuse: records read
whole from a file, and rows of one record searched in overlapping pieces (as the Dask
path's raw blocks are)."""

import gzip
import random

import pytest

from command_helpers import fasta
from command_model import hits
from korvane._output import rows_of
from korvane._readers import InputError, Piece, read_records
from korvane._run import Run
from korvane._sinks import Collect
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


def record_rows(search, name, sequence, offset=0, keep=None):
    """The rows of one piece of a record, beginning at `offset` in it, searched as a block
    by the run; with `keep`, the piece goes on in another that owns its starts from
    `keep` on."""
    sink = Collect()
    run = Run(search, sink, going_on=name if offset else None)
    final = keep is None
    assert final or keep == len(sequence) - search.overlap
    run.search_block([Piece(name, offset, sequence, final)])
    return [row for batch in sink.batches() for row in rows_of(batch, search.names)]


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
