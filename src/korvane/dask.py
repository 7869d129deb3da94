"""Search many or large files on a Dask cluster, with the rows the `korvane` command prints.

The work is cut into tasks that the Dask scheduler spreads over its workers; korvane writes
no scheduler of its own. A large uncompressed file is cut into blocks of about
``block_size`` that overlap by the longest pattern's length - 1, and each block keeps only
the hits that start in its own part, so no hit is lost or reported twice at a block edge.
A FASTA block knows its records and offsets through a samtools-style ``.fai`` index (name,
length, offset, line bases, line width): read when it exists beside the file, else built by
one pass over the file and written beside it when the folder is writable (otherwise kept
in memory for the run). FASTQ files, compressed files, files no larger than a block and
FASTA files whose layout an index cannot describe are one task each, read by the command's
own reader. Every task searches with the command's prepared patterns, using its worker's
threads, so the rows are the command's rows whatever the cluster.
"""

from __future__ import annotations

import contextlib
import dataclasses
import glob
import logging
import os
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
import pandas as pd

from korvane._hits import HitBatch
from korvane._pattern_checks import pattern_warnings
from korvane._output import Collect, replay, rows_of, text_of
from korvane._progress import Progress
from korvane._readers import InputError, Piece, Source, check_readable, decode_name
from korvane._run import Run, RunOptions, search_source
from korvane._strands import PatternSearch, RecordHits, Segments, merge_parts, segment_hits

__all__ = ["search", "InputError", "ClusterError", "DEFAULT_BLOCK_SIZE", "DEFAULT_TIMEOUT"]

COLUMNS = ("record", "pattern", "strand", "start", "end", "mismatches", "matched")
DEFAULT_BLOCK_SIZE = "256MiB"
# Seconds a run waits for a cluster left without workers before it fails.
DEFAULT_TIMEOUT = 60.0

_INDEX_SUFFIX = ".fai"
# The only bytes the index pass accepts in sequence lines (headers may hold any). A file
# with any other byte there (a carriage return, a control byte, non-ASCII) is searched whole
# by the command's reader, which parses or rejects it exactly as the one-process command.
_PLAIN_TEXT = bytes([9, 10]) + bytes(range(32, 127))
_NOT_PLAIN = np.ones(256, np.bool_)
_NOT_PLAIN[np.frombuffer(_PLAIN_TEXT, np.uint8)] = False
# How .fai files are read and written: names are the command's (UTF-8, any byte kept).
_INDEX_ENCODING, _INDEX_ERRORS = "utf-8", "surrogateescape"
_SCAN_CHUNK = 16 << 20
_MAGIC = (b"\x1f\x8b", b"BZh", b"\xfd7zXZ\x00", b"\x28\xb5\x2f\xfd")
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


def _frame(batches: Sequence[HitBatch], patterns: Sequence[str]) -> pd.DataFrame:
    """Hit batches as a DataFrame, 0-based half-open as the command's JSON lines."""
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


def _empty() -> pd.DataFrame:
    return _frame([], [])


# ---------------------------------------------------------------------------------------
# Files, the FASTA index and blocks


@dataclasses.dataclass(frozen=True)
class _IndexEntry:
    """One line of a .fai index."""

    name: str  # the first word of the header, as the command names records
    length: int
    offset: int  # byte offset of the first base
    line_bases: int
    line_width: int

    def byte_of(self, base: int) -> int:
        """Byte offset of a base; for base == length, the byte after the last base."""
        if self.line_bases == 0 or base == 0:
            return self.offset
        line, column = divmod(base, self.line_bases)
        if column == 0 and base == self.length:
            return self.offset + (line - 1) * self.line_width + self.line_bases
        return self.offset + line * self.line_width + column


def _plain_path(path: str) -> str:
    return path[len("file://"):] if path.startswith("file://") else path


def _is_local(path: str) -> bool:
    protocol, _ = fsspec.core.split_protocol(path)
    return protocol in (None, "file")


