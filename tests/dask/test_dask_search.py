"""korvane.dask.search on a real LocalCluster: the one-process command's rows, blocks that
meet inside hits, a worker killed mid-run, and the command's errors."""

import gzip
import os
import signal
import threading
import time
from pathlib import Path

import pytest

distributed = pytest.importorskip("distributed")

from command_helpers import korvane, parse, peak_rss  # noqa: E402
from dask_corpus import (  # noqa: E402
    BLOCK,
    PATTERNS,
    PRIMER,
    frame_rows,
    local_cluster,
    raw_file,
    write_corpus,
)
from korvane import dask as kdask  # noqa: E402
from korvane.dask import _plan  # noqa: E402


def command_rows(*args):
    """Rows of the one-process command, 0-based half-open, matched as bytes."""
    result = korvane("--format", "jsonl", *args)
    assert result.returncode in (0, 1), result.stderr
    return parse(result.stdout, "jsonl")


@pytest.mark.parametrize(
    "block_size,strand",
    [(BLOCK, "both"), (97, "both"), (BLOCK, "reverse"), ("256MiB", "forward")],
)
def test_rows_equal_the_one_process_command(client, corpus, block_size, strand):
    _folder, paths, patterns = corpus
    expected = command_rows("-m", "2", "-f", patterns, "--strand", strand, *paths)
    frame = kdask.search(
        paths, PATTERNS, 2, client=client, block_size=block_size, strand=strand
    )
    assert frame_rows(frame) == expected
    assert len(expected) > 500


def test_blocks_meet_inside_hits(client, corpus):
    _, paths, _ = corpus
    big = paths[0]
    frame = kdask.search([big], PATTERNS, 2, client=client, block_size=BLOCK)
    # The block edges of the split record: hits straddle most of them.
    plan = _plan.plan_file(big, big, BLOCK, len(PRIMER) - 1, False)
    with open(big, "rb") as data:
        header = len(data.readline())
    # Cuts of the file's bytes, as bases of its one record (lines of 70 bases).
    edges = [
        task.segments[0][1] - header - (task.segments[0][1] - header) // 71
        for task in plan.tasks[:-1]
    ]
    assert len(edges) >= 25
    straddled = [e for e in edges if ((frame.start < e) & (frame.end > e)).any()]
    assert len(straddled) >= len(edges) // 2
    assert not os.path.exists(big + ".fai")  # nothing is written beside an input


def test_a_url_whose_index_cannot_be_written(client, corpus, tmp_path):
    big = tmp_path / "big.fa"
    big.write_bytes(Path(corpus[1][0]).read_bytes())
    (
        tmp_path / "big.fa.fai"
    ).mkdir()  # no index file can be written: it stays in memory
    expected = kdask.search(corpus[1][0], PATTERNS, 2, client=client, block_size=BLOCK)
    frame = kdask.search(f"file://{big}", PATTERNS, 2, client=client, block_size=BLOCK)
    assert frame_rows(frame) == frame_rows(expected)
    assert sorted(p.name for p in tmp_path.iterdir()) == ["big.fa", "big.fa.fai"]


def test_files_read_through_fsspec_urls(client, corpus):
    # local:// is opened through fsspec like a remote store, and is there for every worker.
    _, paths, _ = corpus
    expected = kdask.search(paths, PATTERNS, 2, client=client, block_size=BLOCK)
    frame = kdask.search(
        [f"local://{p}" for p in paths], PATTERNS, 2, client=client, block_size=BLOCK
    )
    assert frame_rows(frame) == frame_rows(expected)
    assert set(frame.record) >= {"chr1", "read0"}


@pytest.mark.parametrize("newer", [False, True])
def test_an_index_beside_the_file_is_neither_needed_nor_trusted(
    client, corpus, tmp_path, newer
):
    big = tmp_path / "big.fa"
    big.write_bytes(Path(corpus[1][0]).read_bytes())
    index = tmp_path / "big.fa.fai"
    header = len(big.read_bytes().split(b"\n")[0]) + 1
    index.write_text(f"chrX\t30000\t{header}\t70\t71\n")  # a wrong name
    stamp = big.stat().st_mtime + (100 if newer else -100)
    os.utime(index, (stamp, stamp))
    frame = kdask.search(str(big), PATTERNS, 2, client=client, block_size=BLOCK)
    assert frame_rows(frame) == command_rows("-m", "2", "-f", corpus[2], str(big))
    assert frame.record.unique().tolist() == ["chr1"]
    assert index.read_text() == f"chrX\t30000\t{header}\t70\t71\n"


