"""The search run over files: the reading, the search and the sink meet here, and only here.

The readers (`korvane._readers`) yield text: stretches of FASTA or raw text, buffers of
whole FASTQ records (and pieces of records, for the Dask path's raw blocks). The run owns
the loop: it cuts every kind of input into stretches sized to the density of their hits (a
single long FASTQ read too), hands each to the strand search (`korvane._strands`), puts
the hits of each record in row order and hands them to a sink (`korvane._sinks.Sink`):
`begin()`, then `hits(HitBatch)` for rows or `counts(records, counts)` with counts only
(`sink.count` true), `end_file(path)` after each file, `finish()` at the end. The command,
the Python API and the Dask tasks all run it.

`RunOptions` is what a run needs, the checked query (small and frozen: it travels with
Dask tasks); `search_steps` is the per-file dispatch; `Run` assembles the hits of each
record from the blocks and scans searched.
"""

from __future__ import annotations

import contextlib
import io
import threading
import time
from collections.abc import Generator, Iterator, Sequence

from korvane import _engine
from korvane._hits import HitBatch
from korvane._query import ORDERS, Query
from korvane._readers import (
    FastaText,
    FastqBuffer,
    InputError,
    Piece,
    Searched,
    Source,
    fastq_buffers,
    mapped_fasta_stretches,
    mapped_raw_stretches,
    sniff_format,
    stream_fasta_stretches,
    stream_raw_stretches,
)
from korvane._sinks import Sink, kept_batch
from korvane._strands import (
    FastaScanner,
    PatternSearch,
    Scan,
    Segments,
)
from korvane._typing_lite import (
    TYPE_CHECKING,
    Any,
    Generic,
    NamedTuple,
    Protocol,
    TypeVar,
)

if TYPE_CHECKING:
    from typing import BinaryIO

_Item = TypeVar("_Item")


# What a run needs is the checked query (korvane._query): its patterns, rule and strands,
# and how the files are read.
RunOptions = Query

# Rows per HitBatch handed to the sink: with the chunk, this bounds what a run holds.
BATCH_ROWS = 1 << 16
# Hits a stretch of FASTA text may find, per byte of the chunk size: the scans' stretches
# shrink to keep a dense search's hits within this (64 MiB chunks: 1 M hits at a time,
# some 200 MB while they are put in order).
HITS_PER_CHUNK_BYTE = 1 / 64
# With --order pattern, a record's hits held in memory beyond this go to a temporary file.
SPILL_BYTES = 64 << 20

# Text searched per native call: the first calls are short, later ones grow (or shrink) so
# that each lasts about _SCAN_SECONDS, long enough to cost nothing per call and short
# enough for Ctrl-C and the progress bar.
_FIRST_SCAN = 8 * 2**20
_MOST_SCAN = 256 * 2**20
_LEAST_SCAN = 2**20
_SCAN_SECONDS = 0.05
# The least stretch a dense search's hits may shrink it to.
_LEAST_DENSE_SCAN = 4096


