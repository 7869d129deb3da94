"""korvane.search_files: the command's run from Python, its batches and their frame, and its
argument errors (the rows themselves are held to the command's in tests/dask, and to the
model here)."""

import gzip
import warnings

import numpy as np
import pytest

import korvane
from command_helpers import fasta
from command_model import hits

PATTERNS = [b"ACGTTGCATG", b"GAATTC"]
RECORDS = [("a", b"TTACGTTGCATGAAGAATTCAAC" * 40), ("b", b""), ("c", b"CATGCAACGT" * 7)]


@pytest.mark.parametrize("order", ["start", "pattern"])
def test_batches_hold_every_hit_in_the_command_order(tmp_path, order):
    path = tmp_path / "in.fa.gz"
    path.write_bytes(gzip.compress(fasta(RECORDS, 37)))
    batches = list(
        korvane.search_files(path, PATTERNS, 1, chunk_size=100, threads=2, order=order)
    )
    assert len(batches) > 1
    for batch in batches:
        assert (
            batch.start.dtype == batch.end.dtype == batch.mismatches.dtype == np.int64
        )
        assert len({len(getattr(batch, c)) for c in batch.COLUMNS}) == 1
        assert batch.paths == (str(path),) and not batch.file.any()
    rows = [
        row
        for b in batches
        for row in zip(
            b.record,
            b.pattern.tolist(),
            b.strand,
            b.start.tolist(),
            b.end.tolist(),
            b.mismatches.tolist(),
        )
    ]
    expected = hits(
        RECORDS, [(str(i), p) for i, p in enumerate(PATTERNS)], 1, order=order
    )
    assert rows == [(r, int(p), s, a, e, m) for r, p, s, a, e, m, _ in expected]
    pandas = pytest.importorskip("pandas")
    frame = pandas.concat([b.to_pandas() for b in batches], ignore_index=True)
    assert list(frame.columns) == [
        "file",
        "record",
        "pattern",
        "strand",
        "start",
        "end",
        "mismatches",
    ]
    assert len(frame) == len(rows) and frame.start.tolist() == [r[3] for r in rows]


@pytest.mark.parametrize(
    "call, error, message",
    [
        (
            lambda p: korvane.search_files(p, [b"ACGT", 7], 1),
            TypeError,
            r"patterns\[1\] must be bytes or str, not int",
        ),
        (
            lambda p: korvane.search_files(p, ["AC"], 1.0),
            TypeError,
            "max_mismatches must be an int, not 'float'",
        ),
        (lambda p: korvane.search_files(p, ["AC"], -1), ValueError, "non-negative"),
        (
            lambda p: korvane.search_files(p, ["AC"], 1, strand="up"),
            ValueError,
            "strand must be",
        ),
        (
            lambda p: korvane.search_files(p, ["AC"], 1, order="end"),
            ValueError,
            "order must be 'start' or 'pattern'",
        ),
        (
            lambda p: next(korvane.search_files(p.parent / "none.fa", ["AC"], 1)),
            korvane.InputError,
            "No such file or directory",
        ),
    ],
)
def test_bad_arguments(tmp_path, call, error, message):
    path = tmp_path / "in.fa"
    path.write_bytes(b">r\nACGT\n")
    with pytest.raises(error, match=message):
        call(path)


def test_the_bases_rule_reaches_the_files(tmp_path):
    sequence = b"ACGTNNACGuacgtNACGT" * 9
    path = tmp_path / "n.fa"
    path.write_bytes(fasta([("r", sequence)], 13))
    for bases in (False, True):
        # Without the rule the N is a byte like any other, which a warning says.
        with warnings.catch_warnings(record=True) as said:
            warnings.simplefilter("always")
            found = [
                b.start
                for b in korvane.search_files(
                    path, [b"NACGT"], 1, bases=bases, strand="forward"
                )
            ]
        assert len(said) == (0 if bases else 1)
        starts = np.concatenate(found) if found else np.zeros(0, np.int64)
        expected = korvane.find(b"NACGT", sequence, 1, bases=bases)
        assert starts.tolist() == expected.tolist()
    with pytest.raises(ValueError):
        korvane.search_files(path, [b"ACGT"], 1, bases=True, degenerate=True)


def _rows(batches):
    return [
        row
        for b in batches
        for row in zip(b.record, b.pattern.tolist(), b.strand, b.start.tolist())
    ]


def test_arguments_in_every_form_give_the_same_rows(tmp_path):
    """One pattern given bare (bytes, str, a buffer) is that pattern; a bytes path is a
    path; a numpy integer is a count wherever one is taken."""
    path = tmp_path / "in.fa.gz"
    path.write_bytes(gzip.compress(fasta(RECORDS, 37)))
    expected = _rows(korvane.search_files(str(path), [PATTERNS[0]], 1, chunk_size=100))
    assert len(expected) > 10
    for paths in (path, str(path), bytes(path), [bytes(path)]):
        for pattern in (
            PATTERNS[0],
            PATTERNS[0].decode(),
            bytearray(PATTERNS[0]),
            [("named", PATTERNS[0])],
        ):
            found = korvane.search_files(
                paths,
                pattern,
                np.int64(1),
                chunk_size=np.int32(100),
                threads=np.int8(2),
            )
            assert _rows(found) == expected


def test_searches_that_cannot_mean_what_they_say_warn(tmp_path):
    path = tmp_path / "in.fa"
    path.write_bytes(b">r\nACGTACGT\n")
    with pytest.warns(UserWarning) as said:
        list(korvane.search_files(path, ["ACGT", "TCYAG", ("n", "ACGT")], 4))
    assert [str(w.message) for w in said] == [
        "pattern 'TCYAG' holds IUPAC codes other than A C G T U (Y), which match only "
        "the same byte here; pass degenerate=True to read them as codes",
        "every window of 2 patterns matches: max_mismatches 4 is at or above their "
        "lengths ('ACGT': 4, 'n': 4)",
    ]
