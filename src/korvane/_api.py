"""The one-pattern searches of the package: find, count and contains, and the
instruction-set path query.

Every search takes the pattern and the text as buffers (never copied), checks
its arguments with messages that name them, and runs in the native engine with
the interpreter lock released, on ``threads`` workers that take small chunks of
the text from a shared counter; Ctrl-C stops it within about 100 ms.
"""

from __future__ import annotations

from typing import TYPE_CHECKING, Literal, overload

import numpy as np

from . import _engine, _pattern_sets
from ._query import Rule
from ._types import Mismatches, Starts

if TYPE_CHECKING:
    from typing_extensions import Buffer

    from ._many import Patterns

__all__ = ["contains", "count", "find", "kernel", "kernels"]


def _set_chunk_size(starts: int | None) -> None:
    """Force every search to chunks of ``starts`` window starts (None: back to
    KORVANE_CHUNK_SIZE's as the package loaded, else sized from the search's
    cost). For tests: hits at chunk edges must come out exactly once whatever
    the chunk size."""
    if starts is not None and (not isinstance(starts, int) or starts < 1):
        raise ValueError("the chunk size must be None or an int >= 1")
    _pattern_sets.set_forced_chunk_size(starts)


def _chunk_size() -> int:
    """The forced chunk size (0: sized from the cost); see korvane._pattern_sets."""
    return _pattern_sets.forced_chunk_size


def kernel() -> str:
    """The instruction-set path the searches use: ``"scalar"``, ``"avx2"`` or
    ``"avx512"``. It is the best one this CPU runs unless the environment
    variable KORVANE_KERNEL named another supported one when the first search
    ran."""
    return _engine.kernel()


def kernels() -> tuple[str, ...]:
    """The instruction-set paths this CPU runs, best first (``"scalar"`` always
    last)."""
    return _engine.kernels()


def _with_exact(
    pattern: Buffer,
    max_mismatches: int,
    algorithm: str,
    degenerate: bool,
    ignore_case: bool,
    bases: bool,
    exact: slice,
) -> Patterns:
    """The one-pattern set that searches with an exact region."""
    from ._many import Patterns

    if algorithm != "auto":
        raise ValueError(
            f"exact= searches by the pattern-set path; algorithm must be 'auto', "
            f"not {algorithm!r}"
        )
    if not isinstance(exact, slice):
        raise TypeError(f"exact must be a slice, not {type(exact).__name__}")
    return Patterns(
        [pattern],
        max_mismatches,
        degenerate=degenerate,
        ignore_case=ignore_case,
        bases=bases,
        exact=exact,
    )


@overload
def find(
    pattern: Buffer,
    text: Buffer,
    max_mismatches: int,
    *,
    threads: int | None = ...,
    algorithm: str = ...,
    return_mismatches: Literal[False] = ...,
    degenerate: bool = ...,
    ignore_case: bool = ...,
    bases: bool = ...,
    exact: slice | None = ...,
) -> Starts: ...


@overload
def find(
    pattern: Buffer,
    text: Buffer,
    max_mismatches: int,
    *,
    threads: int | None = ...,
    algorithm: str = ...,
    return_mismatches: Literal[True],
    degenerate: bool = ...,
    ignore_case: bool = ...,
    bases: bool = ...,
    exact: slice | None = ...,
) -> tuple[Starts, Mismatches]: ...


@overload
def find(
    pattern: Buffer,
    text: Buffer,
    max_mismatches: int,
    *,
    threads: int | None = ...,
    algorithm: str = ...,
    return_mismatches: bool,
    degenerate: bool = ...,
    ignore_case: bool = ...,
    bases: bool = ...,
    exact: slice | None = ...,
) -> Starts | tuple[Starts, Mismatches]: ...


