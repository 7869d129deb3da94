"""What a Dask run of files does, before Dask is involved: the paths (globs, URLs), each
file's tasks (a whole file, the parts of a large FASTA file, the blocks of a large raw
file) and their shares of the file's bytes. Nothing here imports Dask: the plans are made
on a worker, or in this process, and tested without the extra."""

from __future__ import annotations

import dataclasses
import glob
import os
import re
from collections.abc import Sequence
from typing import IO, Any

from korvane._readers import InputError, check_readable

_MAGIC = (b"\x1f\x8b", b"BZh", b"\xfd7zXZ\x00", b"\x28\xb5\x2f\xfd")
# Bytes read to find a FASTA file's first record (past any leading blank lines).
_HEAD = 1 << 16
_LEADING_SPACE = re.compile(rb"\s*")


def fsspec() -> Any:
    """fsspec, loaded only for URLs (it ships no annotations)."""
    import fsspec  # type: ignore[import-untyped]

    return fsspec


def plain_path(path: str) -> str:
    return path[len("file://") :] if path.startswith("file://") else path


def is_local(path: str) -> bool:
    """Whether `path` is on this machine's file system (fsspec is loaded only for URLs)."""
    if "://" not in path and "::" not in path and not path.startswith("data:"):
        return True
    protocol, _ = fsspec().core.split_protocol(path)
    return protocol in (None, "file")


def open_file(path: str) -> IO[bytes]:
    if is_local(path):
        return open(plain_path(path), "rb")
    handle: IO[bytes] = fsspec().open(path, "rb").open()
    return handle


@dataclasses.dataclass(frozen=True)
class Task:
    """One Dask task's share of a file."""

    path: str  # as the workers open it: absolute, or a URL
    label: str  # as the user gave it, for rows and messages
    # "whole": the file, by the command's reader; "part": bytes [lo, hi) of a FASTA file,
    # searched where they lie; "raw": bytes [lo, hi) of a file searched --raw, read to
    # read_hi (the longest pattern's length - 1 past hi, within the file).
    kind: str
    segments: tuple[
        tuple[int, ...], ...
    ] = ()  # ((lo, hi),) part; ((lo, hi, read_hi),) raw
    # The index of the file's part or block (0 for a whole file); `last`: the file's last.
    index: int = 0
    last: bool = True


@dataclasses.dataclass
class FilePlan:
    path: str
    label: str
    tasks: list[Task] = dataclasses.field(default_factory=list)
    error: InputError | None = None
    sizes: list[int] = dataclasses.field(default_factory=list)  # each task's bytes


