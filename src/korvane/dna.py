"""The reverse complement of a DNA or RNA pattern under the IUPAC nucleotide codes."""

from __future__ import annotations

from itertools import accumulate

from korvane._typing_lite import TYPE_CHECKING

if TYPE_CHECKING:
    from collections.abc import Sequence

    from typing_extensions import Buffer

__all__ = ["reverse_complement"]

_CODES = b"ACGTURYSWKMBDHVNacgturyswkmbdhvn"
# Each code's complement: the code of the complementary bases (U pairs with A,
# so it becomes A; S, W and N are their own), case kept; other bytes stay.
_COMPLEMENTS = b"TGCAAYRSWMKVHDBNtgcaayrswmkvhdbn"
_DNA_TABLE = bytes.maketrans(_CODES, _COMPLEMENTS)
# RNA: A pairs with U.
_RNA_TABLE = bytes.maketrans(
    _CODES, _COMPLEMENTS.replace(b"T", b"U").replace(b"t", b"u")
)


def first_non_code(pattern: bytes) -> int:
    """The index of the first byte of `pattern` that is no IUPAC nucleotide code, or -1."""
    others = pattern.translate(None, _CODES)
    return pattern.index(others[0]) if others else -1


def complement_table(sequence: bytes) -> bytes:
    """The table (for bytes.translate) that complements `sequence` in its own alphabet:
    RNA (A to U) when it holds U and no T, else DNA (A to T)."""
    if b"T" in sequence or b"t" in sequence:
        return _DNA_TABLE
    return _RNA_TABLE if b"U" in sequence or b"u" in sequence else _DNA_TABLE


def _pattern_bytes(pattern: object) -> bytes:
    if isinstance(pattern, str):
        raise TypeError(
            "pattern must be a bytes-like object, not str; encode it first, "
            "e.g. pattern.encode()"
        )
    try:
        # Any object: memoryview's own TypeError is the check.
        view = memoryview(pattern)  # type: ignore[arg-type]
    except TypeError:
        raise TypeError(
            f"pattern must be a bytes-like object, not {type(pattern).__name__}"
        ) from None
    with view:
        if view.itemsize != 1:
            raise TypeError(
                f"pattern must have 1-byte items, not {view.itemsize}-byte "
                f"items ({view.format!r})"
            )
        if not view.c_contiguous:
            raise TypeError("pattern must be C-contiguous")
        return view.tobytes()


def reverse_complements(patterns: Sequence[bytes]) -> list[bytes]:
    """`reverse_complement` of each pattern: of a DNA set (no U) all at once, one
    translation of the patterns joined and read backwards, cut where they meet."""
    joined = b"".join(patterns)
    if b"U" in joined or b"u" in joined or first_non_code(joined) >= 0:
        return [reverse_complement(p) for p in patterns]  # each in its own alphabet
    backwards = joined.translate(_DNA_TABLE)[::-1]
    ends = list(accumulate(map(len, reversed(patterns))))
    return [backwards[end - len(p) : end] for p, end in zip(patterns, reversed(ends))]


def reverse_complement(pattern: Buffer) -> bytes:
    """The pattern read backwards with every IUPAC code complemented (A-T, C-G,
    U to A, R-Y, K-M, B-V, D-H; S, W and N stay), each byte keeping its case.
    The complement keeps the pattern's alphabet: a pattern written with U and
    no T is RNA, whose A pairs with U (``reverse_complement(b"ACGU") ==
    b"ACGU"``); any other pattern is DNA, whose A pairs with T.

    The pattern is any C-contiguous buffer of 1-byte items. A byte that is not
    an IUPAC code is a ValueError that names it and its position, counted from 1.
    """
    data = _pattern_bytes(pattern)
    bad = first_non_code(data)
    if bad >= 0:
        raise ValueError(
            f"pattern byte {data[bad : bad + 1]!r} at position {bad + 1} "
            f"is not an IUPAC nucleotide code"
        )
    return data.translate(complement_table(data))[::-1]
