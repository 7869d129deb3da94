"""In-silico PCR: the products primer pairs would amplify from the records of FASTA and
FASTQ files. It owns the pairs' query (built and checked here for every front end), the
pairing of primer hits into products, `korvane.amplicons` and the rows of `korvane
amplicon`.

Every primer of every pair is searched on both strands in one pass of the text (one engine
pattern set, as the search of files prepares it): by the search run's own reading and
dispatch (`_PairingRun`), or, when the products' texts are wanted, over the readers'
pieces of records, whose text the products are cut from; either way a long record comes a
stretch at a time, so memory stays bounded. A product on '+' is a hit of the forward
primer starting at s and a hit of the reverse primer's reverse complement ending at e, the
two not overlapping, min_size <= e - s <= max_size; on '-' the reverse primer's hit opens
it and the forward primer's reverse complement closes it. Hits come in start order, so a
window of the last max_size bases' opening hits per pair and strand is all the pairing
holds.
"""

from __future__ import annotations

import bisect
import collections
import heapq
import itertools
import operator
import os
from collections.abc import Iterable, Iterator, Sequence
from typing import Any, Callable, Literal, NamedTuple, Union

from korvane import _engine
from korvane._output import text_of
from korvane._pattern_checks import query_warnings
from korvane._query import (
    COMMAND,
    DEFAULT_CHUNK_SIZE,
    PYTHON,
    Pattern,
    Query,
    QueryError,
    Rule,
    Spelling,
    build,
    count_of,
    python_paths,
)
from korvane._readers import (
    ChunkBuffers,
    InputError,
    Piece,
    Source,
    check_readable,
    pieces,
)
from korvane._run import Prefetch, Run, batches, search_steps
from korvane._sinks import Batches
from korvane._strands import STRANDS, PatternSearch, Scan
from korvane.dna import first_non_code

PathLike = Union[str, "os.PathLike[str]"]
DEFAULT_MAX_SIZE = 4000
FORMATS = ("tsv", "bed", "jsonl")
# Small records (reads) are searched together, this many bytes at a time.
_BATCH_BYTES = 8 * 2**20


class PrimerPair(NamedTuple):
    """A pair as a front end gave it: `where` names it in messages ("-F -R", "FILE line
    N", "pairs[i]")."""

    name: str
    forward: bytes
    reverse: bytes
    where: str = ""


class Amplicon(NamedTuple):
    """One product: [start, end) 0-based half-open on the record as given, whatever the
    strand; `sequence` (when asked for) is the product's text read on its strand (on '-',
    the window reverse-complemented), else None."""

    record: str
    pair: str
    strand: str
    start: int
    end: int
    forward_mismatches: int
    reverse_mismatches: int
    sequence: bytes | None = None

    @property
    def size(self) -> int:
        return self.end - self.start


# The options of the products' sizes and the 3' end, as each front end spells them.
_OPTION_NAMES = {
    id(COMMAND): ("--exact-3prime", "--min-size", "--max-size"),
    id(PYTHON): ("exact_3prime", "min_size", "max_size"),
}


def _text(value: Any) -> str:
    if isinstance(value, (bytes, bytearray, memoryview)):
        return bytes(value).decode("utf-8", "surrogateescape")
    return str(value)


def _primer(value: Any, role: str, pair: str, where: str) -> bytes:
    if isinstance(value, str):
        value = value.encode("utf-8", "surrogateescape")
    try:
        primer = bytes(value)
    except TypeError:
        raise TypeError(
            f"the {role} primer of {pair!r} must be bytes or str, not "
            f"{type(value).__name__}"
        ) from None
    if not primer:
        raise QueryError(f"the {role} primer of {pair!r} ({where}) is empty")
    bad = first_non_code(primer)
    if bad >= 0:
        raise QueryError(
            f"the {role} primer of {pair!r} ({where}): byte {primer[bad : bad + 1]!r} "
            f"at position {bad + 1} is not an IUPAC nucleotide code"
        )
    return primer


