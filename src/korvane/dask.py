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
import glob
import logging
import os
import re
import signal
import sys
import threading
import time
import warnings
from collections import OrderedDict
from collections.abc import Generator, Iterator, Sequence
from typing import Optional, Union

import dask
import fsspec
import numpy as np

from korvane._hits import HitBatch
from korvane._pattern_checks import pattern_warnings
from korvane._output import Collect, replay, rows_of, text_of
from korvane._progress import Progress
from korvane._readers import InputError, Source, check_readable, fasta_part
from korvane._run import Run, RunOptions, search_source
from korvane._strands import (
    PatternSearch,
    RecordHits,
    Scan,
    Segments,
    merge_parts,
    segment_hits,
)

__all__ = [
    "search",
    "InputError",
    "ClusterError",
    "DEFAULT_BLOCK_SIZE",
    "DEFAULT_TIMEOUT",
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


# What a task needs to rebuild the command's search: small, so it travels with tasks.
_Query = RunOptions


# One prepared search per process and query, shared by the tasks of a run.
_PREPARED: OrderedDict = OrderedDict()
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


def _prepared(query: _Query) -> PatternSearch:
    with _PREPARED_LOCK:
        search = _PREPARED.pop(query, None)
        if search is None:
            search = query.prepare(_worker_threads())
            search.lock = _SEARCH_LOCK
        _PREPARED[query] = search
        while len(_PREPARED) > 4:
            _PREPARED.popitem(last=False)
        return search


@dataclasses.dataclass
class _Done:
    """A partition's output (what a `Collect` sink kept, or for the Python API a
    DataFrame), what it read, and the error that ended its file after that output."""

    items: list
    records: int = 0
    bytes: int = 0
    hits: int = 0
    error: Optional[InputError] = None


@dataclasses.dataclass
class _PieceHits:
    """What one piece of a record split over several tasks found: its hits, or with
    --count their numbers per pattern and strand."""

    name: str
    hits: Optional[RecordHits]
    counts: Optional[np.ndarray]
    bytes: int
    found: int


def _frame(batches: Sequence[HitBatch], patterns: Sequence[str]):
    """Hit batches as a pandas DataFrame, 0-based half-open as the command's JSON lines."""
    import pandas as pd  # here, where frames are made: the command never needs it

    rows = [row for batch in batches for row in rows_of(batch, patterns)]
    frame = pd.DataFrame(
        {
            "record": pd.Series([r.record for r in rows], dtype=object),
            "pattern": pd.Series([r.pattern for r in rows], dtype=object),
            "strand": pd.Series([r.strand for r in rows], dtype=object),
            "start": np.array([r.start for r in rows], dtype=np.int64),
            "end": np.array([r.end for r in rows], dtype=np.int64),
            "mismatches": np.array([r.mismatches for r in rows], dtype=np.int64),
            "matched": pd.Series([text_of(r.matched) for r in rows], dtype=object),
        }
    )
    return frame


def _empty():
    return _frame([], [])


# ---------------------------------------------------------------------------------------
# Files, the FASTA index and blocks


def _plain_path(path: str) -> str:
    return path[len("file://") :] if path.startswith("file://") else path


def _is_local(path: str) -> bool:
    protocol, _ = fsspec.core.split_protocol(path)
    return protocol in (None, "file")


def _open(path: str):
    return fsspec.open(path, "rb").open()


@dataclasses.dataclass(frozen=True)
class _Task:
    """One Dask task's share of a file."""

    path: str  # as the workers open it: absolute, or a URL
    label: str  # as the user gave it, for rows and messages
    kind: str  # "whole": the file, by the command's reader; "part": bytes of a FASTA file,
    #            searched where they lie; "raw": bytes of a file searched --raw
    segments: tuple = ()  # ((lo, hi),) for a part, ((lo, hi, read_hi),) for raw
    piece_of: Optional[int] = None  # -1: a raw file's pieces; -2: a FASTA file's parts


@dataclasses.dataclass
class _FilePlan:
    path: str
    label: str
    tasks: list = dataclasses.field(default_factory=list)
    error: Optional[InputError] = None
    sizes: list = dataclasses.field(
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
    fs, _, (plain,) = fsspec.core.get_fs_token_paths(path)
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


def _first_header(head: bytes) -> Optional[int]:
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


def _run_task(task: _Task, query: _Query, api: bool):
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

    scan: Optional[Scan]
    error: Optional[InputError]


def _run_part(task: _Task, query: _Query, search: PatternSearch) -> _Part:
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
    lines = [bytes(scan.text[begin:end]) for begin, end in scan.headers.tolist()]
    ends = np.cumsum([len(line) for line in lines], dtype=np.int64)
    headers = np.stack([ends - [len(line) for line in lines], ends], axis=1).reshape(
        -1, 2
    )
    return scan._replace(text=b"".join(lines), headers=headers)


def _join_parts(parts: Sequence, query: _Query, api: bool):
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


def _done(run: Run, error: Optional[InputError] = None) -> _Done:
    return _Done(run.sink.items, run.records, run.bytes, run.hits, error)


def _run_whole(path: str, label: str, query: _Query, search: PatternSearch) -> _Done:
    """A whole file read and searched by the command's own run; an input error ends the
    output after the rows found before it, as in the command."""
    run = Run(search, Collect(query.count), query.order)
    try:
        search_source(run, _source(path, label), query)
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
        source = Source(path, fsspec.open(path, "rb").open())
    source.path = source.label = (
        label  # rows and messages name the file as it was given
    )
    return source


def _join(pieces_found: Sequence, query: _Query, api: bool):
    """The pieces of one record, merged into its rows in the command's order."""
    for piece in pieces_found:
        if isinstance(piece, InputError):
            return piece
    search = _prepared(query)
    name = pieces_found[0].name
    sink = Collect(query.count)
    if query.count:
        sink.counts(name, sum(p.counts for p in pieces_found))
    else:
        merged = merge_parts([p.hits for p in pieces_found], query.order)
        sink.hits(search.hit_batch(name, merged))
    found = sum(p.found for p in pieces_found)
    return _finish(
        _Done(sink.items, 1, sum(p.bytes for p in pieces_found), found), search, api
    )


def _finish(done: _Done, search: PatternSearch, api: bool):
    """For the Python API, the rows become a DataFrame where they were found."""
    if api:
        done.items = [_frame([item[1] for item in done.items], search.names)]
    return done


def _fail(sealed: _Sealed) -> InputError:
    return sealed.values[0]


def _public(done):
    if isinstance(done, InputError):
        raise done
    if done.error is not None:
        raise done.error
    return done.items[0]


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

    def __init__(self, *values) -> None:
        self.values = values

    def __getstate__(self):
        return self.values

    def __setstate__(self, values) -> None:
        self.values = values


def _run_sealed(sealed: _Sealed):
    return _run_task(*sealed.values)


def _join_sealed(pieces_found: list, sealed: _Sealed):
    return _join(pieces_found, *sealed.values)


def _join_parts_sealed(parts: list, sealed: _Sealed):
    return _join_parts(parts, *sealed.values)


def _graph(
    plans: Sequence[_FilePlan], query: _Query, api: bool, submit, watch=None
) -> list:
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


def _delayed(function, *args):
    return dask.delayed(function, pure=False)(*args)


def _default_client(client):
    if client is not None:
        return client
    try:
        from distributed import default_client

        return default_client()
    except (ImportError, ValueError):
        return None


def _plans(
    paths: Sequence[str],
    query: _Query,
    block: int,
    client,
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
    plan = dask.delayed(_plan_file, pure=False)
    work = [
        plan(_absolute(path), path, block, query.overlap, query.raw) for path in paths
    ]
    if client is None:
        return list(dask.compute(*work))
    futures = client.compute(work)
    watch = _Watch(client, timeout)
    try:
        return [_result(future, watch) for future in futures]
    finally:
        client.cancel([future for future in futures if not future.done()])


def _iter_files(
    paths: Sequence[str],
    query: _Query,
    block: int,
    client,
    api: bool,
    advance=None,
    timeout: float = DEFAULT_TIMEOUT,
    plan_here: bool = False,
) -> Generator[tuple[str, list], None, None]:
    """Each file's partition outputs, in input order, up to the first failing one: an
    InputError (nothing of the file read), or a _Done whose `error` follows its output.
    The consumer raises that error once the output before it is out, as in the
    one-process command; leaving early (an error, Ctrl-C, a closed generator) cancels the
    tasks still pending."""
    plans = _plans(paths, query, block, client, timeout, plan_here)
    if client is None:
        files = _graph(plans, query, api, _delayed)
        results = iter(dask.compute(*[part for parts in files for part in parts]))
        done = [
            (plan.label, [next(results) for _ in parts])
            for plan, parts in zip(plans, files)
        ]
        for path, outputs in done:
            yield path, _checked(outputs)
        return
    futures: list = []
    cluster = _Watch(client, timeout)

    def advanced(future, share: int) -> None:
        # Only a task that ran moves the bar: cancelled ones (Ctrl-C, an error) do not.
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
            client.cancel(pending)


def _checked(outputs: list) -> list:
    """The outputs up to the first that fails."""
    for index, output in enumerate(outputs):
        if isinstance(output, InputError) or output.error is not None:
            return outputs[: index + 1]
    return outputs


def _outputs(files: Generator[tuple[str, list], None, None]) -> Iterator[_Done]:
    """The outputs of the files in order; the first error is raised after the output
    found before it."""
    with contextlib.closing(
        files
    ):  # its pending tasks cancelled while the client is open
        for _, outputs in files:
            for output in outputs:
                if isinstance(output, InputError):
                    raise output
                yield output
                if output.error is not None:
                    raise output.error


def _expand(paths) -> list[str]:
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
            fs, _, _ = fsspec.core.get_fs_token_paths(path)
            out.extend(sorted(fs.unstrip_protocol(p) for p in fs.glob(path)) or [path])
    return out


def _patterns(patterns) -> tuple[tuple, tuple]:
    if isinstance(patterns, (bytes, bytearray, memoryview, str)):
        patterns = [patterns]
    names, sequences = [], []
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


def _block_bytes(block_size: Union[int, str]) -> int:
    block = (
        dask.utils.parse_bytes(block_size)
        if isinstance(block_size, str)
        else int(block_size)
    )
    if block < 1:
        raise ValueError("block_size must be at least 1 byte")
    return block


def search(
    paths,
    patterns,
    max_mismatches: int,
    *,
    client=None,
    block_size: Union[int, str] = DEFAULT_BLOCK_SIZE,
    strand: str = "both",
    degenerate: bool = False,
    ignore_case: bool = False,
    raw: bool = False,
    compute: bool = True,
    bases: bool = False,
    timeout: float = DEFAULT_TIMEOUT,
    order: str = "start",
):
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
    query = _Query(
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

        public = dask.delayed(_public, pure=False)
        files = _graph(_plans(paths, query, block, client), query, True, _delayed)
        return dd.from_delayed(
            [public(p) for parts in files for p in parts],
            meta=_empty(),
            verify_meta=False,
        )
    with _Interrupts() if client is not None else contextlib.nullcontext():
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


@contextlib.contextmanager
def _cluster(address: str, threads: Optional[int]):
    """A client of the scheduler at ADDRESS, or of a LocalCluster of N worker processes
    (local:N) that splits the run's threads between them and closes after the run."""
    from distributed import Client, LocalCluster

    if address.startswith("local:"):
        count = address[len("local:") :]
        if not count.isdigit() or int(count) < 1:
            raise InputError(
                f"--scheduler local:N needs a number of workers N >= 1, not {address!r}"
            )
        workers = int(count)
        total = threads or len(os.sched_getaffinity(0))
        # The workers share our terminal's process group: Ctrl-C reaches them too, and they
        # leave it to us (dask_setup below), who cancel their tasks and close them.
        cluster = LocalCluster(
            n_workers=workers,
            threads_per_worker=max(1, total // workers),
            processes=True,
            dashboard_address=":0",
            silence_logs=_SILENT,
            preload=[__name__],
        )
        with cluster, Client(cluster) as client:
            _Interrupts.check()
            yield client
        return
    try:
        client = Client(address, timeout="10s")
    except (OSError, ValueError) as error:
        raise InputError(
            f"cannot reach the Dask scheduler at {address}: {error}"
        ) from None
    with client:
        yield client


def dask_setup(worker) -> None:
    """Run by the workers of a ``local:N`` cluster as they start (Dask's preload hook):
    Ctrl-C at the terminal is the command's to handle, not theirs."""
    if threading.current_thread() is threading.main_thread():
        signal.signal(signal.SIGINT, signal.SIG_IGN)


@contextlib.contextmanager
def _quiet_dask():
    """The command speaks in one-line errors: Dask's log lines (a worker restarted, tasks
    cancelled by Ctrl-C, a lost scheduler, with tracebacks) and warnings would only add
    noise to standard error. Its loggers each have their own level, so each is raised."""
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
    _previous = None

    def __enter__(self):
        cls = type(self)
        if cls._depth == 0 and threading.current_thread() is threading.main_thread():
            cls.caught = False
            cls._previous = signal.signal(signal.SIGINT, cls._note)
        cls._depth += 1
        return self

    def __exit__(self, *exc) -> None:
        cls = type(self)
        cls._depth -= 1
        if cls._depth == 0 and cls._previous is not None:
            signal.signal(signal.SIGINT, cls._previous)
            cls._previous = None
            if exc[0] is None:
                cls.check()

    @classmethod
    def _note(cls, *_) -> None:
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

    _EVERY = 0.5  # seconds between two questions to the scheduler about its workers

    def __init__(self, client, timeout: float) -> None:
        self.client = client
        self.timeout = timeout
        self._asked = time.monotonic()
        self._alone_since: Optional[float] = None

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
        if now - self._asked < self._EVERY:
            return
        self._asked = now
        try:
            workers = self.client.nthreads()
        except (OSError, *_cluster_errors()):
            raise self.lost() from None
        if workers:
            self._alone_since = None
        elif self._alone_since is None:
            self._alone_since = now
        elif now - self._alone_since >= self.timeout:
            raise ClusterError(
                f"the Dask cluster at {self.address} has had no workers for "
                f"{self.timeout:g} s; giving up (--dask-timeout)"
            )


def _result(future, watch: _Watch):
    """A future's result, waited for in short steps so that Ctrl-C and a failing cluster
    are seen. (Polling, since `Future.result(timeout=...)` can lose the result when its
    timeout races the task.)"""
    while not future.done():
        watch()
        time.sleep(0.01)
    _Interrupts.check()
    from distributed import CancelledError

    try:
        return future.result()
    except CancelledError:  # not by this run, which cancels only the futures it leaves
        raise watch.lost() from None


def run_command(
    options: RunOptions,
    scheduler: str,
    sink,
    paths,
    *,
    threads: Optional[int] = None,
    progress: bool = False,
    stats: bool = False,
    timeout: float = DEFAULT_TIMEOUT,
) -> int:
    """`korvane search --scheduler ...`: the output of the one-process command, handed to
    `sink` in input order as the cluster finishes each file; returns the exit status, 0
    or 1. The command commits the output. The header waits until the cluster is reached, so
    a run refused for its scheduler writes nothing."""
    if "-" in paths:
        raise InputError("--scheduler cannot read standard input; name the files")
    started = time.perf_counter()
    records = nbytes = hits = 0
    bar = Progress(paths, progress)

    def advance(share: int) -> None:
        bar.update(_Read(share), finished=True)

    try:
        with _quiet_dask(), _Interrupts(), _cluster(scheduler, threads) as client:
            sink.header()
            for done in _outputs(
                _iter_files(
                    paths,
                    options,
                    options.chunk_size,
                    client,
                    False,
                    advance if progress else None,
                    timeout,
                    scheduler.startswith("local:"),
                )
            ):
                replay(done.items, sink)
                records += done.records
                nbytes += done.bytes
                hits += done.hits
    except ClusterError as error:
        raise InputError(f"the Dask cluster failed: {error}") from None
    except (OSError, TimeoutError, *_cluster_errors()) as error:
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


class _Read:
    """The command's progress bar counts a source's bytes read; here, a finished task's
    share of its file."""

    def __init__(self, count: int) -> None:
        self.bytes_read = count


def _cluster_errors() -> tuple:
    """What Dask raises when the cluster, not an input, fails."""
    from distributed import CancelledError
    from distributed.comm import CommClosedError
    from distributed.scheduler import KilledWorker

    return (CancelledError, CommClosedError, KilledWorker)
