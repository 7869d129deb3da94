"""Search many or large files on a Dask cluster, with the rows the `korvane` command prints.

The work is cut into tasks that the Dask scheduler spreads over its workers; korvane writes
no scheduler of its own. A large uncompressed FASTA file is cut into parts of about
``block_size`` bytes, at any byte (a cut inside a header line moves past it): each task
searches its part where it lies with the command's native scan, which reads past the
part's end for the hits that start in it, and one join per file feeds the parts' scans, in
order, to the command's record assembly, adding to each part's first record the bases of
it that the parts before hold. No index is needed and nothing is written beside the input.
A raw file is cut the same way into blocks that overlap by the longest pattern's length - 1.
FASTQ files, compressed files, URLs and files no larger than a block are one task each,
read by the command's own reader. Every task searches with the command's prepared
patterns, using its worker's threads, so the rows are the command's rows whatever the
cluster.
"""

from __future__ import annotations

import contextlib
import dataclasses
import gc
import glob
import logging
import os
import queue
import re
import signal
import sys
import threading
import time
import warnings
from collections import OrderedDict
from collections.abc import Callable, Generator, Iterable, Iterator, Sequence
from typing import IO, TYPE_CHECKING, Any, NamedTuple, Union

from korvane._hits import STRAND_NAMES, HitBatch
from korvane._output import text_of
from korvane._pattern_checks import pattern_warnings
from korvane._progress import Progress
from korvane._readers import InputError, Source, check_readable
from korvane._run import Run, RunOptions, fasta_part, search_steps
from korvane._sinks import Collect, replay
from korvane._strands import (
    PatternSearch,
    RecordHits,
    Scan,
    Segments,
    merge_parts,
    segment_hits,
)

if TYPE_CHECKING:  # numpy, Dask and pandas are loaded where they are used
    import numpy as np
    import pandas

__all__ = [
    "DEFAULT_BLOCK_SIZE",
    "DEFAULT_TIMEOUT",
    "ClusterError",
    "InputError",
    "search",
]

COLUMNS = ("record", "pattern", "strand", "start", "end", "mismatches", "matched")
DEFAULT_BLOCK_SIZE = "256MiB"
# Seconds a run waits for a cluster left without workers before it fails.
DEFAULT_TIMEOUT = 60.0

_MAGIC = (b"\x1f\x8b", b"BZh", b"\xfd7zXZ\x00", b"\x28\xb5\x2f\xfd")
# Bytes read to find a FASTA file's first record (past any leading blank lines).
_HEAD = 1 << 16
_LEADING_SPACE = re.compile(rb"\s*")
# Above every level Dask logs at: its "critical" lines of a cluster closed under running
# tasks can run to megabytes.
_SILENT = logging.CRITICAL + 10


# ---------------------------------------------------------------------------------------
# The search each task runs


# One prepared search per process, query and thread count, shared by the tasks of a run.
_PREPARED: OrderedDict[tuple[RunOptions, int | None], PatternSearch] = OrderedDict()
_PREPARED_LOCK = threading.Lock()
# One search at a time per worker process, with all of the worker's threads: a worker that
# runs several tasks at once overlaps their reading and decompression with the search
# instead of running its thread count squared of search threads.
_SEARCH_LOCK = threading.Lock()


def _worker_threads() -> int:
    """The threads of the Dask worker running this task (all CPUs outside a worker)."""
    try:
        from distributed import get_worker

        return max(1, int(get_worker().state.nthreads))
    except (ImportError, ValueError, AttributeError):
        return len(os.sched_getaffinity(0))


def _prepared(query: RunOptions, threads: int | None = None) -> PatternSearch:
    """The query's search, with `threads` threads (by default its worker's)."""
    key = (query, threads)
    with _PREPARED_LOCK:
        search = _PREPARED.pop(key, None)
        if search is None:
            search = query.prepare(threads or _worker_threads())
            search.lock = _SEARCH_LOCK
        _PREPARED[key] = search
        while len(_PREPARED) > 4:
            _PREPARED.popitem(last=False)
        return search


@dataclasses.dataclass
class _Done:
    """A partition's output (what a `Collect` sink kept, or for the Python API a
    DataFrame), what it read, and the error that ended its file after that output."""

    items: list[Any]
    records: int = 0
    bytes: int = 0
    hits: int = 0
    error: InputError | None = None


@dataclasses.dataclass
class _PieceHits:
    """What one piece of a record split over several tasks found: its hits, or with
    --count their numbers per pattern and strand."""

    name: str
    hits: RecordHits | None
    counts: np.ndarray | None
    bytes: int
    found: int


