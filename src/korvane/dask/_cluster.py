"""Runs on a Dask cluster (`distributed`, the only module that imports it): the command's
`--scheduler ADDRESS` and `korvane.dask.search` with a client. The workers plan the files
(they read them), and each task runs on a worker with its threads. A task's rows stream
back as it finds them: messages of a few MB of columns (narrow integer arrays as bytes,
the names and matched texts as bytes, nothing pickled) through a bounded queue of the
scheduler's for that task, which the client drains in input order, so neither a worker
nor the client holds more than a few messages of a task, and a window of tasks runs
ahead of the one being written. The client tells a slow task from a lost one by the cluster's state
(the scheduler answers, workers are there, the task's state), never by a timeout on a
fetch: a task whose worker left runs again, and its messages already taken are skipped."""

from __future__ import annotations

import asyncio
import collections
import concurrent.futures
import contextlib
import dataclasses
import logging
import os
import threading
import time
import uuid
import warnings
from collections.abc import Callable, Generator, Iterator, Sequence
from typing import Any

import distributed
import numpy as np
from distributed import CancelledError
from distributed.comm.core import CommClosedError
from distributed.scheduler import KilledWorker

from korvane._hits import HitBatch
from korvane._readers import InputError
from korvane._run import BATCH_ROWS, RunOptions
from korvane.dask._events import (
    ClusterError,
    Event,
    FileEnd,
    Handing,
    Interrupts,
    Read,
    Rows,
)
from korvane.dask._plan import FilePlan, Task, absolute, plan_file
from korvane.dask._tasks import Mend, Output, Sealed, Stopped, run_task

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
# distributed's objects, typed as what they are here (its definitions are not annotated).
_Queue: Callable[..., Any] = distributed.Queue
_Flag: Callable[..., Any] = distributed.Event
_secede: Callable[[], None] = distributed.secede
_rejoin: Callable[[], None] = distributed.rejoin
# What fails a question to the scheduler when it is gone.
_GONE: tuple[type[BaseException], ...] = (OSError, *CLUSTER_ERRORS)
_LOST: tuple[type[BaseException], ...] = (TimeoutError, *_GONE)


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


def _fetch(future: Any, watch: Watch) -> Any:
    """A future's result, waited for while the cluster is watched (Ctrl-C, a lost
    scheduler, no workers). The fetch is never given up for being slow: a result whose
    worker left is waited for again, as the task runs again. (It runs in a thread of its
    own, left behind when the run fails: the closing client ends it.)"""
    fetched: concurrent.futures.Future[Any] = concurrent.futures.Future()

    def fetch() -> None:
        try:
            fetched.set_result(future.result())
        except BaseException as error:  # handed to the run, which reports it
            fetched.set_exception(error)

    threading.Thread(target=fetch, name="korvane-fetch", daemon=True).start()
    while True:
        try:
            return fetched.result(timeout=0.02)
        except concurrent.futures.TimeoutError:
            watch()
        except CancelledError:  # not by this run, which cancels only what it leaves
            raise watch.lost() from None
        except CommClosedError:  # the scheduler went away as the result came
            raise watch.lost() from None


def _cancel(client: Any, futures: list[Any]) -> None:
    """Cancel the tasks a run leaves; a cluster already lost has none to cancel, and the
    error that ended the run is the one reported."""
    with contextlib.suppress(TimeoutError, *_GONE):
        client.cancel(futures)


def plans(
    client: Any,
    paths: Sequence[str],
    query: RunOptions,
    block: int,
    watch: Watch,
    parts: bool = True,
) -> list[FilePlan]:
    """Each file's plan, made by the workers (who read the files); `parts`: a large FASTA
    file may be cut into parts."""
    futures = [
        client.submit(
            plan_file,
            absolute(path),
            path,
            block,
            query.overlap,
            query.raw,
            query.order == "start" and not query.count,
            parts,
            pure=False,
        )
        for path in paths
    ]
    try:
        return [_fetch(future, watch) for future in futures]
    finally:
        _cancel(client, [future for future in futures if not future.done()])


# ---------------------------------------------------------------------------------------
# A task's stream of rows

# A message holds about this many rows (or this many bytes of matched text) at most.
_MESSAGE_ROWS = BATCH_ROWS
_MESSAGE_BYTES = 8 << 20
# Messages the scheduler holds for the tasks of a run before a task waits for the
# client (some 200 MB at most, of a dense search's rows), and at most per task: the more
# a task holds, the more the tasks ahead of the one being written search meanwhile.
_MESSAGES = 128
_DEPTH = 16
# Seconds a task waits to hand a message over before it gives its thread back to its
# worker while it waits on (a task waiting for the client must not keep the task the
# client waits for from running), and looks at the run's stop flag between looks.
_SECEDE_AFTER = 0.2


