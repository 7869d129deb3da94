"""Record names that are no UTF-8 (and names with a backslash or a control byte) reach
search_files' batches, pandas and Parquet as the command's record column writes them."""

import pytest

import korvane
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
