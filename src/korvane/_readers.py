"""Input of the `korvane` command: FASTA, FASTQ or raw bytes, plain or compressed.

The readers yield text and are never handed the search (the run, `korvane._run`, searches
what they yield): `FastaText` stretches of a mapped file or of a stream's reused buffer
(FASTA and raw), told back where the next begins (`Searched`); `FastqBuffer`s of whole
FASTQ records; `Piece`s, a record's sequence or one overlapping chunk of a long one. What
they hold at once is bounded by the chunk size however long a record is. Every bad input
raises `InputError`, whose text is what the command prints after ``korvane: error:``.
"""

from __future__ import annotations

import collections
import contextlib
import io
import mmap
import os
import stat
import sys
from collections.abc import Callable, Generator, Iterator
from itertools import repeat

from korvane import _engine
from korvane._hits import decode_name, fastq_id, record_name
from korvane._query import DEFAULT_CHUNK_SIZE, Pattern
from korvane._typing_lite import (
    TYPE_CHECKING,
    Any,
    NamedTuple,
    Protocol,
    TypeVar,
    Union,
    cast,
)

if TYPE_CHECKING:
    import numpy as np
    import numpy.typing as npt
    from _typeshed import WriteableBuffer

# numpy, dnaio and xopen are imported where a FASTQ or a compressed file needs them: a
# plain FASTA or raw file starts without them, which is most of the command's start-up.

_READ_SIZE = 4 * 2**20
_FASTQ_BUFFER = 4 * 2**20
_SNIFF_BYTES = 4096  # of a file's start, to tell its format
_HUGE_PAGE = 2 * 2**20
# A gzip file up to this size is read by the standard library's reader: importing xopen
# (and its threaded reader) costs about 30 ms, more than its speed saves on such a file.
_SMALL_GZIP = 4 * 2**20

# Leading bytes of the compressed formats, and their names in messages.
_MAGIC = (
    (b"\x1f\x8b", "gz", "gzip"),
    (b"BZh", "bz2", "bzip2"),
    (b"\xfd7zXZ\x00", "xz", "xz"),
    (b"\x28\xb5\x2f\xfd", "zst", "zstd"),
)


# What each compressed format checks its data by, at the end of it.
_CHECKED_UNIT = {"gzip": "member", "bzip2": "block", "xz": "block", "zstd": "frame"}


class InputError(Exception):
    """A bad input or argument; str() is the message, without the ``korvane: error:`` prefix."""


class Piece(NamedTuple):
    """A stretch of one record's sequence: `offset` is the position of sequence[0] in the
    record; `final` marks the record's last piece. Consecutive pieces of a record overlap."""

    name: str
    offset: int
    sequence: bytes | memoryview  # a view of a `ChunkBuffers` buffer, or bytes
    final: bool


Buffer = Union[bytearray, mmap.mmap]
_Result = TypeVar("_Result")


class _Stream(Protocol):
    """What a Source reads its file through: the buffered reader, or a decompressor."""

    def read1(self, size: int = -1, /) -> bytes: ...

    def readinto1(self, buffer: memoryview, /) -> int: ...

    def close(self) -> None: ...


class _Peekable(Protocol):
    def peek(self, size: int = 0, /) -> bytes: ...


class ChunkBuffers:
    """Chunk-sized buffers given back once their pieces are searched, for the next pieces.
    A chunk copied into fresh memory costs a page fault per 4 KiB, more than the copy
    itself; a buffer used again has its pages already, and a new one asks for huge pages
    (a fault per 2 MiB, where the system has them). `give` only caches what the caller no
    longer needs; `take` makes a new buffer when none is free, so nothing ever waits."""

    def __init__(self, size: int, most: int = 4) -> None:
        self.size = size
        self._free: collections.deque[Buffer] = collections.deque(maxlen=most)

    def take(self) -> Buffer:
        try:
            return self._free.pop()  # deque.pop and append are atomic across threads
        except IndexError:
            pass
        if self.size < _HUGE_PAGE:
            return bytearray(self.size)
        # Private: a shared anonymous map is a file in memory, with no huge pages.
        buffer = mmap.mmap(-1, self.size, flags=mmap.MAP_PRIVATE | mmap.MAP_ANONYMOUS)
        if hasattr(mmap, "MADV_HUGEPAGE"):
            with contextlib.suppress(OSError):  # no huge pages here: small pages do
                buffer.madvise(mmap.MADV_HUGEPAGE)
        return buffer

    def give(self, piece: Piece) -> None:
        """Hand back the buffer under `piece` (the caller drops every view of it)."""
        owner = piece.sequence.obj if isinstance(piece.sequence, memoryview) else None
        if isinstance(owner, (bytearray, mmap.mmap)) and len(owner) == self.size:
            self._free.append(owner)


def _binary_offset(data: bytes) -> int:
    """Index of the first byte of `data` that no text file holds (NUL or non-ASCII), or -1."""
    if data.isascii() and b"\0" not in data:
        return -1
    return next(i for i, byte in enumerate(data) if byte == 0 or byte > 127)


class _CountingReader(io.RawIOBase):
    """Counts the bytes read from a file (compressed bytes, for the progress bar)."""

    def __init__(self, raw: io.RawIOBase) -> None:
        super().__init__()
        self._raw = raw
        self.count = 0

    def readable(self) -> bool:
        return True

    def readinto(self, buffer: WriteableBuffer) -> int:
        n = self._raw.readinto(buffer) or 0
        self.count += n
        return n

    def close(self) -> None:
        self._raw.close()
        super().close()


def _position(fd: int) -> int | None:
    """The file position of `fd`, or None (a pipe, a terminal)."""
    try:
        return os.lseek(fd, 0, os.SEEK_CUR)
    except OSError:
        return None


def _regular(fd: int) -> bool:
    try:
        return stat.S_ISREG(os.fstat(fd).st_mode)
    except OSError:
        return False


def _seek_quietly(fd: int, position: int) -> None:
    with contextlib.suppress(OSError):
        os.lseek(fd, position, os.SEEK_SET)


def check_readable(path: str) -> None:
    """Raise InputError when `path` cannot be opened for reading, before any work starts."""
    if path != "-":
        _open_raw(path).close()


def _open_raw(path: str) -> io.RawIOBase:
    if path == "-":
        return open(sys.stdin.fileno(), "rb", buffering=0, closefd=False)
    try:
        if os.path.isdir(path):
            raise IsADirectoryError(21, os.strerror(21))
        return open(path, "rb", buffering=0)
    except OSError as error:
        raise InputError(f"{path}: {error.strerror or error}") from None


