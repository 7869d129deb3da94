"""korvane.dask.search's frames say which file each row came from, as the command's rows
do: the `file` column, the path as given, on the cluster and in the lazy frame."""

import pytest

pytest.importorskip("distributed")
pytest.importorskip("pandas")

from korvane import dask as kdask

PRIMER = b"ACGTTGCATGCAACGTTGCA"


def test_rows_of_files_whose_records_share_names(client, tmp_path):
    one, two = tmp_path / "one.fa", tmp_path / "two.fa"
    one.write_bytes(b">r1\nTT" + PRIMER + b"\n>r2\nGG" + PRIMER + b"\n")
    two.write_bytes(b">r1\nA" + PRIMER + b"A\n")
    paths = [str(one), str(two)]
    frame = kdask.search(paths, [PRIMER], 0, client=client)
    assert list(zip(frame.file, frame.record, frame.start)) == [
        (paths[0], "r1", 2),
        (paths[0], "r2", 2),
        (paths[1], "r1", 1),
    ]
    lazy = kdask.search(paths, [PRIMER], 0, client=client, compute=False)
    computed = lazy.compute().reset_index(drop=True)
    assert computed.file.tolist() == frame.file.tolist()