def _text(name: str) -> bytes:
    return name.encode("utf-8", "surrogateescape")


def _name(data: bytes) -> str:
    return data.decode("utf-8", "surrogateescape")


def _narrow(values: Any) -> tuple[str, bytes]:
    """An int64 column in the narrowest unsigned type that holds it (its values are not
    negative): a row's columns mostly travel as a byte each, its start as 4 or 8."""
    column = np.asarray(values, np.int64)
    top = int(column.max()) if len(column) else 0
    kind = next(t for t in ("u1", "u2", "u4", "i8") if top <= np.iinfo(t).max)
    return kind, column.astype(kind).tobytes()


def _encoded(item: tuple[Any, ...]) -> dict[str, Any]:
    """A sink call (as `Collect` keeps it) as plain values a queue carries: the columns
    as bytes of narrow integers (`end` as each row's length), names and texts as
    bytes."""
    kind = item[0]
    if kind == "hits":
        batch: HitBatch = item[1]
        start = np.asarray(batch.start, np.int64)
        values = (
            batch.record,
            batch.pattern,
            batch.strand,
            start,
            np.asarray(batch.end, np.int64) - start,
            batch.mismatches,
        )
        return {
            "kind": kind,
            "names": [_text(n) for n in batch.names],
            "rows": len(start),
            "columns": [_narrow(column) for column in values],
            "matched": bytes(batch.matched),
        }
    records = list(item[1])
    counts = np.asarray(item[2], np.int64)
    return {
        "kind": kind,
        "names": [_text(n) for n in records],
        "counts": counts.tobytes(),
        "shape": list(counts.shape),
    }


def _decoded(message: dict[str, Any]) -> tuple[Any, ...]:
    kind = message["kind"]
    names = [_name(n) for n in message["names"]]
    if kind == "hits":
        record, pattern, strand, start, length, mismatches = (
            np.frombuffer(data, dtype).astype(np.int64)
            for dtype, data in message["columns"]
        )
        batch = HitBatch(
            names,
            record,
            pattern,
            strand,
            start,
            start + length,
            mismatches,
            message["matched"],
        )
        return ("hits", batch)
    counts = np.frombuffer(message["counts"], np.int64).reshape(message["shape"]).copy()
    return (kind, names, counts)


class _Stream:
    """A task's side of its stream: the sink calls gathered into messages, each handed to
    the task's queue in turn (numbered, so that the client can skip what a task run again
    sends twice); the last message tells what the task read and the error that ended its
    file."""

    def __init__(self, queue: str, stop: str, depth: int) -> None:
        self._queue = _Queue(queue)
        self._depth = depth
        self._stop = _Flag(stop)
        self._items: list[dict[str, Any]] = []
        self._rows = self._bytes = self._number = 0

    def add(self, item: Any) -> None:
        if isinstance(item, Read):  # the client moves its bar as each task ends
            return
        encoded = _encoded(item)
        self._items.append(encoded)
        self._rows += encoded.get("rows", 0) + 1
        self._bytes += len(encoded.get("matched", b""))
        if self._rows >= _MESSAGE_ROWS or self._bytes >= _MESSAGE_BYTES:
            self._send(None)

    def finish(self, output: Output) -> None:
        if isinstance(output, InputError):
            self._send([0, 0, 0, str(output), None])
            return
        error = None if output.error is None else str(output.error)
        tail = None if output.tail is None else list(output.tail)
        self._send([output.records, output.bytes, output.hits, error, tail])

    def _send(self, done: list[Any] | None) -> None:
        """Hand a message over once the queue has room: the task is its queue's only
        producer, so a put never waits (a put that timed out would be logged as an
        error by the scheduler)."""
        message = {"number": self._number, "items": self._items, "done": done}
        self._items, self._rows, self._bytes = [], 0, 0
        self._number += 1
        waited, pause, seceded = 0.0, 0.001, False
        try:
            while self._queue.qsize() >= self._depth:
                if waited >= _SECEDE_AFTER and not seceded:
                    _secede()
                    seceded = True
                if seceded and self._stop.is_set():
                    raise Stopped
                time.sleep(pause)
                waited += pause
                # Quick looks while the client takes messages; slow ones once it is
                # busy with another task's.
                pause = 0.05 if seceded else min(0.005, 2 * pause)
            self._queue.put(message)
        finally:
            if seceded:
                _rejoin()

    def close(self) -> None:
        with contextlib.suppress(Exception):
            self._queue.close()


