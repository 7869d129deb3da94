"""A real Dask cluster for the tests of korvane.dask: a LocalCluster with two worker
processes, started once and closed at the end. (Each test module skips itself when the
[dask] extra is not installed, so nothing here imports it at the top.)"""

import pytest


@pytest.fixture(scope="session")
def cluster():
    from dask_corpus import local_cluster

    with local_cluster() as cluster:
        yield cluster


@pytest.fixture(scope="session")
def client(cluster):
    import distributed

    with distributed.Client(cluster) as client:
        yield client


@pytest.fixture(scope="session")
def corpus(tmp_path_factory):
    """(folder, file paths in search order, patterns file) of the shared corpus."""
    from dask_corpus import write_corpus

    folder = tmp_path_factory.mktemp("corpus")
    paths, patterns = write_corpus(folder)
    return folder, [str(p) for p in paths], str(patterns)
