"""Where the rows of the `korvane` command go, and hits as rows of Python values.

`Output` is the command's destination: standard output, or -o's file, replaced only when
the run succeeds (the sinks of `korvane._sinks` write into it). `rows_of` and `text_of`
give a batch's rows as Python values (the Dask path's frames, the tests' models).
"""

from __future__ import annotations

import contextlib
import errno
import fcntl
import os
import stat
import sys
from collections.abc import Sequence

from korvane._hits import STRAND_NAMES, HitBatch
from korvane._readers import InputError
from korvane._typing_lite import TYPE_CHECKING, NamedTuple

if TYPE_CHECKING:
    from typing import BinaryIO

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


class Output:
    """Standard output (no FILE, or '-'), or FILE: written to a new file in FILE's folder
    that replaces FILE only when the run succeeds (`commit`; `discard` leaves FILE as it
    was). A FILE named .gz, .bz2, .xz or .zst is written compressed so (xopen, in this
    process). A FILE that is a device or a pipe (/dev/null, a FIFO) is written in place: a
    file renamed over it would replace the device itself. Through a symbolic link, the file
    it names is replaced and the link kept."""

    def __init__(self, path: str | None) -> None:
        self.name = "standard output" if path in (None, "-") else path
        self.path = None if path == "-" or _is_standard_output(path) else path
        self._replacement: _Replacement | None = None
        if self.path is None:
            if sys.stdout is None:
                raise InputError("cannot write standard output: it is closed")
            self._file: BinaryIO = sys.stdout.buffer
            self.stream = self._file
            return
        path = self.path
        if os.path.isdir(path):
            raise InputError(f"cannot write {path}: Is a directory")
        try:
            if os.path.exists(path) and not os.path.isfile(path):
                # The output's stream, written until commit() or discard() closes it.
                self._file = open(path, "wb")  # noqa: SIM115
            else:
                self._replacement = _Replacement(os.path.realpath(path))
                self._file = self._replacement.file
        except OSError as error:
            raise self._error(error) from None
        self.stream = _compressing(self._file, path)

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
            if self.stream is not self._file:
                self.stream.close()  # the compressed stream's end, into the file
            self._file.flush()
            if self._replacement is not None:
                self._replacement.commit()
                self._replacement = None
            elif self.path is not None:
                self._file.close()
        except BrokenPipeError:
            raise
        except OSError as error:
            raise self._error(error) from None

    def discard(self) -> None:
        """Ends a failed or interrupted run: what reached standard output stays, FILE is
        left as it was."""
        if self.path is None:
            with contextlib.suppress(OSError, ValueError):
                self._file.flush()
        elif self.stream is not self._file:
            with contextlib.suppress(OSError, ValueError):
                self.stream.close()
        if self._replacement is not None:
            self._replacement.discard()
            self._replacement = None


# The compressed forms of -o FILE, by FILE's suffix: xopen's names of the formats.
_COMPRESSED = {".gz": "gz", ".bz2": "bz2", ".xz": "xz", ".zst": "zst"}


def _is_standard_output(path: str | None) -> bool:
    """Whether FILE is the plain file that standard output already writes (`-o /dev/stdout`
    onto a redirected file): replacing it would drop what the shell wrote there before the
    run, or what the run appends to."""
    if path is None or os.path.splitext(path)[1].lower() in _COMPRESSED:
        return False
    try:
        target, out = os.stat(path), os.fstat(1)
    except (OSError, ValueError):
        return False
    return stat.S_ISREG(target.st_mode) and os.path.samestat(target, out)


def _compressing(file: BinaryIO, path: str) -> BinaryIO:
    """`file`, or a stream that writes into it compressed as `path`'s suffix says."""
    form = _COMPRESSED.get(os.path.splitext(path)[1].lower())
    if form is None:
        return file
    from xopen import xopen

    # In this process (threads=0): a failed write of the compressor is the run's own
    # error, a full disk included, as it is for plain output.
    return xopen(file, "wb", format=form, threads=0)


