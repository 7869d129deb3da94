"""Searches that cannot mean what they say: the warnings of a query, for the command
(`korvane: warning: ...`) and the Python front ends (UserWarning), from one set of checks.

One line per kind, naming the first few patterns and how many there are: patterns of
IUPAC codes other than A C G T U while no rule reads them as codes; a budget at or above
a pattern's length; lowercase letters in a case-sensitive search of many patterns or of
both strands; a pattern given more than once; a name given to different patterns. None
of them changes the search or its exit status.
"""

from __future__ import annotations

from collections import Counter
from collections.abc import Sequence

from korvane._query import PYTHON, Query, Rule, Spelling

_CODES = b"ACGTURYSWKMBDHVNacgturyswkmbdhvn"
_BASES = b"ACGTUacgtu"
_LOWER = bytes(range(ord("a"), ord("z") + 1))
# Patterns a warning names before it says how many more there are.
NAMED = 3


def _codes_beyond_bases(pattern: bytes) -> bytes:
    """The distinct codes other than A C G T U of a pattern made only of codes, in order
    of first appearance and upper case; empty for any other pattern."""
    if not pattern or pattern.translate(None, _CODES):
        return b""
    others = pattern.translate(None, _BASES).upper()
    return bytes(dict.fromkeys(others))


def _few(items: Sequence[str]) -> str:
    """The first NAMED items, and how many more."""
    shown = ", ".join(items[:NAMED])
    more = len(items) - NAMED
    return f"{shown} and {more} more" if more > 0 else shown


def _repeats(
    repeated: Sequence[tuple[str, int]], one: str, many: str, item: str, effect: str
) -> list[str]:
    """The warning of names given more than once: `one` for a single name and its count,
    else `many` with how many and the first few `item`s."""
    if not repeated:
        return []
    if len(repeated) == 1:
        return [f"{one.format(*repeated[0])}; {effect}"]
    listed = [item.format(*r) for r in repeated]
    return [f"{many.format(len(repeated), _few(listed))}; {effect}"]


def query_warnings(query: Query, spelling: Spelling = PYTHON) -> list[str]:
    """The warnings of a query, one line per kind, in this order: codes, every window,
    lowercase, a pattern given again, a name given to different patterns. Each kind is
    first ruled out over all the patterns at once (a set of 100,000 reads has none), and
    only looked for pattern by pattern where it may be."""
    names, patterns, budget = query.names, query.patterns, query.max_mismatches
    joined = b"".join(patterns)
    # Each (name, pattern) pair given and how often; none is given twice when no pattern is.
    given = (
        None if len(set(patterns)) == len(patterns) else Counter(zip(names, patterns))
    )

    def distinct() -> list[tuple[str, bytes]]:
        """The pairs in order of first appearance."""
        return list(zip(names, patterns) if given is None else given)

    messages: list[str] = []
    if not query.rule.reads_codes and joined.translate(None, _BASES):
        coded = [(n, _codes_beyond_bases(p)) for n, p in distinct()]
        coded = [(n, c) for n, c in coded if c]
        advice = f"{spelling.read_codes} to read them as codes"
        if len(coded) == 1:
            name, codes = coded[0]
            messages.append(
                f"pattern {name!r} holds IUPAC codes other than A C G T U "
                f"({', '.join(map(chr, codes))}), which match only the same byte here; "
                f"{advice}"
            )
        elif coded:
            listed = [f"{n!r}: {', '.join(map(chr, c))}" for n, c in coded]
            messages.append(
                f"{len(coded)} patterns hold IUPAC codes other than A C G T U "
                f"({_few(listed)}), which match only the same byte here; {advice}"
            )
    # A PAM's positions must match whatever the budget.
    if not query.exact and budget >= min(map(len, patterns)):
        every = [(n, len(p)) for n, p in distinct() if budget >= len(p)]
        if len(every) == 1:
            name, length = every[0]
            messages.append(
                f"every window of {name!r} matches: {spelling.max_mismatches} {budget} "
                f"is at or above its length, {length}"
            )
        elif every:
            listed = [f"{n!r}: {m}" for n, m in every]
            messages.append(
                f"every window of {len(every)} patterns matches: "
                f"{spelling.max_mismatches} {budget} is at or above their lengths "
                f"({_few(listed)})"
            )
    if query.rule is Rule.EXACT and joined.translate(None, _LOWER) != joined:
        lower = [n for n, p in distinct() if p.translate(None, _LOWER) != p]
        distinct_count = len(patterns) if given is None else len(given)
        if lower and (distinct_count > 1 or len(query.strands) > 1):
            messages.append(
                f"patterns hold lowercase letters (the first: {lower[0]!r}) and the "
                f"search is case-sensitive, so they match only lowercase text; "
                f"{spelling.ignore_case} to ignore case"
            )
    if given is not None:
        again = [(n, times) for (n, _), times in given.items() if times > 1]
        messages += _repeats(
            again,
            "pattern {!r} is given {} times",
            "{} patterns are given more than once ({})",
            "{!r} {} times",
            "each copy gives the same rows again",
        )
    if len(set(names)) < len(names):
        shared = Counter(n for n, _ in distinct())
        named = [(n, times) for n, times in shared.items() if times > 1]
        messages += _repeats(
            named,
            "the name {!r} is given to {} different patterns",
            "{} names are each given to different patterns ({})",
            "{!r} {} patterns",
            "their rows cannot be told apart by the pattern column",
        )
    return messages
