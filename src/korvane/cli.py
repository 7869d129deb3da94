"""The `korvane` command: near-match search of files (FASTA, FASTQ or raw bytes)."""

from __future__ import annotations

import argparse
import ctypes
import os
import queue
import re
import signal
import sys
import tempfile
import threading
import time
from typing import BinaryIO, Iterator, List, NoReturn, Optional, Sequence, Tuple

# The command does no linear algebra, but numpy's BLAS threads, started when numpy loads,
# spin on every CPU for a while after it, beside the search's own threads: the search of a
# GiB took twice as long. So the command keeps BLAS to one thread, unless told otherwise.
if "numpy" not in sys.modules:
    os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402

import korvane
from korvane._output import (STRANDS, Formatter, PatternSearch, RecordHits, Segments,
                             non_iupac_position, merge_parts, segment_hits)
from korvane._pattern_checks import pattern_warnings
from korvane._readers import (DEFAULT_CHUNK_SIZE, ChunkBuffers, InputError, PatternEntry,
                              Piece, Scan, Source, check_readable, fastq_scans,
                              mapped_fasta_scans, pieces, read_patterns, sniff_format,
                              stream_fasta_scans)

# Small records (reads, contigs) are searched together, this many bytes at a time.
_BATCH_BYTES = 8 * 2**20

_DESCRIPTION = """\
Search FASTA, FASTQ or any files for every window that differs from a pattern in at
most K bytes (substitutions only).

Coordinates: a hit covers [start, end) of the record as given, on either strand; TSV
prints it 1-based and inclusive (start+1 .. end), BED and JSON 0-based half-open. A
reverse-strand hit is a hit of the pattern's reverse complement: its start and end are
positions on the given (forward) sequence, and 'matched' is that window reverse-
complemented, i.e. the text read on the '-' strand. A palindromic pattern hits both
strands at one position and is reported once per strand.

Rows come in input order of records, then pattern order, then strand ('+' first), then
start. Exit status: 0 when any hit was found, 1 when none, 2 on an error, 130 when
interrupted.
"""

_SIZE_UNITS = {"": 1, "k": 2**10, "m": 2**20, "g": 2**30, "t": 2**40}


