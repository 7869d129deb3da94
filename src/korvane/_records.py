"""The records themselves: `korvane search --records` (and `--invert-match`) and
`korvane.search_records`. A file is searched twice over: first the run counts the hits
of each record (the counts sink below marks the records that have one, a byte a record),
then the file is read again and the marked records (or, inverted, the others) are copied
to the output byte for byte as they were read: header, line breaks, qualities. Standard
input and other streams that cannot be read twice are kept in a temporary file first.

Memory stays bounded: a byte per record, the reader's buffer, and a run of kept
records' bytes at a time.
"""

from __future__ import annotations

import contextlib
import io
import os
import stat
import tempfile
from collections.abc import Callable, Iterator, Sequence
from typing import Any

from korvane._hits import Counts, HitBatch
from korvane._query import Query
from korvane._readers import InputError, Source, sniff_format
from korvane._run import Run, search_source
from korvane._strands import PatternSearch, Scan

# Decompressed bytes read at a time while records are copied.
_COPY_READ = 4 * 2**20


class RecordMarks:
    """A counts sink of the run: for each record in input order, whether it has a hit
    (one byte a record)."""

    count = True

    def __init__(self) -> None:
        self.marks = bytearray()

    def begin(self) -> None:
        pass

    def hits(self, batch: HitBatch) -> None:
        raise AssertionError("rows given to a sink of counts")

    def counts(self, records: Sequence[str], counts: Counts) -> None:
        if not len(records):
            return
        import numpy as np

        numbers = np.asarray(counts, np.int64).reshape(len(records), -1)
        self.marks += (numbers > 0).any(axis=1).astype(np.uint8).tobytes()

    def end_file(self, path: str) -> None:
        pass

    def finish(self) -> None:
        pass


@contextlib.contextmanager
def readable_twice(path: str) -> Iterator[Callable[[], Source]]:
    """A maker of Sources of `path` that each read it from its start: the file itself
    when it is a regular file by name, else (standard input, a pipe, a device) a copy
    kept in a temporary file while the context lasts."""
    if path != "-" and _regular(path):
        yield lambda: Source(path)
        return
    with _temporary() as copy:
        with Source(path) as given:  # kept decompressed: read again as plain text
            while data := given.read(_COPY_READ):
                try:
                    copy.write(data)
                except OSError as error:
                    raise _temporary_error(error) from None

        def reopened() -> Source:
            copy.flush()
            again = io.FileIO(os.dup(copy.fileno()), "rb")
            again.seek(0)  # the offset is shared with the copy's
            return Source(path, raw=again)

        yield reopened


def _regular(path: str) -> bool:
    try:
        return stat.S_ISREG(os.stat(path).st_mode)
    except OSError:
        return False


@contextlib.contextmanager
def _temporary() -> Iterator[Any]:
    try:
        # Closed when the context ends (it goes with it).
        copy = tempfile.TemporaryFile(prefix="korvane-records-")  # noqa: SIM115
    except OSError as error:
        raise _temporary_error(error) from None
    with copy:
        yield copy


def _temporary_error(error: OSError) -> InputError:
    return InputError(
        f"cannot write a temporary file in {tempfile.gettempdir()}: "
        f"{error.strerror or error}"
    )


class _Marking:
    """The run's records hook for `RecordMarks`: the records of a scan of FASTA text or of
    FASTQ buffers are marked from their hits' slots directly, without the names that
    counts carry (a read's name costs more than its search)."""

    def __init__(self, marks: RecordMarks) -> None:
        self._marks = marks.marks
        self._going_on = False  # the last record marked goes on in the next scan

    def begin_record(self, name: str) -> None:
        self._marks.append(0)
        self._going_on = True

    def scanned(self, scan: Scan) -> None:
        # Slot 0 is the record going on (the last one marked), slot r + 1 header r's.
        records = len(scan.headers)
        marks, first = self._marks, len(self._marks)
        marks.extend(bytes(records))
        if len(scan.start):
            import numpy as np

            slots = np.unique(np.asarray(scan.record))
            if not self._going_on:
                slots = slots[slots > 0]
            with memoryview(marks) as view:
                np.frombuffer(view, np.uint8)[slots + first - 1] = 1
        self._going_on = not scan.final and (records > 0 or self._going_on)


def marked_records(search: PatternSearch, options: Query, source: Source) -> bytearray:
    """The run of `options` over one input, counting (no matched texts): a byte per
    record, 1 for a record with a hit."""
    marks = RecordMarks()
    run = Run(search, marks, records=_Marking(marks))
    run.begin()
    search_source(run, source, options._replace(count=True))
    run.finish()
    return marks.marks