def test_globs_and_the_lazy_frame(client, corpus):
    folder, _, _ = corpus
    expected = kdask.search(
        sorted(str(p) for p in folder.glob("*.fa")),
        PATTERNS,
        1,
        client=client,
        block_size=BLOCK,
    )
    lazy = kdask.search(
        str(folder / "*.fa"),
        PATTERNS,
        1,
        client=client,
        block_size=BLOCK,
        compute=False,
    )
    assert lazy.npartitions > 3
    computed = lazy.compute().reset_index(drop=True)
    assert frame_rows(computed) == frame_rows(expected)


def test_raw_files_in_blocks(client, tmp_path):
    blob = str(raw_file(tmp_path))
    expected = command_rows("--raw", "-m", "2", "-p", PRIMER.decode(), blob)
    frame = kdask.search(blob, [PRIMER], 2, client=client, block_size=BLOCK, raw=True)
    assert frame_rows(frame) == expected
    assert len(expected) > 200  # the forward-strand half of the planted primers


def test_bases_rule_and_u_on_both_strands_as_the_command(client, tmp_path):
    """bases=True over records with N runs, lower case and RNA, a pattern with U and one
    with N: the command's --bases rows on both strands."""
    genome = bytearray(
        PRIMER * 30 + b"N" * 50 + PRIMER.lower().replace(b"t", b"u") * 20
    )
    genome[40:45] = b"NNNNN"
    path = tmp_path / "genome.fa"
    path.write_bytes(b">g\n" + bytes(genome) + b"\n>r\n" + bytes(genome[::-1]) + b"\n")
    patterns = [PRIMER.replace(b"T", b"U"), PRIMER[:8] + b"N" + PRIMER[9:]]
    expected = command_rows(
        "--bases", "-m", "2", *(f"-p{p.decode()}" for p in patterns), str(path)
    )
    frame = kdask.search(
        str(path), patterns, 2, client=client, block_size=BLOCK, bases=True
    )
    assert frame_rows(frame) == expected
    assert {row[2] for row in expected} == {"+", "-"} and len(expected) > 100


def test_searches_that_cannot_mean_what_they_say_warn(client, tmp_path):
    path = tmp_path / "genome.fa"
    path.write_bytes(b">g\nACGTACGTTCTAGG\n")
    with pytest.warns(UserWarning) as said:
        kdask.search(str(path), [b"TCYAG", b"ACG", b"acgt"], 3, client=client)
    assert [str(w.message) for w in said] == [
        "pattern 'TCYAG' holds IUPAC codes other than A C G T U (Y), which match only the "
        "same byte here; pass degenerate=True to read them as codes",
        "every window of 'ACG' matches: max_mismatches 3 is at or above its length, 3",
        "patterns hold lowercase letters (the first: 'acgt') and the search is "
        "case-sensitive, so they match only lowercase text; pass ignore_case=True to ignore "
        "case",
    ]
    with pytest.raises(ValueError, match=r"^bases and degenerate cannot be combined"):
        kdask.search(
            str(path), [b"ACGT"], 0, client=client, bases=True, degenerate=True
        )


def _bad_files(folder):
    """(name, bytes) of inputs the command rejects; each is large enough to be split."""
    sequence = b"ACGT" * 700
    return {
        "not-fasta.fa": b"hello\n>r\n" + sequence + b"\n",
        "binary.fa": b">r\n" + sequence + b"\n" + sequence[:60] + b"\x00\x01\n",
        "truncated.fa.gz": gzip.compress(b">r\n" + sequence + b"\n")[:-12],
        "crlf-binary.fa": b">r \xc2\xb5\r\n" + sequence + b"\r\nAC\x00\r\n",
        "short-quality.fq": b"@r\n" + sequence + b"\n+\nIIII\n",
    }


