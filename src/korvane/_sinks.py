"""Where the run's results go: the `Sink` protocol and the sinks that implement it.

The run (`korvane._run`) calls a sink in this order: `begin()` once; for each file, as
each stretch is searched, `hits(batch)` with rows (or, when the sink's `count` is true,
`counts(records, counts)` with the numbers of hits of the records that ended), then
`end_file(path)`; `finish()` once when every file is searched. A sink never reads and
never searches. A sink that has `planned_hits(names, ordered, index)` is handed the row
order's batches that way instead of as `HitBatch`es, where the run can (`RowSink`
formats them without making their columns).

- `RowSink`: one of the command's formats (TSV, BED, JSON lines, count lines), formatted
  natively (`korvane._engine.format_hits`, `format_counts`) into one reused buffer and
  handed to a write function (an `Output`'s, say).
- `SummarySink`: `--summary`'s lines, one per file, pattern and strand.
- `Batches`: the batches of the last stretch, for `korvane.search_files`' iterator.
- `Collect`: every call kept, to be replayed into another sink (`replay`): a Dask task's
  output.
"""

from __future__ import annotations

from collections.abc import Iterable, Sequence

from korvane import _engine
from korvane._hits import STRAND_NAMES, Counts, HitBatch
from korvane._rows import COUNT_FORMATS, FORMATS
from korvane._typing_lite import TYPE_CHECKING, Any, Protocol

if TYPE_CHECKING:
    from typing import Callable

# A sink's buffer larger than this is let go after a call that used a quarter of it.
_KEPT_BUFFER = 64 << 20


class Sink(Protocol):
    """What the run hands its results to (see the module's docstring for the order)."""

    @property
    def count(self) -> bool:
        """True: the sink takes counts of hits per record, pattern and strand, no rows."""

    def begin(self) -> None:
        """The run starts (a format's header line)."""

    def hits(self, batch: HitBatch) -> None:
        """Rows of hits, in row order (never called when `count` is true)."""

    def counts(self, records: Sequence[str], counts: Counts) -> None:
        """The counts of records that ended: counts[(r * patterns + p) * strands + s]
        for record r, pattern p and strand index s (only called when `count` is
        true)."""

    def end_file(self, path: str) -> None:
        """Every row of the file at `path` (as given) has been handed over."""

    def finish(self) -> None:
        """Every file is searched."""


class RowSink:
    """One format's lines, handed to `write` (a binary stream's write, say) as bytes-like
    objects (views of a buffer the sink reuses: `write` must not keep them): the header, the
    rows of each batch of hits, the count lines of finished records."""

    def __init__(
        self,
        kind: str,
        write: Callable[[Any], Any],
        pattern_names: Sequence[str],
        strand_names: Sequence[str] = STRAND_NAMES,
        *,
        count: bool = False,
        mismatch_columns: int = 0,
        per_pattern: bool = False,
        files: Sequence[str] | None = None,
        sequences: Sequence[bytes] | None = None,
    ) -> None:
        """With `count`: the run's counts have 1 + `mismatch_columns` numbers per record,
        pattern and strand (the hits, then those with 0, 1, ... mismatches), each a
        column of the count lines; `per_pattern` sums the strands into one line.
        `files`: the paths of the run's files in order, for a `file` field before
        `record` in TSV and JSON lines (BED keeps its six); `sequences`: the patterns'
        sequences, a `sequence` field after `pattern` in JSON lines."""
        if kind not in FORMATS:
            raise ValueError(f"kind must be one of {FORMATS}, not {kind!r}")
        if count and kind not in COUNT_FORMATS:
            raise ValueError(f"{kind.upper()} has no count lines")
        self.kind = kind
        self.count = count
        self._write = write
        # Tuples once: the engine takes them as they are, call after call.
        self.pattern_names = tuple(pattern_names)
        self._strands = len(strand_names)
        self._per_pattern = per_pattern
        self.strand_names = (
            (summed_strand(strand_names),) if per_pattern else tuple(strand_names)
        )
        self._mismatch_columns = mismatch_columns
        # The lines of each call are written into it: memory the allocator need not hand
        # out (and the kernel fault in) afresh for every batch. It grows to the largest.
        self._buffer = bytearray()
        self._fields = _Fields(kind, files, self.pattern_names, sequences)
        self._header = b""  # begun, not yet written

    def begin(self) -> None:
        # Written with the first line or at the finish: a run that fails before any row
        # leaves no output at all.
        text = _engine.row_header(
            self.kind, "count" if self.count else None, self._mismatch_columns
        )
        self._header = self._fields.header(text) if text else b""

    def hits(self, batch: HitBatch) -> None:
        """The rows of a batch of hits, in the batch's order: the file's field and the
        patterns' sequences are the engine's to write."""
        if len(batch.record):
            self._emit(
                _engine.format_hits(
                    self.kind,
                    batch.names,
                    self.pattern_names,
                    *batch.columns(),
                    self._buffer,
                    self._fields.file(),
                    self._fields.sequences,
                ),
                added=False,
            )

    def planned_hits(self, names: Sequence[str], ordered: Any, index: int) -> None:
        """The rows of batch `index` of the run's row order (`_engine.order_hits`'s
        plan), whose records are `names`: formatted straight from the plan, as `hits`
        formats them from the batch's columns."""
        self._emit(
            _engine.format_planned(
                self.kind,
                ordered,
                index,
                names,
                self.pattern_names,
                self._buffer,
                self._fields.file(),
                self._fields.sequences,
            ),
            added=False,
        )

    def counts(self, records: Sequence[str], counts: Counts) -> None:
        """Count lines of records: counts[r, p, s] for record r, pattern p and the sink's
        strand s."""
        if not len(records):
            return
        if self._per_pattern:
            counts = by_pattern(
                counts, len(records), len(self.pattern_names), self._strands
            )
        try:
            size = _engine.format_counts(
                self.kind,
                "count",
                records,
                self.pattern_names,
                self.strand_names,
                counts,
                self._mismatch_columns,
                self._buffer,
            )
        except TypeError:
            if isinstance(counts, (bytes, bytearray, memoryview)):
                raise
            import numpy  # counts of another integer type, or strided

            converted: Any = numpy.ascontiguousarray(counts, numpy.int64)
            size = _engine.format_counts(
                self.kind,
                "count",
                records,
                self.pattern_names,
                self.strand_names,
                converted,
                self._mismatch_columns,
                self._buffer,
            )
        self._emit(size)

    def end_file(self, path: str) -> None:
        self._fields.next_file()

    def finish(self) -> None:
        if self._header:  # nothing was written: the header alone
            self._write(_taken(self))

    def _emit(self, size: int, added: bool = True) -> None:
        """The first `size` bytes of the buffer to `write` (count lines with the file's
        field `added`), after the header the first time; the view is let go before the
        next call, which may grow the buffer."""
        if self._header:
            self._write(_taken(self))
        with memoryview(self._buffer) as view, view[:size] as lines:
            self._write(self._fields.added(lines) if added else lines)
        if len(self._buffer) > _KEPT_BUFFER and size < len(self._buffer) // 4:
            # One huge batch: not kept for the small ones after it.
            self._buffer = bytearray()


