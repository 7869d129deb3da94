"""Plain-Python model of the four functions' results, written from their behaviour."""


def _mismatches(subsequence: bytes, window: bytes) -> int:
    return sum(a != b for a, b in zip(subsequence, window))


def lp_starts(subsequence: bytes, sequence: bytes, max_l_dist: int) -> list[int]:
    """Every matching start, ascending, each once."""
    m, n = len(subsequence), len(sequence)
    return [
        s
        for s in range(n - m + 1)
        if max_l_dist >= m or _mismatches(subsequence, sequence[s : s + m]) <= max_l_dist
    ]


def ngrams_starts(subsequence: bytes, sequence: bytes, max_l_dist: int) -> list[int]:
    """Matching starts grouped by piece: for each piece offset in ascending order, every
    matching start whose window holds that piece unchanged at its own offset."""
    m, n = len(subsequence), len(sequence)
    if n < m:
        return []
    if max_l_dist >= m:
        return list(range(n - m + 1))
    piece_length = m // (max_l_dist + 1)
    matching = lp_starts(subsequence, sequence, max_l_dist)
    result = []
    for offset in range(0, m - piece_length + 1, piece_length):
        piece = subsequence[offset : offset + piece_length]
        result.extend(
            s for s in matching if sequence[s + offset : s + offset + piece_length] == piece
        )
    return result


def has_match(subsequence: bytes, sequence: bytes, max_l_dist: int) -> bool:
    return bool(lp_starts(subsequence, sequence, max_l_dist))
