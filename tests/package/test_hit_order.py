"""A searched stretch's hits put in row order natively (korvane._engine.order_hits), with
each matched text read on its strand, give what the run built in Python before: rows
sorted field by field, each '-' window complemented by the package's rule
(korvane.dna.complement_table: RNA when it holds U and no T) and reversed, and, through
the native formatter, the same bytes in every format as the Python formatter writes."""

import array
import collections
import random

import numpy as np
import pytest

from korvane import _engine
from korvane._output import Hit
from korvane.dna import complement_table
from row_model import Formatter, random_name

# Window bytes: DNA and RNA of either case, the other IUPAC codes, and any byte at all
# (a window with mismatches may hold anything).
ALPHABETS = [
    b"ACGT",
    b"acgtACGT",
    b"ACGU",
    b"acgu",
    b"ACGTURYSWKMBDHVNacgturyswkmbdhvn",
]


def random_hits(rng, rows, patterns, strands, wide_starts=False, scan_like=False):
    """Random distinct hits: (slot, set index, start, mismatches) and pattern lengths;
    `scan_like`: in the order a FASTA scan gives them (by record, by part of 1024
    positions, by set index, by start)."""
    lengths = [
        rng.randrange(0 if rng.random() < 0.1 else 1, 14) for _ in range(patterns)
    ]
    slots = rng.randrange(1, 6)
    seen, hits = set(), []
    while len(hits) < rows:
        start = rng.randrange(1 << 62) if wide_starts else rng.randrange(rows * 2 + 5)
        hit = (rng.randrange(slots), rng.randrange(patterns * strands), start)
        if hit not in seen:
            seen.add(hit)
            hits.append((*hit, rng.randrange(20)))
    if scan_like:
        hits.sort(key=lambda hit: (hit[0], hit[2] // 1024, hit[1], hit[2]))
    return hits, lengths, slots


def window_text(rng, size):
    alphabet = rng.choice([*ALPHABETS, None])
    if alphabet is None:
        return bytes(rng.randrange(256) for _ in range(size))
    return bytes(rng.choice(alphabet) for _ in range(size))


def python_rows(hits, lengths, reverse, windows, text, order):
    """The rows as the run built them in Python: (slot, pattern, strand, start, end,
    mismatches, matched) in row order."""
    patterns = len(lengths)
    rows = []
    for (slot, index, start, mismatches), at in zip(hits, windows):
        pattern, side = index % patterns, index // patterns
        window = text[at : at + lengths[pattern]]
        if reverse[side]:
            window = window.translate(complement_table(window))[::-1]
        key = (start, pattern, side) if order == "start" else (pattern, side, start)
        rows.append(
            (
                (slot, *key),
                (slot, pattern, reverse[side], start, start + lengths[pattern]),
                mismatches,
                window,
            )
        )
    rows.sort(key=lambda row: row[0])
    return [(*fields, mismatches, window) for _, fields, mismatches, window in rows]


def native_batches(
    hits, lengths, reverse, text, windows, order, batch_rows, cuts, wide, lazy=False
):
    """The batches of order_hits: its columns sliced, or (lazy) each batch's rows made
    from its plan by ordered_rows, in a shuffled order of batches."""
    index_type = np.int64 if wide else np.uint32
    column = lambda i, kind=np.int64: np.array([h[i] for h in hits], kind)  # noqa: E731
    found = _engine.order_hits(
        order,
        len(lengths),
        bytes(reverse),
        array.array("q", lengths),
        column(0),
        column(1, index_type),
        column(2),
        column(3, index_type),
        text,
        windows,
        batch_rows,
        cuts,
        lazy,
    )
    if lazy:
        slots, bounds, ordered = found
        made = {}
        for batch in random.Random(len(bounds)).sample(
            range(len(bounds) // 6), len(bounds) // 6
        ):
            made[batch] = _engine.ordered_rows(ordered, batch)
        for batch in range(len(bounds) // 6):
            slot_lo, slot_hi = bounds[6 * batch + 2 : 6 * batch + 4]
            yield (slots[slot_lo:slot_hi].tolist(), *made[batch], (ordered, batch))
        return
    slots, bounds, record, pattern, strand, start, end, mismatches, matched = found
    for at in range(0, len(bounds), 6):
        row_lo, row_hi, slot_lo, slot_hi, text_lo, text_hi = bounds[at : at + 6]
        yield (
            slots[slot_lo:slot_hi].tolist(),
            *(
                c[row_lo:row_hi]
                for c in (record, pattern, strand, start, end, mismatches)
            ),
            matched[text_lo:text_hi],
            None,
        )


CASES = [
    # rows, patterns, strands, batch rows, cuts, in the order a scan gives them
    (0, 1, 2, 5, (), False),
    (1, 1, 1, 1, (), False),
    (40, 3, 2, 7, (1, 3), False),
    (300, 2, 2, 1 << 16, (), False),  # one record's rows past the small sort: radix
    (5000, 4, 2, 999, (2,), False),  # the lock released
    (200, 1, 1, 3, (0, 1, 2, 3, 4, 5), False),
    # As a scan gives them: one pattern's two strands merged part by part; one strand;
    # two patterns (four runs a part: sorted as any other rows)
    (6000, 1, 2, 1000, (), True),
    (3000, 1, 1, 1 << 16, (3,), True),
    (3000, 2, 2, 1 << 16, (), True),
]


@pytest.mark.parametrize("lazy", [False, True])
@pytest.mark.parametrize("order", ["start", "pattern"])
@pytest.mark.parametrize("case", CASES)
@pytest.mark.parametrize("seed", range(3))
def test_rows_and_texts_match_the_python_construction(order, case, seed, lazy):
    rows, patterns, strands, batch_rows, cuts, scan_like = case
    rng = random.Random(hash((order, case, seed)))
    hits, lengths, _ = random_hits(
        rng, rows, patterns, strands, wide_starts=seed == 2, scan_like=scan_like
    )
    reverse = [0, 1][:strands] if strands == 2 else [rng.randrange(2)]
    if seed == 1:  # windows one after another in hit order, as a FASTA scan gives them
        windows = None
        sizes = [lengths[h[1] % patterns] for h in hits]
        text = b"".join(window_text(rng, n) for n in sizes)
        at = [sum(sizes[:i]) for i in range(len(sizes))]
    else:  # windows in a block of text
        text = window_text(rng, rng.randrange(20, 200))
        at = [rng.randrange(len(text) - 13) for _ in hits]
        windows = np.array(at, np.int64)
    expected = python_rows(hits, lengths, reverse, at, text, order)
    got, record_names = [], {}
    for slots, *columns, matched, plan in native_batches(
        hits, lengths, reverse, text, windows, order, batch_rows, cuts, seed != 0, lazy
    ):
        assert 0 < len(columns[0]) <= batch_rows
        assert all(not (slots[0] < cut <= slots[-1]) for cut in cuts)
        batch, at = [], 0
        for record, pattern, strand, start, end, mismatches in zip(
            *(c.tolist() for c in columns)
        ):
            batch.append((record, pattern, strand, start, end, mismatches))
            batch[-1] += (matched[at : at + end - start],)
            at += end - start
        assert at == len(matched)
        got += [(slots[row[0]], *row[1:]) for row in batch]
        # Every format, names with tabs and backslashes: the native formatter's bytes.
        names = [record_names.setdefault(s, random_name(rng)) for s in slots]
        pattern_names = [f"p\t\\{p}" for p in range(patterns)]
        model_hits = [
            Hit(names[r], pattern_names[p], "+-"[s], a, b, m, t)
            for r, p, s, a, b, m, t in batch
        ]
        for kind in ("tsv", "bed", "jsonl"):
            native = _engine.format_hits(kind, names, pattern_names, *columns, matched)
            model = Formatter(kind).hits(model_hits)
            assert native == model.encode("utf-8", "surrogateescape")
            if plan is not None:  # the same rows written straight from the plan
                assert planned_rows(kind, plan, names, pattern_names) == native
                extras = ("f\\1", [f"A\\\t{p}".encode() for p in range(patterns)])
                assert planned_rows(
                    kind, plan, names, pattern_names, *extras
                ) == _engine.format_hits(
                    kind, names, pattern_names, *columns, matched, None, *extras
                )
    assert got == expected


def planned_rows(kind, plan, names, pattern_names, *extras):
    """format_planned's rows of a batch, into a bytearray that has held longer rows."""
    out = bytearray(b"\xff" * 64)
    size = _engine.format_planned(kind, *plan, names, pattern_names, out, *extras)
    assert len(out) >= size
    return bytes(out[:size])


@pytest.mark.parametrize(
    "length,rows",
    [
        (300, 500),  # '-' windows past the writer's stack buffer
        (3000, 3000),  # rows whose room would pass the bound: measured exactly
    ],
)
def test_planned_rows_of_long_windows(length, rows):
    rng = random.Random(length)
    text = window_text(rng, length + 500)
    starts = sorted(rng.sample(range(1 << 40), rows))
    column = lambda values: array.array("q", values)  # noqa: E731
    _slots, bounds, ordered = _engine.order_hits(
        "start", 1, b"\x00\x01", column([length]), column([0] * rows),
        column([i % 2 for i in range(rows)]), column(starts), column([3] * rows), text,
        column([rng.randrange(500) for _ in range(rows)]), 1 << 16, (), True,
    )  # fmt: skip
    assert len(bounds) == 6
    columns = _engine.ordered_rows(ordered, 0)
    for kind in ("tsv", "jsonl"):
        expected = _engine.format_hits(kind, ["r"], ["p"], *columns)
        assert planned_rows(kind, (ordered, 0), ["r"], ["p"]) == expected


def test_ordered_rows_refuses_what_order_hits_did_not_give():
    arguments = (
        "start",
        1,
        b"\x00",
        array.array("q", [2]),
        array.array("q", [0, 0]),
        array.array("q", [0, 0]),
        array.array("q", [0, 1]),
        array.array("q", [0, 0]),
        bytearray(b"ACGT"),
        None,
        1,
        (),
    )
    _slots, bounds, ordered = _engine.order_hits(*arguments, True)
    assert len(bounds) == 12
    with pytest.raises(IndexError, match="batch 2 is not one of the 2 batches"):
        _engine.ordered_rows(ordered, 2)
    with pytest.raises(TypeError, match="ordered must be what order_hits"):
        _engine.ordered_rows(b"", 0)
    with pytest.raises(BufferError):  # the plan holds the text's buffer
        arguments[8].extend(b"AC")
    *columns, matched = _engine.ordered_rows(ordered, 1)
    assert [c.tolist() for c in columns] == [[0], [0], [0], [1], [3], [0]]
    assert matched == b"GT"  # the windows lie one after another in text
    del ordered
    arguments[8].extend(b"AC")  # let go with the plan


def test_every_byte_of_a_reverse_window():
    """Each byte value in a '-' window, in DNA, RNA and neither: complemented as the
    package's rule says (codes in their alphabet, case kept, other bytes as they are)."""
    for context in (b"T", b"U", b"u", b"t", b"G"):
        windows = [bytes([b]) + context for b in range(256)]
        text = b"".join(windows)
        found = _engine.order_hits(
            "start", 1, b"\x01", array.array("q", [len(windows[0])]),
            array.array("q", [0] * 256), array.array("q", [0] * 256),
            array.array("q", range(256)), array.array("q", [0] * 256), text, None,
            1 << 16, (),
        )  # fmt: skip
        expected = b"".join(w.translate(complement_table(w))[::-1] for w in windows)
        assert found[-1] == expected


def test_counts_per_record_pattern_and_strand():
    rng = random.Random(7)
    records, patterns, strands = 4, 3, 2
    hits = [
        (rng.randrange(records), rng.randrange(patterns * strands)) for _ in range(9000)
    ]
    for kind in (np.int64, np.uint32):
        counts = _engine.count_hits(
            np.array([h[0] for h in hits], np.int64),
            np.array([h[1] for h in hits], kind),
            records,
            patterns,
            strands,
        )
        tally = collections.Counter(
            (r * patterns + c % patterns) * strands + c // patterns for r, c in hits
        )
        assert counts.tolist() == [
            tally[i] for i in range(records * patterns * strands)
        ]
    # With the numbers per mismatch count: the hits, then those of 0, 1, 2, 3 mismatches.
    mismatches = [rng.randrange(4) for _ in hits]
    by = _engine.count_hits(
        np.array([h[0] for h in hits], np.int64),
        np.array([h[1] for h in hits], np.int64),
        records,
        patterns,
        strands,
        np.array(mismatches, np.uint32),
        4,
    )
    lines = np.asarray(by).reshape(records * patterns * strands, 5)
    assert lines[:, 0].tolist() == counts.tolist()
    tally = collections.Counter(
        ((r * patterns + c % patterns) * strands + c // patterns, m)
        for (r, c), m in zip(hits, mismatches)
    )
    assert lines[:, 1:].tolist() == [
        [tally[i, m] for m in range(4)] for i in range(records * patterns * strands)
    ]
    one = np.zeros(1, np.int64)
    with pytest.raises(
        ValueError, match=r"mismatches\[0\] is not below mismatch_columns"
    ):
        _engine.count_hits(one, one, 1, 1, 1, np.array([4], np.int64), 4)
    with pytest.raises(ValueError, match="mismatch_columns must be positive with"):
        _engine.count_hits(one, one, 1, 1, 1, one, 0)


def _order(**changes):
    arguments = dict(
        order="start",
        patterns=1,
        reverse=b"\x00",
        lengths=array.array("q", [2]),
        record=array.array("q", [0, 0]),
        pattern=array.array("q", [0, 0]),
        start=array.array("q", [0, 1]),
        mismatches=array.array("q", [0, 0]),
        text=b"ACGT",
        window=None,
        batch_rows=10,
        cuts=(),
    )
    arguments.update(changes)
    return _engine.order_hits(*arguments.values())


@pytest.mark.parametrize(
    "changes, error, message",
    [
        ({"order": "end"}, ValueError, "order must be 'start' or 'pattern'"),
        ({"batch_rows": 0}, ValueError, "at least 1"),
        ({"record": array.array("q", [0, -1])}, ValueError, r"record\[1\] is negative"),
        ({"pattern": array.array("q", [0, 1])}, ValueError, r"pattern\[1\] is not"),
        ({"start": array.array("q", [-3, 1])}, ValueError, r"start\[0\] must be"),
        ({"text": b"ACG"}, ValueError, "window of row 1"),
        ({"text": b"ACGTA"}, ValueError, "window of row 2"),  # texts left over
        ({"window": array.array("q", [0, 3])}, ValueError, "window of row 1"),
        ({"start": array.array("q", [0])}, ValueError, "one item a row"),
        ({"pattern": array.array("h", [0, 0])}, TypeError, "int64 or uint32"),
        ({"lengths": array.array("q", [2, 2])}, ValueError, "one per pattern"),
        ({"cuts": (1, "x")}, TypeError, "integer"),
    ],
)
def test_argument_errors(changes, error, message):
    with pytest.raises(error, match=message):
        _order(**changes)
    assert _order()[-1] == b"ACGT"  # the arguments unchanged are good
