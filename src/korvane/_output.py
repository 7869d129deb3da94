"""Hits of the `korvane` command and their rows: TSV, BED, JSON lines and counts.

`PatternSearch` prepares the patterns once per strand; `block_hits` searches a block that
holds one or more pieces of records and keeps each hit once, inside its own record;
`record_rows` gives the rows of one record (or one piece of it) for callers that search
records one at a time.
"""

from __future__ import annotations

import json
from typing import Iterable, List, NamedTuple, Optional, Sequence, Union

import numpy as np
from numpy.typing import ArrayLike

import korvane
from korvane.dna import complement_table

STRANDS = ("+", "-")

_IUPAC = b"ACGTURYSWKMBDHVNacgturyswkmbdhvn"
# Bytes written as they are in the matched column; every other byte is written as \xNN.
_PLAIN = bytes(range(0x20, 0x7F)).replace(b"\\", b"")
# A searched block: bytes, or a view of a reused chunk buffer (hits never keep a view).
Block = Union[bytes, memoryview]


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
    def of(cls, lengths: ArrayLike, offsets: ArrayLike, keeps: ArrayLike) -> "Segments":
        lengths = np.asarray(lengths, dtype=np.int64)
        start = np.cumsum(lengths) - lengths
        return cls(start, lengths, np.asarray(offsets, dtype=np.int64),
                   np.asarray(keeps, dtype=np.int64))


class BlockHits(NamedTuple):
    """Hits of a block, ordered by segment, pattern, strand and start; `start` is in
    record coordinates, `window` the hit's position in the block."""

    segment: np.ndarray
    pattern: np.ndarray
    strand: np.ndarray
    start: np.ndarray
    mismatches: np.ndarray
    window: np.ndarray


def non_iupac_position(pattern: bytes) -> int:
    """Index of the first byte of `pattern` that is no IUPAC nucleotide code, or -1."""
    rest = pattern.translate(None, _IUPAC)
    return -1 if not rest else pattern.index(rest[:1])


class PatternSearch:
    """Patterns prepared for the strands searched: the '-' strand is searched with the
    patterns' reverse complements, so a palindrome hits both strands at one position."""

    def __init__(self, names: Sequence[str], patterns: Sequence[bytes], max_mismatches: int, *,
                 strands: Sequence[str] = STRANDS, degenerate: bool = False,
                 ignore_case: bool = False, bases: bool = False,
                 threads: Optional[int] = None) -> None:
        self.names = list(names)
        self.patterns = [bytes(p) for p in patterns]
        self.lengths = np.array([len(p) for p in self.patterns], dtype=np.int64)
        self.strands = tuple(strands)
        self.threads = threads
        self.overlap = int(self.lengths.max()) - 1 if len(self.patterns) else 0
        self._options = dict(degenerate=degenerate, ignore_case=ignore_case, bases=bases)
        self._max_mismatches = max_mismatches
        self._sequences = [self.patterns if strand == "+" else
                           [korvane.reverse_complement(p) for p in self.patterns]
                           for strand in self.strands]
        self._prepared = [korvane.Patterns(sequences, max_mismatches, **self._options)
                          for sequences in self._sequences]
        self._combined: Optional[korvane.Patterns] = None

    def combined(self) -> korvane.Patterns:
        """Every strand's patterns in one set, strand after strand: its pattern
        `strand * len(patterns) + p` is pattern p on that strand (made when first asked)."""
        if self._combined is None:
            self._combined = korvane.Patterns([p for s in self._sequences for p in s],
                                              self._max_mismatches, **self._options)
        return self._combined

    def combined_lengths(self) -> np.ndarray:
        """The length of each pattern of `combined()`, in its order."""
        return np.tile(self.lengths, len(self.strands))

    def block_hits(self, block: Block, segments: Segments) -> BlockHits:
        """Search `block` once per strand and keep each hit that lies whole in a segment and
        starts in the part of it that the segment owns."""
        seg_start = segments.start
        seg_end = seg_start + segments.length
        seg_keep = seg_start + segments.keep
        seg_offset = segments.offset
        found = [p.find_many(block, threads=self.threads, return_mismatches=True)
                 for p in self._prepared]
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
                    starts, seg, mismatches = starts[own], seg[own], np.asarray(mismatches)[own]
                if len(starts):
                    parts.append((seg, index, side, starts, mismatches))
        if not parts:
            empty = np.zeros(0, dtype=np.int64)
            return BlockHits(empty, empty, empty, empty, empty, empty)
        segment = np.concatenate([p[0] for p in parts])
        pattern = np.concatenate([np.full(len(p[0]), p[1], dtype=np.int64) for p in parts])
        strand = np.concatenate([np.full(len(p[0]), p[2], dtype=np.int64) for p in parts])
        window = np.concatenate([p[3] for p in parts])
        mismatches = np.concatenate([np.asarray(p[4], dtype=np.int64) for p in parts])
        order = np.argsort(segment, kind="stable")
        segment, pattern, strand = segment[order], pattern[order], strand[order]
        window, mismatches = window[order], mismatches[order]
        start = window - seg_start[segment] + seg_offset[segment]
        return BlockHits(segment, pattern, strand, start, mismatches, window)

    def matched(self, block: Block, window: int, pattern: int, strand: int) -> bytes:
        """The text of a hit read on its strand."""
        return self.read_on(strand, bytes(block[window:window + int(self.lengths[pattern])]))

    def read_on(self, strand: int, window: bytes) -> bytes:
        """A hit's window (as the forward strand has it) read on the hit's strand."""
        if self.strands[strand] == "-":
            # Complemented as the patterns are (bytes that are no code stay: a window with
            # mismatches can hold any byte).
            return window.translate(complement_table(window))[::-1]
        return window

    def rows(self, record: str, hits: "RecordHits") -> List[Hit]:
        """Hit rows of one record, from its (already ordered) hits."""
        names, strands, lengths = self.names, self.strands, self.lengths
        return [Hit(record, names[p], strands[s], start, start + int(lengths[p]), mm, matched)
                for p, s, start, mm, matched in zip(hits.pattern.tolist(), hits.strand.tolist(),
                                                    hits.start.tolist(),
                                                    hits.mismatches.tolist(), hits.matched)]

    def counts(self, hits: BlockHits, segments: int) -> np.ndarray:
        """Number of hits per segment, pattern and strand, as an array of that shape."""
        shape = (segments, len(self.patterns), len(self.strands))
        key = (hits.segment * shape[1] + hits.pattern) * shape[2] + hits.strand
        return np.bincount(key, minlength=shape[0] * shape[1] * shape[2]).reshape(shape)


