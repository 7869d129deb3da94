"""Fixtures of the package's tests."""

import pytest

from korvane import _api


@pytest.fixture
def chunk_size():
    """Forces chunks of the given number of window starts for one test."""

    def force(starts):
        _api._set_chunk_size(starts)

    yield force
    _api._set_chunk_size(None)
