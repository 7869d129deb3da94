"""Record names that are no UTF-8 reach korvane.dask's frames, eager and lazy, and their
Parquet files as the command's record column writes them."""

import pytest

distributed = pytest.importorskip("distributed")
pandas = pytest.importorskip("pandas")
pytest.importorskip("pyarrow")

from korvane import dask as kdask  # noqa: E402
from odd_names import command_records, write_odd_files  # noqa: E402


@pytest.mark.parametrize("compute", [True, False], ids=["frame", "lazy"])
@pytest.mark.parametrize("kind", ["fasta", "raw"])
def test_frames_and_parquet_take_odd_names(client, tmp_path, compute, kind):
    fasta, raw = write_odd_files(tmp_path)
    path = fasta if kind == "fasta" else raw
    found = kdask.search(
        path, [b"ACGTACGT"], 0, client=client, compute=compute, raw=kind == "raw"
    )
    found.to_parquet(tmp_path / "hits.parquet")
    back = pandas.read_parquet(tmp_path / "hits.parquet")
    expected = command_records(path, *(["--raw"] if kind == "raw" else []))
    assert back["record"].tolist() == expected
    frame = found if compute else found.compute()
    assert frame["record"].tolist() == expected


def test_an_unnamed_record_cut_into_parts_is_named_as_the_command_names_it(
    cluster, tmp_path
):
    """A record under a bare '>' long enough for a cluster to search it in parts: every
    part's rows name it `unnamed`, as the command's do (BED's first field included)."""
    from command_helpers import korvane

    (tmp_path / "bare.fa").write_bytes(
        b">\n" + b"ACGTTTTT" * 50_000 + b"\n>x\nACGTTTTTACG\n"
    )
    for form in ("tsv", "bed"):
        args = ["--format", form, "--chunk-size", "64K", "-p", "ACGTTTTTACG"]
        alone = korvane(*args, tmp_path / "bare.fa")
        parted = korvane(
            "--scheduler", cluster.scheduler_address, *args, tmp_path / "bare.fa"
        )
        assert parted.stdout == alone.stdout
        records = {line.split(b"\t")[0] for line in alone.stdout.splitlines()}
        assert records - {b"record"} == {b"unnamed", b"x"}
