"""The command's formats as sinks of `HitBatch`es: TSV, BED, JSON lines and count lines.

The rows are formatted natively (`korvane._engine.format_hits`, `format_counts`), a batch
at a time, into bytes: names as UTF-8 with control bytes, DEL, the backslash and bytes that
are no UTF-8 (a name read from a file keeps them through surrogateescape) as \\xNN, matched
texts with every byte outside printable ASCII, and the backslash, as \\xNN. Coordinates:
TSV 1-based inclusive, BED and JSON lines 0-based half-open.
"""

from __future__ import annotations

from collections.abc import Sequence
from typing import Any, Callable

from korvane import _engine
from korvane._hits import STRAND_NAMES, HitBatch

FORMATS = ("tsv", "bed", "jsonl")
# A sink's buffer larger than this is let go after a call that used a quarter of it.
_KEPT_BUFFER = 64 << 20


def header(kind: str, count: bool = False) -> bytes:
    """The line a format begins with (TSV only)."""
    if kind != "tsv":
        return b""
    if count:
        return b"record\tpattern\tstrand\tcount\n"
    return b"record\tpattern\tstrand\tstart\tend\tmismatches\tmatched\n"


def hit_rows(kind: str, batch: HitBatch, pattern_names: Sequence[str]) -> bytes:
    """The rows of a batch, one line a hit."""
    return _engine.format_hits(
        kind,
        batch.names,
        pattern_names,
        batch.record,
        batch.pattern,
        batch.strand,
        batch.start,
        batch.end,
        batch.mismatches,
        batch.matched,
    )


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


class RowSink:
    """One format's lines, handed to `write` (a binary stream's write, say) as bytes-like
    objects (views of a buffer the sink reuses: `write` must not keep them): the header, the
    rows of each batch of hits, the count lines of finished records. A sink of
    the search run (korvane._run): `count` tells the run which of the two it wants."""

    def __init__(
        self,
        kind: str,
        write: Callable[[Any], Any],
        pattern_names: Sequence[str],
        strand_names: Sequence[str] = STRAND_NAMES,
        *,
        count: bool = False,
    ) -> None:
        if kind not in FORMATS:
            raise ValueError(f"kind must be one of {FORMATS}, not {kind!r}")
        if count and kind == "bed":
            raise ValueError("BED has no count lines")
        self.kind = kind
        self.count = count
        self._write = write
        # Tuples once: the engine takes them as they are, call after call.
        self.pattern_names = tuple(pattern_names)
        self.strand_names = tuple(strand_names)
        # The lines of each call are written into it: memory the allocator need not hand
        # out (and the kernel fault in) afresh for every batch. It grows to the largest.
        self._buffer = bytearray()

    def header(self) -> None:
        text = header(self.kind, self.count)
        if text:
            self._write(text)

    def hits(self, batch: HitBatch) -> None:
        """The rows of a batch of hits, in the batch's order."""
        if len(batch.record):
            self._emit(
                _engine.format_hits(
                    self.kind,
                    batch.names,
                    self.pattern_names,
                    batch.record,
                    batch.pattern,
                    batch.strand,
                    batch.start,
                    batch.end,
                    batch.mismatches,
                    batch.matched,
                    self._buffer,
                )
            )

    def counts(self, record: str, counts: Any) -> None:
        """The count lines of one record: counts[p, s] for pattern p on the sink's strand s."""
        self.record_counts((record,), counts)

    def record_counts(self, record_names: Sequence[str], counts: Any) -> None:
        """Count lines of records: counts[r, p, s] for record r, pattern p and the sink's
        strand s (any C-contiguous buffer of that many int64, or what numpy makes one of)."""
        if not len(record_names):
            return
        try:
            size = _engine.format_counts(
                self.kind,
                record_names,
                self.pattern_names,
                self.strand_names,
                counts,
                self._buffer,
            )
        except TypeError:
            if isinstance(counts, (bytes, bytearray, memoryview)):
                raise
            import numpy  # counts of another integer type, or strided

            converted: Any = numpy.ascontiguousarray(counts, numpy.int64)
            size = _engine.format_counts(
                self.kind,
                record_names,
                self.pattern_names,
                self.strand_names,
                converted,
                self._buffer,
            )
        self._emit(size)

    def _emit(self, size: int) -> None:
        """The first `size` bytes of the buffer to `write`; the view is let go before the
        next call, which may grow the buffer."""
        with memoryview(self._buffer) as view, view[:size] as lines:
            self._write(lines)
        if len(self._buffer) > _KEPT_BUFFER and size < len(self._buffer) // 4:
            self._buffer = (
                bytearray()
            )  # one huge batch: not kept for the small ones after it
