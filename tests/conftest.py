import importlib.util
import os
import signal
from pathlib import Path

import pytest
from hypothesis import HealthCheck, settings

TESTS = Path(__file__).resolve().parent

# The command turns an unexpected exception into one error line; the tests' commands (child
# processes inherit this) show its traceback instead.
os.environ.setdefault("KORVANE_TRACEBACK", "1")

# A suite started by nohup or as a background job of a script inherits SIGINT and SIGHUP
# ignored, and so would every child: the signal tests' commands would never see them.
for _number in (signal.SIGINT, signal.SIGHUP, signal.SIGTERM):
    if signal.getsignal(_number) == signal.SIG_IGN:
        signal.signal(
            _number,
            signal.default_int_handler if _number == signal.SIGINT else signal.SIG_DFL,
        )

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
    # Only tests/support is on the import path (pyproject.toml). A test folder
    # importable under its own name would stand in for a library of that name
    # (tests/dask for dask, when run from inside tests/ without the extra).
    for folder in sorted(p for p in TESTS.iterdir() if p.is_dir()):
        if not folder.name.isidentifier() or folder.name.startswith("_"):
            continue
        found = importlib.util.find_spec(folder.name)
        if found is None:
            continue
        places = [found.origin] if found.has_location else []
        places += list(found.submodule_search_locations or [])
        if any(Path(place).resolve().is_relative_to(TESTS) for place in places):
            raise pytest.UsageError(
                f"`import {folder.name}` finds the test folder {folder}: run pytest "
                "from the project's folder, with nothing of tests/ on the import path "
                "but tests/support"
            )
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
