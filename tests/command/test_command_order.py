"""Row order through `korvane search`: by start (the default, written as the search goes)
or `--order pattern` (a record's rows held until it ends, in a temporary file past a bound),
on every reader and across chunk edges; and the memory a dense search holds."""

import gzip
import os
import random
import select
import subprocess
import sys
import threading

import pytest

from command_helpers import (
    fasta,
    fastq,
    korvane,
    limit_files_to_a_mebibyte,
    parse,
    peak_rss,
)
from command_model import hits

PATTERNS = [(p.decode(), p) for p in (b"ACGTTGCATG", b"ACGT", b"GAATTC")]
ARGS = ["-m", "1", *(arg for _, p in PATTERNS for arg in ("-p", p.decode()))]


def _records(seed=4):
    rng = random.Random(seed)
    return [
        (
            f"r{i}",
            bytes(rng.choice(b"ACGT") for _ in range(rng.choice([0, 9, 150, 700]))),
        )
        for i in range(12)
    ]


RECORDS = _records()
CASES = {
    "mapped FASTA, small chunks": (
        "in.fa",
        fasta(RECORDS, 60),
        ["--chunk-size", "100"],
    ),
    "gzip FASTA, small chunks": (
        "in.fa.gz",
        gzip.compress(fasta(RECORDS, 61)),
        ["--chunk-size", "100"],
    ),
    "FASTQ": ("in.fq", fastq([r for r in RECORDS if r[1]]), []),
    "raw, small chunks": (
        "in.bin",
        b"".join(s for _, s in RECORDS),
        ["--raw", "--chunk-size", "64"],
    ),
}


@pytest.mark.parametrize("order", ["start", "pattern"])
@pytest.mark.parametrize("case", CASES)
def test_rows_in_either_order(tmp_path, case, order):
    name, data, extra = CASES[case]
    path = tmp_path / name
    path.write_bytes(data)
    result = korvane(*ARGS, *extra, "--order", order, path)
    assert result.returncode == 0, result.stderr
    if "--raw" in extra:
        records, strands = [(str(path), data)], ("+",)
    else:
        records, strands = (
            [r for r in RECORDS if r[1] or "FASTQ" not in case],
            ("+", "-"),
        )
    expected = hits(records, PATTERNS, 1, strands, order=order)
    assert parse(result.stdout, "tsv") == expected
    assert len(expected) > 100


def test_pattern_order_through_a_temporary_file(tmp_path, monkeypatch):
    from korvane import _run, _strands
    from korvane._output import rows_of
    from korvane._sinks import Collect

    monkeypatch.setattr(_run, "SPILL_BYTES", 0)  # every held run goes to the file
    monkeypatch.setattr(_run, "BATCH_ROWS", 7)
    path = tmp_path / "in.fa"
    path.write_bytes(fasta(RECORDS, 60))
    options = _run.RunOptions(
        tuple(n for n, _ in PATTERNS),
        tuple(p for _, p in PATTERNS),
        1,
        chunk_size=100,
        order="pattern",
    )
    run = _run.Run(_strands.PatternSearch.of(options, 1), Collect(), "pattern")
    _run.search_paths(run, [str(path)], options)
    rows = [
        tuple(row)
        for batch in run.sink.batches()
        for row in rows_of(batch, options.names)
    ]
    assert rows == hits(RECORDS, PATTERNS, 1, order="pattern")


def test_a_hit_at_every_position_stays_within_the_chunk_budget(tmp_path):
    """1.5 M rows from one record: the rows go out as they are found, so memory follows
    the chunk size, not the number of hits (held whole, they took some 500 bytes each)."""
    rng = random.Random(2)
    path = tmp_path / "dense.fa"
    path.write_bytes(
        fasta([("dense", bytes(rng.choice(b"ACGT") for _ in range(1_500_000)))])
    )
    args = ["--strand", "forward", "--format", "bed", "-m", "8", "-p", "ACGTACGT", path]
    small = peak_rss("--chunk-size", "1M", *args)
    large = peak_rss("--chunk-size", "64M", *args)
    # The larger chunk holds more hits at a time (some 130 to 190 MB), the smaller a few.
    assert small < 100 * 2**20 and 2 * small < large, (small, large)


def _dense_input(kind, size):
    """(file bytes, extra arguments): `size` random bases as one raw file, or as FASTQ
    reads of 150 bases."""
    bases = bytes(b"ACGT"[byte & 3] for byte in range(256))
    text = os.urandom(size).translate(bases)
    if kind == "raw":
        return text, ["--raw"]
    reads = [(f"r{i}", text[i : i + 150]) for i in range(0, size, 150)]
    return fastq(reads), []


@pytest.mark.parametrize("kind", ["raw", "fastq"])
def test_a_dense_file_is_searched_a_stretch_at_a_time(tmp_path, kind):
    """A file whose every window is a hit (12 M rows), raw or FASTQ, is searched in
    stretches cut to the density of its hits, so memory follows the chunk size (searched a
    piece or a FASTQ buffer at a time, the raw hits took 1.7 GB, the FASTQ ones 440 MB)."""
    path = tmp_path / "dense"
    content, extra = _dense_input(kind, 12_000_000)
    path.write_bytes(content)
    args = [*extra, "-q", "--strand", "forward", "--format", "bed"]
    args += ["-m", "8", "-p", "ACGTACGT", path]
    small = peak_rss("--chunk-size", "1M", *args)
    large = peak_rss("--chunk-size", "64M", *args)
    assert small < 100 * 2**20 and large < 350 * 2**20, (small, large)