def _pairs(pairs: Iterable[Any]) -> list[PrimerPair]:
    if isinstance(pairs, (str, bytes, bytearray, memoryview)):
        raise TypeError("pairs must be a sequence of (name, forward, reverse) tuples")
    checked = []
    for index, pair in enumerate(pairs):
        if isinstance(pair, PrimerPair):
            name, forward, reverse, where = pair
        elif isinstance(pair, tuple) and len(pair) in (2, 3):
            *named, forward, reverse = pair
            # A pair without a name is named by its primers: FORWARD-REVERSE.
            name = str(named[0]) if named else f"{_text(forward)}-{_text(reverse)}"
            where = f"pairs[{index}]"
        else:
            raise TypeError(
                f"pairs[{index}] must be a (name, forward, reverse) or a "
                "(forward, reverse) tuple"
            )
        checked.append(
            PrimerPair(
                name,
                _primer(forward, "forward", name, where),
                _primer(reverse, "reverse", name, where),
                where,
            )
        )
    if not checked:
        raise QueryError("no primer pair given")
    return checked


# A NamedTuple, as the search's query is: dataclasses would cost the start-up.
class AmpliconQuery(NamedTuple):
    """What a search for products needs, checked once (`build`) for every front end:
    the pairs, the search of their primers (a search query: every pair's forward and
    reverse primer in turn, both strands, the rule, the budget, the chunk size, the 3'
    ends that must match), the sizes, and whether the products' texts are wanted."""

    pairs: tuple[PrimerPair, ...]
    primers: Query
    min_size: int = 0
    max_size: int = DEFAULT_MAX_SIZE
    sequence: bool = False

    @classmethod
    def build(
        cls,
        pairs: Iterable[Any],
        max_mismatches: Any = 0,
        *,
        exact_3prime: Any = 0,
        min_size: Any = 0,
        max_size: Any = DEFAULT_MAX_SIZE,
        rule: Rule = Rule.EXACT,
        sequence: bool = False,
        chunk_size: Any = DEFAULT_CHUNK_SIZE,
        spelling: Spelling = PYTHON,
    ) -> AmpliconQuery:
        """The query, or QueryError (a ValueError) naming what is wrong. `pairs`:
        PrimerPairs, (name, forward, reverse) tuples or (forward, reverse) pairs;
        primers are IUPAC nucleotide codes, bytes or str."""
        checked = _pairs(pairs)
        primers = build(
            [
                Pattern(f"{pair.name} {role}", primer, pair.where)
                for pair in checked
                for role, primer in (
                    ("forward", pair.forward),
                    ("reverse", pair.reverse),
                )
            ],
            max_mismatches,
            rule=rule,
            chunk_size=chunk_size,
            spelling=spelling,
        )
        exact_name, min_name, max_name = _OPTION_NAMES[id(spelling)]
        end = count_of(exact_3prime, exact_name)
        least = count_of(min_size, min_name)
        most = count_of(max_size, max_name, 1)
        if least > most:
            raise QueryError(
                f"{min_name} ({least}) is above {max_name} ({most}): no product fits"
            )
        shortest = min(map(len, primers.patterns))
        if end > shortest:
            raise QueryError(
                f"{exact_name} {end}: the 3' end that must match is longer than the "
                f"shortest primer ({shortest} bases)"
            )
        if end:
            exact = tuple((len(p) - end, len(p)) for p in primers.patterns)
            primers = primers._replace(exact=exact)
        return cls(tuple(checked), primers, least, most, bool(sequence))

    @property
    def chunk_size(self) -> int:
        return self.primers.chunk_size

    def warnings(self, spelling: Spelling = PYTHON) -> list[str]:
        """The primers' search warnings (codes that no rule reads as codes, a budget at
        or above a primer's length, lowercase letters in a case-sensitive search, a
        primer or a name given twice)."""
        return query_warnings(self.primers, spelling)

    def prepare(self, threads: int | None = None) -> PatternSearch:
        """The primers on both strands in one engine set; a primer's last exact_3prime
        positions must match (mirrored onto the reverse complement on '-')."""
        primers = self.primers
        try:
            return PatternSearch(
                primers.names,
                primers.patterns,
                primers.max_mismatches,
                strands=primers.strands,
                threads=threads,
                exact=primers.exact,
                rule=primers.rule,
            )
        except ValueError as error:
            raise QueryError(str(error)) from None


