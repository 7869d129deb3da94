"""The work of one task of a Dask run: a whole file, a part of a FASTA file or a block of
a raw file, each searched by the one-process run (`korvane._run.Run`) into the sink its
runner gives (rows handed on in bounded batches, or kept for a frame). Tasks hold no
search or ordering of their own, and import no Dask: their runners (in this process, on a
cluster) and the lazy frames call them."""

from __future__ import annotations

import contextlib
import dataclasses
import threading
import time
from collections import OrderedDict
from collections.abc import Generator
from typing import Any, Union

from korvane._hits import HitBatch
from korvane._readers import InputError, Piece, Source
from korvane._run import Run, RunOptions, StretchSizes, part_steps, search_steps
from korvane._strands import PatternSearch, Scan
from korvane.dask._plan import (
    Task,
    is_local,
    open_file,
    os_error,
    plain_path,
    unreadable,
)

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
            search = PatternSearch.of(query, threads)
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
    # A part of a FASTA file: its last record's bases in the part, and its name (None
    # when the part holds no header: the record going on before it goes on past it).
    tail: tuple[int, str | None] | None = None


# The name a part gives the record going on when it begins (it cannot know it): no record
# name holds a line break. Its rows' starts count from the part's first base.
GOING_ON = "\n"


# What a task gives: its summary, or its file's InputError as a value (the first failing
# file in input order is the one reported, whatever finished first).
Output = Union[Done, InputError]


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
            return _run_part(task, query, search, sink, stop)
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
    steps = search_steps(run, source(task.path, task.label), query, progress=progress)
    return _done(run, _steps_failure(steps, stop))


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


def _run_part(
    task: Task,
    query: RunOptions,
    search: PatternSearch,
    sink: Any,
    stop: threading.Event | None,
) -> Done:
    """Bytes [lo, hi) of a FASTA file searched where they lie, a stretch at a time, by the
    command's run: the record going on at the part's start is named GOING_ON and its
    starts count from the part's first base, which whoever writes the parts in order
    mends (`Mend`)."""
    ((lo, hi),) = task.segments
    run = _PartRun(search, sink, query.order, GOING_ON if task.index else None)
    failure = _steps_failure(
        part_steps(run, source(task.path, task.label), query, lo, hi), stop
    )
    if failure is not None:
        return _done(run, failure)
    run.finish()
    done = _done(run)
    done.tail = (run.going, run.last)
    return done


class _PartRun(Run):
    """The run of a part of a FASTA file, which also notes how the part's last record
    goes on: its bases in the part, and its name (None while the part has no header)."""

    going = 0
    last: str | None = None

    def add_scan(self, scan: Scan) -> None:
        super().add_scan(scan)
        records = len(scan.headers)
        self.going = int(scan.lengths[-1]) + (0 if records else self.going)
        if records:
            self.last = scan.name(records - 1)


class Mend:
    """The rows of a FASTA file's parts, written in order, mended: rows of the record
    going on at a part's start (GOING_ON) get its name and the bases before the part."""

    def __init__(self) -> None:
        self.name = ""
        self.before = 0

    def batch(self, batch: HitBatch) -> HitBatch:
        import numpy as np

        if GOING_ON not in batch.names:
            return batch
        names = list(batch.names)
        index = names.index(GOING_ON)
        names[index] = self.name
        ours = np.asarray(batch.record, np.int64) == index
        start = np.array(batch.start, np.int64)
        end = np.array(batch.end, np.int64)
        start[ours] += self.before
        end[ours] += self.before
        return batch._replace(names=names, start=start, end=end)

    def part_done(self, tail: tuple[int, str | None] | None) -> None:
        """A part is all written: where the record going on past it stands."""
        assert tail is not None
        going, name = tail
        if name is None:
            self.before += going
        else:
            self.name, self.before = name, going


def _steps_failure(
    steps: Generator[Any, None, None], stop: threading.Event | None
) -> InputError | None:
    """Runs a run's steps to their end (Stopped once `stop` is set between two); the input
    error that ended them, if one did."""
    try:
        with contextlib.closing(steps):
            for _ in steps:
                if stop is not None and stop.is_set():
                    raise Stopped
    except InputError as error:
        return error
    return None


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