class Source:
    """One input file (or '-' for standard input), decompressed when its first bytes name a
    compressed format. `bytes_read` counts the bytes taken from the file itself."""

    def __init__(self, path: str, raw: io.RawIOBase | None = None) -> None:
        """`raw`: the file already open (a URL's), else `path` is opened."""
        self.path = path
        self.label = "standard input" if path == "-" else path
        self._counter = _CountingReader(_open_raw(path) if raw is None else raw)
        # Standard input redirected from a file can be mapped like one, when it is read
        # from the file's start; its position, before any read, tells.
        self._from_start = path != "-" or _position(self.fileno()) == 0
        buffered = io.BufferedReader(self._counter, buffer_size=2**20)
        self.compression: str | None = None
        self.stream: _Stream = buffered
        self._mapping: mmap.mmap | None = None
        self._mapped_done: int | None = None  # bytes of the mapping read so far
        # A file by name, or standard input redirected from one (read from its start).
        self._reopenable = (
            raw is None
            and self._from_start
            and (path != "-" or _regular(self.fileno()))
        )
        self._given = 0  # (decompressed) bytes handed out by read and readinto
        self._replay: io.RawIOBase | None = (
            None  # the file opened again, see _read_again
        )
        try:
            self._open_decompressor(buffered)
        except BaseException:
            self._counter.close()
            raise

    def _open_decompressor(self, buffered: io.BufferedReader[Any]) -> None:
        head = self._guard(lambda: buffered.peek(6)[:6])
        known = [(fmt, name) for magic, fmt, name in _MAGIC if head.startswith(magic)]
        if not known:
            return
        fmt, self.compression = known[0]
        if fmt == "gz" and self._small_file(_SMALL_GZIP):
            import gzip

            self.stream = gzip.GzipFile(fileobj=buffered, mode="rb")
            return
        threads = None if fmt == "gz" else 0
        from xopen import xopen

        stream = self._guard(lambda: xopen(buffered, "rb", format=fmt, threads=threads))
        self._wrapper = stream  # kept: it closes what it wraps once collected
        # xopen says BinaryIO; what it opens for reading are buffered readers.
        self.stream = cast(_Stream, stream)
        if isinstance(stream, io.BufferedReader) and isinstance(
            stream.raw, io.BufferedIOBase
        ):  # zstd: its read1 is one step
            self.stream = stream.raw

    def _small_file(self, most: int) -> bool:
        """A regular file of at most `most` bytes."""
        try:
            status = os.fstat(self.fileno())
        except (OSError, ValueError, AttributeError):
            return False
        return stat.S_ISREG(status.st_mode) and status.st_size <= most

    @property
    def bytes_read(self) -> int:
        if self._mapped_done is not None:
            return self._mapped_done
        return self._counter.count

    def mapping(self) -> mmap.mmap | None:
        """The whole file mapped read-only, for a regular file (standard input too, when
        redirected from one and read from its start) that is not compressed and not empty;
        None otherwise (pipes, devices, compressed data). Its bytes are read with pread
        (`FileText`, the native scan's fd), never through the mapping: a mapped file that
        shrinks faults (SIGBUS) where its pages are gone, where a read just comes up
        short."""
        if self._mapping is not None:
            return self._mapping
        if self.compression or not self._from_start:
            return None
        try:
            fd = self.fileno()
            status = os.fstat(fd)
            if not stat.S_ISREG(status.st_mode) or status.st_size == 0:
                return None
            self._mapping = mmap.mmap(fd, 0, access=mmap.ACCESS_READ)
        except (OSError, ValueError, AttributeError):
            return None  # a file system that cannot map: read it as a stream
        if self.path == "-":
            # Read to its end, as a stream would be, for whatever reads it after us.
            _seek_quietly(fd, status.st_size)
        self._mapped_done = 0
        return self._mapping

    def changed(self) -> InputError:
        """The InputError for a mapped file found shorter than when it was mapped."""
        return InputError(f"{self.label}: the file changed while it was read")

    def fileno(self) -> int:
        """The file's descriptor (for reads beside a mapping of it)."""
        return self._counter._raw.fileno()

    def _guard(self, call: Callable[[], _Result]) -> _Result:
        """Run a read of the stream; turn its failure into an InputError naming the file."""
        try:
            return call()
        except InputError:
            raise
        except Exception as error:
            if _is_parse_error(error):
                raise
            raise self.read_error(error) from None

    def read_error(self, error: Exception) -> InputError:
        """The InputError for a failed read of the stream (an OSError, EOFError, or a
        decompressor's own error type)."""
        if isinstance(error, EOFError):
            kind = f"{self.compression} data" if self.compression else "data"
            return InputError(
                f"{self.label}: truncated {kind} (the file ends too early)"
            )
        if isinstance(error, OSError) and error.errno is not None:
            # A failed read of the file (compressed or not), worded as the system words it;
            # gzip's own errors about its data are OSErrors without an errno.
            return InputError(
                f"{self.label}: {error.strerror or os.strerror(error.errno)}"
            )
        if self.compression:
            # Each format checks its data at the end of a unit (a gzip member, a bzip2 or
            # xz block, a zstd frame): what it gave before the check failed may be wrong.
            unit = _CHECKED_UNIT.get(self.compression, "data")
            return InputError(
                f"{self.label}: corrupt {self.compression} data: {error}; rows before "
                f"this line may come from the damaged {unit}, whose checksum is read at "
                "its end"
            )
        return InputError(f"{self.label}: {error}")

    # One step of the decompressor at a time (read1, readinto1): a read that gathers
    # several drops what the first ones gave when a later one fails, and with it the
    # records read whole before damaged compressed data.
    def read(self, size: int = _READ_SIZE) -> bytes:
        """At most `size` bytes (fewer before the end; b"" at the end)."""
        data = self._guard(lambda: self._step(lambda: self.stream.read1(size)))
        self._given += len(data)
        return data

    def readinto(self, buffer: memoryview) -> int:
        """Reads into buffer (0 at the end)."""
        got = self._guard(lambda: self._step(lambda: self.stream.readinto1(buffer)))
        self._given += got
        return got

    def _step(self, call: Callable[[], _Result]) -> _Result:
        try:
            return call()
        except Exception as error:
            if _is_parse_error(error) or not self._read_again():
                raise
            return call()

    def _read_again(self) -> bool:
        """After a failed read of gzip data by the threaded reader, which drops the block
        it was decompressing: the file opened again with a reader of one step at a time,
        past the bytes given out, so the bytes before the damage still come (and then the
        error). A pipe cannot be read again (standard input redirected from a file can).
        True when reopened. (The
        standard library's reader: the faster one's read1 too drops what it gathered.)"""
        if (
            self.compression != "gzip"
            or not self._reopenable
            or self._replay is not None
        ):
            return False
        import gzip

        if self.path == "-":  # standard input's file, on a descriptor of its own
            # Kept open for the replay; close() closes it.
            self._replay = open(os.dup(self.fileno()), "rb", buffering=0)  # noqa: SIM115
            self._replay.seek(0)
        else:
            self._replay = _open_raw(self.path)
        stream = gzip.GzipFile(
            fileobj=io.BufferedReader(self._replay, 2**20), mode="rb"
        )
        left = self._given
        while left:
            skipped = len(stream.read1(min(left, _READ_SIZE)))
            if not skipped:
                break
            left -= skipped
        with contextlib.suppress(Exception):  # the failed reader may raise again
            self.stream.close()
        self.stream = stream
        return True

    def peek(self, size: int) -> bytes:
        if not hasattr(self.stream, "peek"):  # every stream opened above has peek()
            return b""
        return self._guard(lambda: self._step(lambda: self._peek(size)))

    def _peek(self, size: int) -> bytes:
        # The stream's own, looked up at each call: _step may replace the stream.
        return cast(_Peekable, self.stream).peek(size)

    def close(self) -> None:
        # Closing after a read error may raise again; the error is reported.
        with contextlib.suppress(Exception):
            self.stream.close()
        if self._mapping is not None:
            # Still exported by a reader that was not stopped.
            with contextlib.suppress(BufferError):
                self._mapping.close()
        if self._replay is not None:
            self._replay.close()
        self._counter.close()

    def __enter__(self) -> Source:
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()


