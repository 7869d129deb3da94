"""`korvane search --scheduler`: the one-process command's output and errors, and Ctrl-C."""

import random
import signal
import subprocess
import sys
import time

import psutil
import pytest

distributed = pytest.importorskip("distributed")

from command_helpers import korvane  # noqa: E402
from dask_corpus import PRIMER, raw_file  # noqa: E402

CASES = {
    "tsv, small blocks": ["-m", "2", "--chunk-size", "1K"],
    "counts, reverse strand": [
        "-m",
        "1",
        "-c",
        "--strand",
        "reverse",
        "--chunk-size",
        "1K",
    ],
    "bed, forward strand": ["--format", "bed", "--strand", "forward"],
    "jsonl, no hit": ["--format", "jsonl", "-p", "CCCCCCCCCCCCCCCCCCCCCCCC"],
    "bases rule": ["--bases", "-m", "2", "--chunk-size", "1K"],
}


@pytest.mark.parametrize("case", CASES)
def test_output_equals_the_one_process_command(cluster, corpus, case):
    _, paths, patterns = corpus
    args = CASES[case] + (["-f", patterns] if "-p" not in CASES[case] else []) + paths
    plain = korvane(*args)
    on_dask = korvane("--scheduler", cluster.scheduler_address, *args)
    assert (
        plain.returncode == 1 if "no hit" in case else plain.stdout.count(b"\n") > 100
    )
    assert (on_dask.returncode, on_dask.stdout, on_dask.stderr) == (
        plain.returncode,
        plain.stdout,
        plain.stderr,
    )


def test_local_cluster_writes_the_same_file(tmp_path, corpus):
    _, paths, patterns = corpus
    blob = str(raw_file(tmp_path))
    args = ["-m", "2", "--chunk-size", "1K", "-f", patterns]
    plain = korvane(*args, "-o", tmp_path / "plain.tsv", *paths)
    on_dask = korvane(
        "--scheduler", "local:2", *args, "-o", tmp_path / "dask.tsv", *paths
    )
    assert (
        (on_dask.returncode, on_dask.stderr)
        == (plain.returncode, plain.stderr)
        == (0, b"")
    )
    assert (tmp_path / "dask.tsv").read_bytes() == (tmp_path / "plain.tsv").read_bytes()
    raw = ["--raw", "-m", "2", "--chunk-size", "1K", "-p", PRIMER.decode(), blob]
    assert korvane("--scheduler", "local:2", *raw).stdout == korvane(*raw).stdout


@pytest.mark.parametrize(
    "extra", [[], ["-c"], ["--order", "pattern"], ["--summary", "--format", "jsonl"]]
)
def test_a_raw_file_in_blocks_on_a_cluster(cluster, tmp_path, extra):
    # Blocks of 1 KiB: the rows (in either order) and the counts of the file's one record
    # come out as the one-process command writes them.
    blob = str(raw_file(tmp_path))
    args = ["--raw", "-m", "2", "--chunk-size", "1K", *extra]
    args += ["-p", PRIMER.decode(), "-p", PRIMER[:9].decode(), blob]
    plain = korvane(*args)
    on_dask = korvane("--scheduler", cluster.scheduler_address, *args)
    assert plain.returncode == 0 and plain.stdout.count(b"\n") > 1
    assert (on_dask.returncode, on_dask.stdout, on_dask.stderr) == (
        plain.returncode,
        plain.stdout,
        plain.stderr,
    )


@pytest.mark.parametrize(
    "bad", [b"hello\n>r\nACGT\n", b">r\n" + b"ACGT" * 300 + b"\n\x00\n"]
)
def test_a_bad_file_fails_the_run_and_leaves_the_output_alone(
    cluster, corpus, tmp_path, bad
):
    _, paths, patterns = corpus
    (tmp_path / "bad.fa").write_bytes(bad)
    out = tmp_path / "out.tsv"
    out.write_bytes(b"old\n")
    files = [paths[0], str(tmp_path / "bad.fa"), paths[1]]
    plain = korvane("-f", patterns, "--chunk-size", "1K", *files)
    on_dask = korvane(
        "--scheduler",
        cluster.scheduler_address,
        "-f",
        patterns,
        "--chunk-size",
        "1K",
        "-o",
        out,
        *files,
    )
    assert plain.returncode == on_dask.returncode == 2
    assert on_dask.stderr == plain.stderr
    assert on_dask.stderr.startswith(
        b"korvane: error: " + str(tmp_path / "bad.fa").encode()
    )
    assert out.read_bytes() == b"old\n"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["bad.fa", "out.tsv"]


