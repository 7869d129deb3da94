"""The short-pattern bitmap: sets of patterns of bases up to 32 long with few
mismatches, both strands, and under the degenerate rule guides with a PAM of codes
in an exact region at either end. Every hit and mismatch count held to the plain
model on random sets (lengths 8-32, so keys of several lengths; k 0-4; sizes that
take each stride; duplicates, reverse complements, exact regions, N, U, other
bytes and lower case in the text) on every instruction-set path, in tiny chunks
and on threads; the dense case; where the strategy is taken and where not."""

import json
import random

import pytest

import korvane
import rule_model
from cpu_kernels import package_answers


def model(pattern, text, k, exact=(0, 0), rule="exact"):
    return rule_model.find_windows(
        pattern,
        text,
        k,
        exact,
        ignore_case=rule == "ignore_case",
        degenerate=rule == "degenerate",
    )


def short_set(seed, count, rule):
    """count random patterns of 8-32 bases (lower case in some under ignore_case)
    and, for half, their reverse complements, three duplicates, a PAM-like exact
    region on some (under the degenerate rule guides of bases in either case and U,
    each with a region of codes at one end, or none); a text of 6,000 random bases
    with N, lower case under ignore_case (and U and other bytes under the
    degenerate rule), and near matches of the patterns planted."""
    rng = random.Random(seed)
    degenerate = rule == "degenerate"
    patterns, exact = [], []
    for _ in range(count):
        m = rng.randrange(8, 33)
        pattern = bytes(rng.choices(b"ACGTacgU" if degenerate else b"ACGT", k=m))
        if rule == "ignore_case" and rng.random() < 0.3:
            pattern = pattern.lower()
        ends = [(m - 3, m), (0, 3), (m - 2, m), (0, 0)]
        region = rng.choice(
            ends if degenerate else [(0, 0), (0, 0), (m - 3, m), (0, 2)]
        )
        if degenerate:
            codes = bytes(rng.choices(rule_model._CODES, k=region[1] - region[0]))
            pattern = pattern[: region[0]] + codes + pattern[region[1] :]
        patterns.append(pattern)
        exact.append(region)
        if rng.random() < 0.5:
            patterns.append(korvane.reverse_complement(pattern))
            exact.append((m - region[1], m - region[0]) if region != (0, 0) else region)
    for i in rng.sample(range(len(patterns)), 3):
        patterns.append(patterns[i])
        exact.append(exact[i])
    text = bytearray(rng.choices(b"ACGT", k=6000))
    for at in rng.sample(range(len(text)), 60):
        text[at] = ord(rng.choice("Nn-"))
    for _ in range(60):
        pattern = bytearray(rng.choice(patterns).upper())
        for q in range(len(pattern)):
            if pattern[q] not in b"ACGT":
                pattern[q] = rng.choice(b"ACGTN" if degenerate else b"ACGT")
        for q in rng.sample(range(len(pattern)), rng.randrange(0, 5)):
            pattern[q] = rng.choice(b"ACGTNUx." if degenerate else b"ACGTN")
        at = rng.randrange(len(text) - len(pattern))
        text[at : at + len(pattern)] = pattern
    if rule != "exact":
        text = bytearray(b | 0x20 if rng.random() < 0.3 else b for b in text)
    return patterns, exact, bytes(text)


# (seed, patterns before their complements, rule): sizes that take strides from 4
# down to 1, the case-blind and the degenerate rule on two of them each.
CASES = [
    (1, 3, "exact"),
    (2, 30, "exact"),
    (3, 300, "exact"),
    (4, 1500, "exact"),
    (5, 30, "ignore_case"),
    (6, 400, "ignore_case"),
    (7, 30, "degenerate"),
    (8, 400, "degenerate"),
]

_CHILD = """
import json, sys
import korvane
from korvane import _api
out = []
for patterns, exact, text, k, options, chunks in json.load(sys.stdin):
    prepared = korvane.Patterns([bytes.fromhex(p) for p in patterns], k,
                                exact=[slice(*r) for r in exact], **options)
    answers = []
    for chunk, threads in chunks:
        _api._set_chunk_size(chunk)
        found = prepared.find_many(bytes.fromhex(text), threads=threads,
                                   return_mismatches=True)
        answers.append([[s.tolist(), c.tolist()] for s, c in found])
    out.append([sorted(set(prepared._set.strategies)), answers])
print(json.dumps(out))
"""


