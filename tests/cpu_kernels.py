"""Old name of the instruction-set helpers, kept for tests written against it;
new tests import them from support."""

from support import KERNELS, kernel_of_this_run, skip_unless_supported, supported  # noqa: F401