def find(
    pattern: Buffer,
    text: Buffer,
    max_mismatches: int,
    *,
    threads: int | None = None,
    algorithm: str = "auto",
    return_mismatches: bool = False,
    degenerate: bool = False,
    ignore_case: bool = False,
    bases: bool = False,
    exact: slice | None = None,
) -> Starts | tuple[Starts, Mismatches]:
    """Every start of ``text`` whose window of ``len(pattern)`` bytes differs
    from ``pattern`` in at most ``max_mismatches`` positions.

    It searches the raw bytes of ``text`` as they are, forward strand only: a
    FASTA or FASTQ file's headers and line breaks are bytes like any other, so a
    hit across a line break is missed and starts are offsets in the buffer. To
    search the records of FASTA/FASTQ files (compressed too, both strands, record
    coordinates) use ``korvane.search_files``.

    Args:
        pattern: the bytes to look for; any C-contiguous buffer of 1-byte items
            (bytes, bytearray, memoryview and its slices, mmap, array('B') or
            array('b'), numpy uint8/int8 arrays). Must not be empty.
        text: the bytes to search, a buffer of the same kinds. Neither is
            copied; both stay exported for the whole call, so another thread
            that tries to resize a bytearray or close an mmap gets BufferError.
            Bytes written into a mutable buffer during the call are seen or not:
            the result is then over a mix of old and new bytes.
        max_mismatches: an int >= 0 of any size (or any integer with
            ``__index__``, numpy's too); from ``len(pattern)`` on every
            start matches.
        threads: workers to search with; None for every CPU this process may
            run on (``os.sched_getaffinity``). The result is the same for every
            value.
        algorithm: ``"lp"`` (a rolling scan of mismatch counters),
            ``"ngrams"`` (exact pieces of the pattern, then a check of each
            candidate) or ``"auto"``, which picks by the pattern length, the
            budget and the instruction-set path (see docs/api.md).
        return_mismatches: also return each hit's number of mismatches.
        degenerate: the pattern holds IUPAC nucleotide codes
            (``ACGTURYSWKMBDHVN``, either case); each matches the text bases
            (A, C, G, T, U read as T, either case) it stands for and any other
            text byte matches no code.
        ignore_case: ASCII letters compare without case, other bytes exactly.
        bases: pattern and text are read as bases (A, C, G, T, U read as T,
            either case): a pattern base matches the same text base, and any
            other byte on either side (N, the other IUPAC codes, gaps)
            matches nothing, as read aligners count mismatches. It cannot be
            combined with degenerate.
        exact: a slice of positions that must match whatever max_mismatches
            (negative bounds from the pattern's end: ``slice(-3, None)`` for a
            PAM of three); the others hold at most max_mismatches mismatches.
            Searched by the pattern-set path (``Patterns``), so algorithm must
            be "auto".

    Returns:
        The matching starts, ascending and each once, as a numpy int64 array;
        with ``return_mismatches=True`` a pair ``(starts, mismatches)``, the
        second a numpy uint32 array. An empty text, or a pattern longer than
        the text, gives empty arrays.

    Raises:
        TypeError: an argument of the wrong type (a str pattern or text, a
            strided buffer, wider items, a bool for an int).
        ValueError: an empty pattern, a negative max_mismatches, threads below
            1, an unknown algorithm, a degenerate pattern byte that is not a
            code, degenerate with bases, or ``algorithm="ngrams"`` with
            degenerate, bases or ignore_case.
        MemoryError: the result or working memory could not be allocated.
        KeyboardInterrupt: Ctrl-C during the search, which then stops.
    """
    if exact is not None:
        prepared = _with_exact(
            pattern, max_mismatches, algorithm, degenerate, ignore_case, bases, exact
        )
        return prepared.find_many(
            text, threads=threads, return_mismatches=return_mismatches
        )[0]
    starts, mismatches = _engine.find(
        pattern,
        text,
        max_mismatches,
        threads,
        algorithm,
        Rule.of(degenerate=degenerate, ignore_case=ignore_case, bases=bases).value,
        return_mismatches,
        _chunk_size(),
    )
    found = np.frombuffer(starts, dtype=np.int64)
    if mismatches is None:
        return found
    return found, np.frombuffer(mismatches, dtype=np.uint32)


def count(
    pattern: Buffer,
    text: Buffer,
    max_mismatches: int,
    *,
    threads: int | None = None,
    algorithm: str = "auto",
    degenerate: bool = False,
    ignore_case: bool = False,
    bases: bool = False,
    exact: slice | None = None,
) -> int:
    """The number of starts that ``find`` returns for the same arguments,
    counted without keeping any per-hit data."""
    if exact is not None:
        prepared = _with_exact(
            pattern, max_mismatches, algorithm, degenerate, ignore_case, bases, exact
        )
        return prepared.count_many(text, threads=threads)[0]
    return _engine.count(
        pattern,
        text,
        max_mismatches,
        threads,
        algorithm,
        Rule.of(degenerate=degenerate, ignore_case=ignore_case, bases=bases).value,
        _chunk_size(),
    )


def contains(
    pattern: Buffer,
    text: Buffer,
    max_mismatches: int,
    *,
    threads: int | None = None,
    algorithm: str = "auto",
    degenerate: bool = False,
    ignore_case: bool = False,
    bases: bool = False,
    exact: slice | None = None,
) -> bool:
    """Whether ``find`` would return any start for the same arguments; every
    worker stops soon after the first hit anywhere."""
    if exact is not None:
        prepared = _with_exact(
            pattern, max_mismatches, algorithm, degenerate, ignore_case, bases, exact
        )
        return prepared.contains_any(text, threads=threads)
    return _engine.contains(
        pattern,
        text,
        max_mismatches,
        threads,
        algorithm,
        Rule.of(degenerate=degenerate, ignore_case=ignore_case, bases=bases).value,
        _chunk_size(),
    )
