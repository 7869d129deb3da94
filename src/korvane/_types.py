"""The type aliases the package's modules share (results, exact regions, paths), in one
module that imports no other module of the package, so that the modules that use them
never need to import each other for a name."""

from __future__ import annotations

import os
from collections.abc import Sequence
from typing import Optional, Union

import numpy as np
import numpy.typing as npt

# A search's starts, ascending, and their mismatch counts.
Starts = npt.NDArray[np.int64]
Mismatches = npt.NDArray[np.uint32]
# What a many-pattern search gives: one result per pattern.
ManyResult = Union[list[Starts], list[tuple[Starts, Mismatches]]]
# Positions that must match: one slice for every pattern, or one per pattern (None for a
# pattern without any).
Exact = Union[slice, Sequence[Optional[slice]]]
# A file the searches of files take: a path as str, bytes or os.PathLike.
PathLike = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]
