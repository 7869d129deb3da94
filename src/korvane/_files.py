"""`korvane.search_files`: the command's search of FASTA, FASTQ and raw files, from Python.

The same run as `korvane search` (and the Dask tasks): records read as the command reads
them (compressed too, line breaks dropped), both strands, record coordinates; the hits come
as batches of numpy columns, in the command's row order, a chunk's worth at a time, so
memory stays bounded however many hits there are.
"""

from __future__ import annotations

import os
from collections.abc import Iterator, Sequence
from typing import Any, Union

import numpy as np

from korvane._hits import STRAND_NAMES, HitBatch
from korvane._readers import DEFAULT_CHUNK_SIZE, ChunkBuffers, Source, check_readable
from korvane._run import ORDERS, Run, RunOptions, search_steps
from korvane._sinks import Batches
from korvane._strands import non_iupac_position

PathLike = Union[str, "os.PathLike[str]"]
_STRANDS = {"both": ("+", "-"), "forward": ("+",), "reverse": ("-",)}
_STRAND_TEXT = np.array(STRAND_NAMES, dtype=object)


class FileHits:
    """A batch of hits of `search_files`, as equal-length columns, one row a hit:

    - ``record``: the record's name (numpy array of str; a raw file's is its path)
    - ``pattern``: the index of the hit's pattern in ``patterns`` (numpy int64)
    - ``strand``: ``"+"``, or ``"-"`` for a hit of the pattern's reverse complement
      (numpy array of str)
    - ``start``, ``end``: the window, 0-based half-open on the record as given, whatever
      the strand (numpy int64)
    - ``mismatches``: the window's mismatching positions (numpy int64)
    """

    # In the command's column order, which to_pandas keeps.
    __slots__ = ("record", "pattern", "strand", "start", "end", "mismatches")  # noqa: RUF023

    def __init__(self, batch: HitBatch) -> None:
        names = np.empty(len(batch.names), dtype=object)
        names[:] = list(batch.names)
        self.record: np.ndarray = names[np.asarray(batch.record)]
        self.pattern: np.ndarray = np.asarray(batch.pattern, np.int64)
        self.strand: np.ndarray = _STRAND_TEXT[np.asarray(batch.strand)]
        self.start: np.ndarray = np.asarray(batch.start, np.int64)
        self.end: np.ndarray = np.asarray(batch.end, np.int64)
        self.mismatches: np.ndarray = np.asarray(batch.mismatches, np.int64)

    def __len__(self) -> int:
        return len(self.start)

    def __repr__(self) -> str:
        return f"<korvane.FileHits: {len(self)} hits>"

    def to_pandas(self) -> Any:
        """The batch as a pandas DataFrame with the same columns (pandas must be
        installed). Several batches: ``pandas.concat([b.to_pandas() for b in batches])``."""
        try:
            import pandas
        except ImportError:
            raise ImportError(
                "FileHits.to_pandas needs pandas, which is not installed: "
                "pip install pandas"
            ) from None
        return pandas.DataFrame({name: getattr(self, name) for name in self.__slots__})


def _patterns(patterns: Any) -> tuple[bytes, ...]:
    if isinstance(patterns, (str, bytes, bytearray, memoryview)):
        raise TypeError(
            "patterns must be a sequence of patterns, not a single "
            f"{type(patterns).__name__}; put it in a list, e.g. [pattern]"
        )
    out = []
    for index, pattern in enumerate(patterns):
        if isinstance(pattern, str):
            pattern = pattern.encode("utf-8", "surrogateescape")
        pattern = bytes(pattern)
        if not pattern:
            raise ValueError(f"patterns[{index}] must not be empty")
        out.append(pattern)
    if not out:
        raise ValueError("patterns must not be empty")
    return tuple(out)