class _Fields:
    """The fields a RowSink adds to the engine's lines: the file's (TSV, JSON lines), and
    the pattern's sequence (JSON lines). The rows get both from the engine (`file`,
    `sequences`); count lines get the file's here, in front of each line (the engine's
    lines keep every tab and line break of a name escaped, so a line's start is found
    in them as it is)."""

    def __init__(
        self,
        kind: str,
        files: Sequence[str] | None,
        names: Sequence[str],
        sequences: Sequence[bytes] | None,
    ) -> None:
        self._paths: list[str] = []
        self._files: list[bytes] = []
        if files is not None and kind in ("tsv", "jsonl"):
            self._paths = list(files)
            escaped = [_engine.escape_name(path) for path in files]
            if kind == "tsv":
                self._files = [f"{path}\t".encode() for path in escaped]
            else:
                self._files = [
                    f'{{"file":{_json_text(path)},"record":'.encode()
                    for path in escaped
                ]
        self._file = 0
        self.sequences: tuple[bytes, ...] | None = None
        if sequences is not None and kind == "jsonl":
            self.sequences = tuple(bytes(sequence) for sequence in sequences)

    def header(self, text: bytes) -> bytes:
        return b"file\t" + text if self._files else text

    def next_file(self) -> None:
        self._file += 1

    def file(self) -> str | None:
        """The path of the file whose rows come now, or None: no file field."""
        if not self._paths:
            return None
        return self._paths[min(self._file, len(self._paths) - 1)]

    def added(self, lines: Any) -> Any:
        """Count lines with the file's field in front of each."""
        if not self._files:
            return lines
        data = bytes(lines)
        field = self._files[min(self._file, len(self._files) - 1)]
        if field.startswith(b"{"):
            return data.replace(b'{"record":', field)
        if data:
            data = field + data[:-1].replace(b"\n", b"\n" + field) + data[-1:]
        return data


def _json_text(escaped: str) -> str:
    """The JSON string of a name as escape_name gives it (no control bytes left), as the
    engine writes it: its backslashes and quotes escaped. (The json module costs the
    command's start-up more than this.)"""
    return '"' + escaped.replace("\\", "\\\\").replace('"', '\\"') + '"'


