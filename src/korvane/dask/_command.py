"""`korvane search --scheduler ...`: the one-process command's output, made by the tasks of
a Dask run (`local:N` in this process, or a cluster) and written by the command's sink in
input order as each file comes. The command's front end picks this runner; nothing here
imports the command."""

from __future__ import annotations

import contextlib
import sys
import time
from collections.abc import Callable, Iterable, Iterator, Sequence
from typing import Any

from korvane._progress import Progress
from korvane._readers import InputError
from korvane._run import RunOptions
from korvane._sinks import replay
from korvane.dask._events import ClusterError, Event, FileEnd, Interrupts, Read

# Seconds a run waits for a cluster left without workers before it fails.
DEFAULT_TIMEOUT = 60.0


def local_workers(address: str) -> int | None:
    """N of ``local:N``; None for the address of a running scheduler."""
    if not address.startswith("local:"):
        return None
    count = address[len("local:") :]
    if not count.isdigit() or int(count) < 1:
        raise InputError(
            f"--scheduler local:N needs a number of workers N >= 1, not {address!r}"
        )
    return int(count)


def cluster_module() -> Any:
    """The cluster runner (it imports distributed), or the command's error without it."""
    try:
        from korvane.dask import _cluster
    except ImportError:
        raise InputError(
            "--scheduler needs korvane's Dask support, which this installation lacks"
        ) from None
    return _cluster


class _SinkFailed(Exception):
    """An error of the command's own output, not of the cluster: passed on as it is."""

    def __init__(self, error: Exception) -> None:
        super().__init__(error)
        self.error = error


def _to_sink(call: Callable[..., None], *args: Any) -> None:
    try:
        call(*args)
    except Exception as error:
        raise _SinkFailed(error) from None


def run_command(
    options: RunOptions,
    scheduler: str,
    sink: Any,
    paths: Sequence[str],
    *,
    threads: int | None = None,
    progress: bool = False,
    stats: bool = False,
    timeout: float = DEFAULT_TIMEOUT,
) -> int:
    """`korvane search --scheduler ...`: the output of the one-process command, handed to
    `sink` in input order as the run finds it (a sink with `end_file`, the summary, is told
    where each file ends); returns the exit status, 0 or 1. The command commits the output.
    The header waits until the cluster is reached, so a run refused for its scheduler
    writes nothing. What the sink raises (a write that failed, a closed pipe) is raised as
    it is."""
    if "-" in paths:
        raise InputError("--scheduler cannot read standard input; name the files")
    started = time.perf_counter()
    workers = local_workers(scheduler)
    cluster = None if workers is not None else cluster_module()
    errors: tuple[type[BaseException], ...] = (
        (OSError, TimeoutError)
        if cluster is None
        else (OSError, TimeoutError, *cluster.CLUSTER_ERRORS)
    )
    bar = Progress(paths, progress)

    def advance(share: int) -> None:
        bar.update(Read(share), finished=True)

    shown = advance if progress else None
    try:
        with contextlib.ExitStack() as stack:
            if cluster is not None:
                stack.enter_context(cluster.quiet())
            stack.enter_context(Interrupts())
            if cluster is None:
                from korvane.dask._local import LocalThreads

                assert workers is not None
                events: Iterator[Event] = LocalThreads(workers, threads).events(
                    paths, options, shown
                )
            else:
                client = stack.enter_context(cluster.connect(scheduler))
                events = cluster.events(
                    client, paths, options, options.chunk_size, timeout, shown
                )
            _to_sink(sink.begin)
            # Closed as soon as the run leaves it: its tasks stop while the cluster is
            # still there to be told.
            with contextlib.closing(events):  # type: ignore[type-var]
                records, nbytes, hits = _write(events, sink)
            _to_sink(sink.finish)
    except _SinkFailed as failed:
        raise failed.error from None
    except ClusterError as error:
        raise InputError(f"the Dask cluster failed: {error}") from None
    except errors as error:
        raise InputError(
            f"the Dask cluster failed: {type(error).__name__}: {error}"
        ) from None
    finally:
        bar.close()
    if stats:
        seconds = time.perf_counter() - started
        rate = nbytes / seconds / 1e9 if seconds > 0 else 0.0
        sys.stderr.write(
            f"korvane: {records} records, {nbytes} bytes, {hits} hits, "
            f"{seconds:.3f} s, {rate:.3f} GB/s\n"
        )
    return 0 if hits else 1


def _write(events: Iterable[Event], sink: Any) -> tuple[int, int, int]:
    """The run's events into the command's sink, up to the error that ends the run, which
    is raised; the records, bytes and hits of the run. A sink with `end_file` (the
    summary) is told where each file ends."""
    end_file = getattr(sink, "end_file", None)
    records = nbytes = hits = 0
    for event in events:
        if isinstance(event, InputError):
            raise event
        if isinstance(event, FileEnd):
            if end_file is not None:
                _to_sink(end_file, event.label)
            continue
        for item in event.items:  # Ctrl-C is seen between two batches
            Interrupts.check()
            _to_sink(replay, (item,), sink)
        records += event.records
        nbytes += event.bytes
        hits += event.hits
    return records, nbytes, hits
