"""`korvane.dask.search`: files searched on Dask, the rows as a pandas DataFrame. The
arguments are made into the run's query in one place (`_query`); the run goes to the
cluster given (or the current one), else to this process's threads, and the rows come
back a batch at a time, becoming the frame's rows as they come."""

from __future__ import annotations

import warnings
from typing import TYPE_CHECKING, Any

from korvane._pattern_checks import query_warnings
from korvane._query import Rule, build, python_patterns
from korvane._readers import InputError, check_readable
from korvane._run import RunOptions
from korvane.dask import _frames
from korvane.dask._command import DEFAULT_TIMEOUT
from korvane.dask._events import Event, FileEnd, Interrupts, Rows
from korvane.dask._plan import expand, is_local, plain_path

if TYPE_CHECKING:
    from collections.abc import Iterator, Sequence

    import pandas

DEFAULT_BLOCK_SIZE = "256MiB"
# Files searched at a time in this process when no cluster is given: one searched, the
# next read ahead.
_FILES_IN_FLIGHT = 2


def _block_bytes(block_size: int | str) -> int:
    if isinstance(block_size, str):
        from dask.utils import parse_bytes

        block = int(parse_bytes(block_size))
    else:
        block = int(block_size)
    if block < 1:
        raise ValueError("block_size must be at least 1 byte")
    return block


def _query(
    patterns: Any,
    max_mismatches: Any,
    strand: Any,
    degenerate: Any,
    ignore_case: Any,
    raw: Any,
    bases: Any,
    order: Any,
) -> RunOptions:
    """The run's query from `search`'s arguments, built and checked by the query module
    as for every front end; the patterns' warnings are given as UserWarnings (at the
    caller of `search`)."""
    query = build(
        python_patterns(patterns),
        max_mismatches,
        rule=Rule.of(
            degenerate=bool(degenerate),
            ignore_case=bool(ignore_case),
            bases=bool(bases),
        ),
        strand=strand,
        raw=bool(raw),
        order=order,
    )
    for message in query_warnings(query):
        warnings.warn(message, UserWarning, stacklevel=3)
    return query


def search(
    paths: Any,
    patterns: Any,
    max_mismatches: int,
    *,
    client: Any = None,
    block_size: int | str = DEFAULT_BLOCK_SIZE,
    strand: str | None = None,
    degenerate: bool = False,
    ignore_case: bool = False,
    raw: bool = False,
    compute: bool = True,
    bases: bool = False,
    timeout: float = DEFAULT_TIMEOUT,
    order: str = "start",
) -> Any:
    """Search files on Dask; the hits as the `korvane` command's rows.

    ``paths``: a path, glob or fsspec URL (``s3://...`` where its backend is installed), or
    a list of them; a glob becomes its sorted matches. The workers read the files, so they
    must see them (shared storage or URLs). ``patterns``: one pattern (``bytes``, any
    buffer of bytes, or ``str``), or a sequence of patterns (each named by itself) and
    ``(name, pattern)`` pairs, as ``korvane.search_files`` takes them. ``client``: a
    ``distributed.Client``; by default the current one, else this process's threads (two
    files at a time, each searched whole). ``block_size``: on a cluster, a large
    uncompressed file is searched in blocks of about this many bytes (an int or a string
    such as "64MiB"). ``strand``: "both" (None, the default),
    "forward" or "reverse"; raw files take the forward strand only (None or "forward").
    A fault of the patterns or options is a ValueError or TypeError worded as the
    command's (korvane._query).

    Returns a pandas DataFrame with the columns file (the path), record, pattern,
    strand, start, end, mismatches, matched; start and end 0-based half-open and matched
    written as in the command's JSON lines. Rows are in input order of files and
    records, then by start, then pattern order, then strand ("+" first); with
    ``order="pattern"`` a record's rows are by pattern, then strand, then start. The
    rows come back from the tasks a batch at a time as they are found. With
    ``compute=False`` the files are planned at once and the lazy Dask DataFrame is
    returned, a partition per file (per block of a large raw file).

    Raises InputError, whose message is the command's and names the file, when a file
    cannot be read or parsed; ClusterError when the scheduler is lost, or when the cluster
    has had no workers for ``timeout`` seconds.
    """
    query = _query(
        patterns, max_mismatches, strand, degenerate, ignore_case, raw, bases, order
    )
    if client is None:
        client = _current_client()
    paths = expand(paths)
    # The command's messages; what a worker then fails to open, it cannot see.
    for path in paths:
        if is_local(path):
            check_readable(plain_path(path))
    block = _block_bytes(block_size)
    if not compute:
        return _lazy(paths, query, block, client, timeout)
    with Interrupts():
        if client is None:
            from korvane.dask._local import LocalThreads

            events = LocalThreads(_FILES_IN_FLIGHT, None).events(paths, query)
        else:
            from korvane.dask import _cluster

            events = _cluster.events(client, paths, query, block, timeout)
        return _frames.joined(list(_frames_of(events, query, paths)))


# Rows gathered into one frame at a time as they come: a frame of many rows is built
# faster than many small ones.
_FRAME_ROWS = 1 << 20


def _frames_of(
    events: Iterator[Event], query: RunOptions, paths: Sequence[str]
) -> Iterator[pandas.DataFrame]:
    """The run's rows as frames, in order; the first error is raised after the rows
    found before it. The run's tasks stop when this is left early."""
    batches: list[Any] = []
    files: list[str] = []  # each batch's file
    rows = 0
    file = 0  # the index in `paths` of the file whose rows come now
    try:
        for event in events:
            if isinstance(event, InputError):
                raise event
            if isinstance(event, FileEnd):
                file += 1
                continue
            assert isinstance(event, Rows)
            for kind, *values in event.items:
                if kind == "hits":
                    batches.append(values[0])
                    files.append(paths[file])
                    rows += len(values[0].start)
            if rows >= _FRAME_ROWS:
                yield _frames.frame(batches, query.names, files)
                batches, files, rows = [], [], 0
    finally:
        close = getattr(events, "close", None)
        if close is not None:
            close()
    if batches:
        yield _frames.frame(batches, query.names, files)


def _current_client() -> Any:
    """The current distributed client, or None (none, or no distributed)."""
    try:
        from korvane.dask import _cluster
    except ImportError:
        return None
    return _cluster.default_client()


def _lazy(
    paths: list[str], query: RunOptions, block: int, client: Any, timeout: float
) -> Any:
    """The lazy Dask DataFrame of `search(compute=False)`, a partition per file (a file's
    parts joined into it); the files are planned at once (by the workers with a client)."""
    import dask.dataframe as dd
    from dask.delayed import delayed

    from korvane.dask import _lazy as lazy
    from korvane.dask._plan import absolute, plan_file
    from korvane.dask._tasks import Sealed

    if client is not None:
        from korvane.dask import _cluster

        with Interrupts():
            watch = _cluster.Watch(client, timeout)
            plans = _cluster.plans(client, paths, query, block, watch, parts=False)
    else:
        plans = [
            plan_file(
                absolute(p),
                p,
                block,
                query.overlap,
                query.raw,
                split=query.order == "start",
                parts=False,
            )
            for p in paths
        ]
    partitions = []
    for plan in plans:
        if plan.error is not None:
            partitions.append(delayed(lazy.fail, pure=False)(plan.error))
        else:
            partitions.extend(
                delayed(lazy.frame, pure=False)(Sealed(t, query)) for t in plan.tasks
            )
    return dd.from_delayed(partitions, meta=_frames.empty(), verify_meta=False)
