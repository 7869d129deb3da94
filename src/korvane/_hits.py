"""Hits as the search run hands them to its sinks: columns, one row a hit, in row order.

The run produces `HitBatch`es; sinks (the formats of the command, the Python API's
batches, the Dask path's frames) consume them. A batch holds whole records or the part of
one record found so far; every column is a 1-D C-contiguous int64 buffer (a numpy array,
or any buffer of 8-byte signed items) of the same length.
"""

from __future__ import annotations

from collections.abc import Sequence
from typing import Any, NamedTuple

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
    record: Any
    pattern: Any
    strand: Any
    start: Any
    end: Any
    mismatches: Any
    matched: bytes