def _non_negative(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        value = -1
    if value < 0:
        raise argparse.ArgumentTypeError(f"must be a non-negative integer, not {text!r}")
    return value


def _positive(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        value = 0
    if value < 1:
        raise argparse.ArgumentTypeError(f"must be a positive integer, not {text!r}")
    return value


def _size(text: str) -> int:
    match = re.fullmatch(r"\s*(\d+)\s*([kmgt]?)(i?b)?\s*", text, re.IGNORECASE)
    if not match or int(match.group(1)) < 1:
        raise argparse.ArgumentTypeError(
            f"must be a positive size such as 65536, 64K, 128M or 1G, not {text!r}")
    return int(match.group(1)) * _SIZE_UNITS[match.group(2).lower()]


class _Parser(argparse.ArgumentParser):
    """Reports a usage error as one line, `korvane: error: ...`, with exit status 2."""

    def error(self, message: str) -> NoReturn:
        _fail(message)


def _fail(message: str) -> NoReturn:
    sys.stderr.write(f"korvane: error: {message}\n")
    sys.stderr.flush()
    raise SystemExit(2)


def build_parser() -> argparse.ArgumentParser:
    parser = _Parser(prog="korvane", description="Near-match search under the Hamming "
                     "distance.")
    parser.add_argument("--version", action="version", version=f"korvane {korvane.__version__}")
    commands = parser.add_subparsers(dest="command", metavar="COMMAND", parser_class=_Parser)
    commands.required = True
    search = commands.add_parser("search", help="search files for near matches of patterns",
                                 description=_DESCRIPTION,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    what = search.add_argument_group("patterns")
    what.add_argument("-p", "--pattern", action="append", default=[], metavar="PATTERN",
                      help="a pattern, named by itself (repeatable)")
    what.add_argument("-f", "--patterns-file", action="append", default=[],
                      metavar="PATTERNS_FILE",
                      help="FASTA file of patterns (named by their headers' first word), or "
                      "one pattern a line (repeatable)")
    what.add_argument("-m", "--max-mismatches", type=_non_negative, default=0, metavar="K",
                      help="most mismatching positions a hit may have (default 0)")
    what.add_argument("--degenerate", action="store_true",
                      help="patterns hold IUPAC codes (N, R, Y, ...) matching the bases they "
                      "stand for; text bytes other than A, C, G, T, U match nothing")
    what.add_argument("--bases", action="store_true",
                      help="patterns and text are read as bases (A, C, G, T, U as T, either "
                      "case); N and every other byte on either side match nothing, as read "
                      "aligners count mismatches")
    what.add_argument("-i", "--ignore-case", action="store_true",
                      help="letters match without regard to case")
    inp = search.add_argument_group("input")
    inp.add_argument("files", nargs="*", metavar="FILE",
                     help="FASTA or FASTQ files, plain or gzip/bzip2/xz/zstd (detected from "
                     "the content); none or '-': standard input")
    inp.add_argument("--raw", action="store_true",
                     help="search each file as one byte string (record: the file name; "
                     "forward strand only)")
    inp.add_argument("--strand", choices=("both", "forward", "reverse"), default=None,
                     help="strands searched in FASTA/FASTQ (default both)")
    inp.add_argument("--chunk-size", type=_size, default=DEFAULT_CHUNK_SIZE, metavar="SIZE",
                     help="a longer record is searched in pieces of this many bytes that "
                     "overlap by the longest pattern's length - 1; it bounds memory "
                     f"(default {DEFAULT_CHUNK_SIZE // 2**20}M)")
    out = search.add_argument_group("output")
    out.add_argument("-o", "--output", metavar="FILE",
                     help="write to FILE (replaced only when the run succeeds)")
    out.add_argument("--format", choices=("tsv", "bed", "jsonl"), default="tsv",
                     help="tsv (default; header line, 1-based inclusive), bed (BED6, "
                     "0-based half-open, score = mismatches), jsonl (0-based half-open)")
    out.add_argument("-c", "--count", action="store_true",
                     help="one line per record, pattern and strand with its number of hits")
    run = search.add_argument_group("running")
    run.add_argument("-j", "--threads", type=_positive, default=None, metavar="N",
                     help="threads of the search (default: every CPU this process may use)")
    progress = run.add_mutually_exclusive_group()
    progress.add_argument("--progress", dest="progress", action="store_true", default=None,
                          help="show a progress bar on standard error (default: only when "
                          "it is a terminal)")
    progress.add_argument("--no-progress", dest="progress", action="store_false")
    run.add_argument("-q", "--quiet", action="store_true",
                     help="print no warnings (errors are still printed)")
    run.add_argument("--stats", action="store_true",
                     help="print records, bytes, hits, seconds and GB/s to standard error")
    run.add_argument("--scheduler", metavar="ADDRESS|local:N",
                     help="search on a Dask cluster (needs korvane's Dask support)")
    return parser


def _load_patterns(options: argparse.Namespace) -> List[PatternEntry]:
    if options.bases and options.degenerate:
        raise InputError("--bases and --degenerate cannot be combined: under --bases N and the "
                         "other codes match nothing, under --degenerate they match the bases "
                         "they stand for")
    entries = [PatternEntry(os.fsdecode(os.fsencode(p)), os.fsencode(p), "-p")
               for p in options.pattern]
    for path in options.patterns_file:
        check_readable(path)
        found = read_patterns(path)
        if not found:
            raise InputError(f"{path}: no patterns in the file")
        entries.extend(found)
    if not entries:
        raise InputError("no pattern given; use -p PATTERN or -f PATTERNS_FILE")
    for entry in entries:
        if not entry.sequence:
            where = "-p ''" if entry.where == "-p" else f"{entry.where} ({entry.name!r})"
            raise InputError(f"empty pattern: {where}")
        if options.degenerate:
            bad = non_iupac_position(entry.sequence)
            if bad >= 0:
                raise InputError(f"pattern {entry.name!r} ({entry.where}): byte "
                                 f"{entry.sequence[bad:bad + 1]!r} at position {bad + 1} is "
                                 "not an IUPAC nucleotide code")
    return entries


def _strands(options: argparse.Namespace) -> Tuple[str, ...]:
    if options.raw:
        if options.strand not in (None, "forward"):
            raise InputError("--raw searches the forward strand only; drop --strand")
        return ("+",)
    return {"both": STRANDS, "forward": ("+",), "reverse": ("-",)}[options.strand or "both"]


def _prepare(options: argparse.Namespace, entries: List[PatternEntry]) -> PatternSearch:
    strands = _strands(options)
    if "-" in strands:
        for entry in entries:
            bad = non_iupac_position(entry.sequence)
            if bad >= 0:
                raise InputError(
                    f"pattern {entry.name!r} ({entry.where}) has no reverse complement: byte "
                    f"{entry.sequence[bad:bad + 1]!r} at position {bad + 1} is not a "
                    "nucleotide code; use --strand forward")
    try:
        return PatternSearch([e.name for e in entries], [e.sequence for e in entries],
                             options.max_mismatches, strands=strands,
                             degenerate=options.degenerate, ignore_case=options.ignore_case,
                             bases=options.bases, threads=options.threads)
    except ValueError as error:
        raise InputError(str(error)) from None


def _warn(options: argparse.Namespace, search: PatternSearch) -> None:
    """One `korvane: warning:` line per search that cannot mean what it says (unless
    --quiet); the run goes on."""
    if options.quiet:
        return
    for message in pattern_warnings(search.names, search.patterns, options.max_mismatches,
                                    strands=search.strands, degenerate=options.degenerate,
                                    ignore_case=options.ignore_case, bases=options.bases):
        sys.stderr.write(f"korvane: warning: {message}\n")
    sys.stderr.flush()


class _Output:
    """Standard output, or a temporary file beside FILE that replaces FILE on success. A FILE
    that is a device or a pipe (/dev/null, a FIFO) is written in place: a file renamed over
    it would replace the device itself. Through a symbolic link, the file it names is
    replaced and the link kept."""

    def __init__(self, path: Optional[str]) -> None:
        self.path = path
        self.name = "standard output" if path is None else path
        self._temporary: Optional[str] = None
        self._target = path
        if path is None:
            if sys.stdout is None:
                raise InputError("cannot write standard output: it is closed")
            self.stream: BinaryIO = sys.stdout.buffer
            return
        if os.path.isdir(path):
            raise InputError(f"cannot write {path}: Is a directory")
        try:
            if os.path.exists(path) and not os.path.isfile(path):
                self.stream = open(path, "wb")
                return
            self._target = os.path.realpath(path)
            directory = os.path.dirname(self._target)
            fd, self._temporary = tempfile.mkstemp(
                dir=directory, prefix=f".{os.path.basename(self._target)}.", suffix=".tmp")
        except OSError as error:
            raise InputError(f"cannot write {path}: {error.strerror or error}") from None
        umask = os.umask(0)
        os.umask(umask)
        os.fchmod(fd, 0o666 & ~umask)
        self.stream = os.fdopen(fd, "wb")

    def write(self, text: str) -> None:
        if text:
            try:
                self.stream.write(text.encode("utf-8", "surrogateescape"))
            except BrokenPipeError:
                raise
            except OSError as error:  # a full disk, an I/O error
                raise self._error(error) from None

    def _error(self, error: OSError) -> InputError:
        return InputError(f"cannot write {self.name}: {error.strerror or error}")

    def commit(self) -> None:
        try:
            self.stream.flush()
            if self._temporary is not None:
                self.stream.close()
                os.replace(self._temporary, self._target)  # type: ignore[arg-type]
                self._temporary = None
            elif self.path is not None:
                self.stream.close()
        except BrokenPipeError:
            raise
        except OSError as error:
            raise self._error(error) from None

    def discard(self) -> None:
        if self._temporary is not None:
            try:
                self.stream.close()
            except OSError:
                pass
            try:
                os.unlink(self._temporary)
            except OSError:
                pass
            self._temporary = None


class _Progress:
    """Progress over the input bytes read from the files (compressed bytes when compressed)."""

    def __init__(self, paths: Sequence[str], show: bool) -> None:
        self._bar = None
        self._done = 0
        self._shown = 0
        if not show:
            return
        from tqdm import tqdm

        sizes = [os.path.getsize(p) if p != "-" and os.path.isfile(p) else None for p in paths]
        total = None if None in sizes else sum(sizes)  # type: ignore[arg-type]
        try:
            sized = os.get_terminal_size(sys.stderr.fileno()).columns > 0
        except OSError:
            sized = False
        # Follow the terminal's width; a pipe or a terminal of no size gets 80 columns.
        self._bar = tqdm(total=total, unit="B", unit_scale=True, unit_divisor=1024,
                         file=sys.stderr, desc="korvane", dynamic_ncols=sized,
                         ncols=None if sized else 80, mininterval=0.2)

    def update(self, source: Optional[Source], finished: bool = False) -> None:
        if self._bar is None:
            return
        now = self._done + (source.bytes_read if source is not None else 0)
        if finished:
            self._done = now
        self._bar.update(now - self._shown)
        self._shown = now

    def close(self) -> None:
        if self._bar is not None:
            self._bar.close()
            self._bar = None


class _Run:
    """Searches pieces in blocks and writes every record's rows once the record is whole."""

    def __init__(self, search: PatternSearch, formatter: Formatter, output: _Output) -> None:
        self.search = search
        self.formatter = formatter
        self.output = output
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
        if self.formatter.count:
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

    def add_scan(self, scan: Scan) -> None:
        """The hits of a stretch of a FASTA text: its slot 0 goes on with the open record,
        slot r + 1 is the record of header r."""
        name_of = scan.name
        patterns, strands = len(self.search.patterns), len(self.search.strands)
        records = len(scan.headers)
        self.bytes += int(scan.lengths.sum())
        self.records += records
        self.hits += len(scan.start)
        pattern, strand = scan.pattern % patterns, scan.pattern // patterns
        if self.formatter.count:
            key = (scan.record * patterns + pattern) * strands + strand
            counts = np.bincount(key, minlength=(records + 1) * patterns * strands).reshape(
                records + 1, patterns, strands)
            for slot in range(records + 1):
                if slot == 0 and self._open is None:
                    continue  # the file's first stretch begins at a header
                if slot == 0:
                    total = counts[0] if self._counts is None else self._counts + counts[0]
                else:
                    self._open, total = name_of(slot - 1), counts[slot]
                if slot < records or scan.final:
                    self.output.write(self.formatter.counts(
                        self._open or "", self.search.names, self.search.strands, total))
                    self._counts = None
                else:
                    self._counts = total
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
        hits = merge_parts(self._parts)
        self.output.write(self.formatter.hits(self.search.rows(self._open or "", hits)))
        self._parts, self._open = [], None

    def _count_rows(self, batch: List[Piece], counts: np.ndarray) -> None:
        names, strands = self.search.names, self.search.strands
        for index, piece in enumerate(batch):
            total = counts[index] if self._counts is None else self._counts + counts[index]
            if piece.final:
                self.output.write(self.formatter.counts(piece.name, names, strands, total))
                self._counts = None
            else:
                self._counts = total


def _batches(stream: Iterator[Piece], most: int) -> Iterator[List[Piece]]:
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


class _Prefetch:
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


def _search_files(options: argparse.Namespace, run: _Run, paths: List[str],
                  progress: _Progress) -> None:
    buffers = ChunkBuffers(options.chunk_size)
    for path in paths:
        source = Source(path)
        kind = "raw" if options.raw else sniff_format(source)
        if kind == "fasta":
            _scan_fasta(options, run, source, progress)
            continue
        if kind == "fastq":
            _scan_fastq(options, run, source, progress)
            continue
        stream = pieces(source, raw=options.raw, chunk_size=options.chunk_size,
                        overlap=run.search.overlap, buffers=buffers)
        # One batch ahead: reading the next chunk overlaps the search of this one, and
        # chunks in flight (searched, queued, being filled) stay three.
        batches = _Prefetch(_batches(stream, min(options.chunk_size, _BATCH_BYTES)), depth=1)
        try:
            for batch in batches:
                run.search_block(batch)
                for piece in batch:  # searched: the rows hold copies of the hit windows
                    buffers.give(piece)
                progress.update(source)
            progress.update(source, finished=True)
        finally:
            # A thread still blocked in a read holds the stream's lock: leave it to the exit.
            if batches.stop():
                source.close()


def _scan_fasta(options: argparse.Namespace, run: _Run, source: Source,
                progress: _Progress) -> None:
    """A FASTA file searched by the native scan (and closed): where it lies when it can be
    mapped, else as a stream."""
    patterns = run.search.combined()
    mapping = source.mapping()
    if mapping is not None:
        scans = mapped_fasta_scans(source, mapping, patterns, options.chunk_size,
                                   options.threads, want_text=not options.count)
    else:
        scans = stream_fasta_scans(source, patterns, options.chunk_size, options.threads,
                                   want_text=not options.count)
    _add_scans(run, source, scans, progress)


def _scan_fastq(options: argparse.Namespace, run: _Run, source: Source,
                progress: _Progress) -> None:
    """A FASTQ file searched a buffer of whole records at a time (and closed)."""
    search = run.search
    scans = fastq_scans(source, search.combined(), search.combined_lengths(),
                        options.chunk_size, options.threads, want_text=not options.count)
    _add_scans(run, source, scans, progress)


def _add_scans(run: _Run, source: Source, scans: Iterator[Scan], progress: _Progress) -> None:
    """Writes the rows of each scan of `source` as it comes, then closes the source."""
    try:
        for scan in scans:
            run.add_scan(scan)
            progress.update(source)
        progress.update(source, finished=True)
    finally:
        source.close()


def _run_dask(options: argparse.Namespace, search: PatternSearch, formatter: Formatter,
              output: _Output, paths: List[str]) -> int:
    """Hand the search to the Dask path: `korvane.dask.run_command` writes the header and
    the rows through `output.write` and returns the exit status, 0 or 1."""
    try:
        from korvane import dask as korvane_dask  # type: ignore[attr-defined]
        run_command = korvane_dask.run_command
    except (ImportError, AttributeError):
        raise InputError("--scheduler needs korvane's Dask support, which this installation "
                         "lacks") from None
    return int(run_command(options, search, formatter, output, paths))


def _refuse_input_as_output(options: argparse.Namespace, paths: List[str]) -> None:
    """-o naming an input (by any path, or as standard input) would replace it with the
    results once the run succeeds: refused before any work, as grep refuses it."""
    if options.output is None:
        return
    try:
        target = os.stat(options.output)
    except OSError:
        return  # not there yet: no input can be it
    inputs = [(path, "standard input" if path == "-" else path) for path in paths]
    inputs += [(path, f"{path} (-f)") for path in options.patterns_file]
    for path, label in inputs:
        try:
            status = os.fstat(sys.stdin.fileno()) if path == "-" else os.stat(path)
        except (OSError, ValueError):
            continue  # a URL, or no standard input
        if os.path.samestat(status, target):
            raise InputError(f"{label}: input file is also the output (-o {options.output})")


def _search(options: argparse.Namespace) -> int:
    started = time.perf_counter()
    if options.count and options.format == "bed":
        raise InputError("--count has no BED form; use --format tsv or jsonl")
    entries = _load_patterns(options)
    search = _prepare(options, entries)
    _warn(options, search)
    longest = search.overlap + 1
    if options.chunk_size < longest:
        raise InputError(f"--chunk-size ({options.chunk_size} bytes) must be at least the "
                         f"longest pattern's length ({longest})")
    paths = options.files or ["-"]
    for path in paths:
        check_readable(path)
    _refuse_input_as_output(options, paths)
    formatter = Formatter(options.format, options.count)
    output = _Output(options.output)
    try:
        if options.scheduler:
            status = _run_dask(options, search, formatter, output, paths)
            output.commit()
            return status
        output.write(formatter.header())
        run = _Run(search, formatter, output)
        show = sys.stderr.isatty() if options.progress is None else options.progress
        progress = _Progress(paths, show)
        try:
            _search_files(options, run, paths, progress)
        finally:
            progress.close()
        output.commit()
    except BaseException:
        try:
            output.stream.flush()
        except (OSError, ValueError):
            pass
        output.discard()
        raise
    if options.stats:
        seconds = time.perf_counter() - started
        rate = run.bytes / seconds / 1e9 if seconds > 0 else 0.0
        sys.stderr.write(f"korvane: {run.records} records, {run.bytes} bytes, {run.hits} hits, "
                         f"{seconds:.3f} s, {rate:.3f} GB/s\n")
    return 0 if run.hits else 1


def _keep_freed_chunks() -> None:
    """Let glibc's malloc reuse freed chunk-sized blocks instead of unmapping them: each new
    chunk otherwise costs fresh zeroed pages, which halves the reading speed. Memory stays
    bounded by the chunks in flight; elsewhere than glibc this does nothing."""
    try:
        mallopt = ctypes.CDLL(None).mallopt
    except (OSError, AttributeError):
        return
    mallopt(-3, 1 << 30)  # M_MMAP_THRESHOLD
    mallopt(-1, 2 << 30)  # M_TRIM_THRESHOLD


def main(argv: Optional[Sequence[str]] = None) -> int:
    """Entry point of the `korvane` command; returns (and exits with) its exit status."""
    # Ctrl-C must stop a search even when the parent started us with SIGINT ignored.
    signal.signal(signal.SIGINT, signal.default_int_handler)
    _keep_freed_chunks()
    parser = build_parser()
    status = 2
    try:
        options = parser.parse_args(argv)
        status = _search(options)
    except InputError as error:
        _flush_quietly()
        sys.stderr.write(f"korvane: error: {error}\n")
        status = 2
    except KeyboardInterrupt:
        _flush_quietly()
        sys.stderr.write("Interrupted\n")
        status = 130
    except BrokenPipeError:
        # The reader of our output went away (`| head`): end quietly, as Python's
        # documentation recommends, so that the interpreter's final flush cannot fail.
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        status = 0
    except SystemExit as exit:
        status = exit.code if isinstance(exit.code, int) else 2
    sys.exit(status)


def _flush_quietly() -> None:
    if sys.stdout is None:  # started with standard output closed
        return
    try:
        sys.stdout.flush()
    except (OSError, ValueError):
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())