@pytest.mark.parametrize(("extra", "most"), [(["-c"], 400), ([], 500)])
def test_one_dense_long_read_is_searched_a_stretch_at_a_time(tmp_path, extra, most):
    """One FASTQ read of 24 MiB whose every window is a hit (24 M rows) is cut into
    stretches of its sequence, as a FASTA record is: memory stays within a few hundred
    MB, counted or written (searched whole, the read took 2.3 GB with -c, 3.3 GB with
    rows)."""
    size = 24 << 20
    path = tmp_path / "long.fq"
    with open(path, "wb") as out:
        out.write(b"@long\n" + b"A" * size + b"\n+\n" + b"I" * size + b"\n")
    args = [*extra, "-q", "--strand", "forward", "--format", "tsv" if extra else "bed"]
    peak = peak_rss(*args, "-m", "0", "-p", "AAAAAAAA", path)
    assert peak < most * 10**6, peak


def _spilling_run(tmp_path, **child):
    """`--order pattern` over one record whose held rows (1.5 M) pass the spill bound,
    with TMPDIR a folder of tmp_path's (or given in `child`'s env)."""
    rng = random.Random(2)
    path = tmp_path / "dense.fa"
    path.write_bytes(
        fasta([("dense", bytes(rng.choice(b"ACGT") for _ in range(1_500_000)))])
    )
    env = {**os.environ, "TMPDIR": str(child.pop("tmpdir"))}
    return subprocess.run(
        [
            *(sys.executable, "-m", "korvane", "search", "--order", "pattern", "-q"),
            *("--strand", "forward", "--format", "bed", "-m", "8", "-p", "ACGTACGT"),
            str(path),
        ],
        stdout=subprocess.DEVNULL,
        stderr=subprocess.PIPE,
        env=env,
        **child,
    )


@pytest.mark.parametrize("way", ["full disk", "file size limit"])
def test_a_temporary_file_that_cannot_be_written_is_an_error(request, tmp_path, way):
    """The held rows spill to TMPDIR: where it is full (or the file may not grow), one
    line naming the folder and the system's reason, status 2."""
    if way == "full disk":
        folder = request.getfixturevalue("tiny_disk")
        done = _spilling_run(tmp_path, tmpdir=folder)
        reason = "No space left on device"
    else:
        folder = tmp_path
        done = _spilling_run(
            tmp_path, tmpdir=folder, preexec_fn=limit_files_to_a_mebibyte
        )
        reason = "File too large"
    assert (done.returncode, done.stderr.decode()) == (
        2,
        f"korvane: error: cannot write a temporary file in {folder}: {reason}\n",
    )


def test_a_cut_fastq_gives_every_row_before_the_damage_when_hits_are_dense(tmp_path):
    """Dense hits cut a buffer's records into several searches: when the read that filled
    the buffer failed, the records before the damage still give all their rows (those of
    the records decompressed whole), then the error."""
    import zlib

    content, _ = _dense_input("fastq", 150 * 2000)
    cut = gzip.compress(content)[:-5000]
    (tmp_path / "cut.fq.gz").write_bytes(cut)
    decompressed = zlib.decompressobj(31).decompress(cut)
    lines = decompressed.split(b"\n")[:-1]  # the last one is not whole
    whole = b"".join(line + b"\n" for line in lines[: len(lines) // 4 * 4])
    (tmp_path / "whole.fq").write_bytes(whole)
    args = ["--chunk-size", "64K", "-q", "-m", "8", "-p", "ACGTACGT"]
    expected = korvane(*args, "whole.fq", cwd=tmp_path)
    damaged = korvane(*args, "cut.fq.gz", cwd=tmp_path)
    assert expected.returncode == 0 and expected.stdout.count(b"\n") > 100_000
    assert damaged.stdout == expected.stdout
    assert (damaged.returncode, damaged.stderr.decode()) == (
        2,
        "korvane: error: cut.fq.gz: truncated gzip data (the file ends too early)\n",
    )


def test_the_first_rows_come_out_while_the_input_goes_on(tmp_path):
    """Rows are written as each stretch is searched: the first ones reach the output while
    standard input (a pipe we keep open) has more of the same record to come, as
    `| head -3` needs."""
    child = subprocess.Popen(
        [
            sys.executable,
            "-m",
            "korvane",
            "search",
            "-p",
            "ACGTTGCATG",
            "--chunk-size",
            "64K",
            "-",
        ],
        stdin=subprocess.PIPE,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
    )
    line = b"ACGTTGCATGAC" * 5 + b"\n"
    more = threading.Event()

    def feed():  # in a thread: the child's rows fill their pipe while it reads
        child.stdin.write(
            b">long\n" + line * 20_000
        )  # 1.2 MB, some 100,000 rows so far
        child.stdin.flush()
        more.wait(120)
        child.stdin.write(line * 10)
        child.stdin.close()

    feeder = threading.Thread(target=feed)
    feeder.start()
    try:
        ready, _, _ = select.select([child.stdout], [], [], 60)
        assert ready, "no rows before the input ended"
        first = child.stdout.readline() + child.stdout.readline()
    finally:
        more.set()
    assert first == (
        b"record\tpattern\tstrand\tstart\tend\tmismatches\tmatched\n"
        b"long\tACGTTGCATG\t+\t1\t10\t0\tACGTTGCATG\n"
    )
    rest = child.stdout.read()
    feeder.join()
    assert child.wait(timeout=60) == 0
    assert (first + rest).count(b"\n") == 1 + 5 * 20_010
