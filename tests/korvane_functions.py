"""Old name of the four functions' short names, kept for tests written against
it; new tests import them from support."""

from support import FUNCTIONS, find_lp, find_ngrams, has_lp, has_ngrams  # noqa: F401