@pytest.mark.parametrize("kernel", korvane.kernels())
def test_random_sets_against_the_model(kernel):
    """Each case at several k, whole and in chunks of 7 starts on 3 threads: the same
    hits and counts as the model, sets of tens of patterns searched by the bitmap."""
    payload, expected, counts = [], [], []
    for seed, count, rule in CASES:
        patterns, exact, text = short_set(seed, count, rule)
        options = {} if rule == "exact" else {rule: True}
        # Fewer ks for the largest sets keeps the model's time small.
        for k in (0, 1, 2, 3, 4) if count <= 300 else (2, 3):
            payload.append(
                (
                    [p.hex() for p in patterns],
                    exact,
                    text.hex(),
                    k,
                    options,
                    [(None, 1), (7, 3)],
                )
            )
            counts.append(count)
            expected.append(
                [
                    (lambda s, c: [s, c])(*model(p, text, k, region, rule))
                    for p, region in zip(patterns, exact)
                ]
            )
    results = package_answers(kernel, _CHILD, json.dumps(payload))
    for (_, _, _, k, _, _), count, want, (strategies, answers) in zip(
        payload, counts, expected, results
    ):
        # A few patterns may keep their scans; tens take the bitmap (hundreds on
        # the plain path, where each of its passes costs more).
        taking = 300 if kernel == "scalar" else 30
        assert count < taking or "short_bitmap" in strategies, (count, k)
        for found in answers:
            assert found == want, k


def test_dense_text_hands_over_to_the_scans():
    """A text on which the keys pass everywhere: the same answer as the model."""
    rng = random.Random(9)
    patterns = [b"A" * 24] * 20 + [bytes(rng.choices(b"ACGT", k=24)) for _ in range(80)]
    text = b"A" * 4000 + bytes(rng.choices(b"ACGT", k=3000))
    prepared = korvane.Patterns(patterns, 2)
    assert set(prepared._set.strategies) == {"short_bitmap"}
    found = prepared.find_many(text, return_mismatches=True)
    assert [(s.tolist(), c.tolist()) for s, c in found] == [
        model(p, text, 2) for p in patterns
    ]


def test_where_the_bitmap_is_taken():
    """Short patterns of bases on both strands take it, and under the degenerate
    rule guides with their PAM's codes in an exact region at either end; one
    pattern keeps its scan; longer patterns, bytes that are no bases (codes outside
    an exact region, or in one in the middle) and the bases rule go elsewhere."""
    rng = random.Random(5)

    def both(count, m, n_at=None):
        patterns = [bytes(rng.choices(b"ACGT", k=m)) for _ in range(count)]
        if n_at is not None:
            patterns = [p[:n_at] + b"N" + p[n_at + 1 :] for p in patterns]
        return patterns + [korvane.reverse_complement(p) for p in patterns]

    def strategies(patterns, k, **options):
        return set(korvane.Patterns(patterns, k, **options)._set.strategies)

    for count, m, k in (
        (10, 20, 2),
        (100, 20, 2),
        (1000, 20, 2),
        (10, 32, 3),
        (1000, 32, 3),
    ):
        assert strategies(both(count, m), k) == {"short_bitmap"}, (count, m, k)
    assert strategies(both(50, 24), 2, ignore_case=True) == {"short_bitmap"}
    assert strategies([bytes(rng.choices(b"ACGT", k=20))], 2) == {"scan"}
    assert "short_bitmap" not in strategies(both(100, 33), 3)
    assert "short_bitmap" not in strategies(both(100, 20, n_at=7), 2)
    guides = both(100, 20)
    for pam, region in ((b"NGG", slice(20, 23)), (b"TTTV", slice(0, 4))):
        with_pam = [g + pam if region.start else pam + g for g in guides]
        assert strategies(
            with_pam, 3, degenerate=True, exact=[region] * len(with_pam)
        ) == {"short_bitmap"}, pam
    middle = [g[:10] + b"NGG" + g[10:] for g in guides]
    assert "short_bitmap" not in strategies(
        middle, 2, degenerate=True, exact=[slice(10, 13)] * len(middle)
    )
    assert "short_bitmap" not in strategies(both(100, 20, n_at=7), 2, degenerate=True)
    assert "short_bitmap" not in strategies(both(100, 20), 2, bases=True)
