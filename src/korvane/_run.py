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
import queue
import threading
from typing import Any, Iterator, List, Optional, Sequence

import numpy as np

from korvane._readers import (DEFAULT_CHUNK_SIZE, ChunkBuffers, InputError, Piece, Source,
                              fastq_scans, mapped_fasta_scans, pieces, sniff_format,
                              stream_fasta_scans)
from korvane._strands import STRANDS, PatternSearch, RecordHits, Segments, merge_parts, segment_hits

# Small records (reads, contigs) are searched together, this many bytes at a time.
_BATCH_BYTES = 8 * 2**20


@dataclasses.dataclass(frozen=True)
class RunOptions:
    """What a search of files needs: the patterns (names and sequences), the rule, the
    strands searched, how files are read, and whether only counts are wanted."""

    names: tuple
    patterns: tuple
    max_mismatches: int
    strands: tuple = STRANDS
    degenerate: bool = False
    ignore_case: bool = False
    raw: bool = False
    chunk_size: int = DEFAULT_CHUNK_SIZE
    count: bool = False
    bases: bool = False
    exact: tuple = ()  # (begin, end) per pattern: positions that must match (a PAM)

    @property
    def overlap(self) -> int:
        return max(len(p) for p in self.patterns) - 1

    def prepare(self, threads: Optional[int]) -> PatternSearch:
        return PatternSearch(self.names, self.patterns, self.max_mismatches,
                             strands=self.strands, degenerate=self.degenerate,
                             ignore_case=self.ignore_case, bases=self.bases, threads=threads,
                             exact=self.exact)


class Run:
    """The record assembly: hits of blocks of pieces, or of scans, gathered per record and
    handed to the sink once the record is whole."""

    def __init__(self, search: PatternSearch, sink: Any) -> None:
        self.search = search
        self.sink = sink
        self.records = 0
        self.bytes = 0
        self.hits = 0
        self._open: Optional[str] = None  # the record whose hits are in _parts
        self._open_index = -1  # its piece's index in the current block (-1: an earlier block)
        self._parts: List[RecordHits] = []
        self._counts: Optional[np.ndarray] = None  # with -c: counts of an unfinished record

    def search_block(self, batch: List[Piece]) -> None:
        count = len(batch)
        lengths = np.fromiter((len(p.sequence) for p in batch), np.int64, count)
        offsets = np.fromiter((p.offset for p in batch), np.int64, count)
        finals = np.fromiter((p.final for p in batch), bool, count)
        overlap = self.search.overlap
        segments = Segments.of(lengths, offsets, np.where(finals, lengths, lengths - overlap))
        block = batch[0].sequence if count == 1 else b"".join(p.sequence for p in batch)
        hits = self.search.block_hits(block, segments)
        self.bytes += int(lengths.sum()) - overlap * int(np.count_nonzero(offsets))
        self.records += int(np.count_nonzero(finals))
        self.hits += len(hits.start)
        if self.sink.count:
            self._count_rows(batch, self.search.counts(hits, count))
            return
        # Only pieces with hits cost more than a look: most reads have none.
        bounds = np.searchsorted(hits.segment, np.arange(count + 1))
        final_at = np.flatnonzero(finals)
        for index in np.flatnonzero(np.diff(bounds) > 0).tolist():
            if self._parts and self._closing(final_at, count) < index:
                self._flush()
            self._parts.append(segment_hits(self.search, block, hits, int(bounds[index]),
                                            int(bounds[index + 1]), True))
            self._open, self._open_index = batch[index].name, index
            if finals[index]:
                self._flush()
        if self._parts:
            if self._closing(final_at, count) < count:
                self._flush()
            else:
                self._open_index = -1  # the record goes on in the next block

    def add_scan(self, scan: Any) -> None:
        """The hits of a stretch of a FASTA text: its slot 0 goes on with the open record,
        slot r + 1 is the record of header r."""
        name_of = scan.name
        patterns, strands = len(self.search.patterns), len(self.search.strands)
        records = len(scan.headers)
        self.bytes += int(scan.lengths.sum())
        self.records += records
        self.hits += len(scan.start)
        pattern, strand = scan.pattern % patterns, scan.pattern // patterns
        if self.sink.count:
            key = (scan.record * patterns + pattern) * strands + strand
            counts = np.bincount(key, minlength=(records + 1) * patterns * strands).reshape(
                records + 1, patterns, strands)
            # Slot 0 goes on with the open record (none at the file's first stretch); the
            # last slot goes on in the next stretch unless this one is the file's last.
            first = 0 if self._open is not None else 1
            if first == 0 and self._counts is not None:
                counts[0] += self._counts
            ended = records + 1 if scan.final else records
            if ended > first:
                names = [name_of(slot - 1) if slot else self._open or ""
                         for slot in range(first, ended)]
                self.sink.record_counts(names, counts[first:ended])
                self._counts = None
            if ended <= records and records >= first:
                self._counts = counts[records]
                if records:
                    self._open = name_of(records - 1)
            if scan.final:
                self._open = None
            return
        order = np.lexsort((scan.start, strand, pattern, scan.record))
        record = scan.record[order]
        bounds = np.searchsorted(record, np.arange(records + 2))
        lengths = self.search.lengths[pattern]
        ends = np.cumsum(lengths)  # each hit's window in scan.matched ends there
        last = -1
        for slot in np.flatnonzero(np.diff(bounds) > 0).tolist():
            if slot > 0:
                self._end_record()
                self._open = name_of(slot - 1)
            chosen = order[bounds[slot]:bounds[slot + 1]]
            read_on = self.search.read_on
            matched = [read_on(s, scan.matched[e - n:e]) for s, e, n in zip(
                strand[chosen].tolist(), ends[chosen].tolist(), lengths[chosen].tolist())]
            self._parts.append(RecordHits(pattern[chosen], strand[chosen], scan.start[chosen],
                                          scan.mismatches[chosen], matched))
            if slot < records:
                self._end_record()
            last = slot
        if last < records and records > 0:
            self._end_record()
        if scan.final:
            self._end_record()
            self._open = None
        elif records:
            self._open = name_of(records - 1)

    def _end_record(self) -> None:
        if self._parts:
            self._flush()

    def _closing(self, final_at: np.ndarray, count: int) -> int:
        """Index in the block of the open record's last piece (`count`: a later block)."""
        at = int(np.searchsorted(final_at, max(self._open_index, 0)))
        return int(final_at[at]) if at < len(final_at) else count

    def _flush(self) -> None:
        """Write the rows of the record whose hits are gathered (its last piece is seen)."""
        self.sink.hits(self.search.hit_batch(self._open or "", merge_parts(self._parts)))
        self._parts, self._open = [], None

    def _count_rows(self, batch: List[Piece], counts: np.ndarray) -> None:
        for index, piece in enumerate(batch):
            total = counts[index] if self._counts is None else self._counts + counts[index]
            if piece.final:
                self.sink.counts(piece.name, total)
                self._counts = None
            else:
                self._counts = total


