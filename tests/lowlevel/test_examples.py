"""Worked examples with known answers for all four functions."""

import pytest

from korvane_functions import check_against_model, find_ngrams
from model import lp_starts, ngrams_starts

# (subsequence, sequence, max_l_dist, lp result, ngrams result)
EXAMPLES = [
    (b"abcd", b"xbcdabcd", 1, [0, 4], [4, 0, 4]),
    (b"aaaa", b"aaaa", 1, [0], [0, 0]),
    (b"abc", b"zzabczz", 0, [2], [2]),
    (b"abcde", b"abcdx", 1, [0], [0, 0]),
    (b"abc", b"", 5, [], []),
    (b"ab", b"xyz", 2, [0, 1], [0, 1]),
    (b"ab", b"ab", 7, [0], [0]),
    # the largest max_l_dist the parser admits: no overflow in k + 1
    (b"ab", b"xyz", 2**31 - 1, [0, 1], [0, 1]),
    (b"ab", b"a", 2**31 - 1, [], []),
    (b"a", b"banana", 0, [1, 3, 5], [1, 3, 5]),
    # exact piece search: 'bc' has the byte sum of 'ad' but other bytes
    (b"ad", b"abcad", 0, [3], [3]),
    (b"cd", b"cdabcd", 0, [0, 4], [0, 4]),
    # the piece's first byte sits where the piece no longer fits
    (b"abc", b"xxxab", 0, [], []),
    (b"abcdefghij", b"abcdefghij", 3, [0], [0] * 5),
    # exactly k differences match, k + 1 do not
    (b"abcdef", b"abXdeY" + b"aXXdeY", 2, [0], [0]),
]


@pytest.mark.parametrize("subsequence, sequence, k, lp, ngrams", EXAMPLES)
def test_examples(subsequence, sequence, k, lp, ngrams):
    # The model agrees with the known answers, and all four functions with the model.
    assert lp_starts(subsequence, sequence, k) == lp
    assert ngrams_starts(subsequence, sequence, k) == ngrams
    assert check_against_model(subsequence, sequence, k) == lp
    assert find_ngrams(subsequence, sequence, k) == ngrams
