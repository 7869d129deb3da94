"""The lp search on every kernel at the sizes where the vector passes change course:
partial registers and groups at the end of the sequence, the subsequence lengths
around 255 where lane counts are flushed into the counter ring, and searches big
enough for the AVX-512 kernel to take its 512-bit pass.

Each kernel runs in a child process (support.answers_on_kernel); its answers are
compared with the plain model where that is quick, and with the scalar kernel
everywhere."""

import random
from functools import cache

import pytest

from cpu_kernels import KERNELS, answers_on_kernel, skip_unless_supported
from korvane_functions import WIDTH_LENGTHS, find_lp, has_lp
from model import lp_starts

# Above this many byte comparisons the model is too slow; the scalar kernel decides.
MODEL_WORK_LIMIT = 150_000


def _case(rnd, m, alignments, alphabet, k):
    subsequence = bytes(rnd.choice(alphabet) for _ in range(m))
    sequence = bytearray(rnd.choice(alphabet) for _ in range(m + alignments - 1))
    # Near copies put some counts right at k.
    for _ in range(3):
        at = rnd.randrange(alignments)
        for q in range(m):
            if rnd.random() < 0.9:
                sequence[at + q] = subsequence[q]
    return subsequence, bytes(sequence), k


@cache
def _cases():
    rnd = random.Random(3)
    dna, high_bytes = b"ACGT", bytes([0x00, 0x7F, 0x80, 0xFF])
    cases = []
    # Register (32, 64 lanes) and group (256, 1024 alignments) boundaries.
    for m in (m for m in WIDTH_LENGTHS if m <= 65):
        for alignments in (
            1,
            2,
            31,
            32,
            33,
            63,
            64,
            65,
            255,
            256,
            257,
            1023,
            1024,
            1025,
            1100,
        ):
            alphabet = high_bytes if (m + alignments) % 3 == 0 else dna
            k = rnd.choice([0, 1, m // 4, m // 2, m - 1])
            cases.append(_case(rnd, m, alignments, alphabet, min(k, m - 1)))
    # Lane counts flushed into the ring every 255 bytes; two letters keep the
    # counts near m / 2, so k there splits the windows.
    for m in (254, 255, 256, 257, 300, 511, 512, 513, 1024, 1100):
        for alignments in (1, 31, 64, 65, 256, 300, 1025, 2100):
            k = rnd.choice([m // 2 - 8, m // 2, m // 2 + 8, m - 1])
            cases.append(_case(rnd, m, alignments, b"ab", k))
    # Counts near m: a lane count that wrapped at 256, or read as signed, shows here.
    for m in (130, 255, 256, 257, 511, 512, 600):
        for alignments in (64, 300, 1100):
            subsequence, sequence, _ = _case(rnd, m, alignments, b"ab", 0)
            sequence = bytes(c if rnd.random() < 4 / m else ord("z") for c in sequence)
            cases.append((subsequence, sequence, m - 1 - rnd.randrange(3)))
    # Enough work for the 512-bit pass, with every kind of tail behind it.
    for m, alignments in (
        (16, 8200),
        (32, 4096),
        (32, 4161),
        (64, 2049),
        (100, 1400),
        (255, 600),
        (256, 1100),
        (300, 1030),
    ):
        cases.append(_case(rnd, m, alignments, dna if m < 200 else b"ab", m // 3))
    return cases


@cache
def _answers(kernel):
    return answers_on_kernel(kernel, (find_lp, has_lp), _cases())


@pytest.mark.parametrize("kernel", KERNELS)
def test_kernel_answers_match_the_model_and_the_scalar_kernel(kernel):
    skip_unless_supported(kernel)
    answers, plain = _answers(kernel), _answers("scalar")
    for (subsequence, sequence, k), (found, has), (plain_found, _) in zip(
        _cases(), answers, plain
    ):
        case = f"m={len(subsequence)} n={len(sequence)} k={k}"
        if len(subsequence) * len(sequence) <= MODEL_WORK_LIMIT:
            assert found == lp_starts(subsequence, sequence, k), case
        assert found == plain_found, case
        assert has is bool(found), case
