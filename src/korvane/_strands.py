"""The prepared strand searches: every native search call of a run of files is made here.

`PatternSearch` prepares the patterns once per strand (the '-' strand with their reverse
complements). It searches blocks of pieces of records (`block_hits`, keeping each hit
once, inside its own piece), stretches of FASTA or raw text (`fasta_scanner`: a
`FastaScanner` call gives a stretch's hits by record as a `Scan`) and any text for every
window that hits (`windows`, which the run keeps within FASTQ records). It is handed text
and gives hits: it neither reads files nor writes rows (the run, `korvane._run`, does
both). The FASTA scan loads no numpy (its hits stay in the engine's buffers); the other
searches load it when first used.
"""

from __future__ import annotations

import array
import contextlib
from collections.abc import Sequence

from korvane import _query
from korvane._hits import fastq_id, record_name
from korvane._pattern_sets import EngineSet
from korvane._query import Query, Rule
from korvane._typing_lite import TYPE_CHECKING, Any, NamedTuple, Union
from korvane.dna import complement_table, first_non_code, reverse_complements

if TYPE_CHECKING:
    import numpy as np
    from numpy.typing import ArrayLike

    import korvane

STRANDS = _query.STRANDS

# A searched block: bytes, or a view of a reused chunk buffer (hits never keep a view).
Block = Union[bytes, memoryview]


class Segments(NamedTuple):
    """Pieces of records placed one after another in a searched block, as int64 arrays:
    piece i occupies block[start[i]:start[i] + length[i]], begins at offset[i] in its
    record, and owns the hits starting at its first keep[i] positions (the rest belong to
    the record's next, overlapping piece)."""

    start: np.ndarray
    length: np.ndarray
    offset: np.ndarray
    keep: np.ndarray

    @classmethod
    def of(cls, lengths: ArrayLike, offsets: ArrayLike, keeps: ArrayLike) -> Segments:
        import numpy as np

        lengths = np.asarray(lengths, dtype=np.int64)
        start = np.cumsum(lengths) - lengths
        return cls(
            start,
            lengths,
            np.asarray(offsets, dtype=np.int64),
            np.asarray(keeps, dtype=np.int64),
        )


class BlockHits(NamedTuple):
    """Hits of a block, ordered by segment, pattern, strand and start; `start` is in
    record coordinates, `window` the hit's position in the block."""

    segment: np.ndarray
    pattern: np.ndarray
    strand: np.ndarray
    start: np.ndarray
    mismatches: np.ndarray
    window: np.ndarray


class Windows(NamedTuple):
    """The hits of a text as the combined set finds them (int64 arrays): each hit's
    position in the text, its pattern in the set (`strand * patterns + pattern`) and its
    mismatches, by pattern, then position."""

    window: np.ndarray
    pattern: np.ndarray
    mismatches: np.ndarray


# The index of the first byte of a pattern that is no IUPAC nucleotide code, or -1.
non_iupac_position = first_non_code


