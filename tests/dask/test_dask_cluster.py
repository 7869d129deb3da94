"""`korvane search --scheduler` when the cluster, not an input, fails or differs from the
command's own process: a lost scheduler, workers all gone, workers in another folder or
without the command's files, Ctrl-C at a terminal; and no file left beside any input."""

import contextlib
import os
import shutil
import signal
import subprocess
import sys
import time

import pytest

distributed = pytest.importorskip("distributed")

from command_helpers import korvane  # noqa: E402
from dask_corpus import PATTERNS, PRIMER, local_cluster  # noqa: E402
from korvane import dask as kdask  # noqa: E402

# A cluster in a process of its own, so that a test can kill its scheduler.
SCHEDULER = """
import sys, time
if __name__ == "__main__":
    import distributed
    with distributed.LocalCluster(n_workers=1, threads_per_worker=1, processes=True,
                                  dashboard_address=":0") as cluster:
        print(cluster.scheduler_address, flush=True)
        time.sleep(600)
"""


def _search(*args, **popen):
    return subprocess.Popen(
        [
            sys.executable,
            "-m",
            "korvane",
            "search",
            "-m",
            "2",
            "-p",
            PRIMER.decode(),
            "--chunk-size",
            "1K",
            *map(str, args),
        ],
        stdout=subprocess.DEVNULL,
        stderr=subprocess.PIPE,
        **popen,
    )


def _running_tasks(address):
    with distributed.Client(address, timeout="10s") as client:
        return client.run_on_scheduler(
            lambda dask_scheduler: sum(
                t.state == "processing" for t in dask_scheduler.tasks.values()
            )
        )


def _wait_for(condition, seconds=60):
    deadline = time.monotonic() + seconds
    while not condition():
        assert time.monotonic() < deadline
        time.sleep(0.05)


@pytest.fixture
def long_fasta(tmp_path):
    """A record cut into some 30,000 blocks at --chunk-size 1K: a run of several seconds
    (3 MB of it took under a second once the rows were put in order natively)."""
    import random

    rng = random.Random(2)
    sequence = bytes(rng.choices(b"ACGT", k=3_000_000)) * 10
    path = tmp_path / "long.fa"
    path.write_bytes(
        b">long\n"
        + b"".join(sequence[i : i + 80] + b"\n" for i in range(0, len(sequence), 80))
    )
    return path


def test_a_lost_scheduler_is_one_error_line(tmp_path, long_fasta):
    # Dask's client logs the lost connection with tracebacks at its own logger's level.
    cluster = subprocess.Popen(
        [sys.executable, "-c", SCHEDULER],
        stdout=subprocess.PIPE,
        stderr=subprocess.DEVNULL,
        start_new_session=True,
        cwd=tmp_path,
    )
    try:
        address = cluster.stdout.readline().decode().strip()
        run = _search("--scheduler", address, long_fasta)
        _wait_for(lambda: _running_tasks(address) > 0)
        os.killpg(cluster.pid, signal.SIGKILL)
        assert run.wait(timeout=60) == 2
        assert run.stderr.read().decode() == (
            "korvane: error: the Dask cluster failed: lost the connection to the Dask "
            f"scheduler at {address}\n"
        )
    finally:
        with contextlib.suppress(ProcessLookupError):
            os.killpg(cluster.pid, signal.SIGKILL)
        cluster.wait()


def test_a_cluster_whose_workers_are_all_gone_fails_after_the_timeout(long_fasta):
    with local_cluster(workers=1) as cluster:
        run = _search(
            "--scheduler",
            cluster.scheduler_address,
            "--dask-timeout",
            "1.5",
            long_fasta,
        )
        _wait_for(lambda: _running_tasks(cluster.scheduler_address) > 0)
        cluster.scale(0)
        gone = time.monotonic()
        _wait_for(lambda: not cluster.workers)
        assert run.wait(timeout=60) == 2
        assert time.monotonic() - gone >= 1.5
        assert run.stderr.read().decode() == (
            f"korvane: error: the Dask cluster failed: the Dask cluster at "
            f"{cluster.scheduler_address} has had no workers for 1.5 s; giving up "
            "(--dask-timeout)\n"
        )


@pytest.mark.parametrize("value", ["0", "-1", "soon", "inf"])
def test_a_timeout_must_be_a_positive_number(value):
    result = korvane("--dask-timeout", value, "-p", "ACGT", "x.fa")
    assert result.returncode == 2
    assert (
        f"--dask-timeout: must be a positive number of seconds, not '{value}'".encode()
        in (result.stderr)
    )


