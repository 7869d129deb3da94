"""The engine's pattern sets as the package prepares them: `korvane.Patterns` holds one,
and the searches of files (`korvane._strands`) make theirs here directly. This module
loads no numpy, so that the command's search of a FASTA file starts without it.

The forced chunk size is a test knob (hits at chunk edges must come out once whatever the
chunk size): `korvane._api._set_chunk_size` sets it for every search at once, and the
environment variable KORVANE_CHUNK_SIZE is read when a set is prepared.
"""

from __future__ import annotations

import os
from collections.abc import Sequence
from typing import Any

from korvane import _engine

# Window starts per chunk forced on every search (0: chunks sized from the cost).
forced_chunk_size = 0


def set_forced_chunk_size(starts: int) -> None:
    global forced_chunk_size
    forced_chunk_size = starts


class EngineSet:
    """An engine PatternSet (`set`) and the chunk size its searches are to force
    (`chunk()`, 0 for none). `exact`: the engine's (begin, end) pair per pattern."""

    __slots__ = ("_env_chunk", "set")

    def __init__(
        self,
        patterns: Sequence[Any],
        max_mismatches: int,
        *,
        degenerate: bool = False,
        ignore_case: bool = False,
        bases: bool = False,
        exact: Sequence[tuple[int, int]] | None = None,
    ) -> None:
        # Read once here: a read per call would cost a short text more than its search.
        self._env_chunk = int(os.environ.get("KORVANE_CHUNK_SIZE") or 0)
        self.set = _engine.PatternSet(
            patterns,
            max_mismatches,
            degenerate=degenerate,
            ignore_case=ignore_case,
            bases=bases,
            exact=exact,
        )

    def chunk(self) -> int:
        """The forced chunk size: the knob's now, else KORVANE_CHUNK_SIZE's when the set
        was prepared, else 0."""
        return forced_chunk_size or self._env_chunk
