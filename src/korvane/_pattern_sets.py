"""The engine's pattern sets as the package prepares them: `korvane.Patterns` holds one,
and the searches of files (`korvane._strands`) make theirs here directly. This module
loads no numpy, so that the command's search of a FASTA file starts without it.

The forced chunk size is a test knob (hits at chunk edges must come out once whatever the
chunk size): the environment variable KORVANE_CHUNK_SIZE, read once as the package loads
(a read per search cost a short text more than its search), sets it for the process, and
`korvane._api._set_chunk_size` changes it for every search at once.
"""

from __future__ import annotations

import os
from collections.abc import Sequence

from korvane import _engine
from korvane._query import Rule
from korvane._typing_lite import Any


def _environment_chunk_size() -> int:
    value = os.environ.get("KORVANE_CHUNK_SIZE", "").strip()
    try:
        starts = int(value or 0)
    except ValueError:
        starts = -1
    if starts < 0:
        raise ValueError(
            f"KORVANE_CHUNK_SIZE must be a count of window starts (an int >= 0), "
            f"not {value!r}"
        )
    return starts


_ENVIRONMENT_CHUNK_SIZE = _environment_chunk_size()
# Window starts per chunk forced on every search (0: chunks sized from the cost).
forced_chunk_size = _ENVIRONMENT_CHUNK_SIZE


def set_forced_chunk_size(starts: int | None) -> None:
    """Force `starts` window starts per chunk; None: back to KORVANE_CHUNK_SIZE's."""
    global forced_chunk_size
    forced_chunk_size = _ENVIRONMENT_CHUNK_SIZE if starts is None else starts


class EngineSet:
    """An engine PatternSet (`set`) and the chunk size its searches are to force
    (`chunk()`, 0 for none). `exact`: the engine's (begin, end) pair per pattern."""

    __slots__ = ("set",)

    def __init__(
        self,
        patterns: Sequence[Any],
        max_mismatches: int,
        *,
        rule: Rule = Rule.EXACT,
        exact: Sequence[tuple[int, int]] | None = None,
    ) -> None:
        self.set = _engine.PatternSet(
            patterns,
            max_mismatches,
            rule=rule.value,
            exact=exact,
        )

    def chunk(self) -> int:
        """The forced chunk size now (0 for none)."""
        return forced_chunk_size