def test_relative_paths_on_workers_started_in_another_folder(
    cluster, client, corpus, monkeypatch
):
    # The session's cluster was started in the test's folder, not the corpus's.
    folder, paths, patterns = corpus
    names = [os.path.relpath(p, folder) for p in paths]
    args = ["-m", "2", "-f", patterns, "--chunk-size", "1K", *names]
    plain = korvane(*args, cwd=folder)
    on_dask = korvane("--scheduler", cluster.scheduler_address, *args, cwd=folder)
    assert plain.returncode == 0 and plain.stdout.count(b"\n") > 100
    assert (on_dask.returncode, on_dask.stdout, on_dask.stderr) == (
        plain.returncode,
        plain.stdout,
        plain.stderr,
    )
    monkeypatch.chdir(folder)
    frame = kdask.search(names, PATTERNS, 2, client=client, block_size=1000)
    assert len(frame) == plain.stdout.count(b"\n") - 1


def test_a_file_the_workers_cannot_see(cluster, tmp_path):
    # /dev/fd/97 is this command's open file; in a worker's process it names nothing.
    (tmp_path / "r.fa").write_bytes(b">r\nACGT\n")
    with open(tmp_path / "r.fa", "rb") as held:
        os.dup2(held.fileno(), 97)
        try:
            result = subprocess.run(
                [
                    sys.executable,
                    "-m",
                    "korvane",
                    "search",
                    "-p",
                    "ACGT",
                    "--scheduler",
                    cluster.scheduler_address,
                    "/dev/fd/97",
                ],
                capture_output=True,
                pass_fds=(97,),
            )
        finally:
            os.close(97)
    assert result.returncode == 2
    assert result.stderr == (
        b"korvane: error: /dev/fd/97: not readable by the cluster's "
        b"workers (No such file or directory)\n"
    )


def test_ctrl_c_at_a_terminal_stops_a_local_run(long_fasta):
    # A terminal's Ctrl-C goes to the whole process group: local:N runs its tasks in the
    # command's own threads, which stop at once, the bar where they were. Nearly every
    # window is a hit (-m 19 of 20 bases), in four files: a run of seconds, writing rows
    # all along.
    run = _search(
        "--scheduler",
        "local:2",
        "-m",
        "19",
        "--progress",
        *[long_fasta] * 4,
        start_new_session=True,
    )
    import psutil

    process = psutil.Process(run.pid)
    _wait_for(lambda: process.num_threads() >= 3)  # its tasks' threads have started
    time.sleep(0.5)
    workers = process.children(recursive=True)
    assert workers == []  # no worker process to start, or to stop
    os.killpg(run.pid, signal.SIGINT)
    assert run.wait(timeout=30) == 130
    lines = run.stderr.read().decode().replace("\r", "\n").splitlines()
    assert lines[-1] == "Interrupted"
    assert all(line.startswith("korvane: ") for line in lines[:-1] if line), lines
    assert "100%" not in lines[-2]
    _gone, alive = psutil.wait_procs(workers, timeout=10)
    assert not alive


def _listing(folder):
    return sorted(
        (p.relative_to(folder), p.stat().st_size, p.stat().st_mtime_ns)
        for p in folder.rglob("*")
    )


def test_no_file_is_left_beside_any_input(client, corpus, tmp_path):
    folder = tmp_path / "inputs"
    shutil.copytree(corpus[0], folder)
    paths = sorted(str(p) for p in folder.iterdir() if p.name != "patterns.fa")
    before = _listing(folder)
    patterns = str(folder / "patterns.fa")
    for scheduler in (
        [],
        ["--scheduler", client.scheduler.address],
        ["--scheduler", "local:1"],
    ):
        result = korvane(
            *scheduler,
            "-m",
            "1",
            "-f",
            patterns,
            "--chunk-size",
            "1K",
            "-o",
            tmp_path / "out.tsv",
            *paths,
        )
        assert result.returncode == 0, result.stderr
    kdask.search(paths, PATTERNS, 1, client=client, block_size=1000)
    kdask.search(
        str(folder / "*.fa*"),
        PATTERNS,
        1,
        client=client,
        block_size=1000,
        compute=False,
    ).compute()
    assert _listing(folder) == before
