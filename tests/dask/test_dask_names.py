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