def _streamed(sealed: Sealed) -> None:
    """A whole file or a raw block on a worker, its rows streamed."""
    task, query, queue, stop, depth = sealed.values
    stream = _Stream(queue, stop, depth)
    try:
        output = run_task(
            task, query, Handing(stream.add, query.count), worker_threads()
        )
        stream.finish(output)
    except Stopped:
        pass
    finally:
        stream.close()


@dataclasses.dataclass
class _Job:
    """What the client drains in turn: one streamed task (a whole file, a part of a FASTA
    file, a raw block), its share of its file's bytes, whether it ends its file, and the
    mending of its file's parts."""

    plan: FilePlan
    task: Task
    share: int
    ends_file: bool
    mend: Mend | None
    queue: Any = None
    future: Any = None


def _jobs(planned: Sequence[FilePlan]) -> Iterator[_Job | InputError]:
    for plan in planned:
        if plan.error is not None:
            yield plan.error
            continue
        mend = Mend() if plan.tasks[0].kind == "part" else None
        last = len(plan.tasks) - 1
        for index, (task, share) in enumerate(zip(plan.tasks, plan.sizes)):
            yield _Job(plan, task, share, index == last, mend)


def events(
    client: Any,
    paths: Sequence[str],
    query: RunOptions,
    block: int,
    timeout: float,
    advance: Callable[[int], None] | None = None,
) -> Generator[Event, None, None]:
    """What the consumer is handed, in input order, up to the first error: each task's
    rows as they come, and each file's end. A window of tasks (twice the cluster's
    threads) runs ahead of the one being drained. Leaving early (an error, Ctrl-C, a
    closed generator) stops and cancels the tasks still running."""
    watch = Watch(client, timeout)
    planned = plans(client, paths, query, block, watch)
    run = f"korvane-{uuid.uuid4().hex}"
    stop = _Flag(f"{run}-stop", client=client)
    window = max(2, 2 * sum(client.nthreads().values()))
    depth = max(2, min(_DEPTH, _MESSAGES // window))
    pending = _jobs(planned)
    running: collections.deque[_Job | InputError] = collections.deque()

    def start(job: _Job) -> None:
        name = f"{run}-{id(job)}"
        job.queue = _Queue(name, client=client)
        job.future = client.submit(
            _streamed, Sealed(job.task, query, name, stop.name, depth), pure=False
        )

    def fill() -> None:
        while len(running) < window:
            Interrupts.check()
            job = next(pending, None)
            if job is None:
                return
            if isinstance(job, _Job):
                start(job)
            running.append(job)

    try:
        fill()
        while running:
            job = running.popleft()
            if isinstance(job, InputError):
                yield job
                return
            for event in _drained(job, watch):
                yield event
                if isinstance(event, InputError):
                    return
            _end(client, job)
            if advance is not None:
                advance(job.share)
            if job.ends_file:
                yield FileEnd(job.plan.label)
            fill()
    finally:
        with contextlib.suppress(TimeoutError, *_GONE):
            stop.set()
        for job in running:
            if isinstance(job, _Job):
                _end(client, job)


def _end(client: Any, job: _Job) -> None:
    """A job drained or left: its tasks cancelled (a task run again after its rows are
    all taken would send them to nobody), its queue released."""
    if job.future is not None:
        _cancel(client, [job.future])
    if job.queue is not None:
        with contextlib.suppress(Exception):
            job.queue.close()


def _drained(job: _Job, watch: Watch) -> Iterator[Event]:
    """A job's rows as its messages come, then the error that ended its file, if any.
    Between two looks at its queue, the cluster is watched, and a task that failed
    (an error of its own, a worker lost too often) fails the run."""
    streamed = job.future
    taken = 0
    pause = 0.0005
    while True:
        watch()
        try:
            messages = job.queue.get(batch=True, callback_timeout=watch.timeout)
        except _LOST:
            raise watch.lost() from None
        if not messages:
            if streamed.status == "error":
                streamed.result()  # raises what failed it
            if streamed.status == "cancelled":  # not by this run
                raise watch.lost()
            time.sleep(pause)
            pause = min(0.01, pause * 2)
            continue
        pause = 0.0005
        for message in messages:
            if message["number"] != taken:  # sent again by a task run again
                continue
            taken += 1
            items = [_decoded(item) for item in message["items"]]
            if job.mend is not None:
                mend = job.mend
                items = [
                    (k, mend.batch(v[0])) if k == "hits" else (k, *v) for k, *v in items
                ]
            done = message["done"]
            if done is None:
                yield Rows(items)
                continue
            records, nbytes, hits, error, tail = done
            yield Rows(items, records, nbytes, hits)
            if error is not None:
                yield InputError(error)
            elif job.mend is not None:
                job.mend.part_done(tail)
            return
