"""The search run over files: reading -> records or pieces -> the strand search -> hits per
record -> a sink. The command, the Python API and the Dask tasks all run it.

`RunOptions` holds what a run needs (small and frozen: it travels with Dask tasks);
`search_source` is the per-file dispatch; `Run` assembles the hits of each record from the
blocks and scans searched and hands them to the sink: `sink.hits(HitBatch)` for rows,
`sink.counts(record, counts)` or `sink.record_counts(records, counts)` (of many records at
once) with counts only (`sink.count` true).
"""

from __future__ import annotations

import dataclasses
import io
import queue
import tempfile
import threading
import time
from collections.abc import Generator, Iterator, Sequence
from typing import Any, Generic, NamedTuple, TypeVar

from korvane import _engine
from korvane._hits import HitBatch
from korvane._output import kept_batch
from korvane._query import Query
from korvane._readers import (
    DEFAULT_CHUNK_SIZE,
    ChunkBuffers,
    InputError,
    Piece,
    Source,
    StretchSizes,
    fastq_scans,
    mapped_fasta_scans,
    mapped_raw_scans,
    pieces,
    sniff_format,
    stream_fasta_scans,
)
from korvane._strands import STRANDS, PatternSearch, Segments

_Item = TypeVar("_Item")

# Small records (reads, contigs) are searched together, this many bytes at a time.
_BATCH_BYTES = 8 * 2**20


@dataclasses.dataclass(frozen=True)
class RunOptions:
    """What a search of files needs: the patterns (names and sequences), the rule, the
    strands searched, how files are read, and whether only counts are wanted."""

    names: tuple[str, ...]
    patterns: tuple[bytes, ...]
    max_mismatches: int
    strands: tuple[str, ...] = STRANDS
    degenerate: bool = False
    ignore_case: bool = False
    raw: bool = False
    chunk_size: int = DEFAULT_CHUNK_SIZE
    count: bool = False
    order: str = "start"
    bases: bool = False
    exact: tuple[
        tuple[int, int], ...
    ] = ()  # (begin, end) per pattern: positions that must match (a PAM)

    @classmethod
    def of(cls, query: Query) -> RunOptions:
        """The options of a checked query (korvane._query)."""
        return cls(
            query.names,
            query.patterns,
            query.max_mismatches,
            query.strands,
            raw=query.raw,
            chunk_size=query.chunk_size,
            count=query.count,
            order=query.order,
            exact=query.exact,
            **query.rule.keywords,
        )

    @property
    def overlap(self) -> int:
        return max(len(p) for p in self.patterns) - 1

    def prepare(self, threads: int | None) -> PatternSearch:
        return PatternSearch(
            self.names,
            self.patterns,
            self.max_mismatches,
            strands=self.strands,
            degenerate=self.degenerate,
            ignore_case=self.ignore_case,
            bases=self.bases,
            threads=threads,
            exact=self.exact,
        )


