"""Runs on a Dask cluster (`distributed`, the only module that imports it): the command's
`--scheduler ADDRESS` and `korvane.dask.search` with a client. The workers plan the files
(they read them), each task runs on a worker with its threads, and the client watches the
cluster while it waits: Ctrl-C, a lost scheduler, a cluster left without workers."""

from __future__ import annotations

import asyncio
import contextlib
import dataclasses
import logging
import os
import time
import warnings
from collections.abc import Callable, Generator, Iterator, Sequence
from typing import Any

import distributed
from distributed import CancelledError
from distributed.comm.core import CommClosedError
from distributed.scheduler import KilledWorker

from korvane._readers import InputError
from korvane._run import RunOptions
from korvane._sinks import Collect
from korvane.dask._events import ClusterError, Event, FileEnd, Interrupts, Rows
from korvane.dask._plan import FilePlan, absolute, plan_file
from korvane.dask._tasks import Done, Output, Sealed, join_parts, run_task

# Above every level Dask logs at: its "critical" lines of a cluster closed under running
# tasks can run to megabytes.
_SILENT = logging.CRITICAL + 10
# What Dask raises when the cluster, not an input, fails.
CLUSTER_ERRORS: tuple[type[BaseException], ...] = (
    CancelledError,
    CommClosedError,
    KilledWorker,
    asyncio.TimeoutError,
)
# What fails a question to the scheduler when it is gone.
_GONE: tuple[type[BaseException], ...] = (OSError, *CLUSTER_ERRORS)


def worker_threads() -> int:
    """The threads of the Dask worker running this task (all CPUs outside a worker)."""
    try:
        return max(1, int(distributed.get_worker().state.nthreads))
    except (ValueError, AttributeError):
        return len(os.sched_getaffinity(0))


def default_client() -> Any:
    """The current client, or None."""
    current: Callable[[], Any] = distributed.default_client
    try:
        return current()
    except ValueError:
        return None


@contextlib.contextmanager
def connect(address: str) -> Iterator[Any]:
    """A client of the scheduler at ADDRESS."""
    make: Callable[..., Any] = distributed.Client
    try:
        client = make(address, timeout="10s")
    except (OSError, ValueError) as error:
        raise InputError(
            f"cannot reach the Dask scheduler at {address}: {error}"
        ) from None
    with client:
        Interrupts.check()
        yield client


@contextlib.contextmanager
def quiet() -> Iterator[None]:
    """The command speaks in one-line errors: Dask's log lines (a worker restarted, tasks
    cancelled by Ctrl-C, a lost scheduler, with tracebacks) and warnings would only add
    noise to standard error. Its loggers each have their own level, so each is raised."""
    names = ["distributed"] + [
        name
        for name in logging.root.manager.loggerDict
        if name.startswith("distributed.")
    ]
    loggers = [logging.getLogger(name) for name in names]
    levels = [logger.level for logger in loggers]
    for logger in loggers:
        logger.setLevel(_SILENT)
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            yield
    finally:
        for logger, level in zip(loggers, levels):
            logger.setLevel(level)


class Watch:
    """What a run checks while it waits for its tasks: Ctrl-C, the connection to the
    scheduler, and the workers: a cluster left without any for `timeout` seconds fails the
    run (tasks would wait for a worker forever)."""

    EVERY = 0.5  # seconds between two questions to the scheduler about its workers

    def __init__(self, client: Any, timeout: float) -> None:
        self.client = client
        self.timeout = timeout
        self._asked = time.monotonic()
        self._alone_since: float | None = None

    @property
    def address(self) -> str:
        return getattr(self.client.scheduler, "address", None) or "?"

    def lost(self) -> ClusterError:
        return ClusterError(
            f"lost the connection to the Dask scheduler at {self.address}"
        )

    def __call__(self) -> None:
        Interrupts.check()
        if self.client.status != "running":
            raise self.lost()
        now = time.monotonic()
        if now - self._asked < self.EVERY:
            return
        self._asked = now
        try:
            # A scheduler that does not answer within the timeout is as good as lost.
            workers = self.client.nthreads(callback_timeout=self.timeout)
        except _GONE:
            raise self.lost() from None
        if workers:
            self._alone_since = None
        elif self._alone_since is None:
            self._alone_since = now
        elif now - self._alone_since >= self.timeout:
            raise ClusterError(
                f"the Dask cluster at {self.address} has had no workers for "
                f"{self.timeout:g} s; giving up (--dask-timeout)"
            )


