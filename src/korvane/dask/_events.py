"""What a Dask run hands its consumer (the command's sink, or the frames of
`korvane.dask.search`), file by file in input order, and what can stop it: Ctrl-C, and a
cluster that fails (`ClusterError`). Shared by the runners in this process and on a
cluster; nothing here imports Dask."""

from __future__ import annotations

import signal
import threading
from collections.abc import Callable, Sequence
from typing import Any, NamedTuple, Union

from korvane._hits import HitBatch
from korvane._readers import InputError


class ClusterError(RuntimeError):
    """The Dask cluster, not an input, failed the run: the scheduler was lost, or the
    cluster had no workers for longer than the run's timeout."""


class Rows(NamedTuple):
    """Output of a run for the consumer's sink: the sink's calls (`korvane._sinks.replay`
    hands them on), and the records, bytes and hits they add to the run's totals."""

    items: list[Any]
    records: int = 0
    bytes: int = 0
    hits: int = 0


class FileEnd(NamedTuple):
    """A file's output is all out (a summary writes its lines then)."""

    label: str


# What the consumer is handed, in order: rows, the end of a file, or the error that ends
# the run (after the rows found before it).
Event = Union[Rows, FileEnd, InputError]


class Read:
    """The command's progress bar counts a source's bytes read; here, a share of a file's
    bytes that a task has searched."""

    def __init__(self, count: int) -> None:
        self.bytes_read = count


class Handing:
    """A task's sink and progress that hand each call on as it comes (`put`), as the
    items a `Collect` keeps, so its rows go to the consumer while the search goes on."""

    def __init__(self, put: Callable[[Any], None], count: bool) -> None:
        self.count = count
        self._put = put
        self._read = 0

    def begin(self) -> None:
        pass

    def hits(self, batch: HitBatch) -> None:
        if len(batch.start):
            self._put(("hits", batch))

    def counts(self, records: Sequence[str], counts: Any) -> None:
        self._put(("counts", records, counts))

    def end_file(self, path: str) -> None:
        pass  # the run's events tell where a file ends

    def finish(self) -> None:
        pass

    def update(self, source: Any, finished: bool = False) -> None:
        now = source.bytes_read
        if now > self._read:
            self._put(Read(now - self._read))
            self._read = now


class Interrupts:
    """Ctrl-C while Dask runs only raises a flag; KeyboardInterrupt is raised where the run
    waits for its tasks. Raised at any other moment, it can land in Dask's own callbacks
    (a garbage collector hook, a cluster half started), which swallow it or leave a
    traceback behind."""

    caught = False
    _depth = 0
    _previous: signal.Handlers | Callable[[int, Any], Any] | int | None = None

    def __enter__(self) -> Interrupts:
        cls = type(self)
        if cls._depth == 0 and threading.current_thread() is threading.main_thread():
            cls.caught = False
            cls._previous = signal.signal(signal.SIGINT, cls._note)
        cls._depth += 1
        return self

    def __exit__(self, *exc: Any) -> None:
        cls = type(self)
        cls._depth -= 1
        if cls._depth == 0 and cls._previous is not None:
            signal.signal(signal.SIGINT, cls._previous)
            cls._previous = None
            if exc[0] is None:
                cls.check()

    @classmethod
    def _note(cls, *_: Any) -> None:
        cls.caught = True

    @classmethod
    def check(cls) -> None:
        if cls.caught:
            cls.caught = False
            raise KeyboardInterrupt
