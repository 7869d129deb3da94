"""The joint scan: the few patterns of a set that the rolling scan searches on their
own (a pattern and its reverse complement, say) counted in one pass over the text.
Each pattern's starts and mismatch counts against the plain model, on every
instruction-set path (each in a child process), under every match rule, with exact
regions, for lengths on both sides of a word (64) and of the longest the pass takes
(256), budgets on both sides of each bit width of the count, texts across the pass's
blocks of 4096 alignments, and the parallel driver's chunks (windows cut at a
start limit)."""

import json
import random
from functools import cache

import numpy as np
import pytest

import korvane
import rule_model
from cpu_kernels import KERNELS, package_answers, skip_unless_supported

CHILD = """
import json, sys
import korvane
from korvane import _api
out = []
for rule, patterns, text, k, exact, threads, chunk in json.load(sys.stdin):
    patterns = [bytes.fromhex(p) for p in patterns]
    options = {rule: True} if rule != "exact" else {}
    if exact is not None:
        options["exact"] = [slice(*region) for region in exact]
    _api._set_chunk_size(chunk)
    found = korvane.find_many(patterns, bytes.fromhex(text), k, threads=threads,
                              return_mismatches=True, **options)
    out.append([[s.tolist(), c.tolist()] for s, c in found])
json.dump([korvane.kernel(), out], sys.stdout)
"""


@cache
def _mismatch_table(rule):
    """mismatch[p, t]: whether text byte t misses pattern byte p under the rule (for
    the pattern bytes the rule takes)."""
    options = {rule: True} if rule != "exact" else {}
    taken = [ord(c) for c in rule_model.IUPAC] if rule == "degenerate" else range(128)
    table = np.ones((256, 256), bool)
    for p in taken:
        for byte in (p, ord(chr(p).lower())):
            table[byte] = [
                not rule_model.matches(byte, t, **options) for t in range(256)
            ]
    return table


def _model(rule, pattern, text, k, region):
    """(starts, mismatches) of every window with at most k mismatches outside the
    exact region and none inside it."""
    m, n = len(pattern), len(text)
    if m > n:
        return [], []
    table = _mismatch_table(rule)
    codes = np.frombuffer(text, np.uint8)
    counted = np.zeros(n - m + 1, np.int64)
    blocked = np.zeros(n - m + 1, bool)
    begin, end = region or (0, 0)
    for q, byte in enumerate(pattern):
        missed = table[byte][codes[q : q + n - m + 1]]
        if begin <= q < end:
            blocked |= missed
        else:
            counted += missed
    starts = np.flatnonzero((counted <= k) & ~blocked)
    return starts.tolist(), counted[starts].tolist()


ALPHABETS = {
    "exact": b"ACGT",
    "ignore_case": b"ACGTacgt",
    "degenerate": b"ACGTacgtNn-",
    "bases": b"ACGTUacgtuNn-",
}
PATTERN_BYTES = {
    "exact": b"ACGTN",
    "ignore_case": b"ACGTacgtN",
    "degenerate": b"ACGTRYNacgtn",
    "bases": b"ACGTUacgtN-",
}


def _near_copy(rng, text, m, rule, changes):
    """A window of the text with some positions changed: hits at about k."""
    if m > len(text):
        return bytes(rng.choices(PATTERN_BYTES[rule], k=m))
    at = rng.randrange(len(text) - m + 1)
    pattern = bytearray(text[at : at + m])
    if rule == "degenerate":
        pattern = bytearray(b if b in b"ACGTacgt" else ord("N") for b in pattern)
    for q in rng.sample(range(m), min(changes, m)):
        pattern[q] = rng.choice(PATTERN_BYTES[rule])
    return bytes(pattern)


def _case(rng, rule, lengths, n, k, with_exact):
    text = bytes(rng.choices(ALPHABETS[rule], k=n))
    patterns = [_near_copy(rng, text, m, rule, rng.randrange(k + 2)) for m in lengths]
    if rule in ("exact", "degenerate") and len(patterns) > 1:
        # A pattern and its reverse complement, as the command's two strands.
        patterns[1] = korvane.reverse_complement(patterns[0])
    exact = None
    if with_exact:
        exact = []
        for m in lengths:
            begin = rng.randrange(m)
            exact.append([begin, rng.randrange(begin, m + 1)])
    return rule, patterns, text, k, exact


def _cases():
    rng = random.Random(21)
    cases = []
    for rule in ALPHABETS:
        # Lengths across a word and the longest the pass takes (a pattern of 257
        # bytes is scanned alone beside the others); budgets across the count's
        # bit widths (k = 0, 1, 2-3, 4-7, 8-15, and 16, past the pass).
        for lengths, n, k in [
            ([20, 20], 9000, 2),
            ([1, 2, 7], 300, 0),
            ([63, 64, 65, 64], 5000, 1),
            ([127, 128, 129], 4400, 3),
            ([255, 256, 257, 40], 4600, 7),
            ([30, 30, 30], 8300, 15),
            ([20, 24], 2000, 16),
            ([12] * 8 + [13, 14], 4200, 4),
            ([50, 50], 40, 2),
        ]:
            for with_exact in (False, True):
                cases.append((*_case(rng, rule, lengths, n, k, with_exact), 1, None))
        # Windows cut at the chunks' start limits by the parallel driver.
        cases.append((*_case(rng, rule, [20, 20], 6000, 2, False), 4, 777))
    return cases


CASES = _cases()


@pytest.mark.parametrize("kernel", KERNELS)
def test_each_pattern_as_the_model_gives_it(kernel):
    skip_unless_supported(kernel)
    payload = json.dumps(
        [
            [rule, [p.hex() for p in patterns], text.hex(), k, exact, threads, chunk]
            for rule, patterns, text, k, exact, threads, chunk in CASES
        ]
    )
    ran, found = package_answers(kernel, CHILD, payload)
    assert ran == kernel
    hits = 0
    for (rule, patterns, text, k, exact, _, _), results in zip(CASES, found):
        regions = exact or [None] * len(patterns)
        for pattern, region, (starts, counts) in zip(patterns, regions, results):
            expected = _model(rule, pattern, text, k, region)
            assert [starts, counts] == list(expected), (rule, len(pattern), k, region)
            hits += len(starts)
    assert hits > 1000  # the cases hold hits near and at the budget


def test_the_set_keeps_its_strategy():
    """The joint scan is how the rolling scan's patterns are searched: the set still
    names their strategy as the scan."""
    # Past 32 bases, which the short-pattern bitmap takes, with pieces of 8.
    pattern = b"ACGTTGCAACGGATCCATGA" * 2
    prepared = korvane.Patterns([pattern, korvane.reverse_complement(pattern)], 4)
    assert prepared._set.strategies == ("scan", "scan")