@pytest.mark.parametrize(
    "case",
    [
        "missing",
        "directory",
        "not-fasta.fa",
        "binary.fa",
        "truncated.fa.gz",
        "crlf-binary.fa",
        "short-quality.fq",
    ],
)
def test_a_bad_file_fails_with_the_command_message(client, corpus, tmp_path, case):
    _folder, paths, patterns = corpus
    for name, data in _bad_files(tmp_path).items():
        (tmp_path / name).write_bytes(data)
    bad = {"missing": str(tmp_path / "no-such.fa"), "directory": str(tmp_path)}.get(
        case, str(tmp_path / case)
    )
    files = [paths[1], bad, paths[0]]
    result = korvane("-m", "1", "-f", patterns, *files)
    assert result.returncode == 2
    message = result.stderr.decode().removeprefix("korvane: error: ").rstrip("\n")
    assert bad in message
    with pytest.raises(kdask.InputError) as caught:
        kdask.search(files, PATTERNS, 1, client=client, block_size=BLOCK)
    assert str(caught.value) == message
    with pytest.raises(kdask.InputError) as caught:
        kdask.search(
            files, PATTERNS, 1, client=client, block_size=BLOCK, compute=False
        ).compute()
    assert str(caught.value) == message


def test_a_worker_killed_mid_run_has_its_tasks_run_again(tmp_path):
    # The rows of a task whose worker is killed as it streams them come once: the task
    # runs again elsewhere, and what it sends again is skipped.
    paths, patterns = write_corpus(tmp_path)
    big = str(paths[0])
    expected = command_rows("-m", "2", "-f", str(patterns), big)
    with local_cluster() as cluster, distributed.Client(cluster) as client:
        pids = client.run(os.getpid)
        victim = sorted(pids)[0]
        found = {}
        # About 300 parts: the run lasts long enough to be caught in the middle.
        run = threading.Thread(
            target=lambda: found.update(
                frame=kdask.search(
                    [big], PATTERNS, 2, client=client, block_size=BLOCK // 10
                )
            )
        )
        run.start()
        deadline = time.monotonic() + 60
        while not client.processing().get(victim) and time.monotonic() < deadline:
            time.sleep(0.005)
        os.kill(pids[victim], signal.SIGKILL)
        assert run.is_alive(), "the run ended before the worker was killed"
        run.join(timeout=120)
        assert frame_rows(found["frame"]) == expected
        assert pids[victim] not in client.run(os.getpid).values()


def _dense(folder, bases):
    """A FASTA record of one base repeated: every window of a run of that base hits."""
    path = folder / "dense.fa"
    path.write_bytes(b">dense\n" + b"A" * bases + b"\n")
    return path


def test_a_large_result_comes_back_from_worker_processes(client, tmp_path):
    # 1.6 M rows from one file: they stream back from the worker a batch at a time (a
    # result fetched whole, pickled again at every slow fetch, never came).
    path = _dense(tmp_path, 1_600_011)
    frame = kdask.search(str(path), ["A" * 12], 0, client=client, strand="forward")
    counted = korvane("-c", "-m", "0", "-p", "A" * 12, "--strand", "forward", path)
    assert counted.stdout.split()[-1] == b"1600000"
    assert len(frame) == 1_600_000
    assert frame.start.is_monotonic_increasing and frame.start.iloc[-1] == 1_599_999
    assert set(frame.matched.iloc[[0, -1]]) == {"A" * 12}


def _worker_peaks(client):
    """Each worker's peak resident memory since the last reset, and its memory now."""

    def read():
        with open("/proc/self/status") as status:
            fields = dict(line.split(":", 1) for line in status)
        return [int(fields[k].split()[0]) * 1024 for k in ("VmHWM", "VmRSS")]

    return client.run(read)


def test_a_dense_run_keeps_each_worker_within_the_one_process_bound(
    cluster, client, tmp_path
):
    # 6 M rows in two parts (held whole on a worker, some 400 MB): each worker grows no
    # more than the one-process command takes in all, as rows leave in batches.
    path = _dense(tmp_path, 6_000_011)
    args = ["-m", "0", "-p", "A" * 12, "--chunk-size", "4M", "-o", os.devnull]
    one_process = peak_rss(*args, path, timeout=60)
    # The same search of a small file first: the workers' imports and prepared search
    # are not the run's to count.
    (tmp_path / "small").mkdir()
    small = _dense(tmp_path / "small", 10_000)
    warm = korvane("--scheduler", cluster.scheduler_address, *args, small)
    assert warm.returncode == 0, warm.stderr

    def reset_peak():
        with open("/proc/self/clear_refs", "w") as refs:
            refs.write("5")

    client.run(reset_peak)
    before = _worker_peaks(client)
    done = korvane("--scheduler", cluster.scheduler_address, *args, path)
    assert done.returncode == 0, done.stderr
    for address, (peak, _) in _worker_peaks(client).items():
        grown = peak - before[address][1]
        assert grown <= one_process, (address, grown, one_process)