def _result(future: Any, watch: Watch) -> Any:
    """A future's result, waited for in short steps so that Ctrl-C and a failing cluster
    are seen. (Polling, since `Future.result(timeout=...)` can lose the result when its
    timeout races the task.) Fetching a finished task's result is given a time too: its
    worker can leave first, taking the result along, and the task waits to run again."""
    while True:
        while not future.done():
            watch()
            time.sleep(0.01)
        Interrupts.check()
        try:
            return future.result(timeout=Watch.EVERY)
        except (TimeoutError, asyncio.TimeoutError):  # the result went with its worker
            # (the task runs again, or the cluster has no worker left)
            watch()
        except (
            CancelledError
        ):  # not by this run, which cancels only the futures it leaves
            raise watch.lost() from None
        except CommClosedError:  # the scheduler went away as the result was fetched
            raise watch.lost() from None


@dataclasses.dataclass
class _Finished:
    """A task's output as it comes back from its worker: its summary, and its rows (the
    calls its sink kept, or for the Python API one DataFrame)."""

    output: Output
    items: list[Any]


def _on_worker(sealed: Sealed) -> _Finished:
    task, query = sealed.values
    sink = Collect(query.count)
    return _Finished(run_task(task, query, sink, worker_threads()), sink.items)


def _join_on_worker(parts: list[_Finished], sealed: Sealed) -> _Finished:
    (query,) = sealed.values
    sink = Collect(query.count)
    output = join_parts([p.output for p in parts], query, sink, worker_threads())
    return _Finished(output, sink.items)


def _cancel(client: Any, futures: list[Any]) -> None:
    """Cancel the tasks a run leaves; a cluster already lost has none to cancel, and the
    error that ended the run is the one reported."""
    with contextlib.suppress(TimeoutError, *_GONE):
        client.cancel(futures)


def plans(
    client: Any, paths: Sequence[str], query: RunOptions, block: int, watch: Watch
) -> list[FilePlan]:
    """Each file's plan, made by the workers (who read the files)."""
    futures = [
        client.submit(
            plan_file,
            absolute(path),
            path,
            block,
            query.overlap,
            query.raw,
            query.order == "start",
            pure=False,
        )
        for path in paths
    ]
    try:
        return [_result(future, watch) for future in futures]
    finally:
        _cancel(client, [future for future in futures if not future.done()])


def events(
    client: Any,
    paths: Sequence[str],
    query: RunOptions,
    block: int,
    timeout: float,
    advance: Callable[[int], None] | None = None,
) -> Generator[Event, None, None]:
    """What the consumer is handed, in input order, up to the first error: each
    partition's rows, and each file's end. Leaving early (an error, Ctrl-C, a closed
    generator) cancels the tasks still pending."""
    watch = Watch(client, timeout)
    planned = plans(client, paths, query, block, watch)
    files: list[list[Any]] = []

    def submit(function: Callable[..., Any], *args: Any) -> Any:
        return client.submit(function, *args, pure=False)

    def advanced(future: Any, share: int) -> None:
        # Only a task that ran moves the bar: cancelled ones (Ctrl-C, an error) do not.
        assert advance is not None
        future.add_done_callback(
            lambda done: done.status == "finished" and advance(share)
        )

    try:
        for plan in planned:
            Interrupts.check()
            if plan.error is not None:
                files.append([plan.error])
                continue
            runs = [submit(_on_worker, Sealed(t, query)) for t in plan.tasks]
            if advance is not None:
                for run, share in zip(runs, plan.sizes):
                    advanced(run, share)
            if plan.tasks[0].kind == "part":
                runs = [submit(_join_on_worker, runs, Sealed(query))]
            files.append(runs)
        for index, plan in enumerate(planned):
            for future in files[index]:
                finished = (
                    _Finished(future, [])
                    if isinstance(future, InputError)
                    else _result(future, watch)
                )
                output = finished.output
                if isinstance(output, InputError):
                    yield output
                    return
                assert isinstance(output, Done)
                yield Rows(finished.items, output.records, output.bytes, output.hits)
                if output.error is not None:
                    yield output.error
                    return
            files[index] = []
            yield FileEnd(plan.label)
    finally:
        pending = [f for group in files for f in group if not isinstance(f, InputError)]
        if pending:
            _cancel(client, pending)
