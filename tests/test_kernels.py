"""The model comparisons once more on every instruction-set path other than the
one this run uses: KORVANE_KERNEL forces a path for a whole process."""

import os
import subprocess
import sys
from pathlib import Path

import pytest

HERE = Path(__file__).parent
KERNELS = ["avx512", "avx2", "scalar"]  # best first


def cpu_flags():
    try:
        with open("/proc/cpuinfo") as cpuinfo:
            for line in cpuinfo:
                if line.startswith("flags"):
                    return set(line.split(":", 1)[1].split())
    except OSError:
        pass
    return set()


def supported(kernel, flags):
    needs = {
        "scalar": set(),
        "avx2": {"avx2", "bmi2"},
        "avx512": {"avx512f", "avx512bw", "avx512vl", "bmi2"},
    }[kernel]
    return needs <= flags


def kernel_of_this_run(flags):
    forced = os.environ.get("KORVANE_KERNEL")
    if forced in KERNELS and supported(forced, flags):
        return forced
    return next(k for k in KERNELS if supported(k, flags))


@pytest.mark.parametrize("kernel", KERNELS)
def test_kernel(kernel):
    flags = cpu_flags()
    if not supported(kernel, flags):
        pytest.skip(f"this CPU has no {kernel}")
    if kernel == kernel_of_this_run(flags):
        pytest.skip(f"{kernel} is the kernel of this run")
    result = subprocess.run(
        [
            sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider",
            str(HERE / "test_examples.py"), str(HERE / "test_properties.py"),
        ],
        env={**os.environ, "KORVANE_KERNEL": kernel, "KORVANE_HYPOTHESIS_PROFILE": "quick"},
        cwd=HERE.parent, capture_output=True, text=True, timeout=600,
    )
    assert result.returncode == 0, result.stdout[-5000:] + result.stderr[-2000:]
