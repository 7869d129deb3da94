"""The work of one task of a Dask run: a whole file, a part of a FASTA file, a block of a
raw file, or the join of a FASTA file's parts, each searched by the one-process run
(`korvane._run.Run`) into the sink its runner gives (rows handed on in bounded batches, or
kept for a frame). Tasks hold no search or ordering of their own, and import no Dask:
their runners (in this process, on a cluster) and the lazy frames call them."""

from __future__ import annotations

import contextlib
import dataclasses
import threading
import time
from collections import OrderedDict
from collections.abc import Sequence
from typing import TYPE_CHECKING, Any, Union

from korvane._readers import InputError, Piece, Source
from korvane._run import Run, RunOptions, StretchSizes, fasta_part, search_steps
from korvane._strands import PatternSearch, Scan
from korvane.dask._plan import (
    Task,
    is_local,
    open_file,
    os_error,
    plain_path,
    unreadable,
)

if TYPE_CHECKING:
    import numpy as np  # noqa: F401

# One prepared search per process, query and thread count, shared by the tasks of a run.
_PREPARED: OrderedDict[tuple[RunOptions, int], PatternSearch] = OrderedDict()
_PREPARED_LOCK = threading.Lock()
# One search at a time per process, with all of its threads: a worker that runs several
# tasks at once overlaps their reading and decompression with the search instead of
# running its thread count squared of search threads.
_SEARCH_LOCK = threading.Lock()


def prepared(query: RunOptions, threads: int) -> PatternSearch:
    """The query's search with `threads` threads, prepared once per process."""
    key = (query, threads)
    with _PREPARED_LOCK:
        search = _PREPARED.pop(key, None)
        if search is None:
            search = query.prepare(threads)
            search.lock = _SEARCH_LOCK
        _PREPARED[key] = search
        while len(_PREPARED) > 4:
            _PREPARED.popitem(last=False)
        return search


@dataclasses.dataclass
class Done:
    """What a task read and found (its rows went to its sink), and the error that ended
    its file after those rows."""

    records: int = 0
    bytes: int = 0
    hits: int = 0
    error: InputError | None = None


@dataclasses.dataclass
class Part:
    """What a part of a FASTA file found, for the join of the file's parts: its scan
    (starts of slot 0 counted from the part's first base, as the part cannot know the
    bases of its record before it; None for a part with nothing to search), and the
    error of binary data in it."""

    scan: Scan | None
    error: InputError | None


# What a task gives: its summary, a FASTA part for the join, or its file's InputError as
# a value (the first failing file in input order is the one reported, whatever finished
# first).
Output = Union[Done, Part, InputError]


class Sealed:
    """Arguments Dask passes to a task as they are: it would otherwise walk into every
    dataclass and rebuild it inside the graph, which costs a millisecond a task."""

    __slots__ = ("values",)

    def __init__(self, *values: Any) -> None:
        self.values = values

    def __getstate__(self) -> tuple[Any, ...]:
        return self.values

    def __setstate__(self, values: tuple[Any, ...]) -> None:
        self.values = values


class Stopped(Exception):
    """A task ends early: its run has stopped (Ctrl-C, an error, the run left)."""


def run_task(
    task: Task,
    query: RunOptions,
    sink: Any,
    threads: int,
    stop: threading.Event | None = None,
    progress: Any = None,
) -> Output:
    """One task into `sink`. With `stop`, the search stops between two chunks once it is
    set (Stopped)."""
    try:
        search = prepared(query, threads)
        if task.kind == "part":
            return _run_part(task, query, search)
        if task.kind == "raw":
            return _run_block(task, query, search, sink, stop)
        return _run_whole(task, query, search, sink, stop, progress)
    except InputError as error:
        return error
    except OSError as error:
        return os_error(task.label, error)


