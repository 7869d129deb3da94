"""Where the rows of the `korvane` command go, and hits as rows of Python values.

Sinks consume the run's `HitBatch`es (and, with counts, each record's numbers of hits per
pattern and strand): `korvane._rows.RowSink` formats them natively into an `Output`
(standard output, or -o's file, replaced only when the run succeeds); `Collect` keeps what
it is given, for a Dask task to hand back. `rows_of` and `text_of` give a batch's rows as
Python values (the Dask path's frames).
"""

from __future__ import annotations

import contextlib
import errno
import os
import sys
import tempfile
from collections.abc import Iterable, Sequence
from typing import Any, BinaryIO, NamedTuple

from korvane import _engine
from korvane._hits import STRAND_NAMES, HitBatch
from korvane._readers import InputError

# Bytes written as they are in the matched column; every other byte is written as \xNN.
_PLAIN = bytes(range(0x20, 0x7F)).replace(b"\\", b"")


class Hit(NamedTuple):
    """One hit: 0-based half-open [start, end) on the record as given; `matched` is the
    text read on the hit's strand (the window, reverse-complemented on '-')."""

    record: str
    pattern: str
    strand: str
    start: int
    end: int
    mismatches: int
    matched: bytes


def rows_of(batch: HitBatch, patterns: Sequence[str]) -> list[Hit]:
    """A batch's rows as Hit tuples; `patterns`: the run's pattern names."""
    names = batch.names
    starts, ends = batch.start.tolist(), batch.end.tolist()
    rows = []
    at = 0
    matched = batch.matched
    for record, pattern, strand, start, end, mismatches in zip(
        batch.record.tolist(),
        batch.pattern.tolist(),
        batch.strand.tolist(),
        starts,
        ends,
        batch.mismatches.tolist(),
    ):
        size = end - start if matched else 0
        rows.append(
            Hit(
                names[record],
                patterns[pattern],
                STRAND_NAMES[strand],
                start,
                end,
                mismatches,
                matched[at : at + size],
            )
        )
        at += size
    return rows


def text_of(data: bytes) -> str:
    """Bytes as printable text: printable ASCII as it is, any other byte (and the backslash)
    as \\xNN."""
    if not data.translate(None, _PLAIN):
        return data.decode("ascii")
    return "".join(
        chr(b) if 0x20 <= b < 0x7F and b != 0x5C else f"\\x{b:02x}" for b in data
    )


class Collect:
    """A sink that keeps its calls, to be replayed into another sink (`replay`)."""

    def __init__(self, count: bool = False) -> None:
        self.count = count
        self.items: list[tuple[Any, ...]] = []

    def header(self) -> None:
        pass

    def hits(self, batch: HitBatch) -> None:
        if len(batch.start):
            self.items.append(("hits", kept_batch(batch)))

    def counts(self, record: str, counts: Any) -> None:
        self.items.append(("counts", record, counts))

    def record_counts(self, records: Sequence[str], counts: Any) -> None:
        import numpy as np

        # As an array that can travel (pickled): the run hands over engine buffers.
        self.items.append(("record_counts", records, np.array(counts, np.int64)))

    def batches(self) -> list[HitBatch]:
        return [item[1] for item in self.items if item[0] == "hits"]


def kept_batch(batch: HitBatch) -> HitBatch:
    """The batch with numpy columns: they can be pickled (to travel between Dask's
    processes) and computed with, which the engine's buffers that the run hands over
    cannot."""
    import numpy as np

    def column(values: Any) -> Any:
        return np.asarray(values, np.int64)

    return HitBatch(
        list(batch.names),
        column(batch.record),
        column(batch.pattern),
        column(batch.strand),
        column(batch.start),
        column(batch.end),
        column(batch.mismatches),
        bytes(batch.matched),
    )


def replay(items: Iterable[tuple[Any, ...]], sink: Any) -> None:
    """What a `Collect` kept, handed to `sink` in the same order."""
    for kind, *values in items:
        getattr(sink, kind)(*values)


