"""The rows of `korvane.dask.search` as pandas DataFrames: the columns the command's JSON
lines write, 0-based half-open, built from the run's hit batches (pandas is imported
here, where frames are made: the command never needs it)."""

from __future__ import annotations

from collections.abc import Sequence
from typing import TYPE_CHECKING, Any

from korvane._hits import STRAND_NAMES, HitBatch, name_texts
from korvane._output import text_of

if TYPE_CHECKING:
    import numpy as np
    import pandas

COLUMNS = (
    "file",
    "record",
    "pattern",
    "strand",
    "start",
    "end",
    "mismatches",
    "matched",
)

# The bytes `text_of` writes as they are: printable ASCII but the backslash.
_PLAIN = bytes(range(0x20, 0x7F)).replace(b"\\", b"")


def frame(
    batches: Sequence[HitBatch], patterns: Sequence[str], files: Sequence[str] = ()
) -> pandas.DataFrame:
    """Hit batches as a pandas DataFrame, 0-based half-open as the command's JSON lines;
    `files`: each batch's file (the path as given), the `file` column."""
    import numpy as np
    import pandas as pd

    def texts(values: Sequence[str], index: Any) -> pd.Series:
        table = np.empty(len(values), dtype=object)
        table[:] = name_texts(values)
        series: pd.Series = pd.Series(table[np.asarray(index, np.intp)], dtype=object)
        return series

    def column(name: str) -> np.ndarray:
        if not batches:
            return np.zeros(0, np.int64)
        return np.concatenate([np.asarray(getattr(b, name), np.int64) for b in batches])

    records = [texts(b.names, b.record) for b in batches]
    start, end = column("start"), column("end")
    made: pandas.DataFrame = pd.DataFrame(
        {
            "file": texts(
                files, np.repeat(np.arange(len(files)), [len(b.start) for b in batches])
            )
            if files
            else pd.Series([], dtype=object),
            "record": pd.concat(records, ignore_index=True)
            if records
            else pd.Series([], dtype=object),
            "pattern": texts(patterns, column("pattern")),
            "strand": texts(STRAND_NAMES, column("strand")),
            "start": start,
            "end": end,
            "mismatches": column("mismatches"),
            "matched": pd.Series(
                _matched_texts(b"".join(b.matched for b in batches), end - start),
                dtype=object,
            ),
        }
    )
    return made


def _matched_texts(matched: bytes, sizes: np.ndarray) -> np.ndarray:
    """Each row's matched text as the command's JSON lines write it (`text_of`), from the
    rows' texts one after another: decoded at once, cut where the rows end, and only the
    rows holding a byte that is not plain ASCII written byte by byte."""
    import numpy as np

    out = np.empty(len(sizes), dtype=object)
    if not matched:  # counts only, or no row
        out[:] = ""
        return out
    ends = np.cumsum(sizes).tolist()
    text = matched.decode("latin-1")
    out[:] = [text[a:b] for a, b in zip([0, *ends[:-1]], ends)]
    if matched.translate(None, _PLAIN):  # a row with an escaped byte: those rows again
        codes = np.frombuffer(matched, np.uint8)
        odd = (codes < 0x20) | (codes >= 0x7F) | (codes == 0x5C)
        rows = np.unique(np.searchsorted(ends, np.flatnonzero(odd), side="right"))
        for row in rows.tolist():
            out[row] = text_of(out[row].encode("latin-1"))
    return out


def empty() -> pandas.DataFrame:
    return frame([], [])


def joined(frames: Sequence[pandas.DataFrame]) -> pandas.DataFrame:
    """Frames one after another, as one (the empty frame's columns when there are none)."""
    import pandas as pd

    together: pandas.DataFrame = pd.concat([empty(), *frames], ignore_index=True)
    return together