class PatternSearch:
    """Patterns prepared for the strands searched: the '-' strand is searched with the
    patterns' reverse complements, so a palindrome hits both strands at one position.
    `exact` holds one (begin, end) region per pattern whose positions must match (a PAM);
    the '-' strand has it mirrored onto the reverse complement."""

    def __init__(
        self,
        names: Sequence[str],
        patterns: Sequence[bytes],
        max_mismatches: int,
        *,
        strands: Sequence[str] = STRANDS,
        rule: Rule = Rule.EXACT,
        threads: int | None = None,
        exact: Sequence[tuple[int, int]] = (),
    ) -> None:
        self.names = list(names)
        self.patterns = [bytes(p) for p in patterns]
        self.lengths = tuple(len(p) for p in self.patterns)
        # The lengths as the engine's row order reads them (an int64 buffer).
        self.length_column = array.array("q", self.lengths)
        self.strands = tuple(strands)
        self.threads = threads
        self.overlap = max(self.lengths) - 1 if self.patterns else 0
        self.rule = rule
        self._max_mismatches = max_mismatches
        # Counts per mismatch number: 0 .. K, or up to the longest pattern's length.
        self.mismatch_columns = min(max_mismatches, max(self.lengths, default=0)) + 1
        self._sequences = [
            self.patterns if strand == "+" else reverse_complements(self.patterns)
            for strand in self.strands
        ]
        self.exact = tuple(exact)
        # Per strand, the (begin, end) region of each pattern that must match.
        self._exact: list[list[tuple[int, int]] | None] = [None] * len(self.strands)
        if exact:
            self._exact = [
                [
                    (b, e) if strand == "+" else (len(p) - e, len(p) - b)
                    for (b, e), p in zip(exact, self.patterns)
                ]
                for strand in self.strands
            ]
        # Every strand's patterns in one set, strand after strand: its pattern
        # `strand * len(patterns) + p` is pattern p on that strand. Made here, so that a
        # bad pattern or rule fails before any file is read.
        self._combined = EngineSet(
            [p for s in self._sequences for p in s],
            max_mismatches,
            exact=[r for e in self._exact if e is not None for r in e]
            if exact
            else None,
            rule=rule,
        )
        self._per_strand: list[korvane.Patterns] | None = None
        # Each strand index's HitBatch strand: 1 reverse ('-'), 0 forward.
        self.reverse = bytes(strand == "-" for strand in self.strands)
        # Held around every native search: the Dask path lets one task search at a time.
        self.lock: contextlib.AbstractContextManager[Any] = contextlib.nullcontext()

    @classmethod
    def of(cls, query: Query, threads: int | None) -> PatternSearch:
        """The search of a checked query (korvane._query) on `threads` threads."""
        return cls(
            query.names,
            query.patterns,
            query.max_mismatches,
            strands=query.strands,
            rule=query.rule,
            threads=threads,
            exact=query.exact,
        )

    def combined(self) -> EngineSet:
        """Every strand's patterns in one engine set, strand after strand: its pattern
        `strand * len(patterns) + p` is pattern p on that strand."""
        return self._combined

    @property
    def _prepared(self) -> list[korvane.Patterns]:
        """The patterns prepared once per strand (when first asked), for the searches of
        blocks."""
        if self._per_strand is None:
            import korvane

            self._per_strand = [
                korvane.Patterns(
                    sequences,
                    self._max_mismatches,
                    exact=None if regions is None else [slice(*r) for r in regions],
                    **self.rule.keywords,
                )
                for sequences, regions in zip(self._sequences, self._exact)
            ]
        return self._per_strand

    def block_hits(self, block: Block, segments: Segments) -> BlockHits:
        """Search `block` once per strand and keep each hit that lies whole in a segment and
        starts in the part of it that the segment owns."""
        import numpy as np

        seg_start = segments.start
        seg_end = seg_start + segments.length
        seg_keep = seg_start + segments.keep
        seg_offset = segments.offset
        with self.lock:
            found = [
                p.find_many(block, threads=self.threads, return_mismatches=True)
                for p in self._prepared
            ]
        parts = []
        for index in range(len(self.patterns)):
            length = self.lengths[index]
            for side in range(len(self.strands)):
                starts, mismatches = found[side][index]
                if len(starts) == 0:
                    continue
                starts = np.asarray(starts, dtype=np.int64)
                seg = np.searchsorted(seg_start, starts, side="right") - 1
                own = (starts < seg_keep[seg]) & (starts + length <= seg_end[seg])
                if not own.all():
                    starts, seg, mismatches = (
                        starts[own],
                        seg[own],
                        np.asarray(mismatches)[own],
                    )
                if len(starts):
                    parts.append((seg, index, side, starts, mismatches))
        if not parts:
            empty = np.zeros(0, dtype=np.int64)
            return BlockHits(empty, empty, empty, empty, empty, empty)
        segment = np.concatenate([p[0] for p in parts])
        pattern = np.concatenate(
            [np.full(len(p[0]), p[1], dtype=np.int64) for p in parts]
        )
        strand = np.concatenate(
            [np.full(len(p[0]), p[2], dtype=np.int64) for p in parts]
        )
        window = np.concatenate([p[3] for p in parts])
        mismatches = np.concatenate([np.asarray(p[4], dtype=np.int64) for p in parts])
        order = np.argsort(segment, kind="stable")
        segment, pattern, strand = segment[order], pattern[order], strand[order]
        window, mismatches = window[order], mismatches[order]
        start = window - seg_start[segment] + seg_offset[segment]
        return BlockHits(segment, pattern, strand, start, mismatches, window)

    def read_on(self, strand: int, window: bytes) -> bytes:
        """A hit's window (as the forward strand has it) read on the hit's strand."""
        if self.strands[strand] == "-":
            # Complemented as the patterns are (bytes that are no code stay: a window with
            # mismatches can hold any byte).
            return window.translate(complement_table(window))[::-1]
        return window

    def fasta_scanner(
        self, want_text: bool = True, arrays: bool = True
    ) -> FastaScanner:
        """The native FASTA scan with these patterns on every strand searched; `arrays`:
        see FastaScanner."""
        return FastaScanner(self, want_text, arrays)

    def windows(self, text: Block) -> Windows:
        """Every window of `text` that hits a pattern on a strand searched, searched once
        where it lies."""
        import numpy as np

        combined = self._combined
        with self.lock:
            found, mismatch_counts, offsets = combined.set.find(
                text, self.threads, True, combined.chunk()
            )
        assert mismatch_counts is not None  # asked for
        bounds = np.frombuffer(offsets, np.int64)
        return Windows(
            np.frombuffer(found, np.int64),
            np.repeat(np.arange(len(bounds) - 1, dtype=np.int64), np.diff(bounds)),
            np.frombuffer(mismatch_counts, np.uint32).astype(np.int64),
        )

    @property
    def set_lengths(self) -> np.ndarray:
        """The length of each pattern of the combined set (see `combined`)."""
        import numpy as np

        return np.tile(np.asarray(self.lengths, np.int64), len(self.strands))

    def counts(self, hits: BlockHits, segments: int) -> np.ndarray:
        """Per segment, pattern and strand, the hits and then the hits with exactly 0, 1,
        ... mismatches (`mismatch_columns` of them): an array of shape (segments,
        patterns, strands, 1 + mismatch_columns)."""
        import numpy as np

        columns = self.mismatch_columns
        shape = (segments, len(self.patterns), len(self.strands), columns)
        key = (hits.segment * shape[1] + hits.pattern) * shape[2] + hits.strand
        by_mismatches = np.bincount(
            key * columns + hits.mismatches, minlength=int(np.prod(shape))
        ).reshape(shape)
        return np.concatenate(
            (by_mismatches.sum(axis=3, keepdims=True), by_mismatches), axis=3
        )


