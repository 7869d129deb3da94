"""The progress bar of a run of files, on standard error (tqdm is loaded only to show it)."""

from __future__ import annotations

import os
import sys
from collections.abc import Sequence

from korvane._typing_lite import Any


class Progress:
    """Progress over the input bytes read from the files (compressed bytes when compressed)."""

    def __init__(self, paths: Sequence[str], show: bool) -> None:
        self._bar = None
        self._done = 0
        self._shown = 0
        if not show:
            return
        from tqdm import tqdm

        sizes = [
            os.path.getsize(p) if p != "-" and os.path.isfile(p) else None
            for p in paths
        ]
        known = [size for size in sizes if size is not None]
        total = sum(known) if len(known) == len(sizes) else None
        try:
            sized = os.get_terminal_size(sys.stderr.fileno()).columns > 0
        except OSError:
            sized = False
        # Follow the terminal's width; a pipe or a terminal of no size gets 80 columns.
        self._bar = tqdm(
            total=total,
            unit="B",
            unit_scale=True,
            unit_divisor=1024,
            file=sys.stderr,
            desc="korvane",
            dynamic_ncols=sized,
            ncols=None if sized else 80,
            mininterval=0.2,
        )

    def update(self, source: Any | None, finished: bool = False) -> None:
        if self._bar is None:
            return
        now = self._done + (source.bytes_read if source is not None else 0)
        if finished:
            self._done = now
        self._bar.update(now - self._shown)
        self._shown = now

    def close(self) -> None:
        if self._bar is not None:
            self._bar.close()
            self._bar = None
