"""Hits as the search run hands them to its sinks: columns, one row a hit, in row order.

The run produces `HitBatch`es and per-record counts; sinks (`korvane._sinks`: the
command's formats and summary, the Python API's batches, the Dask path's collections)
consume them. A batch holds whole records or the part of one record found so far; every
column is a 1-D C-contiguous buffer of int64 items (a numpy array, or the engine's
memoryview of format "q") of the same length.
"""

from __future__ import annotations

from collections.abc import Sequence

from korvane import _engine
from korvane._typing_lite import Any, NamedTuple

# One int64 a row, C-contiguous: a numpy array, or one of the engine's buffers (format
# "q"). Spelled Any: numpy's annotations give an array no buffer protocol before Python
# 3.12, so neither "Buffer" nor a union with numpy's array would check.
Column = Any
# Numbers of hits of records by pattern and strand, counts[(r * patterns + p) * strands +
# s]: any C-contiguous buffer of int64 items, or what numpy makes one of.
Counts = Any

# Strand column values.
FORWARD = 0
REVERSE = 1
STRAND_NAMES = ("+", "-")


class HitBatch(NamedTuple):
    """Rows of hits. `record[i]` indexes `names`; `pattern[i]` indexes the run's patterns;
    `strand[i]` is FORWARD or REVERSE; [start, end) is 0-based half-open on the record as
    given; `matched` holds each row's text read on its strand (the window, reverse-
    complemented on '-'), one after another in row order, so row i's text is the
    end[i] - start[i] bytes after the texts of the rows before it; it is empty when the
    run was asked for counts only."""

    names: Sequence[str]
    record: Column
    pattern: Column
    strand: Column
    start: Column
    end: Column
    mismatches: Column
    matched: bytes

    def columns(self) -> tuple[Column, Column, Column, Column, Column, Column, bytes]:
        """The row columns, then the texts, in the order the engine's row formatter takes
        them."""
        return (
            self.record,
            self.pattern,
            self.strand,
            self.start,
            self.end,
            self.mismatches,
            self.matched,
        )


def name_texts(names: Sequence[str]) -> list[str]:
    """Names as the command's columns write them (`_engine.escape_name`): valid UTF-8 as
    it is; each byte below 0x20, DEL, the backslash and each byte of no valid UTF-8
    sequence (kept in a name through surrogateescape) as \\xNN. The one form in which names
    reach Python's users: every such text is valid UTF-8, for pandas, Arrow and Parquet."""
    return [
        name
        if name.isascii() and name.isprintable() and "\\" not in name
        else _engine.escape_name(name)
        for name in names
    ]


# The name of a record whose header has none (a bare '>' or '@'): the first field of a BED
# line may not be empty, and every format and front end names such a record alike.
UNNAMED = "unnamed"


def decode_name(raw: bytes) -> str:
    """The first word of a FASTA header line (bytes that are no UTF-8 kept through
    surrogateescape); "" for none."""
    words = raw.split(None, 1)
    return words[0].decode("utf-8", "surrogateescape") if words else ""


def record_name(raw: bytes) -> str:
    """A FASTA record's name: the first word of its header line, or UNNAMED."""
    return decode_name(raw) or UNNAMED


def fastq_id(header: bytes) -> str:
    """A FASTQ record's name: its header up to the first space or tab, as dnaio's
    record.id, or UNNAMED when that is empty."""
    name = header.split(b" ", 1)[0].split(b"\t", 1)[0]
    return name.decode("utf-8", "surrogateescape") if name else UNNAMED