def _open(path: str):
    return fsspec.open(path, "rb").open()


def _read_index(path: str, size: int) -> Optional[list[_IndexEntry]]:
    """The .fai beside the file, when there is one, not older than the file, that fits."""
    try:
        fs, _, (plain,) = fsspec.core.get_fs_token_paths(path)
        index_time = fs.info(plain + _INDEX_SUFFIX).get("mtime")
        data_time = fs.info(plain).get("mtime")
        if index_time is not None and data_time is not None:
            if float(index_time) < float(data_time):
                return None
        with fsspec.open(path + _INDEX_SUFFIX, "rt", encoding=_INDEX_ENCODING,
                         errors=_INDEX_ERRORS) as handle:
            entries = []
            for line in handle:
                name, *numbers = line.rstrip("\n").split("\t")
                if len(numbers) != 4:
                    return None
                entries.append(_IndexEntry(name, *map(int, numbers)))
    except (OSError, ValueError, TypeError):
        return None
    for entry in entries:
        if entry.length and (entry.line_bases < 1 or entry.line_width != entry.line_bases + 1):
            return None  # line ends other than '\n': the command's reader handles those
    if not entries or entries[-1].byte_of(entries[-1].length) > size:
        return None
    return entries


# Indexes built by this process, keyed by the file's path, size and modification time: a
# run never writes beside its inputs (an index there would be taken for an input by the
# next glob), and the tasks of a file reuse its index instead of building it again.
_BUILT: OrderedDict = OrderedDict()
_BUILT_LOCK = threading.Lock()


def _stamp(path: str) -> Optional[tuple]:
    if not _is_local(path):
        return None
    status = os.stat(_plain_path(path))
    return (os.path.realpath(_plain_path(path)), status.st_size, status.st_mtime_ns)


def _built_index(path: str) -> Optional[list["_IndexEntry"]]:
    stamp = _stamp(path)
    with _BUILT_LOCK:
        return None if stamp is None else _BUILT.get(stamp)


def _keep_index(path: str, entries: Sequence["_IndexEntry"]) -> None:
    stamp = _stamp(path)
    if stamp is None:
        return
    with _BUILT_LOCK:
        _BUILT[stamp] = list(entries)
        while len(_BUILT) > 64:
            _BUILT.popitem(last=False)


class _Irregular(Exception):
    """The file is not a FASTA file the blocks can read exactly like the command does."""