def test_the_progress_bar_reaches_the_corpus_size(cluster, corpus):
    _, paths, patterns = corpus
    args = ["-m", "1", "-f", patterns, "--chunk-size", "1K", *paths]
    on_dask = korvane("--scheduler", cluster.scheduler_address, "--progress", *args)
    assert on_dask.stdout == korvane(*args).stdout
    last = on_dask.stderr.decode().replace("\r", "\n").split("\n")[-2]
    assert last.startswith("korvane: 100%")


@pytest.mark.parametrize(
    "scheduler, files, message",
    [
        (None, [], b"--scheduler cannot read standard input; name the files"),
        (
            "local:0",
            ["r.fa"],
            b"--scheduler local:N needs a number of workers N >= 1, not 'local:0'",
        ),
        (
            "local:two",
            ["r.fa"],
            b"--scheduler local:N needs a number of workers N >= 1, not 'local:two'",
        ),
    ],
)
def test_a_refused_scheduler_writes_nothing(
    cluster, tmp_path, scheduler, files, message
):
    (tmp_path / "r.fa").write_bytes(b">r\nACGT\n")
    result = korvane(
        "--scheduler",
        scheduler or cluster.scheduler_address,
        "-p",
        "ACGT",
        *(str(tmp_path / name) for name in files),
        input=b">r\nACGT\n",
    )
    assert (result.returncode, result.stdout, result.stderr) == (
        2,
        b"",
        b"korvane: error: " + message + b"\n",
    )


@pytest.fixture(scope="module")
def long_record(tmp_path_factory):
    """A record cut into some 3,000 blocks at --chunk-size 1K: a run of several seconds."""
    path = tmp_path_factory.mktemp("long") / "long.fa"
    rng = random.Random(2)
    sequence = bytes(rng.choices(b"ACGT", k=3_000_000))
    path.write_bytes(
        b">long\n"
        + b"".join(sequence[i : i + 80] + b"\n" for i in range(0, len(sequence), 80))
    )
    return str(path)


def _start(*args):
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
            *args,
        ],
        stdout=subprocess.DEVNULL,
        stderr=subprocess.PIPE,
    )


def _wait_for(condition, seconds=30):
    deadline = time.monotonic() + seconds
    while not condition():
        assert time.monotonic() < deadline
        time.sleep(0.02)


def _scheduler_tasks(client):
    return client.run_on_scheduler(lambda dask_scheduler: len(dask_scheduler.tasks))


def test_ctrl_c_cancels_the_tasks_of_a_cluster(cluster, client, long_record):
    run = _start("--scheduler", cluster.scheduler_address, long_record)
    # A window of tasks runs ahead of the one being written, not all 3,000 at once.
    _wait_for(lambda: _scheduler_tasks(client) > 0)
    time.sleep(0.3)
    assert 0 < _scheduler_tasks(client) <= 8
    run.send_signal(signal.SIGINT)
    assert run.wait(timeout=30) == 130
    assert run.stderr.read() == b"Interrupted\n"
    _wait_for(lambda: _scheduler_tasks(client) == 0, seconds=10)


