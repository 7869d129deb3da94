"""One run behind every front end: the command, `korvane search --scheduler` (local:1 and a
cluster of worker processes), `korvane.dask.search` (on that cluster and in this process)
and `korvane.search_files` give the same rows, the same one-line error after the same
rows, and the same exit status, on a table of inputs (damaged ones and --raw too)."""

import contextlib
import gzip
import json

import pytest

distributed = pytest.importorskip("distributed")

import korvane as package  # noqa: E402
from command_helpers import fasta, fastq, korvane, parse  # noqa: E402
from dask_corpus import PATTERNS, PRIMER, frame_rows  # noqa: E402
from korvane import dask as kdask  # noqa: E402

_nothing = contextlib.nullcontext

_SEQUENCE = (b"ACGT" * 50 + PRIMER + b"TTGACA" * 40 + b"GAATTC") * 12


def _inputs(folder, corpus_paths):
    """Case name -> (files, extra command arguments)."""
    files = {
        "good.fa": fasta([("r1", _SEQUENCE), ("r2", b"AAAAAAAAAAGAATTC" * 3)], 70),
        "good.fa.gz": gzip.compress(fasta([("z1", _SEQUENCE * 3), ("z2", PRIMER)], 61)),
        "reads.fq": fastq([("q1", _SEQUENCE[:300]), ("q2", PRIMER + b"ACGT")]),
        # The third record's quality is short: the rows of records 1 and 2 come first.
        "third-bad.fq": fastq([("q1", _SEQUENCE[:300]), ("q2", PRIMER)])
        + b"@q3\n"
        + PRIMER
        + b"\n+\nIII\n"
        + fastq([("q4", PRIMER)]),
        # Rows of r1 and the start of r2 come before the binary byte.
        "damaged.fa": fasta([("r1", _SEQUENCE), ("r2", _SEQUENCE)], 70) + b"AC\x00GT\n",
        # Cut short: the records read whole before the cut give their rows.
        "cut.fa.gz": gzip.compress(fasta([(f"c{i}", _SEQUENCE) for i in range(8)], 70))[
            :-300
        ],
        # Bytes of every value with the primer in them, searched as one record.
        "blob.bin": bytes(range(256)) * 9 + (PRIMER + bytes(range(7, 250))) * 30,
    }
    for name, data in files.items():
        (folder / name).write_bytes(data)
    path = {name: str(folder / name) for name in files}
    small = ["--chunk-size", "1K"]
    return {
        "good FASTA": ([path["good.fa"]], []),
        "gzip FASTA, small chunks": ([path["good.fa.gz"]], small),
        "FASTQ": ([path["reads.fq"]], []),
        "FASTQ, third record bad": ([path["third-bad.fq"]], []),
        "damaged FASTA": ([path["damaged.fa"]], small),
        "damaged gzip FASTA": ([path["cut.fa.gz"]], []),
        "--raw, small chunks": ([path["blob.bin"]], ["--raw", *small]),
        "several files": (corpus_paths, []),
        "a failing file in the middle": (
            [path["good.fa"], path["third-bad.fq"], path["good.fa.gz"]],
            [],
        ),
    }


@pytest.fixture(scope="module")
def inputs(tmp_path_factory, corpus):
    return _inputs(tmp_path_factory.mktemp("identity"), corpus[1])


CASES = [
    "good FASTA",
    "gzip FASTA, small chunks",
    "FASTQ",
    "FASTQ, third record bad",
    "damaged FASTA",
    "damaged gzip FASTA",
    "--raw, small chunks",
    "several files",
    "a failing file in the middle",
]


@pytest.mark.parametrize("case", CASES)
def test_the_command_the_scheduler_and_the_dask_api_agree(client, corpus, inputs, case):
    _, _, patterns = corpus
    files, extra = inputs[case]
    args = ["-m", "2", "-f", patterns, *extra, *files]
    plain = korvane("--format", "jsonl", *args)
    assert plain.returncode in (0, 2)
    failing = plain.returncode == 2
    assert failing == ("bad" in case or "damaged" in case or "failing" in case), plain
    rows = parse(plain.stdout, "jsonl")
    assert len(rows) > 3  # rows before the error too
    for scheduler in ("local:1", client.scheduler.address):
        on_dask = korvane("--scheduler", scheduler, "--format", "jsonl", *args)
        assert (on_dask.returncode, on_dask.stdout, on_dask.stderr) == (
            plain.returncode,
            plain.stdout,
            plain.stderr,
        ), scheduler
    raw = "--raw" in extra
    # Small blocks where the command has small chunks: a file in parts or blocks.
    blocks = {"block_size": 1000} if "--chunk-size" in extra else {}
    for where in (client, None):
        with pytest.raises(kdask.InputError) if failing else _nothing() as caught:
            frame = kdask.search(files, PATTERNS, 2, client=where, raw=raw, **blocks)
            assert frame_rows(frame) == rows
        if failing:
            assert f"korvane: error: {caught.value}\n".encode() == plain.stderr
    sizes = {"chunk_size": 1024} if "--chunk-size" in extra else {}
    batches = package.search_files(files, [p for _, p in PATTERNS], 2, raw=raw, **sizes)
    found = []
    with pytest.raises(package.InputError) if failing else _nothing() as caught:
        for batch in batches:
            found += zip(
                batch.record,
                [PATTERNS[p][0] for p in batch.pattern],
                batch.strand,
                batch.start.tolist(),
                batch.end.tolist(),
                batch.mismatches.tolist(),
            )
    assert found == [row[:6] for row in rows]
    if failing:
        assert f"korvane: error: {caught.value}\n".encode() == plain.stderr


@pytest.mark.parametrize("fmt", ["tsv", "jsonl"])
@pytest.mark.parametrize(
    "case", ["several files", "FASTQ", "a failing file in the middle"]
)
def test_the_summary_on_dask_is_the_commands(client, corpus, inputs, case, fmt):
    _, _, patterns = corpus
    files, extra = inputs[case]
    args = ["--summary", "--format", fmt, "-m", "2", "-f", patterns, *extra, *files]
    plain = korvane(*args)
    for scheduler in ("local:1", "local:3", client.scheduler.address):
        on_dask = korvane("--scheduler", scheduler, *args)
        assert (on_dask.returncode, on_dask.stdout, on_dask.stderr) == (
            plain.returncode,
            plain.stdout,
            plain.stderr,
        ), scheduler
    if "failing" in case:
        assert plain.returncode == 2
        return
    # Each file's lines hold its rows' numbers: hits, and records with a hit.
    lines = plain.stdout.decode().splitlines()[1 if fmt == "tsv" else 0 :]
    summary = {}
    for line in lines:
        if fmt == "tsv":
            file, pattern, strand, hits, records, *by_mismatches = line.split("\t")
            assert sum(map(int, by_mismatches)) == int(hits)
        else:
            entry = json.loads(line)
            file, pattern, strand = entry["file"], entry["pattern"], entry["strand"]
            hits, records = entry["hits"], entry["records"]
        summary[file, pattern, strand] = (int(hits), int(records))
    expected = {}
    for file in files:
        found = parse(
            korvane("--format", "jsonl", "-m", "2", "-f", patterns, file).stdout,
            "jsonl",
        )
        for name, _ in PATTERNS:
            for strand in "+-":
                rows = [r for r in found if r[1:3] == (name, strand)]
                expected[file, name, strand] = (len(rows), len({r[0] for r in rows}))
    assert summary == expected
    assert sum(hits for hits, _ in summary.values()) > 5
