"""Record names that are no UTF-8 (and names with a backslash or a control byte) reach
search_files' batches, pandas and Parquet as the command's record column writes them."""

import gzip
import shutil
import subprocess

import pytest

import korvane
from command_helpers import korvane as run_korvane
from odd_names import HEADERS, command_records, write_odd_files


@pytest.fixture
def odd(tmp_path):
    return write_odd_files(tmp_path)


@pytest.mark.parametrize("kind", ["fasta", "raw"])
def test_batches_give_the_command_s_record_column(odd, kind):
    path = odd[0] if kind == "fasta" else odd[1]
    extra = ["--raw"] if kind == "raw" else []
    batches = list(korvane.search_files(path, [b"ACGTACGT"], 0, raw=kind == "raw"))
    records = [name for batch in batches for name in batch.record.tolist()]
    assert records == command_records(path, *extra)
    if kind == "fasta":
        assert sorted(set(records)) == sorted(text for _, text in HEADERS)
    for name in records:
        name.encode("utf-8")  # valid UTF-8 text, no surrogates


def test_to_pandas_and_parquet_take_them(odd, tmp_path):
    pandas = pytest.importorskip("pandas")
    pytest.importorskip("pyarrow")
    frames = [b.to_pandas() for b in korvane.search_files(odd[0], [b"ACGTACGT"], 0)]
    frame = pandas.concat(frames, ignore_index=True)
    frame.to_parquet(tmp_path / "hits.parquet")
    back = pandas.read_parquet(tmp_path / "hits.parquet")
    assert back["record"].tolist() == command_records(odd[0])


# A header with no name (a bare '>' or '@', or spaces alone) in each way a file is read:
# mapped, a stream, FASTQ checked whole, FASTQ parsed by dnaio (a name after '+').
UNNAMED_FILES = {
    "mapped.fa": b">\nTTACGTACGTTT\n>  \t\nACGTACGT\n>x\nACGTACGT\n",
    "stream.fa.gz": gzip.compress(b">\nTTACGTACGTTT\n> \nACGTACGT\n>x\nACGTACGT\n"),
    "whole.fq": b"@\nTTACGTACGTTT\n+\nIIIIIIIIIIII\n@ x\nACGTACGT\n+\nIIIIIIII\n"
    b"@x\nACGTACGT\n+\nIIIIIIII\n",
    "dnaio.fq": b"@\nTTACGTACGTTT\n+\nIIIIIIIIIIII\n@ \nACGTACGT\n+ \nIIIIIIII\n"
    b"@x\nACGTACGT\n+x\nIIIIIIII\n",
}


@pytest.mark.parametrize("name", UNNAMED_FILES)
def test_a_record_without_a_name_is_unnamed_in_every_format(tmp_path, name):
    """Every row of such a record names it `unnamed`, in each format, in search_files'
    batches and on the Dask path: the first field of a BED line may not be empty, which
    bedtools refuses."""
    path = tmp_path / name
    path.write_bytes(UNNAMED_FILES[name])
    expected = ["unnamed", "unnamed", "x"]
    args = ["--strand", "forward", "-p", "ACGTACGT", path]
    tsv, bed = run_korvane(*args), run_korvane("--format", "bed", *args)
    assert [line.split(b"\t")[0].decode() for line in tsv.stdout.splitlines()] == [
        "record",
        *expected,
    ]
    assert [
        line.split(b"\t")[0].decode() for line in bed.stdout.splitlines()
    ] == expected
    assert command_records(str(path), "--strand", "forward") == expected
    batches = korvane.search_files(str(path), [b"ACGTACGT"], 0, strand="forward")
    assert [r for batch in batches for r in batch.record.tolist()] == expected
    if shutil.which("bedtools"):
        merged = subprocess.run(
            "bedtools sort -i - | bedtools merge -i -",
            shell=True,
            input=bed.stdout,
            capture_output=True,
        )
        assert merged.stderr == b""
        assert merged.stdout.splitlines() == [b"unnamed\t0\t10", b"x\t0\t8"]