ORDERS = ("start", "pattern")
# Rows per HitBatch handed to the sink: with the chunk, this bounds what a run holds.
BATCH_ROWS = 1 << 16
# Hits a stretch of FASTA text may find, per byte of the chunk size: the scans' stretches
# shrink to keep a dense search's hits within this (64 MiB chunks: 1 M hits at a time,
# some 200 MB while they are put in order).
HITS_PER_CHUNK_BYTE = 1 / 64
# With --order pattern, a record's hits held in memory beyond this go to a temporary file.
SPILL_BYTES = 64 << 20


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
        sink: Any,
        order: str = "start",
        going_on: str | None = None,
    ) -> None:
        """`going_on`: the record whose later pieces the run is handed first (a block of
        a file searched in blocks)."""
        if order not in ORDERS:
            raise ValueError(f"order must be 'start' or 'pattern', not {order!r}")
        self.search = search
        self.sink = sink
        self.order = order
        self.records = 0
        self.bytes = 0
        self.hits = 0
        self._open: str | None = going_on  # the record going on from the last chunk
        self._held = _Held(sink) if order == "pattern" else None
        # With -c: counts of an unfinished record (a numpy array from a block, or the
        # int64 buffer of a scan's counts).
        self._counts: Any = None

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

    def add_scan(self, scan: Any) -> None:
        """The hits of a stretch of a FASTA text (or a buffer of FASTQ records): its slot 0
        goes on with the open record, slot r + 1 is the record of header r."""
        name_of = scan.name
        patterns, strands = len(self.search.patterns), len(self.search.strands)
        records = len(scan.headers)
        lengths = scan.lengths
        self.bytes += int(lengths.sum()) if hasattr(lengths, "sum") else sum(lengths)
        self.records += records
        self.hits += len(scan.start)
        if self.sink.count:
            self._count_slots(scan, records, patterns * strands)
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

    def _count_slots(self, scan: Any, records: int, width: int) -> None:
        """-c: the counts of a scan's slots (`width` per slot: pattern by strand); slot 0
        goes on with the open record (none at the file's first stretch), the last goes on
        in the next stretch unless this one is the file's last."""
        counts = _engine.count_hits(
            scan.record,
            scan.pattern,
            records + 1,
            len(self.search.patterns),
            len(self.search.strands),
        )
        first = 0 if self._open is not None else 1
        if first == 0 and self._counts is not None:
            for index, value in enumerate(self._counts):
                counts[index] += value
        ended = records + 1 if scan.final else records
        if ended > first:
            names = [
                scan.name(slot - 1) if slot else self._open or ""
                for slot in range(first, ended)
            ]
            self.sink.record_counts(names, counts[first * width : ended * width])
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
        (
            used,
            bounds,
            record,
            pattern,
            strand,
            start,
            end,
            mismatches,
            matched,
        ) = _engine.order_hits(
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
        )
        # With pattern order: the record going on from the last chunk joins its held hits
        # and is written out when it ends here; the last record, when it goes on, is held.
        flush = held is not None and first_goes_on and (slots > 1 or not last_goes_on)
        for at in range(0, len(bounds), 6):
            row_lo, row_hi, slot_lo, slot_hi, text_lo, text_hi = bounds[at : at + 6]
            rows = slice(row_lo, row_hi)
            batch = HitBatch(
                [name_of(s) for s in used[slot_lo:slot_hi]],
                record[rows],
                pattern[rows],
                strand[rows],
                start[rows],
                end[rows],
                mismatches[rows],
                matched[text_lo:text_hi],
            )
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

    def finish(self) -> None:
        """The end of the input: a held record is written out."""
        if self._held is not None:
            self._held.flush()

    def _count_rows(self, batch: list[Piece], counts: Any) -> None:
        for index, piece in enumerate(batch):
            total = (
                counts[index] if self._counts is None else self._counts + counts[index]
            )
            if piece.final:
                self.sink.counts(piece.name, total)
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

    def __init__(self, sink: Any) -> None:
        self._sink = sink
        self._runs: dict[
            tuple[int, int], list[Any]
        ] = {}  # (pattern, strand) -> [HitBatch or (offset, rows, text)]
        self._bytes = 0
        self._file: Any | None = None

    def add(self, batch: HitBatch) -> None:
        import numpy as np

        batch = kept_batch(batch)  # numpy columns, which the runs are cut from
        key = batch.pattern * 2 + batch.strand
        cuts = np.flatnonzero(np.diff(key)) + 1
        bounds = [0, *cuts.tolist(), len(key)]
        ends = np.cumsum(batch.end - batch.start)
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
            self._runs.setdefault(
                (int(batch.pattern[lo]), int(batch.strand[lo])), []
            ).append(self._kept(run))

    def _kept(self, run: HitBatch) -> Any:
        size = 48 * len(run.start) + len(run.matched)
        if self._bytes + size <= SPILL_BYTES:
            self._bytes += size
            return run
        if self._file is None:
            # The spill file, kept for the rest of the run (it goes when closed).
            self._file = tempfile.TemporaryFile(prefix="korvane-")  # noqa: SIM115
        import numpy as np

        offset = self._file.seek(0, io.SEEK_END)
        columns = np.stack(
            (run.record, run.pattern, run.strand, run.start, run.end, run.mismatches)
        ).astype(np.int64)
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
                    self._file.seek(offset)
                    columns = np.frombuffer(self._file.read(48 * rows), np.int64)
                    record, pattern, strand, start, end, mismatches = columns.reshape(
                        6, rows
                    )
                    matched = self._file.read(text)
                    run = HitBatch(
                        names, record, pattern, strand, start, end, mismatches, matched
                    )
                self._sink.hits(run)
        self._runs.clear()
        self._bytes = 0
        if self._file is not None:
            self._file.close()
            self._file = None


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
            except queue.Full:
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
    buffers: ChunkBuffers | None = None,
    progress: Any | None = None,
) -> None:
    """Search one input into `run`, as its kind needs, and close it: a FASTA file by the
    native scan (where it lies when it can be mapped, else as a stream), a FASTQ file a
    buffer of whole records at a time, a raw (or empty) file in pieces."""
    for _ in search_steps(run, source, options, buffers, progress):
        pass


