"""The implementations the benchmarks time, each as find(subsequence, sequence, k).

`_korvane` and `_korvane_plain` are called directly. The peers return the
start set they find; the runner checks every peer's set against `_korvane`'s
before it times that peer.
"""

from __future__ import annotations

import numpy as np
import regex

FIND_LP = "korvane_find_near_matches_lp_byteslike"
FIND_NGRAMS = "korvane_find_near_matches_ngrams_byteslike"
HAS_LP = "korvane_has_near_matches_lp_byteslike"
HAS_NGRAMS = "korvane_has_near_matches_ngrams_byteslike"

NUMPY_CHUNK = 1 << 20  # alignments per pass: the compared slices stay in L2


def numpy_find(
    subsequence: bytes, sequence: bytes, k: int, chunk: int = NUMPY_CHUNK
) -> np.ndarray:
    """Every start with at most k mismatches: for each chunk of alignments, one
    vectorised comparison per subsequence byte, added into a mismatch count."""
    m, n = len(subsequence), len(sequence)
    if n < m:
        return np.empty(0, dtype=np.int64)
    if k >= m:
        return np.arange(n - m + 1, dtype=np.int64)
    haystack = np.frombuffer(sequence, dtype=np.uint8)
    needle = np.frombuffer(subsequence, dtype=np.uint8)
    count_type = np.uint8 if m < 256 else np.uint32
    alignments = n - m + 1
    counts = np.empty(min(chunk, alignments), dtype=count_type)
    differs = np.empty(counts.shape, dtype=np.bool_)
    found = []
    for first in range(0, alignments, chunk):
        width = min(chunk, alignments - first)
        count = counts[:width]
        differ = differs[:width]
        count.fill(0)
        for q in range(m):
            np.not_equal(haystack[first + q : first + q + width], needle[q], out=differ)
            np.add(count, differ, out=count, casting="unsafe")
        found.append(np.flatnonzero(count <= k) + first)
    return np.concatenate(found)


def regex_pattern(subsequence: bytes, k: int) -> regex.Pattern[bytes]:
    return regex.compile(b"(?:" + regex.escape(subsequence) + b"){s<=%d}" % k)


def regex_find(compiled: regex.Pattern[bytes], sequence: bytes) -> list[int]:
    """Starts of the fuzzy pattern's overlapped matches (substitutions only)."""
    return [match.start() for match in compiled.finditer(sequence, overlapped=True)]


def absent_byte(sequence: bytes) -> int | None:
    """A byte value that does not occur in the sequence, if there is one."""
    seen = np.bincount(np.frombuffer(sequence, dtype=np.uint8), minlength=256)
    missing = np.flatnonzero(seen == 0)
    return int(missing[0]) if missing.size else None


def ceiling_buffer(sequence: bytes) -> tuple[bytes, bytes]:
    """A buffer and a one-byte needle it lacks, so that bytes.find runs memchr over the
    whole buffer: the sequence itself when some byte value is absent from it, else a
    same-size copy with byte 255 turned into 254."""
    byte = absent_byte(sequence)
    if byte is not None:
        return sequence, bytes([byte])
    table = bytes(range(255)) + b"\xfe"
    return sequence.translate(table), b"\xff"


def bytes_find_scan(sequence: bytes, needle: bytes) -> int:
    """bytes.find of a needle that does not occur: memchr over the whole buffer."""
    return sequence.find(needle)
