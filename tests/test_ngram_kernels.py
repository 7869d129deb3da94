"""The n-gram pair on every kernel, against the model, on inputs built to hit the
vector paths' edges: lengths around the 32- and 64-byte steps, pieces of length
1, 2, 3 ..., tiny alphabets, all byte values, 0x00/0xff heavy data, windows
that all match.

The kernel is fixed once per process, so each one runs in a child process."""

import json
import os
import random
import subprocess
import sys

import pytest

from cpu_kernels import KERNELS, skip_unless_supported
from model import has_match, ngrams_starts

LENGTHS = [0, 1, 2, 3, 15, 16, 17, 31, 32, 33, 63, 64, 65, 95, 96, 97, 127, 128, 129, 200, 257]

CHILD = """
import json, sys
import _korvane as kv
cases = json.loads(sys.stdin.read())
out = []
for sub, seq, k in cases:
    sub, seq = bytes.fromhex(sub), bytes.fromhex(seq)
    out.append([kv.korvane_find_near_matches_ngrams_byteslike(sub, seq, k),
                kv.korvane_has_near_matches_ngrams_byteslike(sub, seq, k)])
print(json.dumps(out))
"""


def _bytes(rng, n, style):
    if style == "dna":
        return bytes(rng.choice(b"ACGT") for _ in range(n))
    if style == "ab":
        return bytes(rng.choice(b"ab") for _ in range(n))
    if style == "same":
        return b"x" * n
    if style == "extremes":
        return bytes(rng.choice((0, 0xFF, 0xFF, 0xFE, rng.randrange(256))) for _ in range(n))
    return bytes(rng.randrange(256) for _ in range(n))


def _cases():
    rng = random.Random(20240613)
    styles = ["dna", "ab", "same", "extremes", "bytes"]
    cases = []
    for i in range(700):
        style = styles[i % len(styles)]
        n = rng.choice(LENGTHS) + rng.randrange(3) if i % 3 else rng.randrange(400)
        sequence = _bytes(rng, n, style)
        m = rng.choice([1, 2, 3, 4, 5, 6, 8, 10, 12, 20, 24, 31, 32, 33, 40, 64, 65, 70])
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
    cases += [(b"x" * 20, b"x" * 3000, 2), (b"\xff" * 9, b"\xff" * 1000 + b"\x00" * 100, 1)]
    return cases


CASES = _cases()


@pytest.fixture(scope="module")
def expected():
    return [[ngrams_starts(s, q, k), has_match(s, q, k)] for s, q, k in CASES]


@pytest.mark.parametrize("kernel", KERNELS)
def test_kernel_matches_model(kernel, expected):
    skip_unless_supported(kernel)
    payload = json.dumps([[s.hex(), q.hex(), k] for s, q, k in CASES])
    env = dict(os.environ, KORVANE_KERNEL=kernel)
    result = subprocess.run(
        [sys.executable, "-c", CHILD], input=payload, env=env, capture_output=True, text=True,
        check=True)
    got = json.loads(result.stdout)
    for (s, q, k), want, have in zip(CASES, expected, got):
        assert have == want, (kernel, s, len(q), k)