class _Replacement:
    """The file that replaces TARGET when the run succeeds. It is made unnamed (O_TMPFILE)
    where the file system allows it and linked into the folder only at the end, so that a
    killed run leaves nothing behind; elsewhere it is named `.TARGET.XXXXXXXX.tmp`. Either
    way it is locked (flock) while a run holds it: the next run to TARGET removes such a
    name that no run holds, one that a killed run left (or an older version's)."""

    def __init__(self, target: str) -> None:
        self._target = target
        directory, base = os.path.split(target)
        self._directory = directory or "."
        self._stem = "." + os.fsdecode(os.fsencode(base)[:200]) + "."
        _remove_stale(self._directory, self._stem)
        self._name: str | None = None
        fd = self._unnamed()
        if fd is None:
            fd, self._name = self._named()
        self.file: BinaryIO = os.fdopen(fd, "wb")

    def _unnamed(self) -> int | None:
        if not hasattr(os, "O_TMPFILE"):
            return None
        try:
            fd = os.open(
                self._directory, os.O_TMPFILE | os.O_WRONLY | os.O_CLOEXEC, 0o666
            )
        except OSError:  # not on this file system; the named file says why if it fails
            return None
        # Linked into the folder by that name at the end (once: a file linked and then
        # unlinked again can no longer be, so it cannot be tried beforehand).
        if not os.path.exists(f"/proc/self/fd/{fd}"):
            os.close(fd)
            return None
        fcntl.flock(fd, fcntl.LOCK_EX)
        return fd

    def _link(self, fd: int) -> str:
        """Links the unnamed file of `fd` into the folder under a fresh name: linkat
        (AT_SYMLINK_FOLLOW) of its /proc name, which a directory descriptor makes
        os.link call."""
        folder = os.open(self._directory, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
        try:
            while True:
                name = self._fresh_name()
                with contextlib.suppress(FileExistsError):
                    os.link(
                        f"/proc/self/fd/{fd}",
                        name,
                        dst_dir_fd=folder,
                        follow_symlinks=True,
                    )
                    return os.path.join(self._directory, name)
        finally:
            os.close(folder)

    def _named(self) -> tuple[int, str]:
        while True:
            name = os.path.join(self._directory, self._fresh_name())
            try:
                fd = os.open(
                    name, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC, 0o666
                )
            except FileExistsError:
                continue
            fcntl.flock(fd, fcntl.LOCK_EX)
            # Another run may have taken it for stale between its creation and the lock.
            with contextlib.suppress(OSError):
                if os.path.samestat(os.fstat(fd), os.lstat(name)):
                    return fd, name
            os.close(fd)

    def _fresh_name(self) -> str:
        import secrets  # only for -o: a plain search starts without it (and hashlib)

        return f"{self._stem}{secrets.token_hex(4)}.tmp"

    def commit(self) -> None:
        """Puts the file in TARGET's place (a rename, so that TARGET is never half
        written), then lets go of it."""
        if self._name is None:
            self._name = self._link(self.file.fileno())
        os.replace(self._name, self._target)
        self._name = None
        self.file.close()

    def discard(self) -> None:
        with contextlib.suppress(OSError):
            self.file.close()
        if self._name is not None:
            with contextlib.suppress(OSError):
                os.unlink(self._name)
            self._name = None


def _remove_stale(directory: str, stem: str) -> None:
    """Removes the files named `STEM XXXXXXXX.tmp` in `directory` that no run holds."""
    import re  # only for -o: a plain search starts without it

    shape = re.compile(re.escape(stem) + r"[a-z0-9_]{8}\.tmp")
    try:
        entries = [e for e in os.scandir(directory) if shape.fullmatch(e.name)]
    except OSError:
        return
    for entry in entries:
        try:
            fd = os.open(entry.path, os.O_RDONLY | os.O_NOFOLLOW | os.O_CLOEXEC)
        except OSError:
            continue
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
            if os.path.samestat(os.fstat(fd), os.lstat(entry.path)):
                os.unlink(entry.path)
        except OSError:  # held by a run that is still going, or gone already
            pass
        finally:
            os.close(fd)
