"""The query, bound once for every front end: the command (`korvane search`),
`korvane.search_files` and `korvane.dask.search` parse their arguments into the same
parts, and `build` makes them one frozen `Query` and checks it, each fault with one
message (`QueryError`), worded the same in every front end but for the spelling of its
options (`Spelling`).

A query holds the patterns as searched (with their names, a PAM appended and its region
that must match exactly), the match rule as one value (`Rule`), the strands, and how the
files are read (raw or not, the chunk size, the row order, counts only). Positions in
messages count from 1. This module loads no numpy: the command's search of a FASTA file
starts without it.
"""

from __future__ import annotations

import enum
import operator
import os
from collections.abc import Iterable

from korvane._typing_lite import Any, NamedTuple, TypedDict
from korvane.dna import first_non_code

STRANDS = ("+", "-")
# A stream is read, and a long record searched, this many bytes at a time by default.
DEFAULT_CHUNK_SIZE = 64 * 2**20
ORDERS = ("start", "pattern")
_STRAND_CHOICES = {"both": STRANDS, "forward": ("+",), "reverse": ("-",)}


class QueryError(ValueError):
    """A query that cannot be searched; str() is the message (the command prints it after
    ``korvane: error:``)."""


class RuleKeywords(TypedDict):
    """A rule as the engine's and the public API's three keywords."""

    degenerate: bool
    ignore_case: bool
    bases: bool


class Rule(enum.Enum):
    """How a pattern byte matches a text byte: byte for byte, ASCII letters without case,
    IUPAC codes standing for their bases, or both sides read as bases (N matching
    nothing). A new rule is a member here and a row of `_KEYWORDS`."""

    EXACT = "exact"
    IGNORE_CASE = "ignore_case"
    DEGENERATE = "degenerate"
    BASES = "bases"

    @classmethod
    def of(
        cls,
        *,
        degenerate: bool = False,
        ignore_case: bool = False,
        bases: bool = False,
        spelling: Spelling | None = None,
    ) -> Rule:
        """The rule that a front end's flags ask for. degenerate and bases are both
        blind to case already; both at once is a QueryError."""
        if degenerate and bases:
            words = spelling or PYTHON
            raise QueryError(
                f"{words.bases} and {words.degenerate} cannot be combined: under "
                f"{words.bases} N and the other codes match nothing, under "
                f"{words.degenerate} they match the bases they stand for"
            )
        if degenerate:
            return cls.DEGENERATE
        if bases:
            return cls.BASES
        return cls.IGNORE_CASE if ignore_case else cls.EXACT

    @property
    def keywords(self) -> RuleKeywords:
        """The rule as the engine's and the public API's keywords."""
        return _KEYWORDS[self]

    @property
    def reads_codes(self) -> bool:
        """Whether a pattern's IUPAC codes stand for bases (or N for none) under it."""
        return self in (Rule.DEGENERATE, Rule.BASES)


_KEYWORDS: dict[Rule, RuleKeywords] = {
    Rule.EXACT: {"degenerate": False, "ignore_case": False, "bases": False},
    Rule.IGNORE_CASE: {"degenerate": False, "ignore_case": True, "bases": False},
    Rule.DEGENERATE: {"degenerate": True, "ignore_case": False, "bases": False},
    Rule.BASES: {"degenerate": False, "ignore_case": False, "bases": True},
}


# NamedTuples, not dataclasses: importing dataclasses costs a small search a sixth of its
# start-up.
class Spelling(NamedTuple):
    """How a front end names its options in messages: the same fault says the same words
    everywhere, with each front end's names."""

    max_mismatches: str
    degenerate: str
    bases: str
    read_codes: str  # the advice that reads IUPAC codes as codes
    ignore_case: str  # the advice that ignores case
    forward: str  # the option that searches the forward strand only
    raw: str
    drop_strand: str
    chunk_size: str
    give_patterns: str  # how to give patterns


COMMAND = Spelling(
    max_mismatches="-m",
    degenerate="--degenerate",
    bases="--bases",
    read_codes="add --degenerate",
    ignore_case="add -i",
    forward="--strand forward",
    raw="--raw",
    drop_strand="drop --strand",
    chunk_size="--chunk-size",
    give_patterns="use -p PATTERN or -f PATTERNS_FILE",
)
PYTHON = Spelling(
    max_mismatches="max_mismatches",
    degenerate="degenerate",
    bases="bases",
    read_codes="pass degenerate=True",
    ignore_case="pass ignore_case=True",
    forward="strand='forward'",
    raw="raw=True",
    drop_strand="leave strand out",
    chunk_size="chunk_size",
    give_patterns="pass one, or a list of them",
)


