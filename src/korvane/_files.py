"""`korvane.search_files`: the command's search of FASTA, FASTQ and raw files, from Python.

The same run as `korvane search` (and the Dask tasks): records read as the command reads
them (compressed too, line breaks dropped), both strands, record coordinates; the hits come
as batches of numpy columns, in the command's row order, a chunk's worth at a time, so
memory stays bounded however many hits there are.
"""

from __future__ import annotations

import warnings
from collections.abc import Iterator, Sequence
from typing import Any

import numpy as np

from korvane._hits import STRAND_NAMES, HitBatch, name_texts
from korvane._pattern_checks import query_warnings
from korvane._query import (
    DEFAULT_CHUNK_SIZE,
    Query,
    Rule,
    build,
    python_paths,
    python_patterns,
)
from korvane._readers import Source, check_readable
from korvane._run import Run, search_steps
from korvane._sinks import Batches
from korvane._strands import PatternSearch
from korvane._types import PathLike

_STRAND_TEXT = np.array(STRAND_NAMES, dtype=object)


class FileHits:
    """A batch of hits of `search_files`, as equal-length columns, one row a hit:

    - ``file``: the index in ``paths`` (the paths searched, as given) of the hit's file
      (numpy int64; a batch holds the hits of one file)
    - ``record``: the record's name (numpy array of str; a raw file's is its path), as
      the command's record column writes it: valid UTF-8 as it is, a byte that is no
      UTF-8 (and a control byte, DEL or the backslash) as ``\\xNN``
    - ``pattern``: the index of the hit's pattern in ``patterns`` (numpy int64)
    - ``strand``: ``"+"``, or ``"-"`` for a hit of the pattern's reverse complement
      (numpy array of str)
    - ``start``, ``end``: the window, 0-based half-open on the record as given, whatever
      the strand (numpy int64)
    - ``mismatches``: the window's mismatching positions (numpy int64)
    """

    # In the command's column order, which to_pandas keeps.
    COLUMNS = ("file", "record", "pattern", "strand", "start", "end", "mismatches")
    __slots__ = (*COLUMNS, "paths")

    def __init__(
        self, batch: HitBatch, file: int = 0, paths: Sequence[str] = ()
    ) -> None:
        self.paths: tuple[str, ...] = tuple(paths)
        self.file: np.ndarray = np.full(len(batch.start), file, np.int64)
        names = np.empty(len(batch.names), dtype=object)
        names[:] = name_texts(batch.names)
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
        return pandas.DataFrame({name: getattr(self, name) for name in self.COLUMNS})


def search_files(
    paths: PathLike | Sequence[PathLike],
    patterns: Any,
    max_mismatches: int,
    *,
    strand: str | None = None,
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

    ``paths``: a path (str, bytes or os.PathLike) or a sequence of them, searched in
    order; FASTA or FASTQ (told from the content), plain or gzip/bzip2/xz/zstd.
    ``patterns``: one pattern (``bytes``, any buffer of bytes, or ``str``), or a sequence
    of patterns and ``(name, pattern)`` pairs; the ``pattern`` column is the index in that
    sequence, and the names are those of the warnings and messages. ``strand``: "both"
    (the default), "forward" or "reverse"; a "-" hit is a hit of the pattern's reverse
    complement (patterns must then be IUPAC nucleotide codes). ``degenerate``,
    ``ignore_case``, ``bases``: as for ``korvane.find``. ``raw=True`` searches each file as
    one byte string named by its path, forward strand only. ``threads``: None for every
    CPU. ``chunk_size``: a longer record is searched in pieces of this many bytes, which
    bounds memory (at least the longest pattern's length, at most the machine's memory).
    ``order``: "start" or "pattern", as the command's ``--order``. Integer arguments take
    any integer with ``__index__`` (numpy's too).

    Yields `FileHits` batches (numpy columns record, pattern, strand, start, end,
    mismatches), rows per record by start, then pattern, then strand ("+" first), or with
    ``order="pattern"`` by pattern, then strand, then start (a record's hits are then held
    until it ends, beyond 64 MiB in a temporary file), in the order of the files and their
    records; a batch may hold several records, and a long record's hits come in several
    batches. ``batch.to_pandas()`` gives a DataFrame.

    Raises ``korvane.InputError`` (the command's message, naming the file) when a file
    cannot be read or parsed, after the batches of the hits found before the fault;
    ValueError or TypeError for bad arguments, before any file is read, each worded as
    the command's for the same fault (``korvane._query``); warns (UserWarning) of a search
    that cannot mean what it says, as the command does.
    """
    files = python_paths(paths)
    query, search = _prepared(
        patterns,
        max_mismatches,
        Rule.of(
            degenerate=bool(degenerate),
            ignore_case=bool(ignore_case),
            bases=bool(bases),
        ),
        threads,
        strand=strand,
        raw=bool(raw),
        chunk_size=chunk_size,
        order=order,
    )
    return _search(files, query, search)


def _prepared(
    patterns: Any,
    max_mismatches: int,
    rule: Rule,
    threads: int | None,
    **parts: Any,
) -> tuple[Query, PatternSearch]:
    """The checked query and prepared search of the Python front ends' arguments
    (`parts`: the query's other keywords), with the search's warnings (UserWarning, said
    from the front end's caller)."""
    query = build(python_patterns(patterns), max_mismatches, rule=rule, **parts)
    for message in query_warnings(query):
        warnings.warn(message, UserWarning, stacklevel=3)
    # A bad pattern or rule fails here, before any file.
    return query, PatternSearch.of(query, threads)


def search_records(
    paths: PathLike | Sequence[PathLike],
    patterns: Any,
    max_mismatches: int,
    *,
    invert: bool = False,
    strand: str | None = None,
    degenerate: bool = False,
    ignore_case: bool = False,
    bases: bool = False,
    raw: bool = False,
    threads: int | None = None,
    chunk_size: int = DEFAULT_CHUNK_SIZE,
) -> Iterator[tuple[str, np.ndarray]]:
    """The records of each file that ``korvane search --records`` writes: those with at
    least one hit (with ``invert=True``, those with none). Yields, one file at a time and
    in order, ``(path, indices)``: the path as given and the 0-based indices of those
    records in the file (numpy int64, ascending). The other arguments are
    ``search_files``'; so are the errors."""
    from korvane import _records

    files = python_paths(paths)
    rule = Rule.of(
        degenerate=bool(degenerate), ignore_case=bool(ignore_case), bases=bool(bases)
    )
    query, search = _prepared(
        patterns,
        max_mismatches,
        rule,
        threads,
        strand=strand,
        raw=bool(raw),
        chunk_size=chunk_size,
    )

    def found() -> Iterator[tuple[str, np.ndarray]]:
        for path in files:
            check_readable(path)
            marks = _records.marked_records(search, query, Source(path))
            chosen = np.frombuffer(marks, np.uint8) != bool(invert)
            yield path, np.flatnonzero(chosen).astype(np.int64)

    return found()


def _search(
    files: list[str], options: Query, search: PatternSearch
) -> Iterator[FileHits]:
    sink = Batches()
    run = Run(search, sink, options.order)
    paths = tuple(files)
    for index, path in enumerate(files):
        check_readable(path)
        for _ in search_steps(run, Source(path), options):
            yield from (FileHits(b, index, paths) for b in sink.taken())
        yield from (FileHits(b, index, paths) for b in sink.taken())
    run.finish()
    yield from (FileHits(b, len(files) - 1, paths) for b in sink.taken())