class Scan(NamedTuple):
    """What one native call found in a stretch of a FASTA text. Records are slots: 0 the
    record going on when the stretch begins (empty at the text's first record), r + 1 the
    record of header r; `lengths` counts each slot's sequence bytes in the stretch.
    `final` marks the file's last stretch (its last record is whole)."""

    text: Any  # what `headers` index: a mapped file's FileText, or a block of a stream
    headers: Any  # int64 array (records, 2): the '>' and the end of each header line
    lengths: Any  # int64 array, one per slot
    record: Any  # int64 array: each hit's slot
    pattern: Any  # int64 array: each hit's pattern in the searched set
    start: Any  # int64 array: each hit's start in its record
    mismatches: Any  # int64 array
    matched: Any  # each hit's window, one after another (empty when not asked for)
    final: bool
    fastq: bool = False  # FASTQ records are named as dnaio names them
    # Without `matched`: each hit's window is text[window[i]:] (int64 array).
    window: Any = None

    def name(self, record: int) -> str:
        """The name of the record of header `record`."""
        begin, end = int(self.headers[record, 0]), int(self.headers[record, 1])
        header = bytes(self.text[begin + 1 : end])
        return fastq_id(header) if self.fastq else record_name(header)


class FastaScanResult(NamedTuple):
    """The engine's `PatternSet.scan_fasta` result by name (its tuple, in its order):
    where the next scan begins, the first binary byte or -1, the '\n' before `stop`, and
    as memoryviews of the scan's own buffers the headers' int64 ('>', line end) pairs,
    each slot's int64 sequence bytes, and the hits' int64 slots, uint32 patterns, int64
    starts, uint32 mismatches and windows (bytes)."""

    stop: int
    binary_at: int
    line_breaks: int
    headers: memoryview
    lengths: memoryview
    hit_record: memoryview
    hit_pattern: memoryview
    hit_start: memoryview
    hit_mismatches: memoryview
    matched: memoryview


class FastaStretch(NamedTuple):
    """What a FastaScanner call gives for a stretch of FASTA text."""

    scan: Scan
    stop: int  # where the next stretch begins
    binary_at: int  # the index of binary data, or -1
    line_breaks: int  # before the next stretch


class FastaScanner:
    """The native scan of stretches of FASTA text, for the run's loop: a call gives a
    FastaStretch. The Scan's columns are numpy arrays (int64), or with `arrays`
    False the engine's own buffers as memoryviews (int64, the pattern and mismatch
    columns uint32), which the run reads without numpy."""

    def __init__(
        self, search: PatternSearch, want_text: bool, arrays: bool = True
    ) -> None:
        self._search = search
        combined = search.combined()
        self._set, self._chunk = combined.set, combined.chunk()
        self.longest = self._set.longest
        self._want_text = want_text
        self._arrays = arrays

    def __call__(
        self,
        text: Any,
        begin: int,
        end: int,
        offset: int,
        final: bool,
        fd: int = -1,
        raw: bool = False,
    ) -> FastaStretch:
        """With `raw`, text[begin:end] is raw bytes of the record going on (slot 0)."""
        with self._search.lock:
            result = FastaScanResult._make(
                self._set.scan_fasta(
                    text,
                    begin,
                    end,
                    offset,
                    threads=self._search.threads,
                    want_text=self._want_text,
                    fd=fd,
                    raw=raw,
                )
            )
        whole = final and result.binary_at < 0 and result.stop == len(text)
        if self._arrays:
            import numpy as np

            found = Scan(
                text,
                np.frombuffer(result.headers, np.int64).reshape(-1, 2),
                np.frombuffer(result.lengths, np.int64),
                np.frombuffer(result.hit_record, np.int64),
                np.frombuffer(result.hit_pattern, np.uint32).astype(np.int64),
                np.frombuffer(result.hit_start, np.int64),
                np.frombuffer(result.hit_mismatches, np.uint32).astype(np.int64),
                result.matched,
                whole,
            )
        else:
            count = len(result.headers) // 2
            found = Scan(
                text,
                result.headers.cast("B").cast("q", (count, 2)) if count else (),
                result.lengths,
                result.hit_record,
                result.hit_pattern,
                result.hit_start,
                result.hit_mismatches,
                result.matched,
                whole,
            )
        return FastaStretch(found, result.stop, result.binary_at, result.line_breaks)