class Pattern(NamedTuple):
    """A pattern as a front end gave it: its name, its bytes, and where it came from
    (for messages: "-p", "FILE line N", "patterns[i]")."""

    name: str
    sequence: bytes
    where: str


class Query(NamedTuple):
    """What a search of files needs, checked: the patterns as searched (names and
    sequences, a PAM included), the budget, the rule, the strands searched, each
    pattern's region that must match (a PAM's), and how the files are read. Small and
    frozen: it travels with Dask tasks."""

    names: tuple[str, ...]
    patterns: tuple[bytes, ...]
    max_mismatches: int
    strands: tuple[str, ...] = STRANDS
    rule: Rule = Rule.EXACT
    raw: bool = False
    chunk_size: int = DEFAULT_CHUNK_SIZE
    count: bool = False  # type: ignore[assignment]  # a field, over tuple.count
    order: str = "start"
    exact: tuple[tuple[int, int], ...] = ()  # (begin, end) per pattern, or none

    @property
    def overlap(self) -> int:
        return max(len(p) for p in self.patterns) - 1


def build(
    patterns: Iterable[Pattern],
    max_mismatches: Any,
    *,
    rule: Rule = Rule.EXACT,
    strand: str | None = None,
    raw: bool = False,
    pam: bytes | None = None,
    pam_5prime: bool = False,
    chunk_size: Any = DEFAULT_CHUNK_SIZE,
    order: str = "start",
    count: bool = False,
    spelling: Spelling = PYTHON,
) -> Query:
    """The query of these parts, checked in one order: the PAM, the patterns (at least
    one; none empty; codes under the degenerate rule; a reverse complement for the '-'
    strand), the budget, the strands against raw, the chunk size against the longest
    pattern and the machine's memory, the order. `strand`: "both", "forward", "reverse",
    or None for the default (both, or forward for raw files)."""
    if pam is not None or pam_5prime:
        rule = _pam_rule(pam, pam_5prime, rule)
    given = list(patterns)
    if not given:
        raise QueryError(f"no pattern given; {spelling.give_patterns}")
    strands = _strands(strand, raw, spelling)
    sequences = [sequence for _, sequence, _ in given]
    if not all(sequences) or (
        first_non_code(b"".join(sequences)) >= 0
        and (rule is Rule.DEGENERATE or "-" in strands)
    ):
        _check_patterns(given, rule, strands, spelling)
    # Named by itself when it came without a name.
    names = tuple(name or os.fsdecode(sequence) for name, sequence, _ in given)
    budget = count_of(max_mismatches, spelling.max_mismatches)
    exact: list[tuple[int, int]] = []
    if pam:
        if pam_5prime:
            exact = [(0, len(pam)) for _ in sequences]
            sequences = [pam + s for s in sequences]
        else:
            exact = [(len(s), len(s) + len(pam)) for s in sequences]
            sequences = [s + pam for s in sequences]
    chunk = _chunk_size(chunk_size, max(map(len, sequences)), spelling.chunk_size)
    if order not in ORDERS:
        raise QueryError(f"order must be 'start' or 'pattern', not {order!r}")
    return Query(
        names,
        tuple(sequences),
        budget,
        strands,
        rule,
        bool(raw),
        chunk,
        bool(count),
        order,
        tuple(exact),
    )


def _check_patterns(
    given: list[Pattern], rule: Rule, strands: tuple[str, ...], spelling: Spelling
) -> None:
    """Raises the QueryError of the first pattern that is empty, or holds a byte that is no
    IUPAC code under the degenerate rule or when the '-' strand is searched."""
    for name, sequence, where in given:
        if not sequence:
            label = "-p ''" if where == "-p" else where
            raise QueryError(
                f"empty pattern: {label} ({name!r})"
                if name
                else f"empty pattern: {label}"
            )
        bad = first_non_code(sequence)
        if bad < 0:
            continue
        # Named by itself when it came without a name.
        shown = name or os.fsdecode(sequence)
        byte = sequence[bad : bad + 1]
        if rule is Rule.DEGENERATE:
            raise QueryError(
                f"pattern {shown!r} ({where}): byte {byte!r} at position {bad + 1} is "
                "not an IUPAC nucleotide code"
            )
        if "-" in strands:
            raise QueryError(
                f"pattern {shown!r} ({where}) has no reverse complement: byte {byte!r} "
                f"at position {bad + 1} is not a nucleotide code; use {spelling.forward}"
            )


