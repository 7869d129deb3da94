"""A search that takes a known while on this run's instruction-set path: the
rolling scan with a long pattern costs about m nanoseconds per text byte on
the scalar path and m / 80 on the vector ones."""

from cpu_kernels import kernel_of_this_run

PATTERN_LENGTH = 2048


def long_search_arguments(seconds: float) -> tuple[bytes, bytearray, int]:
    """(pattern, text, max_mismatches) for an lp search of at least `seconds`
    on one thread, with no hit."""
    per_byte_ns = PATTERN_LENGTH * (1.0 if kernel_of_this_run() == "scalar" else 1 / 80)
    n = int(seconds * 1e9 / per_byte_ns)
    pattern = bytes(range(256)) * (PATTERN_LENGTH // 256)
    return pattern, bytearray(b"ACGT" * (n // 4 + 1)), 3
