"""The four module functions under short names, in the module's table order."""

import _korvane

find_lp = _korvane.korvane_find_near_matches_lp_byteslike
find_ngrams = _korvane.korvane_find_near_matches_ngrams_byteslike
has_lp = _korvane.korvane_has_near_matches_lp_byteslike
has_ngrams = _korvane.korvane_has_near_matches_ngrams_byteslike

FUNCTIONS = (find_lp, find_ngrams, has_lp, has_ngrams)
