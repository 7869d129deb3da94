"""The command's rows formatted natively (korvane._engine.format_hits, format_counts and the
sinks of korvane._rows) give byte for byte what the Python formatter of the rows gives, on
random batches whose names and texts hold every awkward character."""

import array
import io
import json
import random

import numpy as np
import pytest

from korvane import _engine, _rows, _sinks
from korvane._hits import HitBatch
from korvane._output import Hit
from row_model import Formatter, name_text, random_name


def random_batch(rng, rows, names=None):
    names = names or [random_name(rng) for _ in range(rng.randrange(1, 8))]
    spans = [rng.choice([0, 1, 2, 7, 20, 33]) for _ in range(rows)]
    start = [rng.randrange(0, 1 << rng.choice([4, 20, 40, 62])) for _ in range(rows)]
    column = lambda values: np.array(values, dtype=np.int64)  # noqa: E731
    return HitBatch(
        names,
        column([rng.randrange(len(names)) for _ in range(rows)]),
        column([rng.randrange(3) for _ in range(rows)]),
        column([rng.randrange(2) for _ in range(rows)]),
        column(start),
        column([s + n for s, n in zip(start, spans)]),
        column([rng.choice([0, 1, 9, 10, 123456789, -1]) for _ in range(rows)]),
        bytes(rng.randrange(256) for _ in range(sum(spans))),
    )


def reference_rows(kind, batch, pattern_names):
    """The rows as the Python formatter writes them, encoded as the command encodes them."""
    hits, at = [], 0
    for r, p, s, start, end, mm in zip(*(c.tolist() for c in batch[1:7])):
        hits.append(
            Hit(
                batch.names[r],
                pattern_names[p],
                "+-"[s],
                start,
                end,
                mm,
                batch.matched[at : at + end - start],
            )
        )
        at += end - start
    return Formatter(kind).hits(hits).encode("utf-8", "surrogateescape")


def reference_counts(kind, records, patterns, strands, counts):
    counts = np.asarray(counts).reshape(len(records), len(patterns), len(strands))
    text = "".join(
        Formatter(kind, True).counts(name, patterns, strands, counts[r])
        for r, name in enumerate(records)
    )
    return text.encode("utf-8", "surrogateescape")


@pytest.mark.parametrize("kind", _rows.FORMATS)
@pytest.mark.parametrize("seed", range(6))
def test_rows_match_the_python_formatter(kind, seed):
    rng = random.Random(seed)
    patterns = [random_name(rng) for _ in range(3)]
    # Sizes around the one from which the lock is released (4096 rows).
    rows = [0, 1, 5, 300, 4095, 4096, 5000][seed % 7]
    batch = random_batch(rng, rows)
    expected = reference_rows(kind, batch, patterns)
    assert _rows.hit_rows(kind, batch, patterns) == expected
    if kind == "bed":  # BED never reads the texts
        assert _rows.hit_rows(kind, batch._replace(matched=b""), patterns) == expected


def test_names_escaped_as_the_model_says():
    rng = random.Random(1)
    # Every UTF-8 form that the decoder refuses or takes, at a name's end and inside it.
    forms = [
        b"\xc2\x80",
        b"\xc1\xbf",
        b"\xe0\x9f\xbf",
        b"\xe0\xa0\x80",
        b"\xed\x9f\xbf",
    ]
    forms += [
        b"\xed\xa0\x80",
        b"\xf0\x8f\xbf\xbf",
        b"\xf4\x8f\xbf\xbf",
        b"\xf4\x90\x80\x80",
    ]
    forms += [b"\xf5\x80\x80\x80", b"\xe2\x82", b"\xf0\x9f\x98", b"\x80", b"\xff"]
    names = [f + tail for f in forms for tail in (b"", b"A", b"\x80")]
    names += [random_name(rng) for _ in range(500)]
    for name in names:
        assert _engine.escape_name(name) == name_text(name)
        if isinstance(name, str):
            assert _engine.escape_name(name.encode("utf-8", "surrogateescape")) == (
                name_text(name)
            )
    assert _engine.escape_name("a\tb\\é\udcff") == "a\\x09b\\x5cé\\xff"
    with pytest.raises(TypeError, match="name must be str or bytes, not 'int'"):
        _engine.escape_name(5)


