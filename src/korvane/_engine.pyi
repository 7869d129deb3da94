"""The native engine of the korvane package (korvane._engine).

Every search runs through the parallel driver
(src/search/parallel/parallel_search.hpp) with the interpreter lock released,
the calling thread working as one of the workers; in the main thread it takes
the lock back every 25 ms to run the signal handlers, so Ctrl-C raises
KeyboardInterrupt and stops the workers. Buffers are
exported (C-contiguous, 1-byte items) for the whole call. Results come as
writable memoryviews of blocks the engine allocated (format "q" for int64
starts, offsets and counts, "I" for uint32 mismatch counts), which
numpy.frombuffer wraps without a copy: ``numpy.frombuffer(starts,
dtype=numpy.int64)``.

Arguments the entry points share, checked in this order with messages naming
the argument:
- pattern, text: buffers; a str is refused with a hint to encode it.
- max_mismatches: an int >= 0 of any size, or any integer with __index__ (bool
  refused); large ones clamp. threads and chunk_size take the same integers.
- threads: None (the CPUs of os.sched_getaffinity) or an int >= 1.
- algorithm: "auto", "lp" or "ngrams"; "auto" with a rule is "lp".
- rule: the match rule by name, one of korvane._query.Rule's values: "exact",
  "ignore_case", "degenerate" or "bases" (ValueError for another name).
- chunk_size: 0 sizes chunks from the cost; n >= 1 forces n window starts per
  chunk (tests: hits at chunk edges come out once).
"""

from collections.abc import Sequence
from typing import Literal, final, overload

from typing_extensions import Buffer, CapsuleType

def find(
    pattern: Buffer,
    text: Buffer,
    max_mismatches: int,
    threads: int | None,
    algorithm: str,
    rule: str,
    return_mismatches: bool,
    chunk_size: int,
    /,
) -> tuple[memoryview, memoryview | None]:
    """(starts ascending each once, mismatch counts or None)."""

def count(
    pattern: Buffer,
    text: Buffer,
    max_mismatches: int,
    threads: int | None,
    algorithm: str,
    rule: str,
    chunk_size: int,
    /,
) -> int:
    """The number of matching starts; no per-hit data is kept."""

def contains(
    pattern: Buffer,
    text: Buffer,
    max_mismatches: int,
    threads: int | None,
    algorithm: str,
    rule: str,
    chunk_size: int,
    /,
) -> bool:
    """Whether any start matches; workers stop soon after the first hit."""

def copy_sequence(
    source: Buffer,
    start: int,
    dest: Buffer,
    dest_start: int,
    line_start: bool,
    threads: int | None,
    part_size: int,
    /,
) -> tuple[int, int, int, bool, bool]:
    """FASTA sequence text from source[start:] into dest[dest_start:] (a
    writable buffer) without '\\n' and '\\r': (consumed, written, line_breaks,
    header, binary). Stops at a '>' that begins a line (header), at a NUL or a
    byte above 127 (binary; source[start + consumed] is that byte), or at the
    first byte to copy once dest is full, so the line breaks after a full
    dest are consumed too; up to 32 bytes of dest past those written may be
    written over (never past its end). line_start: whether source[0] begins a line (for a
    start above 0, source[start - 1] tells). Threads (None: every CPU) count
    and copy parts of at least part_size bytes (0: 1 MiB) in parallel; the
    result is the same for every threads and part_size."""

def escape_name(name: str | bytes, /) -> str:
    """A name as the command's columns write it: its bytes (a str's UTF-8 with
    surrogateescape) with each valid UTF-8 sequence as it is, and each byte
    below 0x20, DEL, the backslash and each byte of no valid UTF-8 sequence as
    \\xNN (lowercase hex). TypeError for neither str nor bytes."""

