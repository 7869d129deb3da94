"""The command's formats: TSV, BED, JSON lines and count lines (`korvane._sinks.RowSink`
writes them as the run's sink).

Each format is one unit of the native row writer's table (src/search/rows/row_format.cpp):
its name, header, rows and whether it has count lines come from there (`FORMATS`,
`COUNT_FORMATS`, `header`), and the command's --format choices from `FORMATS`.

The rows are formatted natively (`korvane._engine.format_hits`, `format_counts`), a batch
at a time, into bytes: names as UTF-8 with control bytes, DEL, the backslash and bytes that
are no UTF-8 (a name read from a file keeps them through surrogateescape) as \\xNN, matched
texts with every byte outside printable ASCII, and the backslash, as \\xNN. Coordinates:
TSV 1-based inclusive, BED and JSON lines 0-based half-open.
"""

from __future__ import annotations

from collections.abc import Sequence

from korvane import _engine
from korvane._hits import HitBatch
from korvane._typing_lite import Any

# The formats, and those with count lines (-c, --summary), from the native table.
FORMATS: tuple[str, ...] = _engine.ROW_FORMATS
COUNT_FORMATS: tuple[str, ...] = _engine.COUNT_FORMATS


def header(kind: str, lines: str | None = None) -> bytes:
    """The line a format's rows (or count lines: "count", "summary") begin with, if any."""
    return _engine.row_header(kind, lines)


def hit_rows(kind: str, batch: HitBatch, pattern_names: Sequence[str]) -> bytes:
    """The rows of a batch, one line a hit."""
    return _engine.format_hits(kind, batch.names, pattern_names, *batch.columns())


def count_lines(
    kind: str,
    record_names: Sequence[str],
    pattern_names: Sequence[str],
    strand_names: Sequence[str],
    counts: Any,
    lines: str = "count",
) -> bytes:
    """One line per record (or file), pattern and strand, with counts[r, p, s] (any
    C-contiguous int64 buffer of that many items, in that order; "summary": two numbers
    each, counts[r, p, s, :])."""
    return _engine.format_counts(
        kind, lines, record_names, pattern_names, strand_names, counts, 0
    )