def test_a_file_field_and_the_patterns_sequences():
    rng = random.Random(4)
    batch = random_batch(rng, 300)
    patterns, sequences = ["p", "q\t", "r"], [b"ACGT", b"A\\C", b"GG\xff"]
    for kind in _rows.FORMATS:
        plain = _rows.hit_rows(kind, batch, patterns).decode().splitlines()
        both = _engine.format_hits(
            kind, batch.names, patterns, *batch[1:], None, "f\t1.fa", sequences
        )
        lines = both.decode().splitlines()
        assert len(lines) == len(plain)
        for line, row, pattern in zip(lines, plain, batch.pattern.tolist()):
            if kind == "bed":  # six fields always
                assert line == row
            elif kind == "tsv":
                assert line == "f\\x09" + "1.fa\t" + row
            else:
                fields = json.loads(line)
                assert list(fields)[:4] == ["file", "record", "pattern", "sequence"]
                assert fields.pop("file") == "f\\x091.fa"
                assert fields.pop("sequence") == name_text(sequences[pattern])
                assert fields == json.loads(row)
    with pytest.raises(ValueError, match=r"sequences must have one item per pattern"):
        _engine.format_hits(
            "jsonl", batch.names, patterns, *batch[1:], None, None, [b""]
        )


def test_every_byte_of_a_matched_text():
    every = bytes(range(256))
    batch = HitBatch(
        ["r"],
        *(np.array([v, v], np.int64) for v in (0, 0)),
        np.array([0, 1], np.int64),
        np.array([0, 0], np.int64),
        np.array([256, 256], np.int64),
        np.array([0, 0], np.int64),
        every * 2,
    )
    for kind in _rows.FORMATS:
        assert _rows.hit_rows(kind, batch, ["p"]) == reference_rows(kind, batch, ["p"])


@pytest.mark.parametrize("kind", ["tsv", "jsonl"])
def test_count_lines_match_the_python_formatter(kind):
    rng = random.Random(kind)
    for records, strands in (
        (1, ("+", "-")),
        (7, ("-",)),
        (3000, ("+", "-")),
        (0, ("+",)),
    ):
        names = [random_name(rng) for _ in range(records)]
        patterns = [random_name(rng) for _ in range(3)]
        counts = np.array(
            [
                rng.choice([0, 1, 77, 1 << 40])
                for _ in range(records * 3 * len(strands))
            ],
            np.int64,
        )
        expected = reference_counts(kind, names, patterns, strands, counts)
        assert _rows.count_lines(kind, names, patterns, strands, counts) == expected
        assert (
            _rows.count_lines(
                kind, names, patterns, strands, counts.reshape(records, 3, len(strands))
            )
            == expected
        )


def test_columns_of_any_int64_buffer_and_names_as_bytes():
    rng = random.Random(3)
    batch = random_batch(rng, 50)
    expected = _rows.hit_rows("tsv", batch, ["p", "q", "r"])
    as_array = [array.array("q", c.tolist()) for c in batch[1:7]]
    assert (
        _engine.format_hits(
            "tsv", batch.names, ["p", "q", "r"], *as_array, memoryview(batch.matched)
        )
        == expected
    )
    as_views = [memoryview(c.tobytes()).cast("q") for c in batch[1:7]]
    encoded = [n.encode("utf-8", "surrogateescape") for n in batch.names]
    assert (
        _engine.format_hits(
            "tsv", encoded, (b"p", b"q", b"r"), *as_views, bytearray(batch.matched)
        )
        == expected
    )


def good_arguments():
    column = lambda *v: np.array(v, np.int64)  # noqa: E731
    return [
        "tsv",
        ["a", "b"],
        ["p"],
        column(0, 1),
        column(0, 0),
        column(0, 1),
        column(0, 5),
        column(2, 6),
        column(0, 1),
        b"ACG",
    ]


def changed(index, value):
    arguments = good_arguments()
    arguments[index] = value
    return arguments