class RecordHits(NamedTuple):
    """Hits of one record: arrays of pattern index, strand index, start and mismatches, with
    the matched texts (empty when only counted)."""

    pattern: np.ndarray
    strand: np.ndarray
    start: np.ndarray
    mismatches: np.ndarray
    matched: list


def segment_hits(search: PatternSearch, block: Block, hits: BlockHits, lo: int, hi: int,
                 with_text: bool) -> RecordHits:
    """The hits hits[lo:hi] (one segment's) as a RecordHits part."""
    matched = []
    if with_text:
        matched = [search.matched(block, w, p, s) for w, p, s in
                   zip(hits.window[lo:hi].tolist(), hits.pattern[lo:hi].tolist(),
                       hits.strand[lo:hi].tolist())]
    return RecordHits(hits.pattern[lo:hi], hits.strand[lo:hi], hits.start[lo:hi],
                      hits.mismatches[lo:hi], matched)


def merge_parts(parts: List[RecordHits]) -> RecordHits:
    """One record's hits from the parts found in its pieces, ordered by pattern, strand and
    start (pieces overlap, but each hit belongs to exactly one of them)."""
    if len(parts) == 1:
        return parts[0]
    pattern = np.concatenate([p.pattern for p in parts])
    strand = np.concatenate([p.strand for p in parts])
    start = np.concatenate([p.start for p in parts])
    mismatches = np.concatenate([p.mismatches for p in parts])
    matched = [m for p in parts for m in p.matched]
    order = np.lexsort((start, strand, pattern))
    if matched:
        matched = [matched[i] for i in order.tolist()]
    return RecordHits(pattern[order], strand[order], start[order], mismatches[order], matched)


def record_rows(search: PatternSearch, name: str, sequence: bytes, offset: int = 0,
                keep: Optional[int] = None) -> List[Hit]:
    """Hit rows of one record, or of one piece of a record that begins at `offset` in it;
    with `keep`, only hits starting in sequence[:keep] (pieces that overlap the next one)."""
    segments = Segments.of([len(sequence)], [offset], [len(sequence) if keep is None else keep])
    hits = search.block_hits(sequence, segments)
    return search.rows(name, segment_hits(search, sequence, hits, 0, len(hits.start), True))


def text_of(data: bytes) -> str:
    """Bytes as printable text: printable ASCII as it is, any other byte (and the backslash)
    as \\xNN."""
    if not data.translate(None, _PLAIN):
        return data.decode("ascii")
    return "".join(chr(b) if 0x20 <= b < 0x7F and b != 0x5C else f"\\x{b:02x}" for b in data)


class Formatter:
    """Lines of one output format. Coordinates: TSV 1-based inclusive, BED and JSON 0-based
    half-open."""

    def __init__(self, kind: str, count: bool = False) -> None:
        self.kind = kind
        self.count = count

    def header(self) -> str:
        if self.kind != "tsv":
            return ""
        if self.count:
            return "record\tpattern\tstrand\tcount\n"
        return "record\tpattern\tstrand\tstart\tend\tmismatches\tmatched\n"

    def hits(self, rows: Iterable[Hit]) -> str:
        if self.kind == "tsv":
            return "".join(f"{h.record}\t{h.pattern}\t{h.strand}\t{h.start + 1}\t{h.end}\t"
                           f"{h.mismatches}\t{text_of(h.matched)}\n" for h in rows)
        if self.kind == "bed":
            return "".join(f"{h.record}\t{h.start}\t{h.end}\t{h.pattern}\t{h.mismatches}\t"
                           f"{h.strand}\n" for h in rows)
        return "".join(json.dumps({"record": h.record, "pattern": h.pattern, "strand": h.strand,
                                   "start": h.start, "end": h.end, "mismatches": h.mismatches,
                                   "matched": text_of(h.matched)},
                                  ensure_ascii=False, separators=(",", ":")) + "\n"
                       for h in rows)

    def counts(self, record: str, names: Sequence[str], strands: Sequence[str],
               counts: np.ndarray) -> str:
        lines = []
        for p, name in enumerate(names):
            for s, strand in enumerate(strands):
                n = int(counts[p, s])
                if self.kind == "tsv":
                    lines.append(f"{record}\t{name}\t{strand}\t{n}\n")
                else:
                    lines.append(json.dumps({"record": record, "pattern": name, "strand": strand,
                                             "count": n}, ensure_ascii=False,
                                            separators=(",", ":")) + "\n")
        return "".join(lines)