@overload
def format_hits(
    kind: str,
    names: Sequence[str | bytes],
    pattern_names: Sequence[str | bytes],
    record: Buffer,
    pattern: Buffer,
    strand: Buffer,
    start: Buffer,
    end: Buffer,
    mismatches: Buffer,
    matched: Buffer,
    out: None = None,
    file: str | bytes | None = None,
    sequences: Sequence[str | bytes] | None = None,
    /,
) -> bytes:
    """The command's rows of a batch of hits, in format kind (one of
    ROW_FORMATS), one line a row, in row order. The six columns are C-contiguous
    buffers of native int64 items (numpy int64 arrays, memoryviews or arrays
    of format "q"), one item a row: record indexes names, pattern indexes
    pattern_names, strand is 0 ("+") or 1 ("-"), 0 <= start <= end. matched
    holds each row's text (end - start bytes) one after another (BED does not
    read it; there it may be empty). A str name is taken as its UTF-8 with
    surrogateescape, bytes as they are, and written as escape_name gives it
    (in JSON lines as a string of that text); each name is made once per
    call. TypeError for a column that is no int64 buffer, a name that
    is neither str nor bytes; ValueError naming the first row at fault, or for
    columns of unequal length. Lock released from 4096 rows on. With out (a
    bytearray), the rows are written into out[:size], out grown when shorter
    (BufferError while it is exported) and never shrunk, and size is
    returned. With file, TSV and JSON lines rows begin with a file field (that
    name, escaped as names are; BED keeps its six fields); with sequences
    (one per pattern name), JSON lines rows hold a "sequence" after the
    pattern (ValueError for another number of them)."""

@overload
def format_hits(
    kind: str,
    names: Sequence[str | bytes],
    pattern_names: Sequence[str | bytes],
    record: Buffer,
    pattern: Buffer,
    strand: Buffer,
    start: Buffer,
    end: Buffer,
    mismatches: Buffer,
    matched: Buffer,
    out: bytearray,
    file: str | bytes | None = None,
    sequences: Sequence[str | bytes] | None = None,
    /,
) -> int: ...
def format_planned(
    kind: str,
    ordered: object,
    batch: int,
    names: Sequence[str | bytes],
    pattern_names: Sequence[str | bytes],
    out: bytearray,
    file: str | bytes | None = None,
    sequences: Sequence[str | bytes] | None = None,
    /,
) -> int:
    """The rows of batch `batch` of order_hits(..., lazy=True)'s plan
    (`ordered`) in format kind, written into out straight from the plan: the
    bytes that format_hits writes of ordered_rows(ordered, batch). names: the
    batch's records, one per slot of the batch; pattern_names one per pattern
    of the plan. Returns the rows' size (out is grown to hold them, never
    shrunk)."""

@overload
def format_counts(
    kind: str,
    lines: str,
    key_names: Sequence[str | bytes],
    pattern_names: Sequence[str | bytes],
    strand_names: Sequence[str | bytes],
    counts: Buffer,
    mismatch_columns: int,
    out: None = None,
    /,
) -> bytes:
    """Count lines in a format of COUNT_FORMATS (another: ValueError): lines
    "count" (key: the record; the number "count") or "summary" (key: the
    file; "hits", "records"), then mismatch_columns numbers ("0", "1", ...),
    one line per key, pattern and strand (nested in that order), numbers
    counts[((k * len(pattern_names) + p) * len(strand_names) + s) * columns
    + c] (an int64 buffer of exactly that many items, else ValueError). With
    out, as format_hits."""

@overload
def format_counts(
    kind: str,
    lines: str,
    key_names: Sequence[str | bytes],
    pattern_names: Sequence[str | bytes],
    strand_names: Sequence[str | bytes],
    counts: Buffer,
    mismatch_columns: int,
    out: bytearray,
    /,
) -> int: ...
def row_header(
    kind: str, lines: str | None = None, mismatch_columns: int = 0, /
) -> bytes:
    """The line that a format's rows (lines None) or count lines ("count",
    "summary", with mismatch_columns columns "0", "1", ...) begin with: the
    column names, tab-separated, in TSV; b"" in the others."""

ROW_FORMATS: tuple[str, ...]
"""Every format of the rows, as the native table lists them."""
COUNT_FORMATS: tuple[str, ...]
"""The formats that have count lines."""