class StretchSizes:
    """Bytes of text for the next search of a stretch: doubled (or halved) so that a
    search lasts about _SCAN_SECONDS, and cut so that it finds about `most_hits` hits at
    most, at the density of hits of the last one. The first is small enough that a hit of
    every pattern at every position (`patterns` of them: patterns by strands) keeps
    within that."""

    def __init__(self, chunk_size: int, most_hits: int, patterns: int) -> None:
        self._chunk_size = chunk_size
        self._most_hits = most_hits
        worst = most_hits // max(1, patterns)
        self.size = max(_LEAST_DENSE_SCAN, min(chunk_size, _FIRST_SCAN, worst))

    @classmethod
    def of(cls, options: RunOptions, search: PatternSearch) -> StretchSizes:
        """The sizes of a run's stretches: about chunk_size / 64 hits at most each."""
        return cls(
            options.chunk_size,
            max(1, int(options.chunk_size * HITS_PER_CHUNK_BYTE)),
            len(search.patterns) * len(search.strands),
        )

    def update(self, seconds: float, scanned: int, hits: int) -> None:
        size = self.size
        if seconds < _SCAN_SECONDS / 2:
            size = min(self._chunk_size, _MOST_SCAN, 2 * size)
        elif seconds > 2 * _SCAN_SECONDS:
            size = max(min(self._chunk_size, _LEAST_SCAN), size // 2)
        if hits and scanned:
            size = min(size, max(_LEAST_DENSE_SCAN, self._most_hits * scanned // hits))
        self.size = size


# Counts carried from one stretch to the next past which numpy adds them: a loop over the
# 120,000 counts of 10,000 guides by strand by mismatch count took 6 ms a stretch (an
# eighth of a 6-thread scan's time), while a small run keeps numpy's import out.
_NUMPY_ADD_FROM = 4096


def _add_into(counts: Any, carried: Any) -> None:
    """counts[i] += carried[i] for every i of carried, int64 buffers (counts the longer:
    the first slot is the one carried into)."""
    if len(carried) < _NUMPY_ADD_FROM:
        for index, value in enumerate(carried):
            counts[index] += value
        return
    import numpy as np

    total = np.frombuffer(counts, np.int64, count=len(carried))
    total += np.frombuffer(carried, np.int64)


class RecordHits(Protocol):
    """What a run hands the hits of each record to, in place of its row order and sink,
    for a use of its own (`--records` marks the records with a hit, `korvane amplicon`
    pairs the primers' hits): the run still reads, dispatches and searches every file,
    and keeps its counts of records, bytes and hits."""

    def begin_record(self, name: str) -> None:
        """A record named `name` begins with no header of its own (a raw file's one
        record): the scans that follow give its hits in their slot 0."""

    def scanned(self, scan: Scan) -> None:
        """The hits of one searched stretch by record: slot 0 goes on with the record
        going on (none at a file's first stretch, unless one began), slot r + 1 is the
        record of header r (`scan.name(r)`); the last record ends in it when
        `scan.final`, else it goes on in the next stretch."""


class Run:
    """The record assembly: the hits of each searched chunk (a block of pieces, a scan of
    FASTA or FASTQ text), put in row order and handed to the sink in batches of at most
    BATCH_ROWS rows as they are found. Order "start": per record by start, then pattern,
    then strand ('+' first), which a stream keeps; "pattern": per record by pattern, then
    strand, then start, for which the hits of a record still going on are held (`_Held`)
    until it ends. With counts only, the sink gets each record's counts when it ends.

    The order and the matched texts (each window read on its strand) are made natively
    (`_engine.order_hits`) from the engine's own buffers: a FASTA scan's rows need no
    numpy."""

    def __init__(
        self,
        search: PatternSearch,
        sink: Sink,
        order: str = "start",
        going_on: str | None = None,
        records: RecordHits | None = None,
    ) -> None:
        """`going_on`: the record whose later pieces the run is handed first (a block of
        a file searched in blocks). `records`: the scans' hits go there instead of into
        rows (the sink is still begun, told of each file's end and finished)."""
        if order not in ORDERS:
            raise ValueError(f"order must be 'start' or 'pattern', not {order!r}")
        self.search = search
        self.sink = sink
        self.order = order
        self._begun = False
        self.records = 0
        self.bytes = 0
        self.hits = 0
        self._open: str | None = going_on  # the record going on from the last chunk
        self._held = _Held(sink) if order == "pattern" else None
        # With -c: counts of an unfinished record (a numpy array from a block, or the
        # int64 buffer of a scan's counts).
        self._counts: Any = None
        self._records = records

    def begin(self) -> None:
        """The run starts: the sink is told once, before the first file."""
        if not self._begun:
            self._begun = True
            self.sink.begin()

    def end_file(self, path: str) -> None:
        """The end of a file: a held record is written out, then the sink is told."""
        self._flush_held()
        self.sink.end_file(path)

    def finish(self) -> None:
        """The end of the run's input: a held record is written out, and the sink is told
        (after `begin`, when nothing began the run)."""
        self.begin()
        self._flush_held()
        self.sink.finish()

    def _flush_held(self) -> None:
        if self._held is not None:
            self._held.flush()

    def search_block(self, batch: list[Piece]) -> None:
        import numpy as np

        count = len(batch)
        lengths = np.fromiter((len(p.sequence) for p in batch), np.int64, count)
        offsets = np.fromiter((p.offset for p in batch), np.int64, count)
        finals = np.fromiter((p.final for p in batch), bool, count)
        overlap = self.search.overlap
        segments = Segments.of(
            lengths, offsets, np.where(finals, lengths, lengths - overlap)
        )
        block = batch[0].sequence if count == 1 else b"".join(p.sequence for p in batch)
        hits = self.search.block_hits(block, segments)
        self.bytes += int(lengths.sum()) - overlap * int(np.count_nonzero(offsets))
        self.records += int(np.count_nonzero(finals))
        self.hits += len(hits.start)
        if self.sink.count:
            self._count_rows(batch, self.search.counts(hits, count))
            return
        # Slots: the records of the block in order, slot 0 going on from the last block
        # when the block's first piece does not begin its record.
        begins = np.concatenate(([offsets[0] == 0], finals[:-1]))
        slot_of = np.cumsum(begins) - 1 + (offsets[0] != 0)
        firsts = np.flatnonzero(begins).tolist()
        going_on = bool(offsets[0] != 0)

        def name_of(slot: int) -> str:
            if going_on:
                slot -= 1
            return (self._open or "") if slot < 0 else batch[firsts[slot]].name

        self._chunk(
            slot_of[hits.segment],
            hits.strand * len(self.search.patterns) + hits.pattern,
            hits.start,
            hits.mismatches,
            block,
            hits.window,
            name_of,
            int(slot_of[-1]) + 1,
            going_on,
            not finals[-1],
        )
        self._open = None if finals[-1] else batch[-1].name

    def begin_record(self, name: str) -> None:
        """A record named `name` begins: the scans that follow give its hits in their
        slot 0 (a raw file's one record)."""
        self._open = name
        self.records += 1
        if self._records is not None:
            self._records.begin_record(name)

    def add_scan(self, scan: Scan) -> None:
        """The hits of a stretch of a FASTA text (or a buffer of FASTQ records): its slot 0
        goes on with the open record, slot r + 1 is the record of header r."""
        name_of = scan.name
        patterns, strands = len(self.search.patterns), len(self.search.strands)
        records = len(scan.headers)
        lengths = scan.lengths
        self.bytes += int(lengths.sum()) if hasattr(lengths, "sum") else sum(lengths)
        self.records += records
        self.hits += len(scan.start)
        if self._records is not None:
            self._records.scanned(scan)
            return
        if self.sink.count:
            self._count_slots(
                scan, records, patterns * strands * (1 + self.search.mismatch_columns)
            )
            return
        opened = self._open or ""
        window = scan.window
        self._chunk(
            scan.record,
            scan.pattern,
            scan.start,
            scan.mismatches,
            scan.matched if window is None else scan.text,
            window,
            lambda slot: opened if slot == 0 else name_of(slot - 1),
            records + 1,
            True,
            not scan.final,
        )
        if scan.final:
            self._open = None
        elif records:
            self._open = name_of(records - 1)

    def _count_slots(self, scan: Scan, records: int, width: int) -> None:
        """-c: the counts of a scan's slots (`width` per slot: pattern by strand by the
        hits and their numbers per mismatch count); slot 0 goes on with the open record
        (none at the file's first stretch), the last goes on in the next stretch unless
        this one is the file's last."""
        counts = _engine.count_hits(
            scan.record,
            scan.pattern,
            records + 1,
            len(self.search.patterns),
            len(self.search.strands),
            scan.mismatches,
            self.search.mismatch_columns,
        )
        first = 0 if self._open is not None else 1
        if first == 0 and self._counts is not None:
            _add_into(counts, self._counts)
        ended = records + 1 if scan.final else records
        if ended > first:
            names = [
                scan.name(slot - 1) if slot else self._open or ""
                for slot in range(first, ended)
            ]
            self.sink.counts(names, counts[first * width : ended * width])
            self._counts = None
        if ended <= records and records >= first:
            self._counts = counts[records * width : (records + 1) * width]
            if records:
                self._open = scan.name(records - 1)
        if scan.final:
            self._open = None

    def _chunk(
        self,
        slot: Any,
        pattern: Any,
        start: Any,
        mismatches: Any,
        text: Any,
        window: Any,
        name_of: Any,
        slots: int,
        first_goes_on: bool,
        last_goes_on: bool,
    ) -> None:
        """The hits of one searched chunk: `slot` numbers the chunk's records (0 to
        slots - 1, in order), `pattern` is the strand search's combined index (strand *
        patterns + pattern); `first_goes_on`: slot 0 is the record going on from the last
        chunk; `last_goes_on`: the last slot goes on in the next. Hit i's window as the
        forward strand has it is text[window[i]:], or without `window` the windows lie
        one after another in `text`."""
        search = self.search
        held = self._held
        # Planned once; each batch's columns are made as it is handed on, so that the
        # memory of one batch, freed, serves the next (no stretch-sized columns).
        used, bounds, ordered = _engine.order_hits(
            self.order,
            len(search.patterns),
            search.reverse,
            search.length_column,
            slot,
            pattern,
            start,
            mismatches,
            text,
            window,
            BATCH_ROWS,
            () if held is None else (1, slots - 1),
            True,
        )
        # With pattern order: the record going on from the last chunk joins its held hits
        # and is written out when it ends here; the last record, when it goes on, is held.
        flush = held is not None and first_goes_on and (slots > 1 or not last_goes_on)
        # A sink that formats the plan's batches itself gets no columns made for them.
        planned = getattr(self.sink, "planned_hits", None) if held is None else None
        try:
            for at in range(0, len(bounds), 6):
                slot_lo, slot_hi = bounds[at + 2 : at + 4]
                names = [name_of(s) for s in used[slot_lo:slot_hi]]
                if planned is not None:
                    planned(names, ordered, at // 6)
                    continue
                batch = HitBatch(names, *_engine.ordered_rows(ordered, at // 6))
                if held is None:
                    self.sink.hits(batch)
                    continue
                first = used[slot_lo]
                if first_goes_on and first == 0:
                    held.add(batch)
                    continue
                if flush:
                    held.flush()
                    flush = False
                if last_goes_on and first == slots - 1:
                    held.add(batch)
                else:
                    self.sink.hits(batch)
            if flush:
                held.flush()  # type: ignore[union-attr]  # flush is set only with held
        finally:
            # The plan holds the text's buffer: dropped here, not when the frame goes (a
            # profiler that keeps frames, as a Dask worker's does, would keep it, and the
            # reader could not release the buffer).
            del ordered

    def _count_rows(self, batch: list[Piece], counts: Any) -> None:
        for index, piece in enumerate(batch):
            total = (
                counts[index] if self._counts is None else self._counts + counts[index]
            )
            if piece.final:
                self.sink.counts((piece.name,), total)
                self._counts = None
            else:
                self._counts = total


class _Spilled(NamedTuple):
    """A run of held hits in the temporary file: its columns, then its text."""

    offset: int
    rows: int
    text: int
    names: Sequence[str]


class _Held:
    """The hits of one record held for pattern order: per pattern and strand, the runs of
    hits in start order as chunks found them; beyond SPILL_BYTES they go to a temporary
    file. `flush` hands them to the sink pattern by pattern, '+' first, run by run."""

    def __init__(self, sink: Sink) -> None:
        self._sink = sink
        # (pattern, strand) -> [HitBatch or _Spilled]
        self._runs: dict[tuple[int, int], list[HitBatch | _Spilled]] = {}
        self._bytes = 0
        self._file: BinaryIO | None = None

    def add(self, batch: HitBatch) -> None:
        import numpy as np

        batch = kept_batch(batch)  # numpy columns, which the runs are cut from
        pattern, strand = np.asarray(batch.pattern), np.asarray(batch.strand)
        key = pattern * 2 + strand
        cuts = np.flatnonzero(np.diff(key)) + 1
        bounds = [0, *cuts.tolist(), len(key)]
        ends = np.cumsum(np.asarray(batch.end) - np.asarray(batch.start))
        for lo, hi in zip(bounds, bounds[1:]):
            text_lo = int(ends[lo - 1]) if lo else 0
            run = HitBatch(
                batch.names[:],
                batch.record[lo:hi],
                batch.pattern[lo:hi],
                batch.strand[lo:hi],
                batch.start[lo:hi],
                batch.end[lo:hi],
                batch.mismatches[lo:hi],
                batch.matched[text_lo : int(ends[hi - 1])],
            )
            self._runs.setdefault((int(pattern[lo]), int(strand[lo])), []).append(
                self._kept(run)
            )

    def _kept(self, run: HitBatch) -> HitBatch | _Spilled:
        size = 48 * len(run.start) + len(run.matched)
        if self._bytes + size <= SPILL_BYTES:
            self._bytes += size
            return run
        import numpy as np

        columns = np.stack(
            (run.record, run.pattern, run.strand, run.start, run.end, run.mismatches)
        ).astype(np.int64)
        with _temporary_file_errors():
            if self._file is None:
                # The spill file, kept for the rest of the run (it goes when closed).
                import tempfile  # only once hits spill: a plain search starts without it

                self._file = tempfile.TemporaryFile(prefix="korvane-")  # noqa: SIM115
            offset = self._file.seek(0, io.SEEK_END)
            self._file.write(columns.tobytes())
            self._file.write(run.matched)
        return _Spilled(offset, len(run.start), len(run.matched), run.names)

    def flush(self) -> None:
        if not self._runs:
            return
        import numpy as np

        for key in sorted(self._runs):
            for run in self._runs[key]:
                if isinstance(run, _Spilled):
                    assert self._file is not None  # a spilled run is in the file
                    offset, rows, text, names = run
                    with _temporary_file_errors():
                        self._file.seek(offset)
                        data = self._file.read(48 * rows)
                        matched = self._file.read(text)
                    columns = np.frombuffer(data, np.int64)
                    record, pattern, strand, start, end, mismatches = columns.reshape(
                        6, rows
                    )
                    run = HitBatch(
                        names, record, pattern, strand, start, end, mismatches, matched
                    )
                self._sink.hits(run)
        self._runs.clear()
        self._bytes = 0
        if self._file is not None:
            with contextlib.suppress(OSError):  # read back whole: nothing is lost
                self._file.close()
            self._file = None


@contextlib.contextmanager
def _temporary_file_errors() -> Iterator[None]:
    """A failed write (or read) of the spill file as the InputError that names its
    directory: a full or unwritable TMPDIR is the user's to fix, not a fault of ours."""
    try:
        yield
    except OSError as error:
        import tempfile

        raise InputError(
            f"cannot write a temporary file in {tempfile.gettempdir()}: "
            f"{error.strerror or error}"
        ) from None


def batches(stream: Iterator[Piece], most: int) -> Iterator[list[Piece]]:
    """Pieces grouped into blocks of at most `most` bytes (a longer piece is a block alone).
    A bad input met while a block gathers ends the stream after that block, so the records
    read whole before it are still searched and written."""
    batch: list[Piece] = []
    size = 0
    try:
        for piece in stream:
            if batch and size + len(piece.sequence) > most:
                yield batch
                batch, size = [], 0
            batch.append(piece)
            size += len(piece.sequence)
    except InputError:
        if batch:
            yield batch
        raise
    if batch:
        yield batch


class Prefetch(Generic[_Item]):
    """Runs an iterator in a thread, a few items ahead, so that reading and parsing the input
    overlap the search (which releases the interpreter lock)."""

    _END = object()

    def __init__(self, iterator: Iterator[_Item], depth: int = 2) -> None:
        import queue  # here: a search of files (no prefetching) starts without it

        self._full = queue.Full
        self._queue: queue.Queue[tuple[Any, BaseException | None]] = queue.Queue(depth)
        self._stop = threading.Event()
        self._thread = threading.Thread(
            target=self._work, args=(iterator,), daemon=True
        )
        self._thread.start()

    def _put(self, item: tuple[Any, BaseException | None]) -> bool:
        while not self._stop.is_set():
            try:
                self._queue.put(item, timeout=0.1)
                return True
            except self._full:
                pass
        return False

    def _work(self, iterator: Iterator[_Item]) -> None:
        try:
            for item in iterator:
                if not self._put((item, None)):
                    return
            self._put((self._END, None))
        except BaseException as error:  # handed to the main thread, which reports it
            self._put((None, error))

    def __iter__(self) -> Iterator[_Item]:
        while True:
            item, error = self._queue.get()
            if error is not None:
                raise error
            if item is self._END:
                return
            yield item

    def stop(self) -> bool:
        """Stop the thread; True once it has ended (it may be blocked reading a pipe)."""
        self._stop.set()
        self._thread.join(timeout=1.0)
        return not self._thread.is_alive()


def search_source(
    run: Run,
    source: Source,
    options: RunOptions,
    progress: Any | None = None,
) -> None:
    """Search one input into `run`, as its kind needs, and close it (see `search_steps`)."""
    for _ in search_steps(run, source, options, progress):
        pass


def search_steps(
    run: Run,
    source: Source,
    options: RunOptions,
    progress: Any | None = None,
) -> Generator[None, None, None]:
    """One input searched into `run` a stretch at a time (each step searches one), as its
    kind needs: a FASTA or raw file by the native scan (where it lies when it can be
    mapped, else from a stream's buffer), a FASTQ file a buffer of whole records at a
    time; then the sink is told that the file ended. Closing the generator early closes
    the source."""
    progress = progress or _NO_PROGRESS
    run.begin()
    try:
        kind = "raw" if options.raw else sniff_format(source)
        steps: Iterator[None] = iter(())  # an empty file
        if kind in ("fasta", "raw"):
            steps = _fasta_steps(run, source, options, kind == "raw")
        elif kind == "fastq":
            steps = _fastq_steps(run, source, options)
        for _ in steps:
            progress.update(source)
            yield
        run.end_file(source.path)
        progress.update(source, finished=True)
    finally:
        source.close()


def _fasta_steps(
    run: Run,
    source: Source,
    options: RunOptions,
    raw: bool = False,
    part: tuple[int, int] | None = None,
) -> Iterator[None]:
    """A FASTA file's stretches, or a raw file's (its one record named by its path),
    mapped or read as a stream, each searched by the native scan and told back where the
    next begins."""
    search = run.search
    scanner = search.fasta_scanner(want_text=not options.count, arrays=False)
    sizes = StretchSizes.of(options, search)
    mapping = source.mapping()
    longest = search.overlap + 1
    stretches: Generator[FastaText, Searched, None]
    if raw:
        run.begin_record(source.path)
        stretches = (
            mapped_raw_stretches(source, mapping, sizes)
            if mapping is not None
            else stream_raw_stretches(source, sizes, longest, options.chunk_size)
        )
    elif mapping is not None:
        stretches = mapped_fasta_stretches(source, mapping, sizes, part)
    else:
        stretches = stream_fasta_stretches(source, sizes, longest, options.chunk_size)
    offset = 0  # sequence bytes of the record going on, before the stretch
    with contextlib.closing(stretches):
        wanted: FastaText | None = next(stretches, None)
        while wanted is not None:
            began = time.perf_counter()
            scan, searched = _scanned(source, scanner, wanted, offset)
            sizes.update(
                time.perf_counter() - began,
                searched.stop - wanted.begin,
                len(scan.start),
            )
            offset = _going_on(scan, offset)
            run.add_scan(scan)
            # Its buffers go before the next scan is made, whose own can then reuse them.
            del scan
            # The reader raises what it found at `searched` (binary data): after this
            # step, whose rows go out first.
            error: InputError | None = None
            try:
                wanted = stretches.send(searched)
            except StopIteration:
                wanted = None
            except InputError as failed:
                error = failed
            yield
            if error is not None:
                raise error


def _scanned(
    source: Source, scanner: FastaScanner, wanted: FastaText, offset: int
) -> tuple[Scan, Searched]:
    """The native scan of one stretch: its hits and what its reader is told back."""
    try:
        stretch = scanner(
            wanted.text,
            wanted.begin,
            wanted.end,
            offset,
            wanted.final,
            wanted.fd,
            raw=wanted.raw,
        )
    except OSError as error:
        if wanted.fd < 0:
            raise
        # Of its pread of a mapped file: errno None when the file came up short.
        raise (
            source.changed() if error.errno is None else source.read_error(error)
        ) from None
    scan = stretch.scan
    if wanted.lines is not None:  # its headers read with pread too
        scan = scan._replace(text=wanted.lines)
    return scan, Searched(stretch.stop, stretch.binary_at, stretch.line_breaks)


def _going_on(scan: Scan, offset: int) -> int:
    """The position, in the record going on after `scan`, of the next sequence byte."""
    return int(scan.lengths[-1]) + (offset if len(scan.lengths) == 1 else 0)


def part_steps(
    run: Run, source: Source, options: RunOptions, lo: int, hi: int
) -> Generator[None, None, None]:
    """Bytes [lo, hi) of a mapped FASTA file searched into `run` a stretch at a time, for
    parts of a file searched apart (Dask tasks). A cut that falls in a header line moves
    past it, so parts cut at any bytes tile the file as the stretches of one pass would;
    `lo` is past any leading blank lines. Starts in slot 0 count from the part's first
    sequence byte. Closing the generator early closes the source."""
    try:
        sniff_format(source)  # the file's start, which this part may not see, is FASTA
        mapping = source.mapping()
        if mapping is None:
            raise InputError(f"{source.label}: cannot be mapped in memory")
        yield from _fasta_steps(run, source, options, part=(lo, hi))
    finally:
        source.close()


def _fastq_steps(run: Run, source: Source, options: RunOptions) -> Iterator[None]:
    """A FASTQ file's buffers of whole records, each searched a stretch at a time."""
    sizes = StretchSizes.of(options, run.search)
    for buffer in fastq_buffers(source, options.chunk_size):
        for scan in fastq_scans(run.search, buffer, sizes, not options.count):
            run.add_scan(scan)
            yield


def fastq_scans(
    search: PatternSearch,
    buffer: FastqBuffer,
    sizes: StretchSizes,
    want_text: bool = True,
) -> Iterator[Scan]:
    """The hits of a buffer of whole FASTQ records, searched where they lie a stretch of
    about `sizes.size` bytes at a time: the records that fit in one (one at least), or a
    record whose sequence is longer, in stretches of its sequence (the record goes on
    from one to the next, as a long FASTA record does). A hit counts when its window lies
    within one sequence, so no Python work is done per read."""
    import numpy as np

    text, names, starts, ends = buffer
    records = len(starts)
    # Where each record's lines begin, then the buffer's end.
    begins = np.append(names[:, 0], len(text))
    lengths = ends - starts
    record = 0
    while record < records:
        size = sizes.size
        last = int(np.searchsorted(begins, begins[record] + size, side="right")) - 1
        if last > record or lengths[record] <= size:
            # Whole records: [record, last).
            last = max(last, record + 1)
            lo, hi = int(starts[record]), int(ends[last - 1])
            scan = _fastq_stretch(
                search, buffer, lo, hi, hi, record, last, -1, want_text, sizes
            )
            yield scan
            record = last
            continue
        # A record longer than a stretch: its sequence a stretch at a time.
        lo, end, first = int(starts[record]), int(ends[record]), True
        while lo < end:
            own = min(end, lo + max(1, sizes.size))
            hi = min(end, own + search.overlap)
            # The first stretch holds the record's header (slot 1), the others go on
            # with it (slot 0).
            going_on = -1 if first else record
            scan = _fastq_stretch(
                search,
                buffer,
                lo,
                hi,
                own,
                record,
                record + first,
                going_on,
                want_text,
                sizes,
            )
            yield scan._replace(final=own == end)
            lo, first = own, False
        record += 1


def _fastq_stretch(
    search: PatternSearch,
    buffer: FastqBuffer,
    lo: int,
    hi: int,
    own: int,
    first: int,
    last: int,
    going_on: int,
    want_text: bool,
    sizes: StretchSizes,
) -> Scan:
    """The hits of text[lo:hi] of a FASTQ buffer whose window starts before `own` and lies
    within its record's sequence, as a Scan of the records [first, last) (slot r - first +
    1), and of the record `going_on` (slot 0, -1: none) whose sequence began before."""
    import numpy as np

    text, names, starts, ends = buffer
    began = time.perf_counter()
    with memoryview(text)[lo:hi] as view:
        found = search.windows(view)
    window = found.window + lo
    record = np.searchsorted(starts, window, side="right") - 1
    inside = (window < own) & (
        window + search.set_lengths[found.pattern] <= ends[record]
    )
    window, pattern, record = window[inside], found.pattern[inside], record[inside]
    sizes.update(time.perf_counter() - began, own - lo, len(window))
    if going_on >= 0:
        slots = np.zeros(len(record), np.int64)
        lengths = np.array([own - lo], np.int64)
    else:
        slots = record - first + 1
        lengths = np.concatenate(
            ([0], np.minimum(ends[first:last], own) - starts[first:last])
        )
    return Scan(
        text,
        names[first:last],
        lengths,
        slots,
        pattern,
        window - starts[record],
        found.mismatches[inside],
        b"",
        True,
        fastq=True,
        window=window if want_text else None,
    )


def search_paths(
    run: Run, paths: Sequence[str], options: RunOptions, progress: Any | None = None
) -> None:
    """Search the files at `paths` ('-': standard input) into `run`, in order, from the
    sink's begin to its finish."""
    run.begin()
    for path in paths:
        search_source(run, Source(path), options, progress)
    run.finish()


class _NoProgress:
    def update(self, source: Any, finished: bool = False) -> None:
        pass


_NO_PROGRESS = _NoProgress()