@pytest.mark.parametrize(
    "arguments, error, message",
    [
        (
            changed(0, "csv"),
            ValueError,
            "kind must be 'tsv', 'bed' or 'jsonl', not 'csv'",
        ),
        (
            changed(1, "ab"),
            TypeError,
            "names must be a sequence of str or bytes, not 'str'",
        ),
        (
            changed(1, 5),
            TypeError,
            "names must be a sequence of str or bytes, not 'int'",
        ),
        (
            changed(2, [3]),
            TypeError,
            r"pattern_names\[0\] must be str or bytes, not 'int'",
        ),
        (changed(1, ["a", "\ud800"]), UnicodeEncodeError, "surrogates not allowed"),
        (
            changed(3, np.array([0, 1], np.int32)),
            TypeError,
            r"record must be a buffer of int64 items, not 4-byte items \(format 'i'\)",
        ),
        (
            changed(4, np.array([0.0, 0.0])),
            TypeError,
            "pattern must be a buffer of int64 items",
        ),
        (
            changed(4, np.array([0, 0], np.uint64)),
            TypeError,
            "pattern must be a buffer of int64",
        ),
        (
            changed(6, np.array([0, 5], ">i8")),
            TypeError,
            "start must be a buffer of int64 items",
        ),
        (
            changed(6, np.arange(4, dtype=np.int64)[::2]),
            TypeError,
            "start must be a C-contiguous",
        ),
        (changed(5, "ab"), TypeError, "strand must be a bytes-like object, not str"),
        (changed(9, "ACG"), TypeError, "matched must be a bytes-like object, not str"),
        (
            changed(7, np.array([2], np.int64)),
            ValueError,
            "the columns must have one item a row: record has 2, end has 1",
        ),
        (
            changed(3, np.array([0, 2], np.int64)),
            ValueError,
            r"record\[1\] = 2 is not an index of names \(2 names\)",
        ),
        (
            changed(4, np.array([-1, 0], np.int64)),
            ValueError,
            r"pattern\[0\] = -1 is not an index of pattern_names \(1 names\)",
        ),
        (
            changed(5, np.array([0, 2], np.int64)),
            ValueError,
            r"strand\[1\] must be 0 \('\+'\) or 1 \('-'\), not 2",
        ),
        (
            changed(6, np.array([-3, 5], np.int64)),
            ValueError,
            r"start\[0\] must be non-negative, not -3",
        ),
        (
            changed(7, np.array([2, 4], np.int64)),
            ValueError,
            r"end\[1\] = 4 is before start\[1\] = 5",
        ),
        (changed(9, b"ACGT"), ValueError, "matched has 4 bytes, but the rows' texts"),
        (changed(9, b"AC"), ValueError, "matched has 2 bytes, but the rows' texts"),
        (
            good_arguments()[:9],
            TypeError,
            r"format_hits\(\) takes at least 10 arguments \(9 given\)",
        ),
    ],
)
def test_argument_errors(arguments, error, message):
    with pytest.raises(error, match=message):
        _engine.format_hits(*arguments)


def test_count_argument_errors():
    counts = np.zeros(4, np.int64)
    with pytest.raises(
        ValueError, match="BED has no count lines; use 'tsv' or 'jsonl'"
    ):
        _engine.format_counts("bed", "count", ["r"], ["p", "q"], ["+", "-"], counts, 0)
    with pytest.raises(ValueError, match="lines must be 'count' or 'summary', not 'x'"):
        _engine.format_counts("tsv", "x", ["r"], ["p", "q"], ["+", "-"], counts, 0)
    with pytest.raises(
        ValueError,
        match=r"counts must have 1 items per key, pattern and "
        r"strand \(1 \* 2 \* 1\), not 4 in all",
    ):
        _engine.format_counts("tsv", "count", ["r"], ["p", "q"], ["+"], counts, 0)
    with pytest.raises(ValueError, match=r"counts must have 4 items per key"):
        _engine.format_counts("tsv", "summary", ["r"], ["p", "q"], ["+"], counts, 2)
    with pytest.raises(ValueError, match="mismatch_columns must be non-negative"):
        _engine.format_counts("tsv", "count", ["r"], ["p"], ["+"], counts[:1], -1)
    with pytest.raises(TypeError, match="counts must be a buffer of int64 items"):
        _engine.format_counts(
            "tsv", "count", ["r"], ["p", "q"], ["+", "-"], counts.astype(np.int32), 0
        )
    with pytest.raises(TypeError, match=r"strand_names\[1\] must be str or bytes"):
        _engine.format_counts("tsv", "count", ["r"], ["p", "q"], ["+", None], counts, 0)


