"""Many patterns searched in one pass of the text: find_many and the prepared
form Patterns, which builds the patterns' table once for any number of texts.

The engine chooses per pattern set (see docs/many-patterns.md): the
patterns' pieces in one hash table that a single pass over the text probes,
or a search of its own for each pattern whose pieces are too short to filter.
Either way each pattern's result is exactly what ``korvane.find`` gives.
"""

from __future__ import annotations

import operator
from collections.abc import Iterable
from typing import TYPE_CHECKING, Literal, overload

import numpy as np

from . import _engine
from ._pattern_sets import EngineSet
from ._query import Rule
from ._types import Exact, ManyResult, Mismatches, Starts

if TYPE_CHECKING:
    from typing_extensions import Buffer

__all__ = ["Patterns", "find_many"]


def _region(where: slice, length: int, index: int) -> tuple[int, int]:
    """A slice of positions as (begin, end) within a pattern of `length` bytes; negative
    bounds count from the pattern's end, as in a slice of it."""
    if not isinstance(where, slice):
        raise TypeError(
            f"exact must be a slice or a sequence of slices, not {type(where).__name__}"
        )
    if where.step not in (None, 1):
        raise ValueError(f"exact {where!r}: the step must be 1")
    bounds = []
    for value, default in ((where.start, 0), (where.stop, length)):
        if value is None:
            value = default
        else:
            if isinstance(value, bool) or not hasattr(value, "__index__"):
                raise TypeError(f"exact {where!r}: the bounds must be ints or None")
            value = operator.index(value)
            if value < 0:
                value += length
        bounds.append(value)
    begin, end = bounds
    if length == 0:
        raise ValueError(f"exact {where!r} given for patterns[{index}], which is empty")
    if not 0 <= begin <= length or not 0 <= end <= length or begin > end:
        raise ValueError(
            f"exact {where!r} lies outside patterns[{index}] of {length} bytes"
        )
    return begin, end


def _regions(exact: Exact, lengths: list[int]) -> list[tuple[int, int]]:
    """The engine's (begin, end) pairs for patterns of these lengths."""
    if isinstance(exact, slice):
        return [_region(exact, m, i) for i, m in enumerate(lengths)]
    if isinstance(exact, (str, bytes, bytearray, memoryview)) or not hasattr(
        exact, "__len__"
    ):
        raise TypeError(
            f"exact must be a slice or a sequence of slices, not {type(exact).__name__}"
        )
    if len(exact) != len(lengths):
        raise ValueError(
            f"exact holds {len(exact)} regions for {len(lengths)} patterns"
        )
    return [
        (0, 0) if where is None else _region(where, m, i)
        for i, (where, m) in enumerate(zip(exact, lengths))
    ]


# What a pattern without hits gets: one shared empty array (read-only, so
# that no caller can change what another sees), as building one per pattern
# would cost more than a short text's search.
_NO_STARTS: Starts = np.empty(0, dtype=np.int64)
_NO_STARTS.flags.writeable = False
_NO_MISMATCHES: Mismatches = np.empty(0, dtype=np.uint32)
_NO_MISMATCHES.flags.writeable = False


def _split(
    starts: memoryview,
    mismatches: memoryview | None,
    offsets: memoryview,
    return_mismatches: bool,
) -> ManyResult:
    """One array (or pair of arrays) per pattern: views into the engine's
    blocks, pattern p's being [offsets[p], offsets[p + 1])."""
    count = len(offsets) - 1
    if len(starts) == 0:  # the common case of a short text
        return (
            [(_NO_STARTS, _NO_MISMATCHES)] * count
            if return_mismatches
            else [_NO_STARTS] * count
        )
    bounds = np.frombuffer(offsets, dtype=np.int64)
    found = np.frombuffer(starts, dtype=np.int64)
    hit = np.flatnonzero(bounds[1:] != bounds[:-1]).tolist()
    edges = bounds.tolist() if len(hit) > 64 else None
    if not return_mismatches:
        runs: list[Starts] = [_NO_STARTS] * count
        for p in hit:
            low, high = (
                (edges[p], edges[p + 1])
                if edges
                else (int(bounds[p]), int(bounds[p + 1]))
            )
            runs[p] = found[low:high]
        return runs
    # The engine gives mismatches whenever they were asked for.
    counts = np.frombuffer(mismatches, dtype=np.uint32)  # type: ignore[arg-type]
    pairs: list[tuple[Starts, Mismatches]] = [(_NO_STARTS, _NO_MISMATCHES)] * count
    for p in hit:
        low, high = (
            (edges[p], edges[p + 1]) if edges else (int(bounds[p]), int(bounds[p + 1]))
        )
        pairs[p] = (found[low:high], counts[low:high])
    return pairs


