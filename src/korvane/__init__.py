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

from __future__ import annotations

import sys

from korvane._typing_lite import TYPE_CHECKING

__version__ = "0.2.0"

__all__ = [
    "Amplicon",
    "FileHits",
    "InputError",
    "Patterns",
    "__version__",
    "amplicons",
    "contains",
    "count",
    "find",
    "find_many",
    "kernel",
    "kernels",
    "reverse_complement",
    "search_files",
    "search_records",
]

# The API is loaded when first used, not by `import korvane`: the command (korvane.cli)
# sets up the process before numpy loads (see there).
_HOMES = {
    "contains": "._api",
    "count": "._api",
    "find": "._api",
    "kernel": "._api",
    "kernels": "._api",
    "Patterns": "._many",
    "find_many": "._many",
    "reverse_complement": ".dna",
    "FileHits": "._files",
    "search_files": "._files",
    "search_records": "._files",
    "InputError": "._readers",
    "Amplicon": "._amplicon",
    "amplicons": "._amplicon",
}

if TYPE_CHECKING:
    from typing import Any

    from ._amplicon import Amplicon, amplicons
    from ._api import contains, count, find, kernel, kernels
    from ._files import FileHits, search_files, search_records
    from ._many import Patterns, find_many
    from ._readers import InputError
    from .dna import reverse_complement


def __getattr__(name: str) -> Any:
    home = _HOMES.get(name)
    if home is None:
        raise AttributeError(f"module 'korvane' has no attribute {name!r}")
    __import__(__name__ + home)
    value = getattr(sys.modules[__name__ + home], name)
    globals()[name] = value  # found directly from now on
    return value


def __dir__() -> list[str]:
    return sorted(set(globals()) | set(__all__))
