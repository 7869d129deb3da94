"""Which of the module's instruction-set paths this CPU runs, as the built module
itself reports it (its private _kernels and _kernel attributes)."""

import pytest

import _korvane

# Every path the module has, best first; the ones this CPU lacks are skipped
# visibly rather than left out.
KERNELS = ["avx512", "avx2", "scalar"]


def supported(kernel):
    return kernel in _korvane._kernels


def skip_unless_supported(kernel):
    if not supported(kernel):
        pytest.skip(f"this CPU does not run the {kernel} kernel")


def kernel_of_this_run():
    """The kernel the searches of this process use."""
    return _korvane._kernel