def read_pairs(path: str) -> list[PrimerPair]:
    """The pairs of a file: name, forward and reverse primer, tab-separated, one pair a
    line; blank lines and lines starting with '#' are skipped. Compressed files too."""
    check_readable(path)
    with Source(path) as source:
        chunks = []
        while data := source.read():
            chunks.append(data)
    found = []
    for number, line in enumerate(b"".join(chunks).splitlines(), 1):
        if not line.strip() or line.startswith(b"#"):
            continue
        fields = line.rstrip(b"\r").split(b"\t")
        if len(fields) != 3 or not all(f.strip() for f in fields):
            raise InputError(
                f"{path}: line {number}: expected three tab-separated fields (name, "
                f"forward primer, reverse primer), found {len(fields)}"
            )
        name, forward, reverse = (f.strip() for f in fields)
        found.append(
            PrimerPair(
                name.decode("utf-8", "surrogateescape"),
                forward,
                reverse,
                f"{path} line {number}",
            )
        )
    if not found:
        raise InputError(f"{path}: no primer pairs in the file")
    return found


class _Roles:
    """What each pattern of the strand search's combined set does in a product. The set
    holds forward, reverse, forward, reverse, ... on '+', then the same on '-'. A '+' hit
    opens a product, a '-' hit (a reverse complement) closes one; product kind
    `pair * 2 + s` (s: 0 for '+', 1 for '-') is opened by the forward primer's '+' hit
    and closed by the reverse primer's '-' hit on '+', the other way round on '-'."""

    def __init__(self, query: AmpliconQuery) -> None:
        primers = len(query.pairs) * 2
        self.kind: list[int] = []
        self.closes: list[bool] = []
        for combined in range(2 * primers):
            strand, index = divmod(combined, primers)
            pair, role = divmod(index, 2)  # role 0: forward, 1: reverse
            self.closes.append(strand == 1)
            self.kind.append(pair * 2 + (role if strand == 0 else 1 - role))
        lengths = [len(p) for p in query.primers.patterns]
        # Per kind: the lengths of the primer that opens and of the one that closes it.
        self.opener = lengths
        self.closer = [lengths[(k // 2) * 2 + 1 - (k % 2)] for k in range(primers)]
        self.shortest_closer = min(self.closer)


class _RecordText:
    """The text a product may span: the piece being paired and the last max_size +
    overlap bytes of the record before it (for --sequence)."""

    def __init__(self, keep: int) -> None:
        self._keep = keep
        self._tail = b""
        self._tail_at = 0
        self._piece: Any = b""
        self._at = 0

    def begin(self, piece: Piece) -> None:
        if piece.offset == 0:
            self._tail, self._tail_at = b"", 0
        self._piece, self._at = piece.sequence, piece.offset

    def end_piece(self) -> None:
        """Keep the tail of the piece paired last (its buffer may be used again)."""
        tail = bytes(self._piece[max(0, len(self._piece) - self._keep) :])
        if len(tail) < self._keep and self._tail:
            joined = self._tail[: self._at - self._tail_at] + tail
            tail = joined[max(0, len(joined) - self._keep) :]
        self._tail_at = self._at + len(self._piece) - len(tail)
        self._tail = tail
        self._piece = b""

    def window(self, start: int, end: int) -> bytes:
        if start >= self._at:
            return bytes(self._piece[start - self._at : end - self._at])
        return self._tail[start - self._tail_at : self._at - self._tail_at] + bytes(
            self._piece[: end - self._at]
        )


class _Pairing:
    """The products of one record as its hits come, in start order: per kind, the
    opening hits of the last max_size bases; products wait in a heap until no later hit
    can make one that starts before them, and come out by start, end, pair, strand."""

    def __init__(
        self, query: AmpliconQuery, roles: _Roles, search: PatternSearch
    ) -> None:
        self._query = query
        self._roles = roles
        self._search = search
        self._names = [pair.name for pair in query.pairs]
        self._open: list[collections.deque[tuple[int, int]]] = [
            collections.deque() for _ in roles.opener
        ]
        self._waiting: list[tuple[int, int, int, int, Amplicon]] = []
        self.text = (
            _RecordText(query.max_size + search.overlap) if query.sequence else None
        )

    def add(
        self, record: str, offset: int, hits: list[tuple[int, int, int, int]]
    ) -> None:
        """Hits of a piece of the record that begins at `offset` in it, in start order:
        (piece, start in the piece, combined pattern, mismatches)."""
        roles, most, least = self._roles, self._query.max_size, self._query.min_size
        for _, at, combined, mismatch in hits:
            start = offset + at
            kind = roles.kind[combined]
            opened = self._open[kind]
            if not roles.closes[combined]:
                # No later closing hit ends before start + the closer's length.
                lowest = start + roles.closer[kind] - most
                while opened and opened[0][0] < lowest:
                    opened.popleft()
                opened.append((start, mismatch))
                continue
            end = start + roles.closer[kind]
            lowest = end - most
            while opened and opened[0][0] < lowest:
                opened.popleft()
            highest = min(end - least, start - roles.opener[kind])
            for begin, first in opened:
                if begin > highest:
                    break
                self._product(record, kind, begin, end, first, mismatch)

    def _product(
        self, record: str, kind: int, start: int, end: int, opening: int, closing: int
    ) -> None:
        pair, reverse = divmod(kind, 2)
        forward_mm, reverse_mm = (closing, opening) if reverse else (opening, closing)
        sequence = None
        if self.text is not None:
            sequence = self._search.read_on(reverse, self.text.window(start, end))
        product = Amplicon(
            record,
            self._names[pair],
            STRANDS[reverse],
            start,
            end,
            forward_mm,
            reverse_mm,
            sequence,
        )
        heapq.heappush(self._waiting, (start, end, pair, reverse, product))

    def ready(self, position: int | None) -> Iterator[Amplicon]:
        """The products that no hit at `position` or later can precede (None: all)."""
        waiting = self._waiting
        if position is None:
            bound = None
        else:
            bound = position + self._roles.shortest_closer - self._query.max_size
        while waiting and (bound is None or waiting[0][0] < bound):
            yield heapq.heappop(waiting)[4]
        if position is None:
            for opened in self._open:
                opened.clear()


def find_amplicons(
    query: AmpliconQuery,
    paths: Sequence[str],
    threads: int | None = None,
    search: PatternSearch | None = None,
) -> Iterator[Amplicon]:
    """Every product in the records of the files at `paths` ('-': standard input), in
    the order of the files and their records, then by start, end, pair and strand.
    Without the products' texts, each file is read as the search of files reads it (a
    mapped FASTA file by the native scan, on every thread); with them, in pieces of
    records, whose text the products are cut from."""
    search = search or query.prepare(threads)
    blocks = _BlockSearch(search)
    roles = _Roles(query)
    buffers = ChunkBuffers(query.chunk_size)
    for path in paths:
        check_readable(path)
        if query.sequence:
            yield from _file_amplicons(query, blocks, roles, Source(path), buffers)
            continue
        pairs = _PairedRecords(query, roles, blocks.search)
        run = Run(blocks.search, Batches(), records=pairs)
        for _ in search_steps(run, Source(path), query.primers):
            yield from pairs.taken()
        yield from pairs.taken()


class _PairedRecords:
    """The run's records hook of `korvane amplicon`: the hits of the scans of FASTA text
    and FASTQ buffers (records as slots: 0 the record going on, r + 1 header r's) handed
    to the pairing as they come. `taken` gives the products found so far."""

    def __init__(
        self, query: AmpliconQuery, roles: _Roles, search: PatternSearch
    ) -> None:
        self._pairing = _Pairing(query, roles, search)
        self._products: list[Amplicon] = []
        self._name = ""  # the record going on
        self._at = 0  # its last hit's start

    def taken(self) -> list[Amplicon]:
        products, self._products = self._products, []
        return products

    def _end_record(self) -> None:
        self._products.extend(self._pairing.ready(None))

    def begin_record(self, name: str) -> None:
        self._name, self._at = name, 0

    def scanned(self, scan: Scan) -> None:
        records = len(scan.headers)
        hits = sorted(
            zip(
                scan.record.tolist(),
                scan.start.tolist(),
                scan.pattern.tolist(),
                scan.mismatches.tolist(),
            )
        )
        named = 0  # the slot whose record `_name` is
        for slot, found in itertools.groupby(hits, key=operator.itemgetter(0)):
            if slot != named:
                self._end_record()
                self._name, named = scan.name(slot - 1), slot
            slot_hits = list(found)
            self._pairing.add(self._name, 0, slot_hits)
            self._at = slot_hits[-1][1]
        if records and named != records:  # the last record holds no hit here
            self._end_record()
            self._name, self._at = scan.name(records - 1), 0
        if scan.final:
            self._end_record()
        else:
            self._products.extend(self._pairing.ready(self._at))


class _BlockSearch:
    """One pass of a block of pieces for every primer on both strands (the strand
    search's combined set): its hits as (piece, start in the piece, combined pattern,
    mismatches), sorted, each kept by the one piece that owns it. Plain Python over the
    engine's buffers: hits are few, and numpy's loading would cost more than a genome's
    pairing."""

    def __init__(self, search: PatternSearch) -> None:
        self.search = search
        combined = search.combined()
        self._set, self._chunk = combined.set, combined.chunk()
        self._lengths = list(search.lengths) * len(search.strands)

    def __call__(self, batch: list[Piece]) -> list[tuple[int, int, int, int]]:
        overlap = self.search.overlap
        ends = list(itertools.accumulate(len(p.sequence) for p in batch))
        starts = [0, *ends[:-1]]
        keeps = [
            len(p.sequence) if p.final else len(p.sequence) - overlap for p in batch
        ]
        block = (
            batch[0].sequence
            if len(batch) == 1
            else b"".join(p.sequence for p in batch)
        )
        with self.search.lock:
            found, counts, offsets = self._set.find(
                block, self.search.threads, True, self._chunk
            )
        assert counts is not None  # asked for
        windows = _items(found, "q")
        mismatch_counts = _items(counts, "I")
        bounds = _items(offsets, "q").tolist()
        hits = []
        for pattern, length in enumerate(self._lengths):
            lo, hi = bounds[pattern], bounds[pattern + 1]
            for window, mismatches in zip(
                windows[lo:hi].tolist(), mismatch_counts[lo:hi].tolist()
            ):
                piece = bisect.bisect_right(starts, window) - 1
                at = window - starts[piece]
                if at < keeps[piece] and window + length <= ends[piece]:
                    hits.append((piece, at, pattern, mismatches))
        hits.sort()
        return hits


def _items(buffer: Any, code: Literal["q", "I"]) -> memoryview:
    """An engine buffer as a view of its items (int64 "q", uint32 "I")."""
    view = memoryview(buffer)
    return view if view.format == code else view.cast("B").cast(code)


def _file_amplicons(
    query: AmpliconQuery,
    blocks: _BlockSearch,
    roles: _Roles,
    source: Source,
    buffers: ChunkBuffers,
) -> Iterator[Amplicon]:
    search = blocks.search
    stream = pieces(
        source, chunk_size=query.chunk_size, overlap=search.overlap, buffers=buffers
    )
    # One batch ahead: reading the next chunk overlaps the search of this one.
    batched = Prefetch(batches(stream, min(query.chunk_size, _BATCH_BYTES)), depth=1)
    pairing = _Pairing(query, roles, search)
    try:
        for batch in batched:
            yield from _paired(pairing, batch, blocks(batch), search)
            for piece in batch:  # paired: nothing keeps a view of the buffers
                buffers.give(piece)
    finally:
        # A thread still blocked in a read holds the stream's lock: leave it to the exit.
        if batched.stop():
            source.close()


def _paired(
    pairing: _Pairing,
    batch: list[Piece],
    hits: list[tuple[int, int, int, int]],
    search: PatternSearch,
) -> list[Amplicon]:
    """The products that a block of pieces' hits complete (the pairing goes on with a
    record whose last piece is still to come)."""
    text = pairing.text
    products: list[Amplicon] = []
    # Pieces to visit: those with hits, and every piece of a record read in several
    # (its products may wait for the next piece); a record read whole without hits has
    # none.
    visits = sorted(
        {h[0] for h in hits}
        | {i for i, p in enumerate(batch) if not p.final or p.offset}
    )
    at = 0
    for index in visits:
        piece = batch[index]
        if text is not None:
            text.begin(piece)
        begin = at
        while at < len(hits) and hits[at][0] == index:
            at += 1
        if at > begin:
            pairing.add(piece.name, piece.offset, hits[begin:at])
        if piece.final:
            products.extend(pairing.ready(None))
        else:
            if text is not None:
                text.end_piece()
            products.extend(
                pairing.ready(piece.offset + len(piece.sequence) - search.overlap)
            )
    return products


def amplicons(
    paths: Any,
    pairs: Iterable[Any],
    max_mismatches: int = 0,
    *,
    exact_3prime: int = 0,
    min_size: int = 0,
    max_size: int = DEFAULT_MAX_SIZE,
    degenerate: bool = False,
    ignore_case: bool = False,
    bases: bool = False,
    sequence: bool = False,
    threads: int | None = None,
    chunk_size: int = DEFAULT_CHUNK_SIZE,
) -> Iterator[Amplicon]:
    """The products primer pairs would amplify from the records of FASTA or FASTQ files
    (plain or compressed), as ``korvane amplicon`` finds them: each primer with at most
    ``max_mismatches`` mismatches (substitutions), its last ``exact_3prime`` bases
    matching exactly, products of ``min_size`` to ``max_size`` bases, every combination
    of hits. Yields `Amplicon` tuples (record, pair, strand, start, end,
    forward_mismatches, reverse_mismatches, sequence), 0-based half-open, by file,
    record, start, end, pair and strand. ``pairs``: (name, forward, reverse) tuples, or
    (forward, reverse) pairs. Bad arguments raise ValueError or TypeError before any
    file is read; a file that cannot be read raises ``korvane.InputError``."""
    files = python_paths(paths)
    query = AmpliconQuery.build(
        pairs,
        max_mismatches,
        exact_3prime=exact_3prime,
        min_size=min_size,
        max_size=max_size,
        rule=Rule.of(degenerate=degenerate, ignore_case=ignore_case, bases=bases),
        sequence=sequence,
        chunk_size=chunk_size,
    )
    search = query.prepare(threads)  # a bad rule fails here, before any file
    return find_amplicons(query, files, search=search)


def _json(value: str) -> str:
    import json  # only for JSON lines

    return json.dumps(value, ensure_ascii=False)


class AmpliconRows:
    """The command's rows of products, in one format, handed to `write` as bytes: TSV
    (1-based inclusive, a header line), BED6 (name: the pair, score: the total of
    mismatches) or JSON lines (0-based half-open); names are escaped as the search's
    columns write them, and `sequence` adds the product's text, escaped as the search's
    matched texts are."""

    def __init__(
        self, kind: str, write: Callable[[bytes], Any], sequence: bool
    ) -> None:
        self.check(kind, sequence)
        self._kind = kind
        self._write = write
        self._sequence = sequence

    @staticmethod
    def check(kind: str, sequence: bool) -> None:
        if kind not in FORMATS:
            raise ValueError(f"kind must be one of {FORMATS}, not {kind!r}")
        if kind == "bed" and sequence:
            raise QueryError("--sequence has no BED form; use --format tsv or jsonl")

    def header(self) -> None:
        if self._kind == "tsv":
            self._write(
                b"record\tpair\tstrand\tstart\tend\tsize\tforward_mismatches\t"
                b"reverse_mismatches" + (b"\tsequence\n" if self._sequence else b"\n")
            )

    def rows(self, products: Sequence[Amplicon]) -> None:
        lines = []
        names: dict[str, str] = {}  # each name escaped once per call

        def escaped(name: str) -> str:
            if name not in names:
                names[name] = _engine.escape_name(name)
            return names[name]

        for p in products:
            record, pair = escaped(p.record), escaped(p.pair)
            if self._kind == "tsv":
                line = (
                    f"{record}\t{pair}\t{p.strand}\t{p.start + 1}\t{p.end}\t"
                    f"{p.size}\t{p.forward_mismatches}\t{p.reverse_mismatches}"
                )
                if self._sequence:
                    line += f"\t{text_of(p.sequence or b'')}"
            elif self._kind == "bed":
                line = (
                    f"{record}\t{p.start}\t{p.end}\t{pair}\t"
                    f"{p.forward_mismatches + p.reverse_mismatches}\t{p.strand}"
                )
            else:
                line = (
                    f'{{"record":{_json(record)},"pair":{_json(pair)},'
                    f'"strand":"{p.strand}","start":{p.start},"end":{p.end},'
                    f'"size":{p.size},"forward_mismatches":{p.forward_mismatches},'
                    f'"reverse_mismatches":{p.reverse_mismatches}'
                )
                if self._sequence:
                    line += f',"sequence":{_json(text_of(p.sequence or b""))}'
                line += "}"
            lines.append(line + "\n")
        # Escaped names and texts: plain UTF-8.
        self._write("".join(lines).encode())


def write_amplicons(
    products: Iterator[Amplicon], rows: AmpliconRows, most: int = 4096
) -> int:
    """Write every product, a few thousand rows at a time; returns how many there were.
    The header goes with the first rows, or after the last file: a run that fails before
    any product leaves no output."""
    written = 0
    held: list[Amplicon] = []
    for product in products:
        held.append(product)
        if len(held) >= most:
            if not written:
                rows.header()
            rows.rows(held)
            written += len(held)
            held = []
    if not written:
        rows.header()
    if held:
        rows.rows(held)
        written += len(held)
    return written