class Patterns:
    """Patterns prepared once and searched in any number of texts.

    Args:
        patterns: an iterable of buffers (the kinds ``korvane.find`` takes),
            of any lengths, duplicates allowed; each is copied. An empty one
            gives ValueError "patterns[3] must not be empty".
        max_mismatches: an int >= 0 of any size.
        degenerate: the patterns hold IUPAC nucleotide codes, as in ``find``
            (a bad byte gives ValueError "patterns[2]: pattern byte ...").
        ignore_case: ASCII letters compare without case.
        bases: the patterns and the text are read as bases, as in ``find``
            (N and every other byte that is no base match nothing); it cannot
            be combined with degenerate.
        exact: positions that must match whatever max_mismatches (a PAM, a
            primer's 3' end): a ``slice`` for every pattern, its negative bounds
            counted from each pattern's end (``slice(-3, None)``: the last
            three), or a sequence with one slice (or None) per pattern. A
            window is a hit when those positions match and the others hold at
            at most max_mismatches mismatches; its mismatch count is theirs.
            Works with every rule (with ``degenerate``, ``NGG``'s N matches any
            base). ValueError for a slice outside a pattern ("exact
            slice(20, 23, None) lies outside patterns[0] of 20 bytes"), a step
            other than 1, or a sequence of another length than the patterns.

    The private test knob KORVANE_CHUNK_SIZE is read once, as the package
    loads (``korvane._api._set_chunk_size`` acts at once). Searches
    release the interpreter lock, spread over ``threads`` workers by
    chunks of the text (and groups of patterns) and answer Ctrl-C as ``find``
    does. One object may be searched from many threads at once.
    """

    __slots__ = ("_prepared",)

    def __init__(
        self,
        patterns: Iterable[Buffer],
        max_mismatches: int,
        *,
        degenerate: bool = False,
        ignore_case: bool = False,
        bases: bool = False,
        exact: Exact | None = None,
    ) -> None:
        if isinstance(patterns, (str, bytes, bytearray, memoryview)):
            raise TypeError(
                "patterns must be an iterable of bytes-like objects, not a single "
                f"{type(patterns).__name__}; put it in a list, e.g. [pattern]"
            )
        listed = patterns if isinstance(patterns, (list, tuple)) else list(patterns)
        rule = Rule.of(degenerate=degenerate, ignore_case=ignore_case, bases=bases)
        regions = None
        if exact is not None:
            try:
                lengths = [memoryview(p).nbytes for p in listed]
            except (
                TypeError
            ):  # the engine's own message for a pattern that is no buffer
                _engine.PatternSet(listed, max_mismatches, rule=rule.value)
                raise
            regions = _regions(exact, lengths)
        self._prepared = EngineSet(
            listed,
            max_mismatches,
            rule=rule,
            exact=regions,
        )

    @property
    def _set(self) -> _engine.PatternSet:
        """The engine's PatternSet."""
        return self._prepared.set

    def _chunk(self) -> int:
        """The forced chunk size (see korvane._pattern_sets)."""
        return self._prepared.chunk()

    def __len__(self) -> int:
        return len(self._set)

    def __repr__(self) -> str:
        return f"<korvane.Patterns of {len(self)} patterns, max_mismatches={self.max_mismatches}>"

    @property
    def max_mismatches(self) -> int:
        """The max_mismatches the patterns were prepared with."""
        return self._set.max_mismatches

    @property
    def memory_bytes(self) -> int:
        """Bytes held by the prepared table and the copy of the patterns."""
        return self._set.memory_bytes

    @overload
    def find_many(
        self,
        text: Buffer,
        *,
        threads: int | None = ...,
        return_mismatches: Literal[False] = ...,
    ) -> list[Starts]: ...

    @overload
    def find_many(
        self,
        text: Buffer,
        *,
        threads: int | None = ...,
        return_mismatches: Literal[True],
    ) -> list[tuple[Starts, Mismatches]]: ...

    @overload
    def find_many(
        self, text: Buffer, *, threads: int | None = ..., return_mismatches: bool
    ) -> ManyResult: ...

    def find_many(
        self,
        text: Buffer,
        *,
        threads: int | None = None,
        return_mismatches: bool = False,
    ) -> ManyResult:
        """One result per pattern, in the patterns' order, each exactly what
        ``korvane.find(pattern, text, max_mismatches, ...)`` gives: the
        matching starts (int64, ascending, each once), or with
        ``return_mismatches=True`` a pair (starts, uint32 mismatch counts)."""
        starts, mismatches, offsets = self._set.find(
            text, threads, return_mismatches, self._chunk()
        )
        return _split(starts, mismatches, offsets, return_mismatches)

    def count_many(self, text: Buffer, *, threads: int | None = None) -> list[int]:
        """Each pattern's number of matching starts, in the patterns' order."""
        counts: list[int] = self._set.count(text, threads, self._chunk()).tolist()
        return counts

    def contains_any(self, text: Buffer, *, threads: int | None = None) -> bool:
        """Whether any pattern matches anywhere in the text; the workers stop
        soon after the first hit."""
        return self._set.contains(text, threads, self._chunk())