class _IndexBuilder:
    """One pass over a FASTA file, chunk by chunk: it accepts records whose lines all have
    one width but the last, '\\n' line ends, no blank line and only plain text; anything
    else raises _Irregular."""

    def __init__(self) -> None:
        self.entries: list[_IndexEntry] = []
        self.record: Optional[list] = None  # name, offset, line bases, length, closed
        self.pending: Optional[int] = None  # file offset of an unfinished line
        self.pending_header: Optional[bytearray] = None

    def _finish_record(self) -> None:
        if self.record is not None:
            name, offset, bases, length, _ = self.record
            self.entries.append(_IndexEntry(name, length, offset, bases, bases + 1 if bases else 0))
        self.record = None

    def _header(self, text: bytes, offset: int) -> None:
        self._finish_record()
        self.record = [decode_name(text), offset, 0, 0, False]

    def _sequence(self, lengths: np.ndarray) -> None:
        if not len(lengths):
            return
        record = self.record
        if record is None or record[4] or not lengths.all():
            raise _Irregular  # text before the first header, a line after a short one, a blank line
        if not record[2]:
            record[2] = int(lengths[0])
        width = record[2]
        if (lengths[:-1] != width).any() or lengths[-1] > width:
            raise _Irregular
        record[4] = bool(lengths[-1] < width)
        record[3] += int(lengths.sum())

    def _lines(self, first_bytes: np.ndarray, starts: np.ndarray, ends: np.ndarray, text) -> None:
        """Complete lines [starts, ends) of the file; text(i) gives line i's bytes."""
        heads = np.flatnonzero(first_bytes == ord(">")).tolist()
        previous = 0
        for head in heads:
            self._sequence(ends[previous:head] - starts[previous:head])
            self._header(text(head)[1:], int(ends[head]) + 1)
            previous = head + 1
        self._sequence(ends[previous:] - starts[previous:])

    def feed(self, chunk: bytes, position: int) -> None:
        data = np.frombuffer(chunk, np.uint8)
        breaks = np.flatnonzero(data == 10)
        starts = np.concatenate(([0], breaks + 1))
        complete = len(breaks)
        if chunk.translate(None, _PLAIN_TEXT):
            self._check_plain(data, starts)
        line_starts = starts[:complete] + position
        line_ends = breaks + position
        first_bytes = data[starts[:complete]].copy()
        carried = b""
        if complete and self.pending is not None:
            # The chunk's first line began in an earlier chunk.
            line_starts[0] = self.pending
            first_bytes[0] = ord(">") if self.pending_header is not None else 0
            carried = bytes(self.pending_header or b"")

        def text(i: int) -> bytes:
            lo, hi = int(starts[i]), int(breaks[i])
            return carried + chunk[lo:hi] if i == 0 and carried else chunk[lo:hi]

        self._lines(first_bytes, line_starts, line_ends, text)
        # The unfinished last line.
        if complete:
            tail = int(starts[-1])
            self.pending, self.pending_header = None, None
            if tail < len(chunk):
                self.pending = position + tail
                if chunk[tail] == ord(">"):
                    self.pending_header = bytearray(chunk[tail:])
        elif chunk:
            if self.pending is None:
                self.pending = position
                if chunk[0] == ord(">"):
                    self.pending_header = bytearray()
            if self.pending_header is not None:
                self.pending_header += chunk

    def _check_plain(self, data: np.ndarray, starts: np.ndarray) -> None:
        """Bytes other than plain text are allowed in header lines only."""
        bad = np.flatnonzero(_NOT_PLAIN[data])
        line = np.searchsorted(starts, bad, side="right") - 1
        first = data[starts[line]]
        continued = line == 0
        if self.pending is not None:  # the chunk's first line began earlier
            first = np.where(continued, ord(">") if self.pending_header is not None else 0,
                             first)
        if (first != ord(">")).any():
            raise _Irregular

    def close(self, size: int) -> list[_IndexEntry]:
        if self.pending is not None:  # a last line without a line break
            is_header = self.pending_header is not None
            # A header's record would start after its line break: at the end of the file.
            end = size - 1 if is_header else size
            self._lines(np.array([ord(">") if is_header else 0]), np.array([self.pending]),
                        np.array([end]), lambda i: bytes(self.pending_header or b""))
        if self.record is None:
            raise _Irregular  # empty, or no header at all
        self._finish_record()
        return self.entries


def _build_index(handle, chunk_size: int = _SCAN_CHUNK) -> list[_IndexEntry]:
    """The index of a FASTA file read from `handle`, or _Irregular."""
    builder = _IndexBuilder()
    position = 0
    while True:
        chunk = handle.read(chunk_size)
        if not chunk:
            return builder.close(position)
        builder.feed(chunk, position)
        position += len(chunk)


@dataclasses.dataclass(frozen=True)
class _Segment:
    """Bases [lo, hi) of one record, read up to ``read_hi`` (hi plus the overlap)."""

    entry: _IndexEntry
    lo: int
    hi: int
    read_hi: int


@dataclasses.dataclass(frozen=True)
class _Task:
    """One Dask task's share of a file."""

    path: str  # as the workers open it: absolute, or a URL
    label: str  # as the user gave it, for rows and messages
    kind: str  # "whole": the file, by the command's reader; "records": whole FASTA records;
    #            "piece": bases of one FASTA record; "raw": bytes of a file searched --raw
    segments: tuple = ()  # _Segment for FASTA, (lo, hi, read_hi) for raw
    piece_of: Optional[int] = None  # the record (or raw file: -1) split over several tasks