def _run_whole(
    task: Task,
    query: RunOptions,
    search: PatternSearch,
    sink: Any,
    stop: threading.Event | None,
    progress: Any,
) -> Done:
    """A whole file read and searched by the command's own run; an input error ends the
    output after the rows found before it, as in the command."""
    run = Run(search, sink, query.order)
    try:
        with contextlib.closing(
            search_steps(run, source(task.path, task.label), query, progress=progress)
        ) as steps:
            for _ in steps:
                if stop is not None and stop.is_set():
                    raise Stopped
    except InputError as error:
        return _done(run, error)
    return _done(run)


def _run_block(
    task: Task,
    query: RunOptions,
    search: PatternSearch,
    sink: Any,
    stop: threading.Event | None,
) -> Done:
    """Bytes [lo, hi) of a file searched --raw: read a stretch at a time (with the overlap
    past it), as pieces of the file's one record placed where they lie, so the run keeps
    each hit that starts in the block and puts the rows in order. A block but the file's
    last reads the overlap past `hi`, so its last piece owns the hits up to `hi`."""
    ((lo, hi, read_hi),) = task.segments
    overlap = search.overlap
    run = Run(search, sink, query.order, going_on=task.label if lo else None)
    sizes = StretchSizes.of(query, search)
    with open_file(task.path) as handle:
        pos = lo
        while True:
            if stop is not None and stop.is_set():
                raise Stopped
            end = pos + max(1, sizes.size)
            last = end >= hi
            upto = read_hi if last else end + overlap
            handle.seek(pos)
            text = handle.read(upto - pos)
            if len(text) < upto - pos:
                raise InputError(f"{task.label}: the file changed while it was read")
            began, hits = time.perf_counter(), run.hits
            run.search_block([Piece(task.label, pos, text, last and task.last)])
            if last:
                break
            sizes.update(time.perf_counter() - began, len(text), run.hits - hits)
            pos = end
    return _done(run)


def _run_part(task: Task, query: RunOptions, search: PatternSearch) -> Part:
    ((lo, hi),) = task.segments
    with source(task.path, task.label) as opened:
        mapping = opened.mapping()
        if mapping is None:
            raise InputError(f"{task.label}: cannot be mapped in memory")
        found, error = fasta_part(
            opened, mapping, search.fasta_scanner(not query.count), lo, hi
        )
        return Part(None if found is None else _portable(found), error)


def _portable(scan: Scan) -> Scan:
    """The scan without the mapping its headers index: their lines copied, to travel."""
    import numpy as np

    lines = [bytes(scan.text[begin:end]) for begin, end in scan.headers.tolist()]
    ends = np.cumsum([len(line) for line in lines], dtype=np.int64)
    headers = np.stack([ends - [len(line) for line in lines], ends], axis=1).reshape(
        -1, 2
    )
    return scan._replace(text=b"".join(lines), headers=headers)


def join_parts(
    parts: Sequence[Output], query: RunOptions, sink: Any, threads: int
) -> Output:
    """The parts of a FASTA file, in order, into the command's record assembly: each part's
    slot 0 goes on with the record open at its start, whose bases before it the parts
    before tell."""
    for part in parts:
        if isinstance(part, InputError):
            return part
    run = Run(prepared(query, threads), sink, query.order)
    before = 0  # bases of the record going on, before the part
    for part in parts:
        assert isinstance(part, Part)
        if part.scan is not None:
            scan = part.scan
            start = scan.start.copy()
            start[scan.record == 0] += before
            run.add_scan(scan._replace(start=start))
            before = int(scan.lengths[-1]) + (before if len(scan.lengths) == 1 else 0)
        if part.error is not None:
            return _done(run, part.error)
    run.finish()
    return _done(run)


def _done(run: Run, error: InputError | None = None) -> Done:
    return Done(run.records, run.bytes, run.hits, error)


def source(path: str, label: str) -> Source:
    """The command's reader of a file; a URL is opened through fsspec."""
    if is_local(path):
        try:
            opened = Source(plain_path(path))
        except InputError:
            raise unreadable(path, label) from None
    else:
        opened = Source(path, open_file(path))  # type: ignore[arg-type]
    opened.path = opened.label = (
        label  # rows and messages name the file as it was given
    )
    return opened