@overload
def order_hits(
    order: str,
    patterns: int,
    reverse: Buffer,
    lengths: Buffer,
    record: Buffer,
    pattern: Buffer,
    start: Buffer,
    mismatches: Buffer,
    text: Buffer,
    window: Buffer | None,
    batch_rows: int,
    cuts: Sequence[int],
    lazy: Literal[False] = False,
    /,
) -> tuple[
    memoryview,
    memoryview,
    memoryview,
    memoryview,
    memoryview,
    memoryview,
    memoryview,
    memoryview,
    bytes,
]:
    """The hits of a searched stretch in the command's row order ("start": per
    record by start, then pattern, then strand index; "pattern": per record by
    pattern, strand index, start), each with its matched text read on its
    strand. A hit's set index c (pattern column, int64 or uint32) is pattern
    c % patterns on strand index c // patterns; reverse holds a byte per strand
    index, 1 for '-'; lengths (int64) one per pattern. record (int64, any
    order), start (int64) and mismatches (int64 or uint32) are one item a hit.
    The windows as the forward strand has them are text[window[i]:] (window
    int64), or with window None the windows one after another in hit order,
    filling text. A '-' text is its window reverse-complemented (RNA when it
    holds U and no T, else DNA; IUPAC codes in either case; other bytes as
    they are). Returns (slots: the records with a hit, ascending; batches: six
    int64 per batch: row, slot and text bounds, begin and end; record,
    pattern, strand, start, end, mismatches as int64 columns, record indexing
    its batch's slots; the texts): a batch holds at most batch_rows rows and
    never rows of records on both sides of a cut. ValueError naming the first
    row at fault. Lock released from 4096 hits."""

@overload
def order_hits(
    order: str,
    patterns: int,
    reverse: Buffer,
    lengths: Buffer,
    record: Buffer,
    pattern: Buffer,
    start: Buffer,
    mismatches: Buffer,
    text: Buffer,
    window: Buffer | None,
    batch_rows: int,
    cuts: Sequence[int],
    lazy: Literal[True],
    /,
) -> tuple[memoryview, memoryview, CapsuleType]:
    """The same request planned: (slots, batches, ordered), ordered a capsule of
    the plan and the inputs (their buffers held, so they cannot be resized),
    whose batches ordered_rows writes one at a time."""

def ordered_rows(
    ordered: CapsuleType, batch: int, /
) -> tuple[
    memoryview, memoryview, memoryview, memoryview, memoryview, memoryview, bytes
]:
    """Batch `batch` of the plan (bounds[6 * batch:] of order_hits(..., True)):
    its record (an index into the batch's slots), pattern, strand, start, end
    and mismatches as new int64 columns and its texts, as order_hits would have
    them at the batch's place. TypeError for an ordered that order_hits did not
    give, IndexError for a batch past the plan. Lock released from 4096
    rows."""

def count_hits(
    record: Buffer,
    pattern: Buffer,
    records: int,
    patterns: int,
    strands: int,
    mismatches: Buffer | None = None,
    mismatch_columns: int = 0,
    /,
) -> memoryview:
    """Hits per record (below records), pattern and strand index, then, with
    mismatches (int64 or uint32, one a hit, each below mismatch_columns), the
    hits with exactly 0, 1, ... mismatch_columns - 1 mismatches: int64
    counts[((r * patterns + p) * strands + s) * (1 + mismatch_columns) + c];
    pattern as in order_hits. ValueError naming the first row at fault."""

def kernel() -> str:
    """The instruction-set path the searches use."""

def kernels() -> tuple[str, ...]:
    """The paths this CPU runs, best first."""

def keep_freed_blocks() -> None:
    """The process's malloc (glibc) keeps freed blocks for reuse instead of
    unmapping them; for the command, which reads chunk after chunk."""

