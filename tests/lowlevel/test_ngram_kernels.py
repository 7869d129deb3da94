"""The n-gram pair on every kernel, against the model, on inputs built to hit the
vector paths' edges: lengths around the 32- and 64-byte steps, pieces of length
1, 2, 3 ..., tiny alphabets, all byte values, 0x00/0xff heavy data, windows
that all match.

Each kernel runs in a child process (support.answers_on_kernel)."""

import random

import pytest

from cpu_kernels import KERNELS, answers_on_kernel, skip_unless_supported
from korvane_functions import WIDTH_LENGTHS, find_ngrams, has_ngrams
from model import has_match, ngrams_starts

LENGTHS = [0, *WIDTH_LENGTHS, 200, 257]


def _bytes(rng, n, style):
    if style == "dna":
        return bytes(rng.choice(b"ACGT") for _ in range(n))
    if style == "ab":
        return bytes(rng.choice(b"ab") for _ in range(n))
    if style == "same":
        return b"x" * n
    if style == "extremes":
        return bytes(
            rng.choice((0, 0xFF, 0xFF, 0xFE, rng.randrange(256))) for _ in range(n)
        )
    return bytes(rng.randrange(256) for _ in range(n))


def _cases():
    rng = random.Random(20240613)
    styles = ["dna", "ab", "same", "extremes", "bytes"]
    cases = []
    for i in range(700):
        style = styles[i % len(styles)]
        n = rng.choice(LENGTHS) + rng.randrange(3) if i % 3 else rng.randrange(400)
        sequence = _bytes(rng, n, style)
        m = rng.choice(
            [1, 2, 3, 4, 5, 6, 8, 10, 12, 20, 24, 31, 32, 33, 40, 64, 65, 70]
        )
        if n >= m and i % 2:
            at = rng.randrange(n - m + 1)
            sub = bytearray(sequence[at : at + m])
            for _ in range(rng.randrange(4)):
                sub[rng.randrange(m)] = _bytes(rng, 1, style)[0]
            subsequence = bytes(sub)
        else:
            subsequence = _bytes(rng, m, style)
        k = rng.randrange(m + 2) if i % 5 == 0 else rng.randrange(min(m, 6))
        cases.append((subsequence, sequence, k))
    # Long runs where the vector steps go on for a while, and every window matches.
    dna = _bytes(rng, 5000, "dna")
    cases += [(dna[1234:1266], dna, 2), (dna[777:841], dna, 3), (dna[10:34], dna, 0)]
    cases += [
        (b"x" * 20, b"x" * 3000, 2),
        (b"\xff" * 9, b"\xff" * 1000 + b"\x00" * 100, 1),
    ]
    return cases


CASES = _cases()


@pytest.fixture(scope="module")
def expected():
    return [[ngrams_starts(s, q, k), has_match(s, q, k)] for s, q, k in CASES]


@pytest.mark.parametrize("kernel", KERNELS)
def test_kernel_matches_model(kernel, expected):
    skip_unless_supported(kernel)
    got = answers_on_kernel(kernel, (find_ngrams, has_ngrams), CASES)
    for (s, q, k), want, have in zip(CASES, expected, got):
        assert have == want, (kernel, s, len(q), k)