def test_headers_and_the_table_of_formats():
    assert _rows.FORMATS == ("tsv", "bed", "jsonl")
    assert _rows.COUNT_FORMATS == ("tsv", "jsonl")
    assert _rows.header("tsv") == Formatter("tsv").header().encode()
    assert _rows.header("tsv", "count") == Formatter("tsv", True).header().encode()
    assert _engine.row_header("tsv", "summary", 3) == (
        b"file\tpattern\tstrand\thits\trecords\t0\t1\t2\n"
    )
    assert _rows.header("jsonl") == _rows.header("bed") == b""
    with pytest.raises(ValueError, match="BED has no count lines"):
        _rows.header("bed", "summary")
    with pytest.raises(
        ValueError, match="kind must be 'tsv', 'bed' or 'jsonl', not 'x'"
    ):
        _rows.header("x")


def test_sink_writes_the_header_and_the_lines():
    out = io.BytesIO()
    sink = _sinks.RowSink("tsv", out.write, ["p", "q", "r"])
    sink.begin()
    rng = random.Random(9)
    batches = [random_batch(rng, n) for n in (3, 0, 8)]
    for batch in batches:
        sink.hits(batch)
    expected = b"".join(reference_rows("tsv", b, ["p", "q", "r"]) for b in batches)
    assert out.getvalue() == Formatter("tsv").header().encode() + expected

    out = io.BytesIO()
    sink = _sinks.RowSink("jsonl", out.write, ["p"], ("-",), count=True)
    sink.begin()  # none in JSON lines
    sink.counts(["a\tb", "c"], np.array([4, 5], np.int64))
    sink.counts([], np.zeros(0, np.int64))
    sink.counts(
        ["d"], np.array([[6]], np.int32)
    )  # numbers of another type are converted
    sink.counts(["e"], np.array([[1, 7]], np.int64)[:, 1:])
    assert out.getvalue() == reference_counts(
        "jsonl", ["a\tb", "c", "d", "e"], ["p"], ["-"], [4, 5, 6, 7]
    )
    with pytest.raises(ValueError, match="BED has no count lines"):
        _sinks.RowSink("bed", out.write, ["p"], count=True)


def test_rows_written_into_a_reused_buffer():
    rng = random.Random(5)
    small, large = random_batch(rng, 3), random_batch(rng, 400)
    out = bytearray()
    kept = 0
    for batch in (large, small, large):  # grows to the largest, never shrinks
        size = _engine.format_hits(
            "jsonl", *batch[:1], ["p", "q", "r"], *batch[1:], out
        )
        assert bytes(out[:size]) == _rows.hit_rows("jsonl", batch, ["p", "q", "r"])
        assert len(out) >= max(size, kept)
        kept = len(out)
    assert _engine.format_hits(
        "tsv", *large[:1], ["p", "q", "r"], *large[1:], None
    ) == _rows.hit_rows("tsv", large, ["p", "q", "r"])
    counts = np.arange(6, dtype=np.int64)
    size = _engine.format_counts(
        "tsv", "count", ["a", "b"], ["p"], ["+", "-", "?"], counts, 0, out
    )
    assert bytes(out[:size]) == reference_counts(
        "tsv", ["a", "b"], ["p"], ["+", "-", "?"], counts
    )
    with pytest.raises(TypeError, match="out must be a bytearray or None, not 'bytes'"):
        _engine.format_hits("tsv", *small[:1], ["p", "q", "r"], *small[1:], b"")
    longer = small._replace(names=["r" * len(out)], record=np.zeros(3, np.int64))
    # An export: the buffer cannot grow under it.
    with memoryview(out), pytest.raises(BufferError):
        _engine.format_hits("tsv", *longer[:1], ["p", "q", "r"], *longer[1:], out)