class _Chunker:
    """Cuts one record's growing sequence into pieces of `chunk_size` bytes that overlap by
    `overlap` bytes, so a window of up to overlap + 1 bytes lies whole in some piece."""

    def __init__(
        self,
        name: str,
        chunk_size: int,
        overlap: int,
        buffers: ChunkBuffers | None = None,
    ) -> None:
        assert chunk_size > overlap
        assert buffers is None or buffers.size == chunk_size
        self.name = name
        self._chunk_size = chunk_size
        self._overlap = overlap
        self._buffers = buffers
        self._parts: list[bytes] = []  # the sequence not yet given out whole, in order
        self._size = 0
        self._offset = 0

    def add(self, sequence: bytes) -> Iterator[Piece]:
        if not sequence:
            return
        self._parts.append(sequence)
        self._size += len(sequence)
        # Strictly longer than a chunk: the final piece then always holds new bytes.
        while self._size > self._chunk_size:
            taken, need = [], self._chunk_size
            while need >= len(self._parts[0]):
                need -= len(self._parts[0])
                taken.append(self._parts.pop(0))
            last = self._parts[0]
            if need:
                taken.append(last[:need])
                self._parts[0] = last[need:]
            piece = self._joined(taken)
            if (
                self._overlap
            ):  # taken before the piece is given out (and its buffer reused)
                self._parts.insert(0, bytes(piece[len(piece) - self._overlap :]))
            yield Piece(self.name, self._offset, piece, False)
            self._offset += self._chunk_size - self._overlap
            self._size -= self._chunk_size - self._overlap

    def _joined(self, taken: list[bytes]) -> bytes | memoryview:
        if len(taken) == 1:
            return taken[0]
        if self._buffers is None:
            return b"".join(taken)
        buffer = memoryview(self._buffers.take())
        at = 0
        for part in taken:
            buffer[at : at + len(part)] = part
            at += len(part)
        return buffer

    def finish(self) -> Piece:
        sequence = self._parts[0] if len(self._parts) == 1 else b"".join(self._parts)
        return Piece(self.name, self._offset, sequence, True)


def _pieces_of(
    name: str, sequence: bytes, chunk_size: int, overlap: int
) -> Iterator[Piece]:
    if len(sequence) <= chunk_size:
        yield Piece(name, 0, sequence, True)
        return
    chunker = _Chunker(name, chunk_size, overlap)
    yield from chunker.add(sequence)
    yield chunker.finish()


def sniff_format(source: Source) -> str:
    """'fasta', 'fastq' or 'empty', from the first bytes of the (decompressed) content."""
    head = source.peek(_SNIFF_BYTES)
    if not head:
        return "empty"
    stripped = head.lstrip()
    first = stripped[:1]
    first_line = 1 + head.count(b"\n", 0, len(head) - len(stripped))
    kind = {b">": "fasta", b"": "fasta", b"@": "fastq"}.get(first)
    if kind is not None:  # blank lines before the first record are skipped
        # The same bytes however the file arrives (a peek may give more).
        later = _lone_cr_line(stripped[:_SNIFF_BYTES])
        if later is not None:
            where = f"line {first_line + later} ends" if later else "its lines end"
            raise InputError(
                f"{source.label}: {where} in CR alone (classic Mac OS line ends), "
                "which korvane does not read; convert them to LF first, e.g. with "
                "tr '\\r' '\\n'"
            )
        return kind
    if _binary_offset(head) >= 0:
        raise InputError(
            f"{source.label}: binary data, not FASTA or FASTQ; "
            "use --raw to search files as plain bytes"
        )
    raise InputError(
        f"{source.label}: line {first_line}: not FASTA or FASTQ (a record starts with "
        f"'>' or '@', not {first.decode('ascii')!r}); "
        "use --raw to search files as plain bytes"
    )


def _lone_cr_line(head: bytes) -> int | None:
    """The first line of `head` (0: its first) that ends in a CR with no LF after it, or
    None. The copy of the sequence drops a CR as part of a CRLF line end, so past such a
    line it would read headers as sequence, or sequence as a header: a file whose first
    lines end in LF and later ones in CR alone is refused too."""
    # Two counts in C first: a CRLF file then costs no step per line.
    if head.count(b"\r") - head.endswith(b"\r") == head.count(b"\r\n"):
        return None
    cr = head.find(b"\r")
    # The last byte read: a CRLF line end may be cut there.
    while 0 <= cr < len(head) - 1:
        if head[cr + 1] != 0x0A:
            return head.count(b"\n", 0, cr)
        cr = head.find(b"\r", cr + 2)
    return None


def binary_error(label: str, kind: str, line: int | None) -> InputError:
    where = "" if line is None else f" line {line}:"
    return InputError(
        f"{label}:{where} binary data in a {kind} file; "
        "use --raw to search files as plain bytes"
    )


