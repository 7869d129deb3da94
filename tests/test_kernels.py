"""The model comparisons once more on every instruction-set path other than the
one this run uses: KORVANE_KERNEL forces a path for a whole process."""

import os
import subprocess
import sys
from pathlib import Path

import pytest

from cpu_kernels import KERNELS, kernel_of_this_run, skip_unless_supported

HERE = Path(__file__).parent


@pytest.mark.parametrize("kernel", KERNELS)
def test_kernel(kernel):
    skip_unless_supported(kernel)
    if kernel == kernel_of_this_run():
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