@final
class PatternSet:
    """Many patterns prepared once (the C++ PatternSet) and searched in any
    number of texts. Each pattern is copied; under the rule "degenerate" every byte must
    be an IUPAC code (ValueError "patterns[2]: pattern byte b'X' at position 4
    is not an IUPAC nucleotide code"); an empty one gives ValueError
    "patterns[3] must not be empty". The text is cut into chunks that overlap
    by longest - 1 bytes and, where the text gives too few chunks for the
    workers, the patterns into groups. exact, one (begin, end) pair per
    pattern, marks positions that must match whatever max_mismatches (ValueError
    "exact[1] = (20, 23) lies outside patterns[1] of 20 bytes"). Safe to search
    from many threads at once."""

    def __new__(
        cls,
        patterns: Sequence[Buffer],
        max_mismatches: int,
        *,
        rule: str = "exact",
        exact: Sequence[tuple[int, int]] | None = None,
    ) -> PatternSet: ...
    def __len__(self) -> int: ...
    @property
    def memory_bytes(self) -> int:
        """Bytes held by the prepared set and the copy of the patterns."""
    @property
    def max_mismatches(self) -> int:
        """The max_mismatches given when the set was made."""
    @property
    def longest(self) -> int:
        """Length of the longest pattern."""
    @property
    def strategies(self) -> tuple[str, ...]:
        """How each pattern is searched: 'scan', 'filtered_ngrams', 'shared_filter',
        'neighbourhood' or 'short_bitmap'."""
    def find(
        self,
        text: Buffer,
        threads: int | None = None,
        return_mismatches: bool = False,
        chunk_size: int = 0,
    ) -> tuple[memoryview, memoryview | None, memoryview]:
        """(starts, mismatches or None, offsets): hits pattern by pattern,
        starts ascending within each; pattern p's hits are
        starts[offsets[p]:offsets[p + 1]] (offsets: len(self) + 1 int64)."""
    def count(
        self, text: Buffer, threads: int | None = None, chunk_size: int = 0
    ) -> memoryview:
        """Each pattern's number of hits, as len(self) int64 (format "q")."""
    def contains(
        self, text: Buffer, threads: int | None = None, chunk_size: int = 0
    ) -> bool:
        """Whether any pattern matches anywhere; workers stop soon after."""
    def scan_fasta(
        self,
        text: Buffer,
        begin: int,
        end: int,
        offset: int,
        threads: int | None = None,
        part_size: int = 0,
        want_text: bool = True,
        fd: int = -1,
        raw: bool = False,
    ) -> tuple[
        int,
        int,
        int,
        memoryview,
        memoryview,
        memoryview,
        memoryview,
        memoryview,
        memoryview,
        memoryview,
    ]:
        """A FASTA text (a mapped file) searched where it lies: text[begin:end]
        with begin at a line start or inside a sequence line, offset the position
        in its record of the first sequence byte from begin on. Threads take
        parts of part_size bytes (0: 128 KiB), drop their line breaks into a
        buffer held in their core's cache and search it there; with fd (the
        same file open for reading) they read every byte with pread and never
        text itself (only its length counts), so a file that shrinks raises
        OSError (errno None, "the file changed while it was read") instead of
        faulting, and a failed read raises OSError with its errno. Returns
        (stop, binary_at, line_breaks, headers, lengths, hit_record,
        hit_pattern, hit_start, hit_mismatches, matched): stop is where the
        next scan begins (end, or past a header line that crosses it);
        binary_at the first NUL (or byte above 127 outside header lines), or
        -1, and then only records that begin before it are given, the last not
        whole; line_breaks the '\n' in text[begin:stop] (without binary data). Records are slots: 0
        the one going on at begin, r + 1 the one of header r. As memoryviews of
        the scan's own buffers (no copy): headers int64 ('>' index, line end)
        pairs (format "q"); lengths int64 sequence bytes per slot; hit_record
        and hit_start int64 ("q"); hit_pattern and hit_mismatches uint32 ("I");
        matched each hit's window one after another ("B", empty without
        want_text). With raw, text[begin:end] is raw bytes (any values, no
        lines), the sequence of the record going on (slot 0) from its
        position offset, searched where it lies (or where one pread of a
        part put it): stop is end, binary_at -1, line_breaks 0."""
