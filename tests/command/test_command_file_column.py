"""The file column: rows of several files whose records have the same names say which file
each came from (TSV and JSON lines, count lines too; BED keeps six fields), -H and
--no-filename force it either way, JSON lines carry each pattern's sequence, and
`search_files` batches carry the file's index with the paths."""

import gzip
import json

import pytest

import korvane
from command_helpers import fastq, parse
from command_helpers import korvane as search
from command_model import hits

PRIMER = b"ACGTTGCATGCAACGTTGCA"
READS_1 = [("r1", b"TT" + PRIMER + b"AA"), ("r2", b"GGGG"), ("r3", PRIMER[::-1])]
READS_2 = [
    ("r1", b"CC" + PRIMER),
    ("r2", b"A" + PRIMER),
    ("r3", b"C" + PRIMER[:-1] + b"G"),
]
ARGS = ["-m", "1", "-p", PRIMER.decode()]


@pytest.fixture
def files(tmp_path):
    one, two = tmp_path / "reads_1.fq", tmp_path / "reads_2.fq.gz"
    one.write_bytes(fastq(READS_1))
    two.write_bytes(gzip.compress(fastq(READS_2)))
    return one, two


def _model(files):
    rows = []
    for path, reads in zip(files, (READS_1, READS_2)):
        found = hits(reads, [(PRIMER.decode(), PRIMER)], 1)
        rows += [(str(path), *row) for row in found]
    return rows


@pytest.mark.parametrize("fmt", ["tsv", "jsonl"])
def test_rows_of_two_files_say_which_file(files, fmt):
    done = search(*ARGS, "--format", fmt, *files)
    assert (done.returncode, done.stderr) == (0, b"")
    lines = done.stdout.decode().splitlines()
    want = _model(files)
    assert len({row[1] for row in want}) < len(want)  # the record names collide
    if fmt == "tsv":
        assert lines[0].startswith("file\trecord\t")
        files_column = [line.split("\t", 1)[0] for line in lines[1:]]
        rest = "\n".join(line.split("\t", 1)[1] for line in lines[1:]) + "\n"
        rows = parse(
            b"record\tpattern\tstrand\tstart\tend\tmismatches\tmatched\n"
            + rest.encode(),
            "tsv",
        )
    else:
        objects = [json.loads(line) for line in lines]
        assert [list(o)[:4] for o in objects] == [
            ["file", "record", "pattern", "sequence"]
        ] * len(objects)
        assert {o["sequence"] for o in objects} == {PRIMER.decode()}
        files_column = [o["file"] for o in objects]
        rows = parse(
            "".join(
                json.dumps(
                    {k: v for k, v in o.items() if k not in ("file", "sequence")}
                )
                + "\n"
                for o in objects
            ).encode(),
            "jsonl",
        )
    assert [(f, *r) for f, r in zip(files_column, rows)] == want


def test_counts_and_the_forcing_options(files):
    one, two = files
    counted = search(*ARGS, "-c", one, two).stdout.decode().splitlines()
    assert counted[0].startswith("file\trecord\tpattern\tstrand\tcount")
    assert {line.split("\t")[0] for line in counted[1:]} == {str(one), str(two)}
    assert len(counted) == 1 + 2 * 3 * 2
    alone = search(*ARGS, one).stdout
    forced = search(*ARGS, "-H", one).stdout
    assert forced.decode().splitlines()[1:] == [
        f"{one}\t{line}" for line in alone.decode().splitlines()[1:]
    ]
    dropped = search(*ARGS, "--no-filename", one, two).stdout
    assert dropped == search(*ARGS, one).stdout + b"".join(
        search(*ARGS, two).stdout.splitlines(keepends=True)[1:]
    )
    bed = search(*ARGS, "--format", "bed", one, two).stdout.decode().splitlines()
    assert bed and all(len(line.split("\t")) == 6 for line in bed)
    conflict = search(*ARGS, "-H", "--no-filename", one)
    assert conflict.returncode == 2


def test_standard_input_is_named_dash(files):
    one, _ = files
    done = search(*ARGS, "-", one, input=fastq(READS_2))
    names = [line.split("\t")[0] for line in done.stdout.decode().splitlines()[1:]]
    found = [len(hits(r, [("p", PRIMER)], 1)) for r in (READS_2, READS_1)]
    assert names == ["-"] * found[0] + [str(one)] * found[1]


def test_the_sequence_with_a_pam(tmp_path):
    path = tmp_path / "g.fa"
    path.write_bytes(b">c\nTT" + PRIMER + b"TGG\n")
    done = search("-p", PRIMER.decode(), "--pam", "NGG", "--format", "jsonl", path)
    assert json.loads(done.stdout)["sequence"] == PRIMER.decode() + "NGG"


def test_search_files_batches_carry_the_file(files):
    got = [
        (batch.paths, batch.file.tolist(), batch.record.tolist(), batch.start.tolist())
        for batch in korvane.search_files(files, [PRIMER], 1)
    ]
    paths = tuple(map(str, files))
    rows = [(f, r, s) for batch_paths, fs, rs, ss in got for f, r, s in zip(fs, rs, ss)]
    assert {g[0] for g in got} == {paths}
    assert rows == [(paths.index(p), r, s) for p, r, _, _, s, *_ in _model(files)]