def _frame(batches: Sequence[HitBatch], patterns: Sequence[str]) -> pandas.DataFrame:
    """Hit batches as a pandas DataFrame, 0-based half-open as the command's JSON lines."""
    import numpy as np
    import pandas as pd  # here, where frames are made: the command never needs it

    def texts(values: Sequence[str], index: Any) -> pd.Series:
        table = np.empty(len(values), dtype=object)
        table[:] = list(values)
        series: pd.Series = pd.Series(table[np.asarray(index, np.intp)], dtype=object)
        return series

    def column(name: str) -> np.ndarray:
        if not batches:
            return np.zeros(0, np.int64)
        return np.concatenate([np.asarray(getattr(b, name), np.int64) for b in batches])

    records = [texts(b.names, b.record) for b in batches]
    start, end = column("start"), column("end")
    frame: pandas.DataFrame = pd.DataFrame(
        {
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
    return frame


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


# The bytes `text_of` writes as they are: printable ASCII but the backslash.
_PLAIN = bytes(range(0x20, 0x7F)).replace(b"\\", b"")


def _empty() -> pandas.DataFrame:
    return _frame([], [])


# ---------------------------------------------------------------------------------------
# Files, the FASTA index and blocks


def _plain_path(path: str) -> str:
    return path[len("file://") :] if path.startswith("file://") else path


def _is_local(path: str) -> bool:
    """Whether `path` is on this machine's file system (fsspec is loaded only for URLs)."""
    if "://" not in path and "::" not in path and not path.startswith("data:"):
        return True
    protocol, _ = _fsspec().core.split_protocol(path)
    return protocol in (None, "file")


def _open(path: str) -> IO[bytes]:
    if _is_local(path):
        return open(_plain_path(path), "rb")
    handle: IO[bytes] = _fsspec().open(path, "rb").open()
    return handle


@dataclasses.dataclass(frozen=True)
class _Task:
    """One Dask task's share of a file."""

    path: str  # as the workers open it: absolute, or a URL
    label: str  # as the user gave it, for rows and messages
    kind: str  # "whole": the file, by the command's reader; "part": bytes of a FASTA file,
    #            searched where they lie; "raw": bytes of a file searched --raw
    segments: tuple[
        tuple[int, ...], ...
    ] = ()  # ((lo, hi),) part; ((lo, hi, read_hi),) raw
    piece_of: int | None = None  # -1: a raw file's pieces; -2: a FASTA file's parts


@dataclasses.dataclass
class _FilePlan:
    path: str
    label: str
    tasks: list[_Task] = dataclasses.field(default_factory=list)
    error: InputError | None = None
    sizes: list[int] = dataclasses.field(
        default_factory=list
    )  # each task's share of the file


def _shares(total: int, weights: Sequence[int]) -> list[int]:
    """`total` split in proportion to `weights`, in integers that add up to it."""
    if not sum(weights):
        weights = [1] * len(weights)
    bounds, running = [0], 0
    for weight in weights:
        running += weight
        bounds.append(total * running // sum(weights))
    return [b - a for a, b in zip(bounds, bounds[1:])]


def _bases(task: _Task) -> int:
    lo, hi = task.segments[0][:2]
    return hi - lo


def _spans(length: int, block: int) -> list[tuple[int, int]]:
    count = -(-length // block)
    bounds = [length * i // count for i in range(count + 1)]
    return list(zip(bounds, bounds[1:]))


def _file_size(path: str, label: str) -> int:
    if _is_local(path):
        try:
            check_readable(_plain_path(path))
        except InputError:
            raise _unreadable(path, label) from None
        return os.path.getsize(_plain_path(path))
    fs, _, (plain,) = _fsspec().core.get_fs_token_paths(path)
    info = fs.info(plain)
    if info.get("type") == "directory":
        raise IsADirectoryError(21, os.strerror(21))
    return int(info["size"])


def _unreadable(path: str, label: str) -> InputError:
    """A local file the client could open (the command checks every input before the run)
    that a worker cannot: the workers see another file system, or run as another user."""
    try:
        check_readable(_plain_path(path))
        reason = "it cannot be opened"
    except InputError as error:
        reason = str(error).rpartition(": ")[2]
    return InputError(f"{label}: not readable by the cluster's workers ({reason})")


def _absolute(path: str) -> str:
    """A local path as the workers must open it, whatever their working folder: absolute.
    URLs are kept as they are."""
    if not _is_local(path):
        return path
    if path.startswith("file://"):
        return "file://" + os.path.abspath(_plain_path(path))
    return os.path.abspath(path)


def _plan_file(path: str, label: str, block: int, overlap: int, raw: bool) -> _FilePlan:
    """What to run for one file. It runs on a worker, since the workers read the files.
    A large local FASTA file is cut into parts at any bytes (no index, nothing written): the
    native scan searches each part where it lies, and the join of the file's parts adds
    to each the bases of the record going on before it."""
    plan = _FilePlan(path, label)
    try:
        size = _file_size(path, label)
        with _open(path) as handle:
            head = handle.read(_HEAD)
        first = _first_header(head) if _is_local(path) else None
        if size <= block or head.startswith(_MAGIC):
            plan.tasks.append(_Task(path, label, "whole"))
        elif raw:
            plan.tasks.extend(
                _Task(
                    path,
                    label,
                    "raw",
                    ((lo, hi, min(size, hi + overlap)),),
                    piece_of=-1,
                )
                for lo, hi in _spans(size, block)
            )
        elif first is None:  # FASTQ, a URL, or not FASTA: the command's reader words it
            plan.tasks.append(_Task(path, label, "whole"))
        else:
            plan.tasks.extend(
                _Task(path, label, "part", ((first + lo, first + hi),), piece_of=-2)
                for lo, hi in _spans(size - first, block)
            )
        plan.sizes = _shares(
            size, [_bases(t) for t in plan.tasks] if plan.tasks[1:] else [1]
        )
    except InputError as error:
        plan.tasks, plan.error = [], error
    except OSError as error:
        plan.tasks, plan.error = [], _os_error(label, error)
    return plan


def _first_header(head: bytes) -> int | None:
    """Where a FASTA file's first record begins ('>' past leading blank lines), or None."""
    pos = _LEADING_SPACE.match(head).end()  # type: ignore[union-attr]
    if pos < len(head) and head[pos] == 0x3E and (pos == 0 or head[pos - 1] == 0x0A):
        return pos
    return None


def _os_error(path: str, error: OSError) -> InputError:
    if isinstance(error, FileNotFoundError):
        return InputError(f"{path}: No such file or directory")
    return InputError(f"{path}: {error.strerror or error}")


# ---------------------------------------------------------------------------------------
# Tasks


# What a task gives: a partition's output, a part of a file or of a record for its join,
# or the InputError of its file.
_Output = Union["_Done", "_Part", _PieceHits, InputError]


def _run_task(task: _Task, query: RunOptions, api: bool) -> _Output:
    """One task's output (_Done; _PieceHits for a raw piece; _Part for a FASTA part), or the
    InputError of its file as a value: the first failing file in input order is the one
    reported, whatever finished first."""
    try:
        search = _prepared(query)
        if task.kind == "whole":
            done = _run_whole(task.path, task.label, query, search)
        elif task.kind == "part":
            return _run_part(task, query, search)
        else:
            with _open(task.path) as handle:
                ((lo, hi, read_hi),) = task.segments
                handle.seek(lo)
                name, text = task.label, handle.read(read_hi - lo)
            found = search.block_hits(text, Segments.of([len(text)], [lo], [hi - lo]))
            if query.count:
                return _PieceHits(
                    name, None, search.counts(found, 1)[0], hi - lo, len(found.start)
                )
            hits = segment_hits(search, text, found, 0, len(found.start), True)
            return _PieceHits(name, hits, None, hi - lo, len(found.start))
    except InputError as error:
        return error
    except OSError as error:
        return _os_error(task.label, error)
    return _finish(done, search, api)


@dataclasses.dataclass
class _Part:
    """What a part of a FASTA file found: its scan (starts of slot 0 counted from the
    part's first base, as the part cannot know the bases of its record before it; None for
    a part with nothing to search), and the error of binary data in it."""

    scan: Scan | None
    error: InputError | None


def _run_part(task: _Task, query: RunOptions, search: PatternSearch) -> _Part:
    ((lo, hi),) = task.segments
    with _source(task.path, task.label) as source:
        mapping = source.mapping()
        if mapping is None:
            raise InputError(f"{task.label}: cannot be mapped in memory")
        found, error = fasta_part(
            source, mapping, search.fasta_scanner(not query.count), lo, hi
        )
        return _Part(None if found is None else _portable(found), error)


def _portable(scan: Scan) -> Scan:
    """The scan without the mapping its headers index: their lines copied, to travel."""
    import numpy as np

    lines = [bytes(scan.text[begin:end]) for begin, end in scan.headers.tolist()]
    ends = np.cumsum([len(line) for line in lines], dtype=np.int64)
    headers = np.stack([ends - [len(line) for line in lines], ends], axis=1).reshape(
        -1, 2
    )
    return scan._replace(text=b"".join(lines), headers=headers)


def _join_parts(
    parts: Sequence[_Output],
    query: RunOptions,
    api: bool,
) -> _Output:
    """The parts of a FASTA file, in order, into the command's record assembly: each part's
    slot 0 goes on with the record open at its start, whose bases before it the parts
    before tell."""
    for part in parts:
        if isinstance(part, InputError):
            return part
    search = _prepared(query)
    run = Run(search, Collect(query.count), query.order)
    before = 0  # bases of the record going on, before the part
    for part in parts:
        assert isinstance(part, _Part)
        if part.scan is not None:
            scan = part.scan
            start = scan.start.copy()
            start[scan.record == 0] += before
            run.add_scan(scan._replace(start=start))
            before = int(scan.lengths[-1]) + (before if len(scan.lengths) == 1 else 0)
        if part.error is not None:
            return _finish(_done(run, part.error), search, api)
    run.finish()
    return _finish(_done(run), search, api)


def _done(run: Run, error: InputError | None = None) -> _Done:
    items = run.sink.items if isinstance(run.sink, Collect) else []
    return _Done(items, run.records, run.bytes, run.hits, error)


def _run_whole(
    path: str,
    label: str,
    query: RunOptions,
    search: PatternSearch,
    sink: Any = None,
    progress: Any = None,
    stop: threading.Event | None = None,
) -> _Done:
    """A whole file read and searched by the command's own run (into `sink`, by default
    one that keeps what it is given); an input error ends the output after the rows found
    before it, as in the command. With `stop`, the search stops between two chunks once it
    is set."""
    run = Run(search, Collect(query.count) if sink is None else sink, query.order)
    try:
        with contextlib.closing(
            search_steps(run, _source(path, label), query, progress=progress)
        ) as steps:
            for _ in steps:
                if stop is not None and stop.is_set():
                    raise _Stopped
    except InputError as error:
        return _done(run, error)
    return _done(run)


def _source(path: str, label: str) -> Source:
    """The command's reader of a file; a URL is opened through fsspec."""
    if _is_local(path):
        try:
            source = Source(_plain_path(path))
        except InputError:
            raise _unreadable(path, label) from None
    else:
        source = Source(path, _open(path))  # type: ignore[arg-type]
    source.path = source.label = (
        label  # rows and messages name the file as it was given
    )
    return source


def _join(
    pieces_found: Sequence[_Output],
    query: RunOptions,
    api: bool,
) -> _Output:
    """The pieces of one record, merged into its rows in the command's order."""
    pieces: list[_PieceHits] = []
    for piece in pieces_found:
        if isinstance(piece, InputError):
            return piece
        assert isinstance(piece, _PieceHits)
        pieces.append(piece)
    search = _prepared(query)
    name = pieces[0].name
    sink = Collect(query.count)
    if query.count:
        sink.counts((name,), sum(p.counts for p in pieces if p.counts is not None))
    else:
        merged = merge_parts(
            [p.hits for p in pieces if p.hits is not None], query.order
        )
        sink.hits(search.hit_batch(name, merged))
    found = sum(p.found for p in pieces)
    return _finish(
        _Done(sink.items, 1, sum(p.bytes for p in pieces), found), search, api
    )


def _finish(done: _Done, search: PatternSearch, api: bool) -> _Done:
    """For the Python API, the rows become a DataFrame where they were found."""
    if api:
        done.items = [_frame([item[1] for item in done.items], search.names)]
    return done


def _fail(sealed: _Sealed) -> InputError:
    error: InputError = sealed.values[0]
    return error


def _public(done: _Output) -> pandas.DataFrame:
    if isinstance(done, InputError):
        raise done
    assert isinstance(done, _Done)
    if done.error is not None:
        raise done.error
    frame: pandas.DataFrame = done.items[0]
    return frame


# ---------------------------------------------------------------------------------------
# Graph and driver


def _groups(plan: _FilePlan) -> list[list[_Task]]:
    """A file's tasks grouped into partitions: the pieces of one record make one partition."""
    groups: list[list[_Task]] = []
    for task in plan.tasks:
        if (
            task.piece_of is not None
            and groups
            and groups[-1][0].piece_of == task.piece_of
        ):
            groups[-1].append(task)
        else:
            groups.append([task])
    return groups


class _Sealed:
    """Arguments Dask passes to a task as they are: it would otherwise walk into every
    dataclass and rebuild it inside the graph, which costs a millisecond a task."""

    __slots__ = ("values",)

    def __init__(self, *values: Any) -> None:
        self.values = values

    def __getstate__(self) -> tuple[Any, ...]:
        return self.values

    def __setstate__(self, values: tuple[Any, ...]) -> None:
        self.values = values


def _run_sealed(sealed: _Sealed) -> _Output:
    return _run_task(*sealed.values)


def _join_sealed(pieces_found: list[_Output], sealed: _Sealed) -> _Output:
    return _join(pieces_found, *sealed.values)


def _join_parts_sealed(parts: list[_Output], sealed: _Sealed) -> _Output:
    return _join_parts(parts, *sealed.values)


# A task's maker: `submit(function, *args)` gives a Dask delayed value or a distributed
# future; a watch sees each block's task with its share of the file's bytes.
_Submit = Callable[..., Any]
_WatchTask = Callable[[Any, int], None]


def _graph(
    plans: Sequence[_FilePlan],
    query: RunOptions,
    api: bool,
    submit: _Submit,
    watch: _WatchTask | None = None,
) -> list[list[Any]]:
    """Per file, its partitions: a task per block, and a join per record split over blocks.
    `submit(function, *args)` makes a task (a Dask delayed value or a distributed future);
    `watch(task, its share of the file's bytes)` sees each block's task."""
    files = []
    for plan in plans:
        if plan.error is not None:
            files.append([submit(_fail, _Sealed(plan.error))])
            continue
        parts = []
        sizes = iter(plan.sizes)
        for group in _groups(plan):
            _Interrupts.check()
            runs = [submit(_run_sealed, _Sealed(task, query, api)) for task in group]
            for run in runs:
                share = next(sizes)
                if watch is not None:
                    watch(run, share)
            if len(group) == 1 and group[0].piece_of is None:
                parts.append(runs[0])
            else:
                join = _join_parts_sealed if group[0].kind == "part" else _join_sealed
                parts.append(submit(join, runs, _Sealed(query, api)))
        files.append(parts)
    return files


def _delayed(function: Callable[..., Any], *args: Any) -> Any:
    """A Dask task of `function(*args)`, run each time it is asked for."""
    from dask.delayed import delayed

    return delayed(function, pure=False)(*args)


def _compute(*work: Any, **options: Any) -> tuple[Any, ...]:
    """`dask.compute` (its own definition is not annotated): the results of `work`."""
    from dask.base import compute

    run: Callable[..., tuple[Any, ...]] = compute
    return run(*work, **options)


def _fsspec() -> Any:
    """fsspec, loaded only for URLs (it ships no annotations)."""
    import fsspec  # type: ignore[import-untyped]

    return fsspec


def _default_client(client: Any) -> Any:
    if client is not None:
        return client
    try:
        from distributed import default_client

        current: Callable[[], Any] = default_client
        return current()
    except (ImportError, ValueError):
        return None


def _plans(
    paths: Sequence[str],
    query: RunOptions,
    block: int,
    client: Any,
    timeout: float = DEFAULT_TIMEOUT,
    here: bool = False,
) -> list[_FilePlan]:
    """Each file's plan, made by the workers (who read the files), or `here` when they
    share this machine's files (a local:N cluster): a round trip less."""
    if here:
        return [
            _plan_file(_absolute(path), path, block, query.overlap, query.raw)
            for path in paths
        ]
    work = [
        _delayed(_plan_file, _absolute(path), path, block, query.overlap, query.raw)
        for path in paths
    ]
    if client is None:
        return list(_compute(*work))
    futures = client.compute(work)
    watch = _Watch(client, timeout)
    try:
        return [_result(future, watch) for future in futures]
    finally:
        _cancel(client, [future for future in futures if not future.done()])


def _cancel(client: Any, futures: list[Any]) -> None:
    """Cancel the tasks a run leaves; a cluster already lost has none to cancel, and the
    error that ended the run is the one reported."""
    try:
        client.cancel(futures)
    except Exception as error:
        if not isinstance(error, (OSError, TimeoutError, *_cluster_errors())):
            raise


# Each file's label and its partitions' outputs, in input order.
_Files = Generator[tuple[str, list[_Output]], None, None]


def _iter_files(
    paths: Sequence[str],
    query: RunOptions,
    block: int,
    client: Any,
    api: bool,
    advance: Callable[[int], None] | None = None,
    timeout: float = DEFAULT_TIMEOUT,
    plan_here: bool = False,
) -> _Files:
    """Each file's partition outputs, in input order, up to the first failing one: an
    InputError (nothing of the file read), or a _Done whose `error` follows its output.
    The consumer raises that error once the output before it is out, as in the
    one-process command; leaving early (an error, Ctrl-C, a closed generator) cancels the
    tasks still pending. `client`: a distributed Client, or None (Dask's default
    scheduler, every file at once)."""
    plans = _plans(paths, query, block, client, timeout, plan_here)
    if client is None:
        files = _graph(plans, query, api, _delayed)
        results = iter(_compute(*[part for parts in files for part in parts]))
        done = [
            (plan.label, [next(results) for _ in parts])
            for plan, parts in zip(plans, files)
        ]
        for path, outputs in done:
            yield path, _checked(outputs)
        return
    futures: list[list[Any]] = []
    cluster = _Watch(client, timeout)

    def advanced(future: Any, share: int) -> None:
        # Only a task that ran moves the bar: cancelled ones (Ctrl-C, an error) do not.
        assert advance is not None
        future.add_done_callback(
            lambda done: done.status == "finished" and advance(share)
        )

    try:
        futures = _graph(
            plans,
            query,
            api,
            lambda function, *args: client.submit(function, *args, pure=False),
            None if advance is None else advanced,
        )
        for index, plan in enumerate(plans):
            outputs = [_result(future, cluster) for future in futures[index]]
            futures[index] = []
            yield plan.label, _checked(outputs)
    finally:
        pending = [future for group in futures for future in group]
        if pending:
            _cancel(client, pending)


# ---------------------------------------------------------------------------------------
# local:N, Dask's threaded scheduler in this process


class _Stopped(Exception):
    """A task of a run in this process ends early: the run has stopped."""


class _Rows(NamedTuple):
    """Output of a run for the command's sink: what a `Collect` keeps (replayed in order),
    and the records, bytes and hits it adds to the run's totals."""

    items: list[Any]
    records: int = 0
    bytes: int = 0
    hits: int = 0


class _FileEnd(NamedTuple):
    """A file's output is all out (a summary writes its lines then)."""

    label: str


# What the command's sink is handed, in order: rows, the end of a file, or the error that
# ends the run (after the rows found before it).
_Event = Union[_Rows, _FileEnd, InputError]


@dataclasses.dataclass(eq=False)
class _InProcess:
    """What the tasks of a run in this process share: the threads of each search, the flag
    that stops them (Ctrl-C, an error, the run left), and the queue through which they hand
    the run what they find as they find it, tagged with their file's index."""

    threads: int
    stop: threading.Event = dataclasses.field(default_factory=threading.Event)
    handed: queue.Queue[tuple[int, Any]] = dataclasses.field(
        default_factory=queue.Queue
    )


class _Handing:
    """The sink and the progress of a file searched in this process: its rows (or counts)
    and the bytes read go to the run as they come, not when the file is done, so the run
    writes them while the search goes on, in bounded memory, and its bar moves with the
    rows written."""

    def __init__(self, here: _InProcess, index: int, count: bool) -> None:
        self.count = count
        self._here = here
        self._index = index
        self._read = 0

    def _put(self, item: Any) -> None:
        if self._here.stop.is_set():  # a dense search stops within a batch of rows
            raise _Stopped
        self._here.handed.put((self._index, item))

    def begin(self) -> None:
        pass

    def hits(self, batch: HitBatch) -> None:
        if len(batch.start):
            self._put(("hits", batch))

    def counts(self, records: Sequence[str], counts: Any) -> None:
        self._put(("counts", records, counts))

    def end_file(self, path: str) -> None:
        pass  # the run's events tell where a file ends

    def finish(self) -> None:
        pass

    def update(self, source: Source, finished: bool = False) -> None:
        now = source.bytes_read
        if now > self._read:
            self._put(_Read(now - self._read))
            self._read = now


def _local_file(sealed: _Sealed) -> None:
    """The task of one file in a run in this process: the command's own run over it, its
    rows handed to the run as they are found, then its _Done or InputError. Once the run
    has stopped, it stops between two chunks (or does not start)."""
    here, index, task, query = sealed.values
    if here.stop.is_set():
        return
    handing = _Handing(here, index, query.count)
    search = _prepared(query, here.threads)
    done: _Output
    try:
        done = _run_whole(
            task.path, task.label, query, search, handing, handing, here.stop
        )
    except _Stopped:
        return
    except OSError as error:
        done = _os_error(task.label, error)
    here.handed.put((index, done))


class _LocalThreads:
    """`--scheduler local:N`: Dask's threaded scheduler in this process, N tasks at a time.
    Each file is one task, searched by the command's own run with the run's threads, one
    search at a time (the engine releases the interpreter lock while it searches, and
    already spreads a file over the threads; the other tasks' reading and decompression
    overlap the search). No worker processes to start, feed and close, and no import of
    distributed: on one machine those cost more (some 1.5 s) than a large search takes."""

    # Seconds between two looks at Ctrl-C while the run waits for its tasks.
    _POLL = 0.02
    # A block size no file reaches: each file is one task.
    _WHOLE = 1 << 62

    def __init__(self, workers: int, threads: int | None) -> None:
        self.workers = workers
        self.threads = threads

    def events(
        self,
        paths: Sequence[str],
        query: RunOptions,
        advance: Callable[[int], None] | None = None,
    ) -> Generator[_Event, None, None]:
        """What the sink is handed, in input order, up to the first error: each file's
        rows as its task finds them (the other files' wait until their turn), and its end.
        Leaving early (an error, Ctrl-C) stops the tasks."""
        from concurrent.futures import ThreadPoolExecutor

        import dask.threaded

        # Dask's modules live as long as the process: the collector need not walk them
        # again, at each collection and at the exit (some 20 ms of a run).
        gc.freeze()
        plans = [
            _plan_file(_absolute(path), path, self._WHOLE, query.overlap, query.raw)
            for path in paths
        ]
        here = _InProcess(self.threads or len(os.sched_getaffinity(0)))
        tasks = [
            _delayed(_local_file, _Sealed(here, index, plan.tasks[0], query))
            for index, plan in enumerate(plans)
            if plan.error is None
        ]
        pool = ThreadPoolExecutor(self.workers, thread_name_prefix="korvane-dask")

        def drive() -> None:
            try:
                _compute(*tasks, scheduler=dask.threaded.get, pool=pool)
            except BaseException as error:  # the run reports it
                here.handed.put((-1, error))

        threading.Thread(target=drive, name="korvane-dask", daemon=True).start()
        early: dict[int, list[Any]] = {}  # what files after the current one handed
        try:
            for index, plan in enumerate(plans):
                if plan.error is not None:
                    yield plan.error
                    return
                while True:
                    waiting = early.get(index)
                    handed = (
                        waiting.pop(0) if waiting else self._next(here, index, early)
                    )
                    if isinstance(handed, tuple):
                        yield _Rows([handed])
                    elif isinstance(handed, _Read):
                        if advance is not None:
                            advance(handed.bytes_read)
                    elif isinstance(handed, InputError):
                        yield handed
                        return
                    else:
                        yield _Rows([], handed.records, handed.bytes, handed.hits)
                        if handed.error is not None:
                            yield handed.error
                            return
                        break
                early.pop(index, None)
                yield _FileEnd(plan.label)
        finally:
            here.stop.set()
            pool.shutdown(wait=False, cancel_futures=True)

    def _next(self, here: _InProcess, index: int, early: dict[int, list[Any]]) -> Any:
        """The next thing the task of file `index` hands over; what other files' tasks
        hand meanwhile is kept for their turn. Ctrl-C is seen within _POLL seconds."""
        while True:
            _Interrupts.check()
            try:
                source, handed = here.handed.get(timeout=self._POLL)
            except queue.Empty:
                continue
            if source == index:
                return handed
            if source < 0:  # the scheduler itself failed
                raise handed
            early.setdefault(source, []).append(handed)


def _cluster_events(files: _Files) -> Generator[_Event, None, None]:
    """A cluster's outputs of each file as what the command's sink is handed."""
    with contextlib.closing(files):
        for label, outputs in files:
            for output in outputs:
                if isinstance(output, InputError):
                    yield output
                    return
                assert isinstance(output, _Done)
                yield _Rows(output.items, output.records, output.bytes, output.hits)
                if output.error is not None:
                    yield output.error
                    return
            yield _FileEnd(label)


def _checked(outputs: list[_Output]) -> list[_Output]:
    """The outputs up to the first that fails."""
    for index, output in enumerate(outputs):
        if isinstance(output, InputError) or (
            isinstance(output, _Done) and output.error is not None
        ):
            return outputs[: index + 1]
    return outputs


def _outputs(files: _Files) -> Iterator[_Done]:
    """The outputs of the files in order; the first error is raised after the output
    found before it."""
    with contextlib.closing(
        files
    ):  # its pending tasks cancelled while the client is open
        for _, outputs in files:
            for output in outputs:
                if isinstance(output, InputError):
                    raise output
                assert isinstance(output, _Done)
                yield output
                if output.error is not None:
                    raise output.error


def _expand(paths: Any) -> list[str]:
    """Paths in the order given; a glob becomes its sorted matches (through fsspec for a
    URL), or stays as it is when nothing matches, to fail as a missing file."""
    if isinstance(paths, (str, os.PathLike)):
        paths = [paths]
    out: list[str] = []
    for path in map(os.fspath, paths):
        if not glob.has_magic(path):
            out.append(path)
        elif _is_local(path):
            out.extend(sorted(glob.glob(_plain_path(path))) or [path])
        else:
            fs, _, _ = _fsspec().core.get_fs_token_paths(path)
            out.extend(sorted(fs.unstrip_protocol(p) for p in fs.glob(path)) or [path])
    return out


def _patterns(patterns: Any) -> tuple[tuple[str, ...], tuple[bytes, ...]]:
    if isinstance(patterns, (bytes, bytearray, memoryview, str)):
        patterns = [patterns]
    names: list[str] = []
    sequences: list[bytes] = []
    for index, item in enumerate(patterns):
        name, sequence = item if isinstance(item, tuple) else (None, item)
        if isinstance(sequence, str):
            sequence = sequence.encode("utf-8", "surrogateescape")
        sequence = bytes(sequence)
        if not sequence:
            raise ValueError(f"patterns[{index}] must not be empty")
        names.append(os.fsdecode(sequence) if name is None else str(name))
        sequences.append(sequence)
    if not sequences:
        raise ValueError("patterns must not be empty")
    return tuple(names), tuple(sequences)


def _block_bytes(block_size: int | str) -> int:
    if isinstance(block_size, str):
        from dask.utils import parse_bytes

        block = int(parse_bytes(block_size))
    else:
        block = int(block_size)
    if block < 1:
        raise ValueError("block_size must be at least 1 byte")
    return block


def search(
    paths: Any,
    patterns: Any,
    max_mismatches: int,
    *,
    client: Any = None,
    block_size: int | str = DEFAULT_BLOCK_SIZE,
    strand: str = "both",
    degenerate: bool = False,
    ignore_case: bool = False,
    raw: bool = False,
    compute: bool = True,
    bases: bool = False,
    timeout: float = DEFAULT_TIMEOUT,
    order: str = "start",
) -> Any:
    """Search files on Dask; the hits as the `korvane` command's rows.

    ``paths``: a path, glob or fsspec URL (``s3://...`` where its backend is installed), or
    a list of them; a glob becomes its sorted matches. The workers read the files, so they
    must see them (shared storage or URLs). ``patterns``: sequences (``bytes`` or ``str``,
    each named by itself) or ``(name, sequence)`` pairs, or one sequence. ``client``: a
    ``distributed.Client``; by default the current one, else Dask's local threads.
    ``block_size``: a large uncompressed file is searched in blocks of about this many bytes
    (an int or a string such as "64MiB"). ``strand``: "both", "forward" or "reverse" (raw
    files: forward only).

    Returns a pandas DataFrame with the columns record, pattern, strand, start, end,
    mismatches, matched; start and end 0-based half-open and matched written as in the
    command's JSON lines. Rows are in input order of files and records, then by start, then
    pattern order, then strand ("+" first); with ``order="pattern"`` a record's rows are by
    pattern, then strand, then start. With ``compute=False`` the files are planned at
    once and the lazy Dask DataFrame is returned, a partition per file.

    Raises InputError, whose message is the command's and names the file, when a file
    cannot be read or parsed; ClusterError when the scheduler is lost, or when the cluster
    has had no workers for ``timeout`` seconds.
    """
    names, sequences = _patterns(patterns)
    if isinstance(max_mismatches, bool) or not isinstance(max_mismatches, int):
        raise TypeError("max_mismatches must be an int")
    if max_mismatches < 0:
        raise ValueError("max_mismatches must be non-negative")
    if strand not in ("both", "forward", "reverse"):
        raise ValueError(
            f"strand must be 'both', 'forward' or 'reverse', not {strand!r}"
        )
    strands = {"both": ("+", "-"), "forward": ("+",), "reverse": ("-",)}[strand]
    if raw:
        strands = ("+",)
    if order not in ("start", "pattern"):
        raise ValueError(f"order must be 'start' or 'pattern', not {order!r}")
    query = RunOptions(
        names,
        sequences,
        max_mismatches,
        strands,
        bool(degenerate),
        bool(ignore_case),
        bool(raw),
        bases=bool(bases),
        order=order,
    )
    query.prepare(1)  # a bad pattern fails here, once, not in every task
    for message in pattern_warnings(
        names,
        sequences,
        max_mismatches,
        strands=strands,
        degenerate=bool(degenerate),
        ignore_case=bool(ignore_case),
        bases=bool(bases),
        degenerate_hint="pass degenerate=True",
        budget_name="max_mismatches",
        case_hint="pass ignore_case=True",
    ):
        warnings.warn(message, UserWarning, stacklevel=2)
    client = _default_client(client)
    paths = _expand(paths)
    for path in (
        paths
    ):  # the command's messages; what a worker then fails to open, it cannot see
        if _is_local(path):
            check_readable(_plain_path(path))
    block = _block_bytes(block_size)
    if not compute:
        import dask.dataframe as dd

        files = _graph(_plans(paths, query, block, client), query, True, _delayed)
        return dd.from_delayed(
            [_delayed(_public, p) for parts in files for p in parts],
            meta=_empty(),
            verify_meta=False,
        )
    interrupts = _Interrupts() if client is not None else contextlib.nullcontext()
    with interrupts:
        frames = [
            done.items[0]
            for done in _outputs(
                _iter_files(paths, query, block, client, True, timeout=timeout)
            )
        ]
    import pandas as pd

    return pd.concat([_empty(), *frames], ignore_index=True)


# ---------------------------------------------------------------------------------------
# The command's --scheduler


def _local_workers(address: str) -> int | None:
    """N of ``local:N``; None for the address of a running scheduler."""
    if not address.startswith("local:"):
        return None
    count = address[len("local:") :]
    if not count.isdigit() or int(count) < 1:
        raise InputError(
            f"--scheduler local:N needs a number of workers N >= 1, not {address!r}"
        )
    return int(count)


@contextlib.contextmanager
def _cluster(address: str, threads: int | None) -> Iterator[Any]:
    """For ``local:N``, Dask's threaded scheduler in this process with N workers (threads
    running tasks), every search with the run's `threads`; else a client of the scheduler
    at ADDRESS."""
    workers = _local_workers(address)
    if workers is not None:
        yield _LocalThreads(workers, threads)
        return
    from distributed import Client

    connect: Callable[..., Any] = Client
    try:
        client = connect(address, timeout="10s")
    except (OSError, ValueError) as error:
        raise InputError(
            f"cannot reach the Dask scheduler at {address}: {error}"
        ) from None
    with client:
        _Interrupts.check()
        yield client


@contextlib.contextmanager
def _quiet_dask(cluster: bool = True) -> Iterator[None]:
    """The command speaks in one-line errors: Dask's log lines (a worker restarted, tasks
    cancelled by Ctrl-C, a lost scheduler, with tracebacks) and warnings would only add
    noise to standard error. Its loggers each have their own level, so each is raised
    (those of distributed only when a `cluster` is used)."""
    loggers = []
    if cluster:
        import distributed  # noqa: F401  # its loggers exist once it is imported

        names = ["distributed"] + [
            name
            for name in logging.root.manager.loggerDict
            if name.startswith("distributed.")
        ]
        loggers = [logging.getLogger(name) for name in names]
    levels = [logger.level for logger in loggers]
    for logger in loggers:
        logger.setLevel(_SILENT)
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            yield
    finally:
        for logger, level in zip(loggers, levels):
            logger.setLevel(level)


class _Interrupts:
    """Ctrl-C while Dask runs only raises a flag; KeyboardInterrupt is raised where the run
    waits for its tasks. Raised at any other moment, it can land in Dask's own callbacks
    (a garbage collector hook, a cluster half started), which swallow it or leave a
    traceback behind."""

    caught = False
    _depth = 0
    _previous: signal.Handlers | Callable[[int, Any], Any] | int | None = None

    def __enter__(self) -> _Interrupts:
        cls = type(self)
        if cls._depth == 0 and threading.current_thread() is threading.main_thread():
            cls.caught = False
            cls._previous = signal.signal(signal.SIGINT, cls._note)
        cls._depth += 1
        return self

    def __exit__(self, *exc: Any) -> None:
        cls = type(self)
        cls._depth -= 1
        if cls._depth == 0 and cls._previous is not None:
            signal.signal(signal.SIGINT, cls._previous)
            cls._previous = None
            if exc[0] is None:
                cls.check()

    @classmethod
    def _note(cls, *_: Any) -> None:
        cls.caught = True

    @classmethod
    def check(cls) -> None:
        if cls.caught:
            cls.caught = False
            raise KeyboardInterrupt


class ClusterError(RuntimeError):
    """The Dask cluster, not an input, failed the run: the scheduler was lost, or the
    cluster had no workers for longer than the run's timeout."""


class _Watch:
    """What a run checks while it waits for its tasks: Ctrl-C, the connection to the
    scheduler, and the workers: a cluster left without any for `timeout` seconds fails the
    run (tasks would wait for a worker forever)."""

    EVERY = 0.5  # seconds between two questions to the scheduler about its workers

    def __init__(self, client: Any, timeout: float) -> None:
        self.client = client
        self.timeout = timeout
        self._asked = time.monotonic()
        self._alone_since: float | None = None

    @property
    def address(self) -> str:
        return getattr(self.client.scheduler, "address", None) or "?"

    def lost(self) -> ClusterError:
        return ClusterError(
            f"lost the connection to the Dask scheduler at {self.address}"
        )

    def __call__(self) -> None:
        _Interrupts.check()
        if self.client.status != "running":
            raise self.lost()
        now = time.monotonic()
        if now - self._asked < self.EVERY:
            return
        self._asked = now
        try:
            # A scheduler that does not answer within the timeout is as good as lost.
            workers = self.client.nthreads(callback_timeout=self.timeout)
        except Exception as error:
            if isinstance(error, (OSError, *_cluster_errors())):
                raise self.lost() from None
            raise
        if workers:
            self._alone_since = None
        elif self._alone_since is None:
            self._alone_since = now
        elif now - self._alone_since >= self.timeout:
            raise ClusterError(
                f"the Dask cluster at {self.address} has had no workers for "
                f"{self.timeout:g} s; giving up (--dask-timeout)"
            )


def _result(future: Any, watch: _Watch) -> Any:
    """A future's result, waited for in short steps so that Ctrl-C and a failing cluster
    are seen. (Polling, since `Future.result(timeout=...)` can lose the result when its
    timeout races the task.) Fetching a finished task's result is given a time too: its
    worker can leave first, taking the result along, and the task waits to run again."""
    import asyncio  # loaded with distributed anyway

    from distributed import CancelledError
    from distributed.comm.core import CommClosedError

    while True:
        while not future.done():
            watch()
            time.sleep(0.01)
        _Interrupts.check()
        try:
            return future.result(timeout=_Watch.EVERY)
        except (TimeoutError, asyncio.TimeoutError):  # the result went with its worker
            # (the task runs again, or the cluster has no worker left)
            watch()
        except (
            CancelledError
        ):  # not by this run, which cancels only the futures it leaves
            raise watch.lost() from None
        except CommClosedError:  # the scheduler went away as the result was fetched
            raise watch.lost() from None


class _SinkFailed(Exception):
    """An error of the command's own output, not of the cluster: passed on as it is."""

    def __init__(self, error: Exception) -> None:
        super().__init__(error)
        self.error = error


def _to_sink(call: Callable[..., None], *args: Any) -> None:
    try:
        call(*args)
    except Exception as error:
        raise _SinkFailed(error) from None


def run_command(
    options: RunOptions,
    scheduler: str,
    sink: Any,
    paths: Sequence[str],
    *,
    threads: int | None = None,
    progress: bool = False,
    stats: bool = False,
    timeout: float = DEFAULT_TIMEOUT,
) -> int:
    """`korvane search --scheduler ...`: the output of the one-process command, handed to
    `sink` in input order as the cluster finishes each file (a sink with `end_file`, the
    summary, is told where each file ends); returns the exit status, 0 or 1. The command
    commits the output. The header waits until the cluster is reached, so a run refused
    for its scheduler writes nothing. What the sink raises (a write that failed, a closed
    pipe) is raised as it is."""
    if "-" in paths:
        raise InputError("--scheduler cannot read standard input; name the files")
    started = time.perf_counter()
    local = _local_workers(scheduler) is not None
    bar = Progress(paths, progress)

    def advance(share: int) -> None:
        bar.update(_Read(share), finished=True)

    try:
        with (
            _quiet_dask(not local),
            _Interrupts(),
            _cluster(scheduler, threads) as client,
        ):
            _to_sink(sink.begin)
            shown = advance if progress else None
            events = (
                client.events(paths, options, shown)
                if local
                else _cluster_events(
                    _iter_files(
                        paths,
                        options,
                        options.chunk_size,
                        client,
                        False,
                        shown,
                        timeout,
                    )
                )
            )
            # Closed as soon as the run leaves it: its tasks stop while the cluster
            # is still there to be told.
            with contextlib.closing(events):
                records, nbytes, hits = _write(events, sink)
            _to_sink(sink.finish)
    except _SinkFailed as failed:
        raise failed.error from None
    except ClusterError as error:
        raise InputError(f"the Dask cluster failed: {error}") from None
    except Exception as error:
        if not isinstance(error, (OSError, TimeoutError, *_cluster_errors())):
            raise
        raise InputError(
            f"the Dask cluster failed: {type(error).__name__}: {error}"
        ) from None
    finally:
        bar.close()
    if stats:
        seconds = time.perf_counter() - started
        rate = nbytes / seconds / 1e9 if seconds > 0 else 0.0
        sys.stderr.write(
            f"korvane: {records} records, {nbytes} bytes, {hits} hits, "
            f"{seconds:.3f} s, {rate:.3f} GB/s\n"
        )
    return 0 if hits else 1


def _write(events: Iterable[_Event], sink: Any) -> tuple[int, int, int]:
    """The run's events into the command's sink, up to the error that ends the run, which
    is raised; the records, bytes and hits of the run. A sink with `end_file` (the
    summary) is told where each file ends."""
    end_file = getattr(sink, "end_file", None)
    records = nbytes = hits = 0
    for event in events:
        if isinstance(event, InputError):
            raise event
        if isinstance(event, _FileEnd):
            if end_file is not None:
                _to_sink(end_file, event.label)
            continue
        for item in event.items:  # Ctrl-C is seen between two batches
            _Interrupts.check()
            _to_sink(replay, (item,), sink)
        records += event.records
        nbytes += event.bytes
        hits += event.hits
    return records, nbytes, hits


class _Read:
    """The command's progress bar counts a source's bytes read; here, a finished task's
    share of its file."""

    def __init__(self, count: int) -> None:
        self.bytes_read = count


def _cluster_errors() -> tuple[type[BaseException], ...]:
    """What Dask raises when the cluster, not an input, fails (nothing before distributed
    is loaded: no cluster is in use)."""
    if "distributed" not in sys.modules:
        return ()
    import asyncio  # loaded with distributed

    from distributed import CancelledError
    from distributed.comm.core import CommClosedError
    from distributed.scheduler import KilledWorker

    return (CancelledError, CommClosedError, KilledWorker, asyncio.TimeoutError)