@overload
def find_many(
    patterns: Iterable[Buffer],
    text: Buffer,
    max_mismatches: int,
    *,
    threads: int | None = ...,
    return_mismatches: Literal[False] = ...,
    degenerate: bool = ...,
    ignore_case: bool = ...,
    bases: bool = ...,
    exact: Exact | None = ...,
) -> list[Starts]: ...


@overload
def find_many(
    patterns: Iterable[Buffer],
    text: Buffer,
    max_mismatches: int,
    *,
    threads: int | None = ...,
    return_mismatches: Literal[True],
    degenerate: bool = ...,
    ignore_case: bool = ...,
    bases: bool = ...,
    exact: Exact | None = ...,
) -> list[tuple[Starts, Mismatches]]: ...


@overload
def find_many(
    patterns: Iterable[Buffer],
    text: Buffer,
    max_mismatches: int,
    *,
    threads: int | None = ...,
    return_mismatches: bool,
    degenerate: bool = ...,
    ignore_case: bool = ...,
    bases: bool = ...,
    exact: Exact | None = ...,
) -> ManyResult: ...


def find_many(
    patterns: Iterable[Buffer],
    text: Buffer,
    max_mismatches: int,
    *,
    threads: int | None = None,
    return_mismatches: bool = False,
    degenerate: bool = False,
    ignore_case: bool = False,
    bases: bool = False,
    exact: Exact | None = None,
) -> ManyResult:
    """Every pattern searched in one pass of the text: a list with one result
    per pattern, in the patterns' order, each exactly what ``korvane.find``
    gives for that pattern (see ``Patterns`` for the arguments). To search
    many texts with the same patterns, prepare them once with ``Patterns``."""
    prepared = Patterns(
        patterns,
        max_mismatches,
        degenerate=degenerate,
        ignore_case=ignore_case,
        bases=bases,
        exact=exact,
    )
    return prepared.find_many(
        text, threads=threads, return_mismatches=return_mismatches
    )
