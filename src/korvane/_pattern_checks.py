"""Searches that cannot mean what they say: the warnings of the command (`korvane:
warning: ...`) and of `korvane.dask.search` (UserWarning), from one set of checks.

Each names its pattern once: a pattern of IUPAC codes other than A C G T U while no rule
reads them as codes; a budget at or above a pattern's length; and, said once for all,
lowercase letters in a case-sensitive search of many patterns or of both strands. None
of them changes the search or its exit status.
"""

from __future__ import annotations

from collections.abc import Sequence

_CODES = b"ACGTURYSWKMBDHVNacgturyswkmbdhvn"
_BASES = b"ACGTUacgtu"
_LOWER = bytes(range(ord("a"), ord("z") + 1))


def _codes_beyond_bases(pattern: bytes) -> bytes:
    """The distinct codes other than A C G T U of a pattern made only of codes, in order
    of first appearance and upper case; empty for any other pattern."""
    if not pattern or pattern.translate(None, _CODES):
        return b""
    others = pattern.translate(None, _BASES).upper()
    return bytes(dict.fromkeys(others))


def pattern_warnings(
    names: Sequence[str],
    patterns: Sequence[bytes],
    max_mismatches: int,
    *,
    strands: Sequence[str],
    degenerate: bool = False,
    ignore_case: bool = False,
    bases: bool = False,
    degenerate_hint: str = "add --degenerate",
    budget_name: str = "-m",
    case_hint: str = "add -i",
) -> list[str]:
    """The warnings of a search, in pattern order, each pattern (name and sequence) named
    once. The hints and the budget's name follow the caller's spelling of the options."""
    messages: list[str] = []
    seen = set()
    lowercase = None
    for name, pattern in zip(names, patterns):
        if (name, pattern) in seen:
            continue
        seen.add((name, pattern))
        if not (degenerate or bases):
            codes = _codes_beyond_bases(pattern)
            if codes:
                listed = ", ".join(chr(c) for c in codes)
                messages.append(
                    f"pattern {name!r} holds IUPAC codes other than A C G T U "
                    f"({listed}), which match only the same byte here; "
                    f"{degenerate_hint} to read them as codes"
                )
            if (
                lowercase is None
                and not ignore_case
                and pattern.translate(None, _LOWER) != pattern
            ):
                lowercase = name
        if max_mismatches >= len(pattern):
            messages.append(
                f"every window of {name!r} matches: {budget_name} {max_mismatches} "
                f"is at or above its length, {len(pattern)}"
            )
    if lowercase is not None and (len(seen) > 1 or ("-" in strands and "+" in strands)):
        messages.append(
            f"patterns hold lowercase letters (the first: {lowercase!r}) and the "
            f"search is case-sensitive, so they match only lowercase text; "
            f"{case_hint} to ignore case"
        )
    return messages
