"""A plain model of the match options and of the reverse complement, written
from their description: with degenerate=True each pattern byte is an IUPAC
code and matches the text bases (A, C, G, T, U read as T, either case) it
stands for, any other text byte matching nothing; with bases=True a pattern
base matches the same text base and any other byte on either side matches
nothing; with ignore_case=True ASCII letters compare without case and other
bytes exactly. The reverse complement keeps the pattern's alphabet: U and no
T is RNA (A pairs with U), anything else DNA. find_windows counts whole texts
at once with numpy, for the tests' larger sets."""

from functools import cache

import numpy as np

# Each code, and the bases it stands for.
IUPAC = {
    "A": "A",
    "C": "C",
    "G": "G",
    "T": "T",
    "U": "T",
    "R": "AG",
    "Y": "CT",
    "S": "CG",
    "W": "AT",
    "K": "GT",
    "M": "AC",
    "B": "CGT",
    "D": "AGT",
    "H": "ACT",
    "V": "ACG",
    "N": "ACGT",
}
# The complementary base of each base.
PAIR = {"A": "T", "C": "G", "G": "C", "T": "A"}


def text_base(byte):
    """The base a text byte is ("A", "C", "G" or "T"), or None."""
    letter = bytes([byte]).upper().decode("latin-1")
    letter = "T" if letter == "U" else letter
    return letter if letter in PAIR else None


def matches(pattern_byte, text_byte, degenerate=False, ignore_case=False, bases=False):
    if bases:
        base = text_base(pattern_byte)
        return base is not None and base == text_base(text_byte)
    if degenerate:
        base = text_base(text_byte)
        return base is not None and base in IUPAC[chr(pattern_byte).upper()]
    if ignore_case:
        return bytes([pattern_byte]).lower() == bytes([text_byte]).lower()
    return pattern_byte == text_byte


def mismatches(pattern, window, **options):
    return sum(not matches(p, t, **options) for p, t in zip(pattern, window))


def find(pattern, text, k, **options):
    """(starts, mismatches) of every window with at most k mismatches."""
    m = len(pattern)
    hits = [
        (s, mismatches(pattern, text[s : s + m], **options))
        for s in range(len(text) - m + 1)
    ]
    hits = [(s, count) for s, count in hits if count <= k]
    return [s for s, _ in hits], [count for _, count in hits]


def complement_code(code):
    """The code whose bases pair with those of `code`, found by its set of
    bases (U is T, so its complement is A), in the code's case."""
    wanted = sorted(PAIR[base] for base in IUPAC[code.upper()])
    upper = next(
        c for c, bases in IUPAC.items() if sorted(bases) == wanted and c != "U"
    )
    return upper if code.isupper() else upper.lower()


def reverse_complement(pattern):
    text = pattern.decode("ascii")
    rna = "U" in text.upper() and "T" not in text.upper()
    complement = "".join(complement_code(c) for c in reversed(text))
    return (
        complement.replace("T", "U").replace("t", "u") if rna else complement
    ).encode()


_CODES = b"ACGTRYSWKMBDHVN"


@cache
def _match_table(degenerate, ignore_case, bases=False):
    """table[p, t]: whether text byte t matches pattern byte p under the rule."""
    table = np.zeros((256, 256), dtype=bool)
    for p in range(256):
        if degenerate and p not in b"Uu" + _CODES + _CODES.lower():
            continue
        for t in range(256):
            table[p, t] = matches(
                p, t, degenerate=degenerate, ignore_case=ignore_case, bases=bases
            )
    return table


def find_windows(
    pattern, text, k, exact=(0, 0), degenerate=False, ignore_case=False, bases=False
):
    """(starts, mismatches) of every window whose exact positions match and whose
    mismatches are at most k, counted position by position over the whole text."""
    table = _match_table(degenerate, ignore_case, bases)
    t = np.frombuffer(text, dtype=np.uint8)
    windows = len(t) - len(pattern) + 1
    if windows <= 0:
        return [], []
    misses = np.zeros(windows, dtype=np.int64)
    allowed = np.ones(windows, dtype=bool)
    for j, byte in enumerate(pattern):
        ok = table[byte][t[j : j + windows]]
        if exact[0] <= j < exact[1]:
            allowed &= ok
        misses += ~ok
    starts = np.flatnonzero(allowed & (misses <= k))
    return starts.tolist(), misses[starts].tolist()