def _header_start(data: bytes, pos: int) -> int:
    """Index of the first '>' at a line start in data[pos:] (pos > 0), or len(data)."""
    while True:
        pos = data.find(b">", pos)  # a single byte: memchr, fast where lines are short
        if pos < 0:
            return len(data)
        if data[pos - 1] == 0x0A:
            return pos
        pos += 1


# A stream's first buffer (see stream_fasta_stretches).
_FIRST_STORE = 2**20


class StretchSize(Protocol):
    """How many bytes the next stretch should hold: read by the FASTA stream reader before
    each stretch (the run sets it from the density of the hits)."""

    @property
    def size(self) -> int: ...


class FastaText(NamedTuple):
    """A stretch of FASTA text to search: text[begin:end], where `text` is a mapped file
    (read with pread through `fd`) or a stream's buffer; `final` when the text ends with
    the stretch (its last record is whole there); `lines` is what the headers are read
    from afterwards (a mapped file's FileText), None for `text` itself; `raw`: the text
    is a raw file's bytes, one record's sequence."""

    text: mmap.mmap | memoryview
    begin: int
    end: int
    final: bool
    fd: int = -1
    lines: FileText | None = None
    raw: bool = False  # raw bytes of one record, all of them sequence


class Searched(NamedTuple):
    """What the search of a FastaText tells its reader: where the next stretch begins,
    the index of binary data (-1: none) and the line breaks before `stop`."""

    stop: int
    binary_at: int
    line_breaks: int


class FastqBuffer(NamedTuple):
    """Whole FASTQ records in `text`: record r's header line spans names[r] (from its
    '@' to its end), its sequence is text[starts[r]:ends[r]] (int64 arrays)."""

    text: bytes | memoryview
    names: npt.NDArray[np.int64]
    starts: npt.NDArray[np.int64]
    ends: npt.NDArray[np.int64]


class FileText:
    """The bytes of a mapped file, read with pread (see `Source.mapping`): `text[a:b]`
    gives bytes, or raises the source's InputError when the file has become shorter."""

    def __init__(self, source: Source, size: int) -> None:
        self._source = source
        self._fd = source.fileno()
        self._size = size

    def __len__(self) -> int:
        return self._size

    def __getitem__(self, where: slice) -> bytes:
        begin, end, _ = where.indices(self._size)
        want = max(0, end - begin)
        try:
            data = os.pread(self._fd, want, begin)
        except OSError as error:
            raise self._source.read_error(error) from None
        if len(data) < want:
            raise self._source.changed()
        return data

    def count(self, sub: bytes, begin: int, end: int) -> int:
        """Occurrences of the byte `sub` in text[begin:end], a block at a time."""
        step = 16 * 2**20
        return sum(
            self[at : min(end, at + step)].count(sub) for at in range(begin, end, step)
        )


def _first_record(source: Source, text: Any, size: int | None = None) -> int | None:
    """Index of the first record's '>' in text[:size] (past leading blank lines), or None
    when that is blank; InputError when something else comes first. A '>' after spaces
    on its line is no header, as everywhere in a FASTA file. `text`: a buffer, or a
    FileText; read a block at a time."""
    size = len(text) if size is None else size
    pos, step = 0, 2**16
    while pos < size:  # blank lines, a block at a time
        block = bytes(text[pos : min(size, pos + step)])
        blank = len(block) - len(block.lstrip())  # ASCII whitespace, as \s in bytes
        pos += blank
        if blank < len(block):
            break
    if pos == size:
        return None
    if text[pos : pos + 1] != b">" or (pos and text[pos - 1 : pos] != b"\n"):
        line = 1 + text.count(b"\n", 0, pos)
        raise InputError(
            f"{source.label}: line {line}: expected '>' at the start of a FASTA record"
        )
    return pos


def mapped_fasta_stretches(
    source: Source,
    mapping: mmap.mmap,
    sizes: StretchSize,
    part: tuple[int, int] | None = None,
) -> Generator[FastaText, Searched, None]:
    """A FASTA file mapped in memory, as stretches to search where they lie (the native
    scan reads each part of the file once with pread, drops its line breaks into a buffer
    held in the core's cache and searches it there): each stretch is about `sizes.size`
    bytes, and is told back where the next begins. With `part` (lo, hi), only bytes
    [lo, hi), cut as `part_cut` cuts them (a part of a file searched apart)."""
    size = len(mapping)
    text = FileText(source, size)  # every read of the file, for the native scan's too
    if part is None:
        pos = _first_record(source, text)
        if pos is None:
            return
    else:
        pos, size = part_cut(text, part[0]), part_cut(text, part[1])
    fd = source.fileno()
    while pos < size:
        searched = yield FastaText(
            mapping, pos, min(size, pos + sizes.size), True, fd, text
        )
        binary_at = searched.binary_at
        source._mapped_done = searched.stop if binary_at < 0 else binary_at
        if binary_at >= 0:
            raise binary_error(
                source.label, "FASTA", 1 + text.count(b"\n", 0, binary_at)
            )
        pos = searched.stop


def mapped_raw_stretches(
    source: Source, mapping: mmap.mmap, sizes: StretchSize
) -> Generator[FastaText, Searched, None]:
    """A raw file mapped in memory, one record, as stretches of about `sizes.size` bytes
    to search where they lie (the scan's threads read their parts with pread into buffers
    held in their cores' caches and search them there, with no copy of a stretch)."""
    size = len(mapping)
    text = FileText(source, size)
    fd = source.fileno()
    pos = 0
    while pos < size:
        end = min(size, pos + sizes.size)
        yield FastaText(mapping, pos, end, True, fd, text, raw=True)
        source._mapped_done = pos = end


def part_cut(text: FileText, at: int) -> int:
    """Where a part cut at byte `at` begins: `at` (a header may begin there), or past the
    header line it falls inside."""
    size = len(text)
    if at >= size:
        return size
    line, step = at, 4096
    while line > 0:  # back to the start of the line `at` is in
        lo = max(0, line - step)
        cut = text[lo:line].rfind(b"\n")
        if cut >= 0:
            line = lo + cut + 1
            break
        line, step = lo, step * 2
    if line == at or text[line : line + 1] != b">":
        return at
    pos = at
    while pos < size:  # on to the end of that header line
        block = text[pos : min(size, pos + step)]
        found = block.find(b"\n")
        if found >= 0:
            return pos + found + 1
        pos, step = pos + len(block), step * 2
    return size


