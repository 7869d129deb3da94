import os
import sys
from pathlib import Path

import pytest
from hypothesis import HealthCheck, settings

sys.path.insert(0, str(Path(__file__).parent))

# The command turns an unexpected exception into one error line; the tests' commands (child
# processes inherit this) show its traceback instead.
os.environ.setdefault("KORVANE_TRACEBACK", "1")

# CI runs the same examples every time; KORVANE_HYPOTHESIS_PROFILE=quick trims the
# example count for the extra per-kernel runs.
_in_ci = bool(os.environ.get("CI"))
settings.register_profile(
    "korvane",
    max_examples=200,
    deadline=None,
    suppress_health_check=[HealthCheck.too_slow],
    **({"derandomize": True, "database": None} if _in_ci else {}),
)
settings.register_profile(
    "quick", parent=settings.get_profile("korvane"), max_examples=25
)
settings.load_profile(os.environ.get("KORVANE_HYPOTHESIS_PROFILE", "korvane"))


def pytest_configure(config):
    config.addinivalue_line(
        "markers", "long_input: a sequence past 4 GiB (see README.md, Test)"
    )


def pytest_sessionstart(session):
    # A per-path run whose path the module does not take would test another
    # path under that one's name.
    import korvane

    requested = os.environ.get("KORVANE_KERNEL")
    if requested and korvane.kernel() != requested:
        raise pytest.UsageError(
            f"KORVANE_KERNEL={requested!r}, but the searches run {korvane.kernel()} "
            f"(this CPU runs {', '.join(korvane.kernels())})"
        )


def pytest_collection_modifyitems(config, items):
    # The Dask tests leave a distributed client's threads running in this
    # process, which would disturb the allocation counts of the leak checks:
    # they run last.
    items.sort(key=lambda item: Path(str(item.fspath)).parent.name == "dask")
