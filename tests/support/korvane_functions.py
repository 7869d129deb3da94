"""The low-level module's four functions under short names, the lengths around
the vector widths, and the check of all four functions against the model."""

import _korvane
from model import group_by_piece, lp_starts

# --- the four functions, under short names, in the module's table order --------

find_lp = _korvane.korvane_find_near_matches_lp_byteslike
find_ngrams = _korvane.korvane_find_near_matches_ngrams_byteslike
has_lp = _korvane.korvane_has_near_matches_lp_byteslike
has_ngrams = _korvane.korvane_has_near_matches_ngrams_byteslike

FUNCTIONS = (find_lp, find_ngrams, has_lp, has_ngrams)

# --- lengths where block-wise code changes from full blocks to tails -------------

# Both sides of every 4-, 8-, 16-, 32-, 64- and 128-byte step, and of 96 (three
# 32-byte blocks): vector registers, pairs of them, and lane groups.
WIDTH_LENGTHS = [
    1,
    2,
    3,
    4,
    7,
    8,
    9,
    15,
    16,
    17,
    31,
    32,
    33,
    63,
    64,
    65,
    95,
    96,
    97,
    127,
    128,
    129,
]

# --- all four functions against the model -----------------------------------------


def check_against_model(subsequence, sequence, k):
    """Asserts every function's exact result (order and repetitions included)
    against the model; returns the lp result."""
    lp = lp_starts(subsequence, sequence, k)
    assert find_lp(subsequence, sequence, k) == lp
    found_ngrams = find_ngrams(subsequence, sequence, k)
    assert found_ngrams == group_by_piece(subsequence, sequence, k, lp)
    assert set(found_ngrams) == set(lp)
    assert has_lp(subsequence, sequence, k) is bool(lp)
    assert has_ngrams(subsequence, sequence, k) is bool(lp)
    return lp