def copy_records(
    source: Source,
    marks: bytearray,
    invert: bool,
    write: Callable[[Any], Any],
    raw: bool = False,
    read_size: int = _COPY_READ,
) -> int:
    """Copy the records of `source` whose mark is set (unset with `invert`) to `write`,
    byte for byte, and close it; returns how many were copied. The records must be the
    ones that were marked: a file whose records come out otherwise changed while it was
    read. `read_size`: decompressed bytes read at a time."""
    with source:
        kind = "raw" if raw else sniff_format(source)
        chunks = iter(lambda: source.read(read_size), b"")
        if kind == "raw":  # the file is one record
            keep = bool(marks) and bool(marks[0]) != invert
            for data in chunks:
                if keep:
                    write(data)
            seen = min(1, len(marks))
        elif kind == "fasta":
            seen = _copy_fasta(chunks, marks, invert, write)
        elif kind == "fastq":
            seen = _copy_fastq(chunks, marks, invert, write)
        else:
            seen = 0
        if seen != len(marks):
            raise source.changed()
    return tally(marks, invert)


def _copy_fasta(
    chunks: Iterator[bytes],
    marks: bytearray,
    invert: bool,
    write: Callable[[Any], Any],
) -> int:
    """FASTA: a record is a line starting with '>' and every line up to the next such
    (what comes before the first is no record's). Returns the records seen."""
    record = -1  # the record being copied; -1 before the first header
    keep = False
    line_start = True
    for data in chunks:
        view = memoryview(data)
        starts = [0] if line_start and data[:1] == b">" else []
        found = data.find(b"\n>")
        while found >= 0:
            starts.append(found + 1)
            found = data.find(b"\n>", found + 1)
        at = 0  # where the part of `data` that belongs to `record` begins
        for start in starts:
            if keep and start > at:
                write(view[at:start])
            record += 1
            keep = record < len(marks) and bool(marks[record]) != invert
            at = start
        if keep and at < len(data):
            write(view[at:])
        line_start = data.endswith(b"\n")
    return record + 1


def _copy_fastq(
    chunks: Iterator[bytes],
    marks: bytearray,
    invert: bool,
    write: Callable[[Any], Any],
) -> int:
    """FASTQ: a record is four lines (the last one's last line break may be missing);
    blank lines after the last record are no record's. Returns the records seen."""
    import numpy as np

    lines = 0  # line breaks before the data read now
    record = 0  # the record the data read now begins in
    keep = bool(marks) and bool(marks[0]) != invert
    open_text = False  # the bytes after the last record's end hold more than blanks
    for data in chunks:
        view = memoryview(data)
        breaks = np.flatnonzero(np.frombuffer(data, np.uint8) == 10)
        # A record ends with the line break of its fourth line: every fourth break.
        at = 0
        for end in (breaks[(3 - lines) % 4 :: 4] + 1).tolist():
            if keep and end > at:
                write(view[at:end])
            record += 1
            keep = record < len(marks) and bool(marks[record]) != invert
            at, open_text = end, False
        lines += len(breaks)
        if at < len(data):
            if keep:
                write(view[at:])
            open_text = open_text or bool(data[at:].strip())
    return record + open_text


def selected_records(
    search: PatternSearch,
    options: Query,
    paths: Sequence[str],
    invert: bool = False,
    write: Callable[[Any], Any] | None = None,
) -> Iterator[tuple[str, bytearray]]:
    """Per file, in order: its path and its records' marks (a byte a record, 1 for a
    record with a hit); with `write`, the records chosen (those marked, or with `invert`
    the others) are copied to it first, byte for byte."""
    for path in paths:
        with readable_twice(path) as opened:
            marks = marked_records(search, options, opened())
            if write is not None:
                copy_records(opened(), marks, invert, write, options.raw)
        yield path, marks


def count_lines(kind: str, files: Sequence[tuple[str, int]]) -> bytes:
    """`--records` with -c or --summary: one line per file with the records it would
    write; TSV (a header line) or JSON lines, the path escaped as the rows' names are."""
    import json

    from korvane import _engine

    lines = ["file\trecords\n"] if kind == "tsv" else []
    for path, records in files:
        name = _engine.escape_name(path)
        if kind == "tsv":
            lines.append(f"{name}\t{records}\n")
        else:
            row = {"file": name, "records": records}
            lines.append(json.dumps(row, ensure_ascii=False, separators=(",", ":")))
            lines.append("\n")
    return "".join(lines).encode()


def tally(marks: bytearray, invert: bool) -> int:
    """How many records `--records` writes for these marks."""
    chosen = marks.count(1)
    return len(marks) - chosen if invert else chosen