def stream_raw_stretches(
    source: Source, sizes: StretchSize, longest: int, chunk_size: int
) -> Generator[FastaText, Searched, None]:
    """A raw stream (standard input, a pipe, a decompressed file), one record, read into
    one reused buffer of about `chunk_size` bytes as stretches to search where they lie
    (no copy of a stretch): each of about `sizes.size` bytes, with the next `longest` - 1
    bytes after it for the windows of its last starts, which move to the buffer's start
    when it is read again. A read that fails ends the text: what came before it is
    searched, then its error is raised. An empty stream is one empty stretch."""
    overlap = longest - 1
    # The store starts small and takes its full size once the input fills it.
    largest = max(chunk_size, 4 * longest)
    store = bytearray(min(largest, max(4 * longest, _FIRST_STORE)))
    filled = begin = 0
    ended = False
    failure: InputError | None = None
    while True:
        if not ended:
            if filled == len(store) and len(store) < largest:
                store = _grown(store, filled, begin, largest)
                filled, begin = filled - begin, 0
            elif begin and filled - begin < sizes.size + overlap:
                store[: filled - begin] = store[begin:filled]
                filled, begin = filled - begin, 0
            filled, ended, failure = _fill(source, store, filled)
        end = min(filled if ended else filled - overlap, begin + sizes.size)
        if end <= begin and not ended:
            if begin == 0:  # less than a window's worth in a full store: a larger one
                store = _grown(store, filled)
            continue
        last = ended and end == filled
        # The last stretch (maybe empty) ends the record, unless a read failed.
        yield FastaText(
            memoryview(store)[:filled], begin, end, last and not failure, raw=True
        )
        if last:
            break
        begin = end
    if failure is not None:
        raise failure


def stream_fasta_stretches(
    source: Source, sizes: StretchSize, longest: int, chunk_size: int
) -> Generator[FastaText, Searched, None]:
    """A FASTA stream (standard input, a pipe, a decompressed file) read into one reused
    buffer of about `chunk_size` bytes, as stretches to search of about `sizes.size` bytes,
    each told back where the next begins. A stretch ends at a line start with enough text
    after it for the windows of its last starts (of patterns up to `longest` bytes); the
    text not yet searched moves to the buffer's start when the next stretch needs more."""
    # Text kept after a stretch's end, for the windows of its last starts: a few lines,
    # fewer with a small chunk size (tests force tiny stretches with it).
    margin = 4 * longest + min(65536, chunk_size)
    # The store starts small and takes its full size once the input fills it: a small
    # input (a genome of a few kB) costs no zeroed chunk-sized buffer.
    largest = max(chunk_size, 2 * margin)
    store = bytearray(min(largest, max(2 * margin, _FIRST_STORE)))
    filled = 0  # text in store[:filled]; it is only changed in place, never resized
    begin: int | None = None  # the first record's '>', once found
    ended = False
    line = 1  # of store[begin]
    line_start = True  # store[begin] begins a line
    failure: InputError | None = None  # a read failed: the text before it is searched
    while True:
        if not ended and filled == len(store) and len(store) < largest:
            kept = begin or 0
            store = _grown(store, filled, kept, largest)
            filled -= kept
            begin = None if begin is None else 0
        if not ended and begin and filled - begin < sizes.size + margin:
            store[: filled - begin] = store[begin:filled]
            filled, begin = filled - begin, 0
        if not ended:
            filled, ended, failure = _fill(source, store, filled)
        if begin is None:
            begin = _first_record(source, store, filled)
            if begin is None and not ended and filled == len(store):
                store = _grown(store, filled)  # blank lines, more than a buffer of them
                continue
            if begin is None:
                break
            line += store.count(b"\n", 0, begin)
        if begin == filled:
            break
        view = min(filled, begin + sizes.size + margin)
        end = (
            filled
            if ended and view == filled
            else _stretch_end(store, begin, view, line_start, margin, longest)
        )
        if end is None and view < filled:
            end = (
                filled
                if ended
                else _stretch_end(store, begin, filled, line_start, margin, longest)
            )
        if end is None:  # too little text to end a stretch at: read on
            if begin:
                store[: filled - begin] = store[begin:filled]
                filled, begin = filled - begin, 0
            else:
                store = _grown(store, filled)
            continue
        # Not final before a failed read: the record it cuts is not whole.
        text = memoryview(store)[:filled]
        searched = yield FastaText(text, begin, end, ended and not failure)
        stop = searched.stop
        if searched.binary_at >= 0:
            raise binary_error(
                source.label,
                "FASTA",
                line + store.count(b"\n", begin, searched.binary_at),
            )
        if ended and (stop == filled or (failure and end == filled)):
            break
        line += searched.line_breaks
        line_start = store[stop - 1] == 0x0A
        begin = stop
    if failure is not None:
        raise failure


def _fill(
    source: Source, store: bytearray, filled: int
) -> tuple[int, bool, InputError | None]:
    """Reads into store[filled:] until it is full or the source ends: (filled, ended, the
    error of a read that failed, which ends it too; what was read before it is kept)."""
    while filled < len(store):
        with memoryview(store)[filled:] as room:
            try:
                got = source.readinto(room)
            except InputError as error:
                return filled, True, error
        if got == 0:
            return filled, True, None
        filled += got
    return filled, False, None


def _grown(store: bytearray, filled: int, begin: int = 0, size: int = 0) -> bytearray:
    """A store of `size` bytes (default: twice as many) holding store[begin:filled] at
    its start."""
    grown = bytearray(size or 2 * len(store))
    grown[: filled - begin] = store[begin:filled]
    return grown


def _stretch_end(
    store: bytearray,
    begin: int,
    filled: int,
    line_start: bool,
    margin: int,
    longest: int,
) -> int | None:
    """Where a stretch of store[begin:filled] may end: a line start with the rest of its
    record or the next longest - 1 bytes of sequence after it; None when there is no such
    place yet. In a sequence line longer than the text (`line_start`: store[begin] begins a
    line), the margin before the text's end."""
    end = store.rfind(b"\n", begin, filled - margin) + 1
    if end <= begin:
        if filled - begin <= margin or (line_start and store[begin] == 0x3E):
            return None  # too short, or inside a header line
        return filled - margin
    if store[end] == 0x3E or store.find(b"\n>", end, filled) >= 0:
        return end
    kept = (
        filled - end - store.count(b"\n", end, filled) - store.count(b"\r", end, filled)
    )
    return end if kept >= longest - 1 else None