def test_ctrl_c_stops_a_local_run(long_record):
    # Nearly every window is a hit (-m 19 of 20 bases), in four files: a run of seconds
    # in local:2's threads, writing rows all along.
    run = _start("--scheduler", "local:2", "-m", "19", *[long_record] * 4)
    process = psutil.Process(run.pid)
    _wait_for(lambda: process.num_threads() >= 3)  # its tasks' threads have started
    workers = process.children(recursive=True)
    assert workers == []  # no worker process to start, or to stop
    time.sleep(0.5)
    run.send_signal(signal.SIGINT)
    assert run.wait(timeout=30) == 130
    assert run.stderr.read() == b"Interrupted\n"
    _gone, alive = psutil.wait_procs(workers, timeout=10)
    assert not alive


@pytest.mark.parametrize("kind, name", [("fasta", "cut.fa.gz"), ("fastq", "cut.fq.xz")])
def test_damaged_compressed_input_keeps_the_rows_read_whole(
    cluster, tmp_path, kind, name
):
    from damaged_inputs import PATTERN, cut_file

    cut, whole = cut_file(kind, "gzip" if name.endswith("gz") else "xz")
    (tmp_path / name).write_bytes(cut)
    (tmp_path / "whole").write_bytes(whole)
    expected = korvane("-p", PATTERN.decode(), "whole", cwd=tmp_path)
    plain = korvane("-p", PATTERN.decode(), tmp_path / name)
    on_dask = korvane(
        "--scheduler",
        cluster.scheduler_address,
        "-p",
        PATTERN.decode(),
        tmp_path / name,
    )
    compression = "gzip" if name.endswith("gz") else "xz"
    # The whole records' rows, then those found in the record the damage cuts (streamed).
    assert plain.stdout.startswith(expected.stdout)
    assert (on_dask.returncode, on_dask.stdout, on_dask.stderr.decode()) == (
        2,
        plain.stdout,
        f"korvane: error: {tmp_path / name}: truncated {compression} data (the file ends too "
        "early)\n",
    )


def test_standard_output_past_a_file_size_limit_fails_the_run(cluster, tmp_path):
    import resource

    def limit():
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (2**20, 2**20))

    (tmp_path / "one.fa").write_bytes(b">big\n" + b"ACGTTT" * 100_000 + b"\n")
    with open(tmp_path / "out.tsv", "wb") as out:
        result = subprocess.run(
            [
                sys.executable,
                "-m",
                "korvane",
                "search",
                "--scheduler",
                cluster.scheduler_address,
                "-p",
                "ACGT",
                tmp_path / "one.fa",
            ],
            stdout=out,
            stderr=subprocess.PIPE,
            preexec_fn=limit,
            timeout=120,
        )
    assert (result.returncode, result.stderr.decode()) == (
        2,
        "korvane: error: cannot write standard output: File too large\n",
    )


def _closed_early(*args):
    """Run the command with standard output a pipe closed after its first line (`| head -1`);
    its exit status and standard error."""
    run = subprocess.Popen(
        [sys.executable, "-m", "korvane", "search", *map(str, args)],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
    )
    run.stdout.readline()
    run.stdout.close()
    return run.wait(timeout=60), run.stderr.read()


def _to_a_full_device(*args):
    with open("/dev/full", "wb") as full:
        result = korvane(*args, stdout=full)
    return result.returncode, result.stderr


@pytest.mark.parametrize("output", [_closed_early, _to_a_full_device])
@pytest.mark.parametrize("scheduler", ["local:2", "cluster"])
def test_an_output_that_fails_ends_the_run_as_in_the_command(
    cluster, tmp_path, output, scheduler
):
    # Nearly every window a hit (-m 19 of 20 bases): some 12 MB of rows, far more than a
    # pipe holds.
    rng = random.Random(3)
    (tmp_path / "dense.fa").write_bytes(
        b">dense\n" + bytes(rng.choices(b"ACGT", k=100_000)) + b"\n"
    )
    args = ["-m", "19", "-p", PRIMER.decode(), tmp_path / "dense.fa"]
    plain = output(*args)
    address = cluster.scheduler_address if scheduler == "cluster" else scheduler
    assert output("--scheduler", address, *args) == plain
    assert plain == (
        (0, b"")
        if output is _closed_early
        else (
            2,
            b"korvane: error: cannot write standard output: No space left on device\n",
        )
    )
