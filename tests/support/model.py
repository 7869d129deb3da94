"""Plain-Python model of the four functions' results, written from their behaviour."""

from operator import ne


def _mismatches(subsequence: bytes, window: bytes) -> int:
    return sum(map(ne, subsequence, window))


def lp_starts(subsequence: bytes, sequence: bytes, max_l_dist: int) -> list[int]:
    """Every matching start, ascending, each once."""
    m, n = len(subsequence), len(sequence)
    return [
        s
        for s in range(n - m + 1)
        if _mismatches(subsequence, sequence[s : s + m]) <= max_l_dist
    ]


def group_by_piece(
    subsequence: bytes, sequence: bytes, max_l_dist: int, matching: list[int]
) -> list[int]:
    """The n-gram search's order of the matching starts (ascending): for each piece
    offset in ascending order, every matching start whose window holds that piece
    unchanged at its own offset."""
    m = len(subsequence)
    if max_l_dist >= m:
        return list(matching)
    piece_length = m // (max_l_dist + 1)
    result = []
    for offset in range(0, m - piece_length + 1, piece_length):
        piece = subsequence[offset : offset + piece_length]
        result.extend(
            s
            for s in matching
            if sequence[s + offset : s + offset + piece_length] == piece
        )
    return result


def ngrams_starts(subsequence: bytes, sequence: bytes, max_l_dist: int) -> list[int]:
    """Matching starts grouped by piece, with a start repeated once per intact piece."""
    matching = lp_starts(subsequence, sequence, max_l_dist)
    return group_by_piece(subsequence, sequence, max_l_dist, matching)


def has_match(subsequence: bytes, sequence: bytes, max_l_dist: int) -> bool:
    return bool(lp_starts(subsequence, sequence, max_l_dist))