class _SequenceText:
    """The sequence of the FASTA record being read, its line breaks dropped by the native
    copy straight into a chunk buffer: a record longer than a chunk is given out in pieces
    that overlap by `overlap` bytes. Without `buffers`, one growing buffer holds the
    record whole."""

    def __init__(
        self, chunk_size: int, overlap: int, buffers: ChunkBuffers | None
    ) -> None:
        self._chunk_size = chunk_size
        self._overlap = overlap
        self._buffers = buffers
        self._buffer: Buffer = bytearray()
        self.name = ""
        self._offset = 0  # position in the record of buffer[0]
        self._at = 0  # bytes of the buffer filled

    def start(self, name: str) -> None:
        self.name, self._offset, self._at = name, 0, 0

    def add(
        self, data: bytes, pos: int, line_start: bool
    ) -> Generator[Piece, None, tuple[int, int, bool, bool]]:
        """Copies the record's text from data[pos:] up to the next header, binary data or
        the end of data; gives out the pieces that fill up, and returns (consumed,
        line breaks, header next, binary next)."""
        consumed = breaks = 0
        while True:
            if self._buffers is None:  # whole records: room for every byte of data
                room = self._at + len(data) - pos
                # Without chunk buffers, the one buffer is a growing bytearray.
                assert isinstance(self._buffer, bytearray)
                if len(self._buffer) < room:
                    self._buffer.extend(
                        bytes(max(room - len(self._buffer), len(self._buffer)))
                    )
            elif len(self._buffer) != self._chunk_size:
                self._buffer = self._buffers.take()
            taken, written, lines, header, binary = _engine.copy_sequence(
                data, pos, self._buffer, self._at, line_start, 1, 0
            )
            pos, consumed, breaks = pos + taken, consumed + taken, breaks + lines
            self._at += written
            if header or binary or pos == len(data):
                return consumed, breaks, header, binary
            # Full, and the record goes on: its next piece starts with the overlap, kept
            # before this piece is given out (and its buffer used again).
            tail = bytes(
                self._buffer[self._chunk_size - self._overlap : self._chunk_size]
            )
            yield Piece(self.name, self._offset, memoryview(self._buffer), False)
            # Only chunk buffers fill up: one growing buffer takes the record whole.
            self._buffer = self._buffers.take()  # type: ignore[union-attr]
            self._buffer[: self._overlap] = tail
            self._offset += self._chunk_size - self._overlap
            self._at = self._overlap
            line_start = data[pos - 1] == 0x0A

    def finish(self) -> Piece:
        view = memoryview(self._buffer)[: self._at]
        if self._offset == 0 or self._buffers is None:  # copied out: the buffer stays
            return Piece(self.name, self._offset, bytes(view), True)
        piece = Piece(self.name, self._offset, view, True)
        self._buffer = bytearray()  # the piece keeps this one
        return piece


def fasta_pieces(
    source: Source,
    chunk_size: int,
    overlap: int,
    buffers: ChunkBuffers | None = None,
) -> Iterator[Piece]:
    """Records of a FASTA stream with line breaks removed, read a block at a time; a record
    longer than `chunk_size` comes in overlapping pieces, never whole."""
    text = _SequenceText(chunk_size, overlap, buffers)
    in_record = False
    header: bytearray | None = None  # set while inside a header line
    line = 1  # line number of the next unread byte
    at_line_start = True
    while True:
        data = source.read()
        if not data:
            break
        pos = 0
        while pos < len(data):
            if header is not None:
                newline = data.find(b"\n", pos)
                if newline < 0:
                    header += data[pos:]
                    break
                header += data[pos:newline]
                if b"\0" in header:  # other bytes may be text in any encoding
                    raise binary_error(source.label, "FASTA", line)
                pos = newline + 1
                line += 1
                at_line_start = True
                text.start(record_name(bytes(header)))
                in_record, header = True, None
                continue
            if at_line_start and data[pos] == 0x3E:  # '>'
                if in_record:
                    yield text.finish()
                header = bytearray()
                pos += 1
                continue
            if not in_record:
                end = _header_start(data, pos + 1)
                before = data[pos:end]
                if before.strip():
                    skipped = len(before) - len(before.lstrip())
                    where = line + before.count(b"\n", 0, skipped)
                    raise InputError(
                        f"{source.label}: line {where}: "
                        "expected '>' at the start of a FASTA record"
                    )
                line += before.count(b"\n")
                at_line_start = before.endswith(b"\n")
                pos = end
                continue
            consumed, breaks, _, binary = yield from text.add(data, pos, at_line_start)
            line += breaks
            if binary:
                raise binary_error(source.label, "FASTA", line)
            pos += consumed
            at_line_start = data[pos - 1] == 0x0A
    if header is not None:
        text.start(record_name(bytes(header)))
        in_record = True
    if in_record:
        yield text.finish()


def _is_parse_error(error: Exception) -> bool:
    """Whether `error` is dnaio's report of malformed input (only raised once it is loaded)."""
    dnaio = sys.modules.get("dnaio")
    return dnaio is not None and isinstance(error, dnaio.FileFormatError)


def _fastq_error(source: Source, error: Any, records: int, lines: int) -> InputError:
    """The InputError for dnaio's FileFormatError `error`, met after `records` whole
    records, in a stream that began after `lines` lines of the file."""
    message = error.message.split(". ")[0].splitlines()[0].rstrip(".")
    if "Non-ASCII" in message:  # found in a whole block: dnaio knows no line
        return binary_error(source.label, "FASTQ", None)
    line = 4 * records + 1 if error.line is None else lines + error.line + 1
    return InputError(f"{source.label}: line {line}: malformed FASTQ: {message}")


def fastq_pieces(source: Source, chunk_size: int, overlap: int) -> Iterator[Piece]:
    """Records of a FASTQ stream, parsed by dnaio."""
    for header, sequence in _dnaio_records(source, b"", 0, 0):
        if len(sequence) <= chunk_size:  # the usual read: no generator per record
            yield Piece(fastq_id(header), 0, sequence, True)
        else:
            yield from _pieces_of(fastq_id(header), sequence, chunk_size, overlap)


class _Rest(io.RawIOBase):
    """Bytes already read (`head`), then the rest of `source`: a stream handed to dnaio.
    A failed read of the source (or `failure`, given: the source failed after `head`)
    ends the stream, the error kept in `failure`: what was read before it reaches dnaio."""

    def __init__(self, head: bytes, source: Source, failure: InputError | None) -> None:
        self._head = memoryview(head)
        self._source = source
        self.failure = failure

    def readable(self) -> bool:
        return True

    def readinto(self, buffer: WriteableBuffer) -> int:
        view = memoryview(buffer).cast("B")
        if len(self._head):
            size = min(len(view), len(self._head))
            view[:size] = self._head[:size]
            self._head = self._head[size:]
            return size
        if self.failure is not None:
            return 0
        try:
            return self._source.readinto(view)
        except InputError as error:
            self.failure = error
            return 0