def batches(stream: Iterator[Piece], most: int) -> Iterator[List[Piece]]:
    """Pieces grouped into blocks of at most `most` bytes (a longer piece is a block alone).
    A bad input met while a block gathers ends the stream after that block, so the records
    read whole before it are still searched and written."""
    batch: List[Piece] = []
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


class Prefetch:
    """Runs an iterator in a thread, a few items ahead, so that reading and parsing the input
    overlap the search (which releases the interpreter lock)."""

    _END = object()

    def __init__(self, iterator: Iterator, depth: int = 2) -> None:
        self._queue: "queue.Queue" = queue.Queue(depth)
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._work, args=(iterator,), daemon=True)
        self._thread.start()

    def _put(self, item) -> bool:
        while not self._stop.is_set():
            try:
                self._queue.put(item, timeout=0.1)
                return True
            except queue.Full:
                pass
        return False

    def _work(self, iterator: Iterator) -> None:
        try:
            for item in iterator:
                if not self._put((item, None)):
                    return
            self._put((self._END, None))
        except BaseException as error:  # handed to the main thread, which reports it
            self._put((None, error))

    def __iter__(self):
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


def search_source(run: Run, source: Source, options: RunOptions,
                  buffers: Optional[ChunkBuffers] = None, progress: Optional[Any] = None) -> None:
    """Search one input into `run`, as its kind needs, and close it: a FASTA file by the
    native scan (where it lies when it can be mapped, else as a stream), a FASTQ file a
    buffer of whole records at a time, a raw (or empty) file in pieces."""
    progress = progress or _NO_PROGRESS
    closing = True
    try:
        kind = "raw" if options.raw else sniff_format(source)
        if kind == "fasta":
            scanner = run.search.fasta_scanner(want_text=not options.count)
            mapping = source.mapping()
            if mapping is not None:
                scans = mapped_fasta_scans(source, mapping, scanner, options.chunk_size)
            else:
                scans = stream_fasta_scans(source, scanner, options.chunk_size)
        elif kind == "fastq":
            scans = fastq_scans(source, run.search.fastq_finder(want_text=not options.count),
                                options.chunk_size)
        else:
            closing = False  # _search_pieces closes it
            _search_pieces(run, source, options, buffers or ChunkBuffers(options.chunk_size),
                           progress)
            return
        for scan in scans:
            run.add_scan(scan)
            progress.update(source)
        progress.update(source, finished=True)
    finally:
        if closing:
            source.close()


def _search_pieces(run: Run, source: Source, options: RunOptions, buffers: ChunkBuffers,
                   progress: Any) -> None:
    stream = pieces(source, raw=options.raw, chunk_size=options.chunk_size,
                    overlap=run.search.overlap, buffers=buffers)
    # One batch ahead: reading the next chunk overlaps the search of this one, and
    # chunks in flight (searched, queued, being filled) stay three.
    blocks = Prefetch(batches(stream, min(options.chunk_size, _BATCH_BYTES)), depth=1)
    try:
        for batch in blocks:
            run.search_block(batch)
            for piece in batch:  # searched: the rows hold copies of the hit windows
                buffers.give(piece)
            progress.update(source)
        progress.update(source, finished=True)
    finally:
        # A thread still blocked in a read holds the stream's lock: leave it to the exit.
        if blocks.stop():
            source.close()


def search_paths(run: Run, paths: Sequence[str], options: RunOptions,
                 progress: Optional[Any] = None) -> None:
    """Search the files at `paths` ('-': standard input) into `run`, in order."""
    buffers = ChunkBuffers(options.chunk_size)
    for path in paths:
        search_source(run, Source(path), options, buffers, progress)


class _NoProgress:
    def update(self, source: Any, finished: bool = False) -> None:
        pass


_NO_PROGRESS = _NoProgress()