class Output:
    """Standard output, or a temporary file beside FILE that replaces FILE on success. A FILE
    that is a device or a pipe (/dev/null, a FIFO) is written in place: a file renamed over
    it would replace the device itself. Through a symbolic link, the file it names is
    replaced and the link kept."""

    def __init__(self, path: str | None) -> None:
        self.path = path
        self.name = "standard output" if path is None else path
        self._temporary: str | None = None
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
                # The output's stream, written until commit() or discard() closes it.
                self.stream = open(path, "wb")  # noqa: SIM115
                return
            self._target = os.path.realpath(path)
            directory = os.path.dirname(self._target)
            fd, self._temporary = tempfile.mkstemp(
                dir=directory,
                prefix=f".{os.path.basename(self._target)}.",
                suffix=".tmp",
            )
        except OSError as error:
            raise InputError(
                f"cannot write {path}: {error.strerror or error}"
            ) from None
        umask = os.umask(0)
        os.umask(umask)
        os.fchmod(fd, 0o666 & ~umask)
        self.stream = os.fdopen(fd, "wb")

    def write(self, data: bytes) -> None:
        """Writes all of `data`, or raises the InputError of the write that failed. A
        buffered write that fills the disk returns a short count without raising: the
        rest is written again, and the write that cannot make progress fails."""
        view = memoryview(data)
        while view:
            try:
                written = self.stream.write(view)
            except BrokenPipeError:
                raise
            except OSError as error:  # a full disk, an I/O error, a file too large
                raise self._error(error) from None
            if not written:  # no error, yet nothing written: a full device
                raise self._error(OSError(errno.ENOSPC, os.strerror(errno.ENOSPC)))
            view = view[written:]

    def _error(self, error: OSError) -> InputError:
        return InputError(f"cannot write {self.name}: {error.strerror or error}")

    def commit(self) -> None:
        try:
            self.stream.flush()
            if self._temporary is not None:
                self.stream.close()
                # A temporary file is made only for a path, which _target then is.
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
            with contextlib.suppress(OSError):
                self.stream.close()
            with contextlib.suppress(OSError):
                os.unlink(self._temporary)
            self._temporary = None


class SummarySink:
    """--summary: per file, pattern and strand, its hits and the records with a hit, from
    the run's per-record counts; `end_file` writes a file's lines (zeros too)."""

    count = True

    def __init__(
        self, kind: str, write: Any, patterns: Sequence[str], strands: Sequence[str]
    ) -> None:
        self._kind = kind
        self._write = write
        self._patterns = list(patterns)
        self._strands = list(strands)
        self._hits: Any = 0
        self._records: Any = 0

    def header(self) -> None:
        text = _engine.row_header(self._kind, "summary")
        if text:
            self._write(text)

    def hits(self, batch: HitBatch) -> None:
        raise AssertionError("rows given to a sink of counts")

    def counts(self, record: str, counts: Any) -> None:
        self._hits = self._hits + counts
        self._records = self._records + (counts > 0)

    def record_counts(self, records: Sequence[str], counts: Any) -> None:
        """Counts of several records: counts[r, p, s]."""
        if len(records):
            import numpy as np

            shape = (len(records), len(self._patterns), len(self._strands))
            counts = np.asarray(counts, np.int64).reshape(shape)
            self._hits = self._hits + counts.sum(axis=0)
            self._records = self._records + (counts > 0).sum(axis=0)

    def end_file(self, path: str) -> None:
        """The file's lines, natively (names escaped as the rows' are): per pattern and
        strand its hits and records."""
        import numpy as np

        shape = (len(self._patterns), len(self._strands))
        values: Any = np.zeros((*shape, 2), np.int64)
        values[..., 0] = self._hits
        values[..., 1] = self._records
        self._write(
            _engine.format_counts(
                self._kind, "summary", (path,), self._patterns, self._strands, values, 0
            )
        )
        self._hits = self._records = 0