def _canonical_fastq(data: Any, ends: Any) -> tuple[Any, Any, Any] | None:
    """(header spans, sequence starts, sequence ends) of the FASTQ records whose lines end
    at `ends` (four a record), when every record has the usual form: '@' header, sequence,
    a bare '+' line, qualities as long as the sequence, LF or CRLF line ends, ASCII text.
    None for anything else, which dnaio then reads and words the errors of."""
    spans = _fastq_shape(data, ends)
    if spans is None:
        return None
    text = data[: ends[-1]]
    if len(text) and (
        text.min() == 0 or text.max() > 127
    ):  # binary (two quick reductions)
        return None
    return spans


def _binary_in_fastq(data: Any, ends: Any) -> int | None:
    """The index of the first binary byte (NUL or above 127) in the FASTQ records whose
    lines end at `ends` when the records up to the one that holds it have the usual form
    (but for that byte), so that it is the first fault; None otherwise."""
    import numpy as np

    bad = np.flatnonzero((data[: ends[-1]] == 0) | (data[: ends[-1]] > 127))
    if not len(bad):
        return None
    at = int(bad[0])
    records = int(np.searchsorted(ends[3::4], at)) + 1  # up to the one that holds it
    if _fastq_shape(data, ends[: 4 * records]) is None:
        return None
    return at


def _fastq_shape(data: Any, ends: Any) -> tuple[Any, Any, Any] | None:
    """`_canonical_fastq` without the test for binary bytes."""
    import numpy as np

    if len(ends) == 0 or len(ends) % 4:
        return None
    starts = np.concatenate(([0], ends[:-1] + 1))
    bare = ends - (data[np.maximum(ends - 1, 0)] == 13) * (
        ends > starts
    )  # without a CR
    head, sequence, plus, quality = (starts[i::4] for i in range(4))
    head_end, sequence_end, plus_end, quality_end = (bare[i::4] for i in range(4))
    if not (
        (data[head] == 0x40).all()
        and (data[plus] == 0x2B).all()
        and (plus_end - plus == 1).all()
        and (quality_end - quality == sequence_end - sequence).all()
    ):
        return None
    return np.stack((head, head_end), axis=1), sequence, sequence_end


def fastq_buffers(source: Source, chunk_size: int) -> Iterator[FastqBuffer]:
    """A FASTQ stream as buffers of whole records, checked as a whole (no Python work per
    record) where every record has the usual form. From the first record in another form
    on (a name after '+', blank lines, a malformed or binary record), dnaio parses the
    rest, about `chunk_size` bytes of sequence a buffer, and words its errors. A record
    longer than the buffer grows it."""
    import numpy as np

    # Short of the chunk size: the checks' arrays, a few times the buffer, stay in cache.
    store = bytearray(min(chunk_size, _FASTQ_BUFFER))
    filled = 0
    ended = False
    records = 0  # before store[0]
    lines = 0
    failure: InputError | None = (
        None  # a read failed: the records before it are searched
    )
    while True:
        if not ended:
            filled, ended, failure = _fill(source, store, filled)
        data = np.frombuffer(store, np.uint8, filled)
        ends = np.flatnonzero(data == 0x0A)
        if ended and not failure and filled and store[filled - 1] != 0x0A:
            ends = np.append(ends, filled)  # the last line has no line break
        # Before a failed read, only whole records (four whole lines each) count.
        taken = len(ends) if ended and not failure else len(ends) // 4 * 4
        if taken == 0 and not ended:
            del data
            store = _grown(store, filled)  # a record longer than the buffer
            continue
        spans = _canonical_fastq(data, ends[:taken]) if taken else None
        binary_at = (
            None
            if spans is not None or not taken
            else (_binary_in_fastq(data, ends[:taken]))
        )
        if binary_at is not None:
            # The first fault is binary data: the records before it are searched, then
            # it is reported at its line.
            before = int(np.searchsorted(ends[3:taken:4], binary_at))
            if before:
                cut = int(ends[4 * before - 1]) + 1
                whole = _canonical_fastq(data, ends[: 4 * before])
                assert whole is not None  # the records before it have the usual form
                # Not let go: the store is not written again.
                yield FastqBuffer(memoryview(store)[:cut], *whole)
            line = lines + 1 + int(np.count_nonzero(data[:binary_at] == 0x0A))
            raise binary_error(source.label, "FASTQ", line)
        if spans is None:
            del data
            if filled and (taken or not failure):
                yield from _fastq_by_dnaio(
                    source,
                    bytes(store[:filled]),
                    chunk_size,
                    records,
                    lines,
                    failure,
                )
            if failure is not None:
                raise failure
            return
        cut = min(filled, int(ends[taken - 1]) + 1)
        text = memoryview(store)[:cut]
        yield FastqBuffer(text, *spans)
        del data
        records += taken // 4
        lines += taken
        if failure is not None:
            raise failure
        if ended and cut == filled:
            return
        if _let_go(text, store):
            store[: filled - cut] = store[cut:filled]
        else:
            store = _grown(store, filled, cut, len(store))
        filled -= cut


def _let_go(view: memoryview, store: bytearray) -> bool:
    """Releases `view` of `store`, which is about to be written again: whether nothing
    views it any more. Something may (a frame of the search that a profiler keeps, as a
    Dask worker's does, holds a view of it): then `store` is left as it is."""
    with contextlib.suppress(BufferError):
        view.release()
    try:
        store.append(0)  # a bytearray still viewed cannot be resized
    except BufferError:
        return False
    del store[-1]
    return True


def _fastq_by_dnaio(
    source: Source,
    head: bytes,
    chunk_size: int,
    records: int,
    lines: int,
    failure: InputError | None = None,
) -> Iterator[FastqBuffer]:
    """The rest of a FASTQ stream (`head`, then what `source` has not yet given), parsed by
    dnaio, as buffers of about `chunk_size` bytes of sequence; `records` and `lines` came
    before it. `failure`: the source failed after `head`, which is all."""
    import numpy as np

    text: list[bytes] = []
    # Each record's header line: start and end in the buffer's text.
    names: list[int] = []
    starts: list[int] = []
    ends: list[int] = []
    size = 0

    def buffer() -> FastqBuffer:
        joined = FastqBuffer(
            b"".join(text),
            np.array(names, np.int64).reshape(-1, 2),
            np.array(starts, np.int64),
            np.array(ends, np.int64),
        )
        for listed in (text, names, starts, ends):
            listed.clear()
        return joined

    try:
        for name, sequence in _dnaio_records(source, head, records, lines, failure):
            names += (size, size + 1 + len(name))
            text += (b"@", name, b"\n", sequence, b"\n")
            starts.append(size + 2 + len(name))
            size += 3 + len(name) + len(sequence)
            ends.append(size - 1)
            if size >= chunk_size:
                yield buffer()
                size = 0
    except InputError:
        if starts:  # the records before the bad one are written first
            yield buffer()
        raise
    if starts:
        yield buffer()


