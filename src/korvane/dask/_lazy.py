"""The tasks of `korvane.dask.search(compute=False)`'s lazy DataFrame: each gives its
partition's frame (a file's, or a raw block's), wherever Dask runs it."""

from __future__ import annotations

import os
from typing import TYPE_CHECKING, Any

from korvane._readers import InputError
from korvane._sinks import Collect
from korvane.dask import _frames
from korvane.dask._tasks import Done, Output, Sealed, run_task

if TYPE_CHECKING:
    import pandas


def _threads() -> int:
    """The threads of the Dask worker running the task, or all CPUs outside one."""
    try:
        from korvane.dask._cluster import worker_threads
    except ImportError:
        return len(os.sched_getaffinity(0))
    return worker_threads()


def _frame(output: Output, sink: Collect, names: Any, label: str) -> pandas.DataFrame:
    if isinstance(output, InputError):
        raise output
    assert isinstance(output, Done)
    if output.error is not None:
        raise output.error
    batches = sink.batches()
    return _frames.frame(batches, names, [label] * len(batches))


def frame(sealed: Sealed) -> pandas.DataFrame:
    """A whole file's or a raw block's rows (partitions cannot mend a FASTA file's parts
    after one another, so such a file is one task)."""
    task, query = sealed.values
    sink = Collect()
    output = run_task(task, query, sink, _threads())
    return _frame(output, sink, query.names, task.label)


def fail(error: InputError) -> pandas.DataFrame:
    raise error