def shares(total: int, weights: Sequence[int]) -> list[int]:
    """`total` split in proportion to `weights`, in integers that add up to it."""
    if not sum(weights):
        weights = [1] * len(weights)
    bounds, running = [0], 0
    for weight in weights:
        running += weight
        bounds.append(total * running // sum(weights))
    return [b - a for a, b in zip(bounds, bounds[1:])]


def _bases(task: Task) -> int:
    lo, hi = task.segments[0][:2]
    return hi - lo


def spans(length: int, block: int) -> list[tuple[int, int]]:
    """[0, length) cut into near-equal spans of at most `block` bytes (each at least
    block // 2 long when there are several)."""
    count = -(-length // block)
    bounds = [length * i // count for i in range(count + 1)]
    return list(zip(bounds, bounds[1:]))


def file_size(path: str, label: str) -> int:
    if is_local(path):
        try:
            check_readable(plain_path(path))
        except InputError:
            raise unreadable(path, label) from None
        return os.path.getsize(plain_path(path))
    fs, _, (plain,) = fsspec().core.get_fs_token_paths(path)
    info = fs.info(plain)
    if info.get("type") == "directory":
        raise IsADirectoryError(21, os.strerror(21))
    return int(info["size"])


def unreadable(path: str, label: str) -> InputError:
    """A local file the client could open (the command checks every input before the run)
    that a worker cannot: the workers see another file system, or run as another user."""
    try:
        check_readable(plain_path(path))
        reason = "it cannot be opened"
    except InputError as error:
        reason = str(error).rpartition(": ")[2]
    return InputError(f"{label}: not readable by the cluster's workers ({reason})")


def absolute(path: str) -> str:
    """A local path as the workers must open it, whatever their working folder: absolute.
    URLs are kept as they are."""
    if not is_local(path):
        return path
    if path.startswith("file://"):
        return "file://" + os.path.abspath(plain_path(path))
    return os.path.abspath(path)


def plan_file(
    path: str,
    label: str,
    block: int,
    overlap: int,
    raw: bool,
    split: bool = True,
    parts: bool = True,
) -> FilePlan:
    """What to run for one file. It runs on a worker, since the workers read the files.
    A large local FASTA file is cut into parts at any bytes (no index, nothing written): the
    native scan searches each part where it lies, and the parts' rows, in order, are the
    file's, once each part's first record is given the bases before it. A large raw file
    is cut into blocks that overlap by `overlap` bytes. Without `split` (rows by pattern,
    which need a record's hits all at once, and counts, which need a record's counts at
    once) every file is one task; without `parts`, a FASTA file is (its parts' rows are
    mended in order by whoever writes them)."""
    plan = FilePlan(path, label)
    try:
        size = file_size(path, label)
        with open_file(path) as handle:
            head = handle.read(_HEAD)
        first = _first_header(head) if is_local(path) else None
        if not split or size <= block or head.startswith(_MAGIC):
            plan.tasks.append(Task(path, label, "whole"))
        elif raw:
            # Blocks of at least 2 * (overlap + 1) bytes: each block but the last reads
            # its whole overlap, so it owns exactly the hits that start in it.
            cuts = spans(size, max(block, 2 * (overlap + 1)))
            plan.tasks.extend(
                Task(
                    path,
                    label,
                    "raw",
                    ((lo, hi, min(size, hi + overlap)),),
                    index,
                    hi == size,
                )
                for index, (lo, hi) in enumerate(cuts)
            )
        elif first is None or not parts:  # FASTQ, a URL, not FASTA: the reader words it
            plan.tasks.append(Task(path, label, "whole"))
        else:
            cuts = spans(size - first, block)
            plan.tasks.extend(
                Task(
                    path,
                    label,
                    "part",
                    ((first + lo, first + hi),),
                    index,
                    index == len(cuts) - 1,
                )
                for index, (lo, hi) in enumerate(cuts)
            )
        plan.sizes = shares(
            size, [_bases(t) for t in plan.tasks] if plan.tasks[1:] else [1]
        )
    except InputError as error:
        plan.tasks, plan.error = [], error
    except OSError as error:
        plan.tasks, plan.error = [], os_error(label, error)
    return plan


def _first_header(head: bytes) -> int | None:
    """Where a FASTA file's first record begins ('>' past leading blank lines), or None."""
    pos = _LEADING_SPACE.match(head).end()  # type: ignore[union-attr]
    if pos < len(head) and head[pos] == 0x3E and (pos == 0 or head[pos - 1] == 0x0A):
        return pos
    return None


def os_error(path: str, error: OSError) -> InputError:
    if isinstance(error, FileNotFoundError):
        return InputError(f"{path}: No such file or directory")
    return InputError(f"{path}: {error.strerror or error}")


def expand(paths: Any) -> list[str]:
    """Paths in the order given; a glob becomes its sorted matches (through fsspec for a
    URL), or stays as it is when nothing matches, to fail as a missing file."""
    if isinstance(paths, (str, os.PathLike)):
        paths = [paths]
    out: list[str] = []
    for path in map(os.fspath, paths):
        if not glob.has_magic(path):
            out.append(path)
        elif is_local(path):
            out.extend(sorted(glob.glob(plain_path(path))) or [path])
        else:
            fs, _, _ = fsspec().core.get_fs_token_paths(path)
            out.extend(sorted(fs.unstrip_protocol(p) for p in fs.glob(path)) or [path])
    return out