@dataclasses.dataclass
class _FilePlan:
    path: str
    label: str
    tasks: list = dataclasses.field(default_factory=list)
    error: Optional[InputError] = None
    sizes: list = dataclasses.field(default_factory=list)  # each task's share of the file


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
    if task.kind == "raw":
        return task.segments[0][1] - task.segments[0][0]
    return sum(segment.hi - segment.lo for segment in task.segments)


def _spans(length: int, block: int) -> list[tuple[int, int]]:
    count = -(-length // block)
    bounds = [length * i // count for i in range(count + 1)]
    return list(zip(bounds, bounds[1:]))


def _cut_fasta(path: str, label: str, entries: Sequence[_IndexEntry], block: int, overlap: int) -> list[_Task]:
    """Small records grouped into tasks of about ``block`` bases; a longer record cut into
    pieces of about ``block`` bases, each read with ``overlap`` bases past its end."""
    tasks: list[_Task] = []
    group: list[_Segment] = []
    bases = 0
    for number, entry in enumerate(entries):
        if group and (entry.length > block or bases + entry.length > block):
            tasks.append(_Task(path, label, "records", tuple(group)))
            group, bases = [], 0
        if entry.length > block:
            tasks.extend(
                _Task(path, label, "piece", (_Segment(entry, lo, hi, min(entry.length, hi + overlap)),),
                      piece_of=number)
                for lo, hi in _spans(entry.length, block))
        else:
            group.append(_Segment(entry, 0, entry.length, entry.length))
            bases += entry.length
    if group:
        tasks.append(_Task(path, label, "records", tuple(group)))
    return tasks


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
    """What to run for one file. It runs on a worker, since the workers read the files."""
    plan = _FilePlan(path, label)
    try:
        size = _file_size(path, label)
        with _open(path) as handle:
            head = handle.read(8)
        if size <= block or head.startswith(_MAGIC):
            plan.tasks.append(_Task(path, label, "whole"))
        elif raw:
            plan.tasks.extend(_Task(path, label, "raw", ((lo, hi, min(size, hi + overlap)),), piece_of=-1)
                              for lo, hi in _spans(size, block))
        else:
            entries = None
            if head.startswith(b">"):
                entries = _read_index(path, size) or _built_index(path)
            if entries is None and head.startswith(b">"):
                try:
                    with _open(path) as handle:
                        entries = _build_index(handle)
                    _keep_index(path, entries)
                except _Irregular:
                    entries = None
            if entries is None:
                plan.tasks.append(_Task(path, label, "whole"))
            else:
                plan.tasks.extend(_cut_fasta(path, label, entries, block, overlap))
        plan.sizes = _shares(size, [_bases(t) for t in plan.tasks] if plan.tasks[1:] else [1])
    except InputError as error:
        plan.tasks, plan.error = [], error
    except OSError as error:
        plan.tasks, plan.error = [], _os_error(label, error)
    return plan


def _os_error(path: str, error: OSError) -> InputError:
    if isinstance(error, FileNotFoundError):
        return InputError(f"{path}: No such file or directory")
    return InputError(f"{path}: {error.strerror or error}")


# ---------------------------------------------------------------------------------------
# Tasks


class _StaleIndex(Exception):
    """The bytes an index points at are not what it describes."""


def _check_record(path: str, entry: _IndexEntry, header: bytes, data: bytes, bases: bytes,
                  lo: int, hi: int) -> str:
    if (not header.startswith(b">") or decode_name(header[1:]) != entry.name
            or len(bases) != hi - lo or b"\n>" in data or data.translate(None, _PLAIN_TEXT)):
        raise InputError(f"{path}: does not match its index {path}{_INDEX_SUFFIX}; "
                         "remove the index and run again")
    return entry.name


def _read_records(handle, path: str, segments: Sequence[_Segment]) -> list[Piece]:
    """Whole records read in one span, from the first header to the last base."""
    start = _header_start(handle, segments[0].entry)
    end = segments[-1].entry.byte_of(segments[-1].entry.length)
    handle.seek(start)
    data = handle.read(end - start)
    out = []
    for segment in segments:
        entry = segment.entry
        first, last = entry.offset - start, entry.byte_of(entry.length) - start
        # The header's line break is just before the first base (none for a last header
        # that ends the file).
        header_end = first - 1 if data[first - 1:first] == b"\n" else first
        header = data[data.rfind(b"\n", 0, header_end) + 1:header_end]
        bases = data[first:last].replace(b"\n", b"")
        name = _check_record(path, entry, header, data[first:last], bases, 0, entry.length)
        out.append(Piece(name, 0, bases, True))
    return out


def _header_start(handle, entry: _IndexEntry) -> int:
    """Byte offset where the header line before a record's first base begins."""
    end = entry.offset - 1  # the header's line break
    step = 4096
    while True:
        lo = max(0, end - step)
        handle.seek(lo)
        cut = handle.read(end - lo).rfind(b"\n")
        if cut >= 0 or lo == 0:
            return lo + cut + 1
        step *= 4


def _read_piece(handle, path: str, segment: _Segment) -> bytes:
    entry = segment.entry
    start = _header_start(handle, entry)
    handle.seek(start)
    header = handle.read(entry.offset - 1 - start)
    first, last = entry.byte_of(segment.lo), entry.byte_of(segment.read_hi)
    handle.seek(first)
    data = handle.read(last - first)
    bases = data.replace(b"\n", b"")
    _check_record(path, entry, header, data, bases, segment.lo, segment.read_hi)
    return bases


def _run_task(task: _Task, query: _Query, api: bool):
    """One task's output (_Done, or _PieceHits for a piece of a split record), or the
    InputError of its file as a value: the first failing file in input order is the one
    reported, whatever finished first."""
    try:
        search = _prepared(query)
        if task.kind == "whole":
            done = _run_whole(task.path, task.label, query, search)
        elif task.kind == "records":
            with _open(task.path) as handle:
                batch = _read_records(handle, task.label, task.segments)
            run = Run(search, Collect(query.count), query.order)
            run.search_block(batch)
            done = _done(run)
        else:
            with _open(task.path) as handle:
                if task.kind == "raw":
                    ((lo, hi, read_hi),) = task.segments
                    handle.seek(lo)
                    name, text = task.label, handle.read(read_hi - lo)
                else:
                    (segment,) = task.segments
                    lo, hi, read_hi = segment.lo, segment.hi, segment.read_hi
                    name, text = segment.entry.name, _read_piece(handle, task.label, segment)
            found = search.block_hits(text, Segments.of([len(text)], [lo], [hi - lo]))
            if query.count:
                return _PieceHits(name, None, search.counts(found, 1)[0], hi - lo, len(found.start))
            hits = segment_hits(search, text, found, 0, len(found.start), True)
            return _PieceHits(name, hits, None, hi - lo, len(found.start))
    except InputError as error:
        return error
    except OSError as error:
        return _os_error(task.label, error)
    return _finish(done, search, api)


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
    source.path = source.label = label  # rows and messages name the file as it was given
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
    return _finish(_Done(sink.items, 1, sum(p.bytes for p in pieces_found), found), search, api)


def _finish(done: _Done, search: PatternSearch, api: bool):
    """For the Python API, the rows become a DataFrame where they were found."""
    if api:
        done.items = [_frame([item[1] for item in done.items], search.names)]
    return done


def _fail(sealed: _Sealed) -> InputError:
    return sealed.values[0]


def _public(done) -> pd.DataFrame:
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
        if task.piece_of is not None and groups and groups[-1][0].piece_of == task.piece_of:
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


def _graph(plans: Sequence[_FilePlan], query: _Query, api: bool, submit,
           watch=None) -> list:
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
                parts.append(submit(_join_sealed, runs, _Sealed(query, api)))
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


def _plans(paths: Sequence[str], query: _Query, block: int, client,
           timeout: float = DEFAULT_TIMEOUT) -> list[_FilePlan]:
    plan = dask.delayed(_plan_file, pure=False)
    work = [plan(_absolute(path), path, block, query.overlap, query.raw) for path in paths]
    if client is None:
        return list(dask.compute(*work))
    futures = client.compute(work)
    watch = _Watch(client, timeout)
    try:
        return [_result(future, watch) for future in futures]
    finally:
        client.cancel([future for future in futures if not future.done()])


def _iter_files(paths: Sequence[str], query: _Query, block: int, client, api: bool,
                advance=None, timeout: float = DEFAULT_TIMEOUT
                ) -> Generator[tuple[str, list], None, None]:
    """Each file's partition outputs, in input order, up to the first failing one: an
    InputError (nothing of the file read), or a _Done whose `error` follows its output.
    The consumer raises that error once the output before it is out, as in the
    one-process command; leaving early (an error, Ctrl-C, a closed generator) cancels the
    tasks still pending."""
    plans = _plans(paths, query, block, client, timeout)
    if client is None:
        files = _graph(plans, query, api, _delayed)
        results = iter(dask.compute(*[part for parts in files for part in parts]))
        done = [(plan.label, [next(results) for _ in parts]) for plan, parts in zip(plans, files)]
        for path, outputs in done:
            yield path, _checked(outputs)
        return
    futures: list = []
    cluster = _Watch(client, timeout)

    def advanced(future, share: int) -> None:
        # Only a task that ran moves the bar: cancelled ones (Ctrl-C, an error) do not.
        future.add_done_callback(lambda done: done.status == "finished" and advance(share))

    try:
        futures = _graph(plans, query, api,
                         lambda function, *args: client.submit(function, *args, pure=False),
                         None if advance is None else advanced)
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
            return outputs[:index + 1]
    return outputs


def _outputs(files: Generator[tuple[str, list], None, None]) -> Iterator[_Done]:
    """The outputs of the files in order; the first error is raised after the output
    found before it."""
    with contextlib.closing(files):  # its pending tasks cancelled while the client is open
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
    block = dask.utils.parse_bytes(block_size) if isinstance(block_size, str) else int(block_size)
    if block < 1:
        raise ValueError("block_size must be at least 1 byte")
    return block


def search(paths, patterns, max_mismatches: int, *, client=None,
           block_size: Union[int, str] = DEFAULT_BLOCK_SIZE, strand: str = "both",
           degenerate: bool = False, ignore_case: bool = False, raw: bool = False,
           order: str = "start", compute: bool = True, bases: bool = False):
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
    once (FASTA indexes read or built) and the lazy Dask DataFrame is returned, a partition
    per block or per record split over blocks.

    Raises InputError, whose message is the command's and names the file, when a file
    cannot be read or parsed.
    """
    names, sequences = _patterns(patterns)
    if isinstance(max_mismatches, bool) or not isinstance(max_mismatches, int):
        raise TypeError("max_mismatches must be an int")
    if max_mismatches < 0:
        raise ValueError("max_mismatches must be non-negative")
    if strand not in ("both", "forward", "reverse"):
        raise ValueError(f"strand must be 'both', 'forward' or 'reverse', not {strand!r}")
    strands = {"both": ("+", "-"), "forward": ("+",), "reverse": ("-",)}[strand]
    if raw:
        strands = ("+",)
    if order not in ("start", "pattern"):
        raise ValueError(f"order must be 'start' or 'pattern', not {order!r}")
    query = _Query(names, sequences, max_mismatches, strands, bool(degenerate), bool(ignore_case),
                   bool(raw), bases=bool(bases), order=order)
    query.prepare(1)  # a bad pattern fails here, once, not in every task
    for message in pattern_warnings(names, sequences, max_mismatches, strands=strands,
                                    degenerate=bool(degenerate), ignore_case=bool(ignore_case),
                                    bases=bool(bases), degenerate_hint="pass degenerate=True",
                                    budget_name="max_mismatches",
                                    case_hint="pass ignore_case=True"):
        warnings.warn(message, UserWarning, stacklevel=2)
    client = _default_client(client)
    paths = _expand(paths)
    for path in paths:  # the command's messages; what a worker then fails to open, it cannot see
        if _is_local(path):
            check_readable(_plain_path(path))
    block = _block_bytes(block_size)
    if not compute:
        import dask.dataframe as dd

        public = dask.delayed(_public, pure=False)
        files = _graph(_plans(paths, query, block, client), query, True, _delayed)
        return dd.from_delayed([public(p) for parts in files for p in parts], meta=_empty(),
                               verify_meta=False)
    with _Interrupts() if client is not None else contextlib.nullcontext():
        frames = [done.items[0] for done in _outputs(_iter_files(paths, query, block, client,
                                                                 True))]
    return pd.concat([_empty(), *frames], ignore_index=True)


# ---------------------------------------------------------------------------------------
# The command's --scheduler


@contextlib.contextmanager
def _cluster(address: str, threads: Optional[int]):
    """A client of the scheduler at ADDRESS, or of a LocalCluster of N worker processes
    (local:N) that splits the run's threads between them and closes after the run."""
    from distributed import Client, LocalCluster

    if address.startswith("local:"):
        count = address[len("local:"):]
        if not count.isdigit() or int(count) < 1:
            raise InputError(f"--scheduler local:N needs a number of workers N >= 1, "
                             f"not {address!r}")
        workers = int(count)
        total = threads or len(os.sched_getaffinity(0))
        # The workers share our terminal's process group: Ctrl-C reaches them too, and they
        # leave it to us (dask_setup below), who cancel their tasks and close them.
        cluster = LocalCluster(n_workers=workers, threads_per_worker=max(1, total // workers),
                               processes=True, dashboard_address=":0",
                               silence_logs=_SILENT, preload=[__name__])
        with cluster, Client(cluster) as client:
            _Interrupts.check()
            yield client
        return
    try:
        client = Client(address, timeout="10s")
    except (OSError, ValueError) as error:
        raise InputError(f"cannot reach the Dask scheduler at {address}: {error}") from None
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

    names = ["distributed"] + [name for name in logging.root.manager.loggerDict
                               if name.startswith("distributed.")]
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
        return ClusterError(f"lost the connection to the Dask scheduler at {self.address}")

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
            raise ClusterError(f"the Dask cluster at {self.address} has had no workers for "
                               f"{self.timeout:g} s; giving up (--dask-timeout)")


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


def run_command(options: RunOptions, scheduler: str, sink, paths, *,
                threads: Optional[int] = None, progress: bool = False,
                stats: bool = False, timeout: float = DEFAULT_TIMEOUT) -> int:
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
            for done in _outputs(_iter_files(paths, options, options.chunk_size, client, False,
                                             advance if progress else None, timeout)):
                replay(done.items, sink)
                records += done.records
                nbytes += done.bytes
                hits += done.hits
    except ClusterError as error:
        raise InputError(f"the Dask cluster failed: {error}") from None
    except (OSError, TimeoutError, *_cluster_errors()) as error:
        raise InputError(f"the Dask cluster failed: {type(error).__name__}: {error}") from None
    finally:
        bar.close()
    if stats:
        seconds = time.perf_counter() - started
        rate = nbytes / seconds / 1e9 if seconds > 0 else 0.0
        sys.stderr.write(f"korvane: {records} records, {nbytes} bytes, {hits} hits, "
                         f"{seconds:.3f} s, {rate:.3f} GB/s\n")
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