def _dnaio_records(
    source: Source,
    head: bytes,
    records: int,
    lines: int,
    failure: InputError | None = None,
) -> Iterator[tuple[bytes, bytes]]:
    """(header, sequence) of each record of `head` and the rest of `source`, parsed by
    dnaio; `records` and `lines` came before, for the errors' line numbers. A read that
    fails (or `failure`, after `head`) ends the text for dnaio, which gives every record
    whole before it; then its error is raised, not dnaio's of a record cut short."""
    import dnaio

    rest = _Rest(head, source, failure)
    try:
        stream = io.BufferedReader(rest, _READ_SIZE)
        with dnaio.open(stream, fileformat="fastq", mode="r") as reader:
            for record in reader:
                sequence = record.sequence.encode("ascii")
                # dnaio refuses bytes above 127 but takes NUL: refused alike, qualities
                # too, at the line that holds it (header, sequence, '+', qualities).
                qualities = record.qualities or ""
                if b"\0" in sequence or "\0" in record.name or "\0" in qualities:
                    line = 0 if "\0" in record.name else 1 if b"\0" in sequence else 3
                    raise binary_error(source.label, "FASTQ", 4 * records + 1 + line)
                records += 1
                yield record.name.encode("ascii"), sequence
        if rest.failure is not None:
            raise rest.failure
    except dnaio.FileFormatError as error:
        if rest.failure is not None:
            raise rest.failure from None
        raise _fastq_error(source, error, records, lines) from None
    except InputError:
        raise
    except Exception as error:  # reading or decompressing the stream failed
        raise source.read_error(error) from None


def raw_pieces(
    source: Source,
    chunk_size: int,
    overlap: int,
    buffers: ChunkBuffers | None = None,
) -> Iterator[Piece]:
    """The whole (decompressed) file as one record named by its path, in overlapping pieces."""
    chunker = _Chunker(source.path, chunk_size, overlap, buffers)
    while True:
        data = source.read(min(chunk_size, _READ_SIZE))
        if not data:
            break
        yield from chunker.add(data)
    yield chunker.finish()


def pieces(
    source: Source,
    *,
    raw: bool = False,
    chunk_size: int = DEFAULT_CHUNK_SIZE,
    overlap: int = 0,
    buffers: ChunkBuffers | None = None,
) -> Iterator[Piece]:
    """Every piece of every record of `source`, in order (see `Piece`). With `buffers`,
    pieces of long FASTA or raw records may be views of its buffers, valid until given
    back."""
    if raw:
        return raw_pieces(source, chunk_size, overlap, buffers)
    kind = sniff_format(source)
    if kind == "fasta":
        return fasta_pieces(source, chunk_size, overlap, buffers)
    if kind == "fastq":
        return fastq_pieces(source, chunk_size, overlap)
    return iter(())


def read_records(path: str, *, raw: bool = False) -> Iterator[tuple[str, bytes]]:
    """(name, sequence) of each whole record of the file at `path` ('-': standard input)."""
    with Source(path) as source:
        for piece in pieces(source, raw=raw, chunk_size=sys.maxsize):
            yield piece.name, bytes(piece.sequence)  # bytes already: no copy


def read_patterns(path: str) -> list[Pattern]:
    """Patterns of a file: FASTA records (name: the header's first word), or else one
    pattern a line (its own name; blank lines skipped). Compressed files are read too.
    Lines end as bytes.splitlines ends them (\\n, \\r\\n or \\r); the text is read in one
    pass over its records, for sets of a million patterns."""
    with Source(path) as source:
        chunks = []
        while True:
            data = source.read()
            if not data:
                break
            chunks.append(data)
    text = b"".join(chunks)
    if b"\r" in text:
        text = text.replace(b"\r\n", b"\n").replace(b"\r", b"\n")
    first = len(text) - len(text.lstrip())  # the first line that is not blank
    if text[first : first + 1] == b">" and text[first - 1 : first] in (b"", b"\n"):
        return _fasta_patterns(text, first, path)
    return [
        Pattern(pattern.decode("utf-8", "surrogateescape"), pattern, f"{path} line {n}")
        for n, pattern in enumerate(map(bytes.strip, text.split(b"\n")), 1)
        if pattern
    ]


def _fasta_patterns(text: bytes, first: int, path: str) -> list[Pattern]:
    """The records of a FASTA text whose lines end in \\n, from its first header at
    `first` (the lines before it blank); a record's sequence is its lines, each stripped,
    joined."""
    number = text.count(b"\n", 0, first) + 1  # the header's line
    lines = text[first:].split(b"\n")
    if lines[-1] == b"":
        lines.pop()  # after the last line end
    heads, sequences = lines[0::2], lines[1::2]
    if (
        len(heads) == len(sequences)
        and all(map(bytes.startswith, heads, repeat(b">")))
        and not any(map(bytes.startswith, sequences, repeat(b">")))
    ):
        # A line of sequence a record (reads, guides): the columns at once.
        joined = b"\n".join(heads)
        if any(space in joined for space in (b" ", b"\t", b"\x0b", b"\x0c")):
            names = [decode_name(head[1:]) for head in heads]
        else:  # each header is its name
            bare = joined[1:].replace(b"\n>", b"\n")
            names = bare.decode("utf-8", "surrogateescape").split("\n")
        wheres = [f"{path} line {n}" for n in range(number, number + 2 * len(heads), 2)]
        return list(map(Pattern, names, map(bytes.strip, sequences), wheres))
    entries = []
    for record in text[first + 1 :].split(b"\n>"):
        header, _, rest = record.partition(b"\n")
        sequence = rest.strip()
        if b"\n" in sequence:
            sequence = b"".join(map(bytes.strip, sequence.split(b"\n")))
        entries.append(Pattern(decode_name(header), sequence, f"{path} line {number}"))
        number += record.count(b"\n") + 1
    return entries