def _pam_rule(pam: bytes | None, pam_5prime: bool, rule: Rule) -> Rule:
    """The rule with a PAM (the command's --pam): the patterns read as IUPAC codes."""
    if pam is None:
        raise QueryError("--pam-5prime needs --pam SEQ")
    if not pam:
        raise QueryError("--pam must not be empty")
    bad = first_non_code(pam)
    if bad >= 0:
        raise QueryError(
            f"--pam {os.fsdecode(pam)!r}: byte {pam[bad : bad + 1]!r} at position "
            f"{bad + 1} is not an IUPAC nucleotide code"
        )
    if rule is Rule.BASES:
        raise QueryError(
            "--bases and --pam cannot be combined: a PAM reads the patterns as IUPAC "
            "codes, as --degenerate does"
        )
    return Rule.DEGENERATE


def _strands(strand: str | None, raw: bool, spelling: Spelling) -> tuple[str, ...]:
    if strand is not None and strand not in _STRAND_CHOICES:
        raise QueryError(
            f"strand must be 'both', 'forward' or 'reverse', not {strand!r}"
        )
    if raw:
        if strand not in (None, "forward"):
            raise QueryError(
                f"{spelling.raw} searches the forward strand only; {spelling.drop_strand}"
            )
        return ("+",)
    return _STRAND_CHOICES[strand or "both"]


def count_of(value: Any, name: str, least: int = 0) -> int:
    """An integer argument (an int, or anything with __index__, as numpy's integers) of
    at least `least`; a bool is no count."""
    if isinstance(value, bool) or not hasattr(value, "__index__"):
        raise TypeError(f"{name} must be an int, not {type(value).__name__!r}")
    number = operator.index(value)
    if number < least:
        raise QueryError(
            f"{name} must be non-negative"
            if least == 0
            else f"{name} must be >= {least}"
        )
    return number


def _chunk_size(value: Any, longest: int, name: str) -> int:
    chunk = count_of(value, name, 1)
    if chunk < longest:
        raise QueryError(
            f"{name} ({chunk} bytes) must be at least the longest pattern's length "
            f"({longest})"
        )
    memory = _memory_bytes()
    if memory and chunk > memory:
        raise QueryError(
            f"{name} ({chunk} bytes) is more than this machine's memory ({memory} "
            f"bytes): a chunk of a stream is held in memory; give a smaller {name}"
        )
    return chunk


def _memory_bytes() -> int:
    """The machine's memory in bytes (0 where the system does not say)."""
    try:
        return os.sysconf("SC_PHYS_PAGES") * os.sysconf("SC_PAGE_SIZE")
    except (ValueError, OSError, AttributeError):
        return 0


def python_patterns(patterns: Any) -> list[Pattern]:
    """The patterns argument of the Python front ends: one pattern (bytes, any buffer of
    1-byte items, or a str), or an iterable of patterns and ``(name, pattern)`` pairs. A
    pattern without a name is named by itself; a str is encoded as UTF-8."""
    if isinstance(patterns, (str, bytes, bytearray, memoryview)):
        patterns = [patterns]
    elif not hasattr(patterns, "__iter__"):
        raise TypeError(
            f"patterns must be a pattern or an iterable of them, not "
            f"{type(patterns).__name__}"
        )
    out = []
    for index, item in enumerate(patterns):
        name, sequence = item if isinstance(item, tuple) else (None, item)
        where = f"patterns[{index}]"
        out.append(
            Pattern("" if name is None else str(name), _bytes(sequence, where), where)
        )
    return out


def _bytes(sequence: Any, where: str) -> bytes:
    if isinstance(sequence, str):
        return sequence.encode("utf-8", "surrogateescape")
    try:
        view = memoryview(sequence)
    except TypeError:
        raise TypeError(
            f"{where} must be bytes or str, not {type(sequence).__name__}"
        ) from None
    with view:
        if view.itemsize != 1 or not view.c_contiguous:
            raise TypeError(f"{where} must be a C-contiguous buffer of 1-byte items")
        return view.tobytes()


def python_paths(paths: Any) -> list[str]:
    """The paths argument of the Python front ends: one path (str, bytes or
    os.PathLike) or an iterable of them."""
    if isinstance(paths, (str, bytes, os.PathLike)):
        paths = [paths]
    return [os.fsdecode(path) for path in paths]