def search_steps(
    run: Run,
    source: Source,
    options: RunOptions,
    buffers: ChunkBuffers | None = None,
    progress: Any | None = None,
) -> Generator[None, None, None]:
    """`search_source` a chunk at a time: each step searches one chunk into `run`.
    Closing the generator early closes the source."""
    progress = progress or _NO_PROGRESS
    closing = True
    try:
        kind = "raw" if options.raw else sniff_format(source)
        mapping = source.mapping() if kind in ("fasta", "raw") else None
        if kind == "fasta" or mapping is not None:
            scanner = run.search.fasta_scanner(
                want_text=not options.count,
                most_hits=max(1, int(options.chunk_size * HITS_PER_CHUNK_BYTE)),
                arrays=False,
            )
            if kind == "raw":
                run.begin_record(source.path)
                assert mapping is not None  # a raw stream is read in pieces
                scans = mapped_raw_scans(source, mapping, scanner, options.chunk_size)
            elif mapping is not None:
                scans = mapped_fasta_scans(source, mapping, scanner, options.chunk_size)
            else:
                scans = stream_fasta_scans(source, scanner, options.chunk_size)
        elif kind == "fastq":
            scans = fastq_scans(
                source,
                run.search.fastq_finder(want_text=not options.count),
                options.chunk_size,
                _DensityBudget(
                    max(1, int(options.chunk_size * HITS_PER_CHUNK_BYTE)),
                    len(run.search.patterns) * len(run.search.strands),
                ),
            )
        else:
            closing = False  # _search_pieces closes it
            yield from _search_pieces(
                run,
                source,
                options,
                buffers or ChunkBuffers(options.chunk_size),
                progress,
            )
            return
        for scan in scans:
            run.add_scan(scan)
            progress.update(source)
            yield
        run.finish()
        progress.update(source, finished=True)
    finally:
        if closing:
            source.close()


def _search_pieces(
    run: Run, source: Source, options: RunOptions, buffers: ChunkBuffers, progress: Any
) -> Iterator[None]:
    stream = pieces(
        source,
        raw=options.raw,
        chunk_size=options.chunk_size,
        overlap=run.search.overlap,
        buffers=buffers,
    )
    # One batch ahead: reading the next chunk overlaps the search of this one, and
    # chunks in flight (searched, queued, being filled) stay three.
    blocks = Prefetch(batches(stream, min(options.chunk_size, _BATCH_BYTES)), depth=1)
    search = run.search
    sizes = StretchSizes(
        options.chunk_size,
        _DensityBudget(
            max(1, int(options.chunk_size * HITS_PER_CHUNK_BYTE)),
            len(search.patterns) * len(search.strands),
        ),
    )
    try:
        for batch in blocks:
            if len(batch) == 1 and len(batch[0].sequence) > sizes.size:
                # A large piece is searched a stretch at a time, so that a dense search
                # holds the hits of one stretch, not of the whole piece.
                for part in _stretches(batch[0], search.overlap, sizes):
                    began, hits = time.perf_counter(), run.hits
                    run.search_block([part])
                    sizes.update(
                        time.perf_counter() - began, len(part.sequence), run.hits - hits
                    )
            else:
                run.search_block(batch)
            for piece in batch:  # searched: the rows hold copies of the hit windows
                buffers.give(piece)
            progress.update(source)
            yield
        run.finish()
        progress.update(source, finished=True)
    finally:
        # A thread still blocked in a read holds the stream's lock: leave it to the exit.
        if blocks.stop():
            source.close()


class _DensityBudget(NamedTuple):
    most_hits: int  # hits a stretch may find
    patterns: int  # hits a position may give at most


def _stretches(piece: Piece, overlap: int, sizes: StretchSizes) -> Iterator[Piece]:
    """`piece` as consecutive pieces of about `sizes.size` bytes each (read again for
    each), overlapping as a record's pieces do, the last one final when `piece` is."""
    sequence = memoryview(piece.sequence)
    length = len(sequence)
    begin = 0
    while True:
        end = begin + max(1, sizes.size)
        if end + overlap >= length:
            yield Piece(piece.name, piece.offset + begin, sequence[begin:], piece.final)
            return
        yield Piece(
            piece.name, piece.offset + begin, sequence[begin : end + overlap], False
        )
        begin = end


def search_paths(
    run: Run, paths: Sequence[str], options: RunOptions, progress: Any | None = None
) -> None:
    """Search the files at `paths` ('-': standard input) into `run`, in order."""
    buffers = ChunkBuffers(options.chunk_size)
    for path in paths:
        search_source(run, Source(path), options, buffers, progress)


class _NoProgress:
    def update(self, source: Any, finished: bool = False) -> None:
        pass


_NO_PROGRESS = _NoProgress()