class SummarySink:
    """--summary: per file, pattern and strand, its hits, the records with a hit and the
    hits with exactly 0, 1, ... mismatches (`mismatch_columns` of them), from the run's
    per-record counts; `end_file` writes a file's lines (zeros too). `per_pattern` sums
    the strands (a record with a hit on either counts once)."""

    count = True

    def __init__(
        self,
        kind: str,
        write: Callable[[bytes], Any],
        patterns: Sequence[str],
        strands: Sequence[str],
        *,
        mismatch_columns: int = 0,
        per_pattern: bool = False,
    ) -> None:
        self._kind = kind
        self._write = write
        self._patterns = list(patterns)
        self._searched = len(strands)
        self._per_pattern = per_pattern
        self._strands = [summed_strand(strands)] if per_pattern else list(strands)
        self._mismatch_columns = mismatch_columns
        self._hits: Any = 0  # per pattern and strand: the hits, then per mismatch count
        self._records: Any = 0
        self._header = b""  # begun, not yet written

    def begin(self) -> None:
        # Written with a file's lines or at the finish, as a RowSink's header is.
        self._header = _engine.row_header(self._kind, "summary", self._mismatch_columns)

    def hits(self, batch: HitBatch) -> None:
        raise AssertionError("rows given to a sink of counts")

    def counts(self, records: Sequence[str], counts: Counts) -> None:
        if len(records):
            import numpy as np

            shape = (len(records), len(self._patterns), self._searched, -1)
            numbers = np.asarray(counts, np.int64).reshape(shape)
            if self._per_pattern:
                numbers = numbers.sum(axis=2, keepdims=True)
            self._hits = self._hits + numbers.sum(axis=0)
            self._records = self._records + (numbers[..., 0] > 0).sum(axis=0)

    def end_file(self, path: str) -> None:
        """The file's lines, formatted natively (names escaped as the rows' are)."""
        import numpy as np

        shape = (len(self._patterns), len(self._strands))
        values: Any = np.zeros((*shape, 2 + self._mismatch_columns), np.int64)
        if not isinstance(self._hits, int):
            values[..., 0] = self._hits[..., 0]
            values[..., 1] = self._records
            values[..., 2:] = self._hits[..., 1:]
        self._write(
            _taken(self)
            + _engine.format_counts(
                self._kind,
                "summary",
                (path,),
                self._patterns,
                self._strands,
                values,
                self._mismatch_columns,
            )
        )
        self._hits = self._records = 0

    def finish(self) -> None:
        if self._header:  # nothing was written: the header alone
            self._write(_taken(self))


def _taken(sink: RowSink | SummarySink) -> bytes:
    """The sink's header line if it is not yet written (b"" then), which it then is."""
    header, sink._header = sink._header, b""
    return header


def summed_strand(strands: Sequence[str]) -> str:
    """The strand column of lines that sum the strands searched: "both" for two."""
    return "both" if len(strands) > 1 else strands[0]


def by_pattern(counts: Counts, records: int, patterns: int, strands: int) -> Counts:
    """Counts[r, p, s, c] with the strands summed: counts[r, p, 0, c]."""
    import numpy as np

    numbers = np.asarray(counts, np.int64).reshape(records, patterns, strands, -1)
    return np.ascontiguousarray(numbers.sum(axis=2))


class Batches:
    """The Python API's sink: keeps the batches of the stretches searched since `taken`
    last emptied it (the run's buffers are kept until then)."""

    count = False

    def __init__(self) -> None:
        self.batches: list[HitBatch] = []

    def begin(self) -> None:
        pass

    def hits(self, batch: HitBatch) -> None:
        if len(batch.start):
            self.batches.append(batch)

    def counts(self, records: Sequence[str], counts: Counts) -> None:
        raise AssertionError("counts given to a sink of rows")

    def end_file(self, path: str) -> None:
        pass

    def finish(self) -> None:
        pass

    def taken(self) -> list[HitBatch]:
        """The batches kept so far, which the sink then lets go."""
        batches, self.batches = self.batches, []
        return batches


class Collect:
    """A sink that keeps its rows and counts, to be replayed into another sink (`replay`).
    The begin, the file ends and the finish are the replaying side's to tell."""

    def __init__(self, count: bool = False) -> None:
        self.count = count
        self.items: list[tuple[Any, ...]] = []

    def begin(self) -> None:
        pass

    def hits(self, batch: HitBatch) -> None:
        if len(batch.start):
            self.items.append(("hits", kept_batch(batch)))

    def counts(self, records: Sequence[str], counts: Counts) -> None:
        import numpy as np

        # As an array that can travel (pickled): the run hands over engine buffers.
        self.items.append(("counts", records, np.array(counts, np.int64)))

    def end_file(self, path: str) -> None:
        pass

    def finish(self) -> None:
        pass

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


def replay(items: Iterable[tuple[Any, ...]], sink: Sink) -> None:
    """What a `Collect` kept, handed to `sink` in the same order."""
    for kind, *values in items:
        if kind == "hits":
            sink.hits(*values)
        else:
            sink.counts(*values)
