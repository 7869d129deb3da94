"""korvane: near-match search in byte strings under the Hamming distance.

Find every start in a text whose window differs from a pattern in at most
``max_mismatches`` bytes (substitutions only), on every core, with the
interpreter lock released, in any C-contiguous buffer of 1-byte items (bytes,
bytearray, memoryview, mmap, array, numpy arrays) without copying it. Results
are numpy arrays.

>>> import korvane
>>> korvane.find(b"GATTACA", b"xxGATTACAxxGATTTCA", 1).tolist()
[2, 11]
"""

from ._api import contains, count, find, kernel, kernels
from ._many import Patterns, find_many
from .dna import reverse_complement

__version__ = "0.2.0"

__all__ = [
    "Patterns",
    "__version__",
    "contains",
    "count",
    "find",
    "find_many",
    "kernel",
    "kernels",
    "reverse_complement",
]
