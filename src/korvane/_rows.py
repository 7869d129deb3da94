"""The command's formats: TSV, BED, JSON lines and count lines (`korvane._sinks.RowSink`
writes them as the run's sink).

The rows are formatted natively (`korvane._engine.format_hits`, `format_counts`), a batch
at a time, into bytes: names as UTF-8 with control bytes, DEL, the backslash and bytes that
are no UTF-8 (a name read from a file keeps them through surrogateescape) as \\xNN, matched
texts with every byte outside printable ASCII, and the backslash, as \\xNN. Coordinates:
TSV 1-based inclusive, BED and JSON lines 0-based half-open.
"""

from __future__ import annotations

from collections.abc import Sequence
from typing import Any

from korvane import _engine
from korvane._hits import HitBatch

FORMATS = ("tsv", "bed", "jsonl")


def header(kind: str, count: bool = False) -> bytes:
    """The line a format begins with (TSV only)."""
    if kind != "tsv":
        return b""
    if count:
        return b"record\tpattern\tstrand\tcount\n"
    return b"record\tpattern\tstrand\tstart\tend\tmismatches\tmatched\n"


def hit_rows(kind: str, batch: HitBatch, pattern_names: Sequence[str]) -> bytes:
    """The rows of a batch, one line a hit."""
    return _engine.format_hits(kind, batch.names, pattern_names, *batch.columns())


def count_lines(
    kind: str,
    record_names: Sequence[str],
    pattern_names: Sequence[str],
    strand_names: Sequence[str],
    counts: Any,
) -> bytes:
    """One line per record, pattern and strand, with counts[r, p, s] (any C-contiguous
    int64 buffer of that many items, in that order)."""
    return _engine.format_counts(
        kind, record_names, pattern_names, strand_names, counts
    )