def search_files(
    paths: PathLike | Sequence[PathLike],
    patterns: Sequence[Any],
    max_mismatches: int,
    *,
    strand: str = "both",
    degenerate: bool = False,
    ignore_case: bool = False,
    bases: bool = False,
    raw: bool = False,
    threads: int | None = None,
    chunk_size: int = DEFAULT_CHUNK_SIZE,
    order: str = "start",
) -> Iterator[FileHits]:
    """Search FASTA, FASTQ or raw files for every window that differs from a pattern in
    at most ``max_mismatches`` positions (substitutions only), as ``korvane search`` does.

    ``paths``: a path or a sequence of them, searched in order; FASTA or FASTQ (told from
    the content), plain or gzip/bzip2/xz/zstd. ``patterns``: a sequence of ``bytes`` or
    ``str``. ``strand``: "both", "forward" or "reverse"; a "-" hit is a hit of the
    pattern's reverse complement (patterns must then be IUPAC nucleotide codes).
    ``degenerate``, ``ignore_case``, ``bases``: as for ``korvane.find``. ``raw=True`` searches each
    file as one byte string named by its path, forward strand only. ``threads``: None for
    every CPU. ``chunk_size``: a longer record is searched in pieces of this many bytes,
    which bounds memory (at least the longest pattern's length). ``order``: "start" or
    "pattern", as the command's ``--order``.

    Yields `FileHits` batches (numpy columns record, pattern, strand, start, end,
    mismatches), rows per record by start, then pattern, then strand ("+" first), or with
    ``order="pattern"`` by pattern, then strand, then start (a record's hits are then held
    until it ends, beyond 64 MiB in a temporary file), in the order of the files and their
    records; a batch may hold several records, and a long record's hits come in several
    batches. ``batch.to_pandas()`` gives a DataFrame.

    Raises ``korvane.InputError`` (the command's message, naming the file) when a file
    cannot be read or parsed, after the batches of the hits found before the fault;
    ValueError or TypeError for bad arguments, before any file is read.
    """
    if isinstance(paths, (str, os.PathLike)):
        paths = [paths]
    files = [os.fspath(path) for path in paths]
    sequences = _patterns(patterns)
    if isinstance(max_mismatches, bool) or not isinstance(max_mismatches, int):
        raise TypeError("max_mismatches must be an int")
    if max_mismatches < 0:
        raise ValueError("max_mismatches must be non-negative")
    if strand not in _STRANDS:
        raise ValueError(
            f"strand must be 'both', 'forward' or 'reverse', not {strand!r}"
        )
    if order not in ORDERS:
        raise ValueError(f"order must be 'start' or 'pattern', not {order!r}")
    if raw and strand == "reverse":
        raise ValueError("raw=True searches the forward strand only")
    strands = ("+",) if raw else _STRANDS[strand]
    if "-" in strands:
        for index, pattern in enumerate(sequences):
            bad = non_iupac_position(pattern)
            if bad >= 0:
                raise ValueError(
                    f"patterns[{index}] has no reverse complement: byte "
                    f"{pattern[bad : bad + 1]!r} at position {bad} is not a "
                    "nucleotide code; use strand='forward'"
                )
    if isinstance(chunk_size, bool) or not isinstance(chunk_size, int):
        raise TypeError("chunk_size must be an int")
    if chunk_size < max(len(p) for p in sequences):
        raise ValueError("chunk_size must be at least the longest pattern's length")
    names = tuple(p.decode("utf-8", "surrogateescape") for p in sequences)
    options = RunOptions(
        names,
        sequences,
        max_mismatches,
        strands,
        bool(degenerate),
        bool(ignore_case),
        bool(raw),
        chunk_size,
        bases=bool(bases),
        order=order,
    )
    search = options.prepare(
        threads
    )  # a bad pattern or rule fails here, before any file
    return _search(files, options, search)


def _search(files: list[str], options: RunOptions, search: Any) -> Iterator[FileHits]:
    sink = Batches()
    run = Run(search, sink, options.order)
    buffers = ChunkBuffers(options.chunk_size)
    for path in files:
        check_readable(path)
        for _ in search_steps(run, Source(path), options, buffers):
            yield from map(FileHits, sink.taken())
        yield from map(FileHits, sink.taken())
    run.finish()
    yield from map(FileHits, sink.taken())
