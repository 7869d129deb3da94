"""Runs in this process: `--scheduler local:N`, and `korvane.dask.search` with no cluster.
Each file is one task, searched by the command's own run with the run's threads, one
search at a time (the engine releases the interpreter lock while it searches and already
spreads a file over the threads; the other tasks' reading and decompression overlap the
search). N tasks run at a time, started in input order, each handing its rows over a
bounded queue as it finds them: a task ahead of the file being written waits once its
queue is full, so a run holds a few batches of rows per task whatever the files. No
worker processes to start, feed and close, and no import of Dask: on one machine those
cost more (some 1.5 s) than a large search takes."""

from __future__ import annotations

import contextlib
import dataclasses
import gc
import os
import queue
import threading
from collections.abc import Callable, Generator, Sequence
from concurrent.futures import ThreadPoolExecutor
from typing import Any

from korvane._readers import InputError
from korvane._run import RunOptions
from korvane.dask._events import Event, FileEnd, Handing, Interrupts, Read, Rows
from korvane.dask._plan import Task, absolute, plan_file
from korvane.dask._tasks import Done, Stopped, run_task

# A block size no file reaches: each file is one task.
_WHOLE = 1 << 62
# Seconds between two looks at Ctrl-C while the run waits for its tasks.
_POLL = 0.02
# Items (batches of rows, counts, progress) a task may have handed over and not yet had
# taken: with the run's batches of at most BATCH_ROWS rows, this bounds what it holds.
_DEPTH = 8


@dataclasses.dataclass(eq=False)
class _InProcess:
    """What the tasks of a run share: the threads of each search, the flag that stops
    them (Ctrl-C, an error, the run left), and each file's queue of what its task hands
    over."""

    threads: int
    handed: list[queue.Queue[Any]]
    stop: threading.Event = dataclasses.field(default_factory=threading.Event)

    def put(self, index: int, item: Any) -> None:
        """Hand `item` over; a task waits while its queue is full, and stops with the run."""
        while True:
            if self.stop.is_set():  # a dense search stops within a batch of rows
                raise Stopped
            try:
                self.handed[index].put(item, timeout=0.1)
                return
            except queue.Full:
                continue


def _local_file(here: _InProcess, index: int, task: Task, query: RunOptions) -> None:
    """The task of one file: the command's own run over it, its rows handed over as they
    are found, then its Done or InputError (or what failed it, raised by the run)."""
    if here.stop.is_set():
        return
    handing = Handing(lambda item: here.put(index, item), query.count)
    last: Any
    try:
        last = run_task(task, query, handing, here.threads, here.stop, handing)
    except Stopped:
        return
    except BaseException as error:  # the run reports it
        last = _Failed(error)
    with contextlib.suppress(Stopped):
        here.put(index, last)


class _Failed:
    """What a task raised that is no input error: the run raises it again."""

    def __init__(self, error: BaseException) -> None:
        self.error = error


class LocalThreads:
    """N tasks at a time in this process's threads, each with the run's `threads` (all
    CPUs by default)."""

    def __init__(self, workers: int, threads: int | None) -> None:
        self.workers = workers
        self.threads = threads

    def events(
        self,
        paths: Sequence[str],
        query: RunOptions,
        advance: Callable[[int], None] | None = None,
    ) -> Generator[Event, None, None]:
        """What the consumer is handed, in input order, up to the first error: each file's
        rows as its task finds them (the other files' wait until their turn), and its end.
        Leaving early (an error, Ctrl-C) stops the tasks."""
        # The modules of a run live as long as the process: the collector need not walk
        # them again, at each collection and at the exit.
        gc.freeze()
        plans = [
            plan_file(absolute(path), path, _WHOLE, query.overlap, query.raw)
            for path in paths
        ]
        here = _InProcess(
            self.threads or len(os.sched_getaffinity(0)),
            [queue.Queue(_DEPTH) for _ in plans],
        )
        pool = ThreadPoolExecutor(self.workers, thread_name_prefix="korvane-dask")
        try:
            for index, plan in enumerate(plans):  # started in input order
                if plan.error is None:
                    pool.submit(_local_file, here, index, plan.tasks[0], query)
            for index, plan in enumerate(plans):
                if plan.error is not None:
                    yield plan.error
                    return
                while True:
                    handed = self._next(here, index)
                    if isinstance(handed, tuple):
                        yield Rows([handed])
                    elif isinstance(handed, Read):
                        if advance is not None:
                            advance(handed.bytes_read)
                    elif isinstance(handed, InputError):
                        yield handed
                        return
                    elif isinstance(handed, _Failed):
                        raise handed.error
                    else:
                        assert isinstance(handed, Done)
                        yield Rows([], handed.records, handed.bytes, handed.hits)
                        if handed.error is not None:
                            yield handed.error
                            return
                        break
                yield FileEnd(plan.label)
        finally:
            here.stop.set()
            pool.shutdown(wait=False, cancel_futures=True)

    @staticmethod
    def _next(here: _InProcess, index: int) -> Any:
        """The next thing the task of file `index` hands over. Ctrl-C is seen within
        _POLL seconds."""
        while True:
            Interrupts.check()
            try:
                return here.handed[index].get(timeout=_POLL)
            except queue.Empty:
                continue
