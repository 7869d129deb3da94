"""Which of the module's instruction-set paths this CPU runs, decided from
/proc/cpuinfo by the same rule the module applies."""

import os

import pytest

KERNELS = ["avx512", "avx2", "scalar"]  # best first

KERNEL_FLAGS = {
    "scalar": set(),
    "avx2": {"avx2", "bmi2"},
    "avx512": {"avx512f", "avx512bw", "avx512vl", "bmi2"},
}


def cpu_flags():
    try:
        with open("/proc/cpuinfo") as cpuinfo:
            for line in cpuinfo:
                if line.startswith("flags"):
                    return set(line.split(":", 1)[1].split())
    except OSError:
        pass
    return set()


def supported(kernel, flags=None):
    return KERNEL_FLAGS[kernel] <= (cpu_flags() if flags is None else flags)


def skip_unless_supported(kernel):
    if not supported(kernel):
        pytest.skip(f"this CPU does not run the {kernel} kernel")


def kernel_of_this_run():
    """The kernel KORVANE_KERNEL forces, where supported, else the best one."""
    flags = cpu_flags()
    forced = os.environ.get("KORVANE_KERNEL")
    if forced in KERNEL_FLAGS and supported(forced, flags):
        return forced
    return next(k for k in KERNELS if supported(k, flags))
