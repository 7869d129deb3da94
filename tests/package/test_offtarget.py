"""Short patterns with many mismatches (the neighbourhood table) and positions
that must match (exact=): every hit and mismatch count held to a plain model
on random sets (lengths 12-32, k up to m / 2, duplicates, reverse-complement
pairs, IUPAC codes in guide and PAM, N and lower case in the text), in tiny
chunks and on threads, on every instruction-set path; the strategy chosen on
both sides of its thresholds; the errors of exact=."""

import json
import random
import re

import pytest

import korvane
import rule_model
from cpu_kernels import package_answers

_CODES = b"ACGTRYSWKMBDHVN"


model = rule_model.find_windows


def guide_set(seed, degenerate):
    """Random guides of 12-32 bases, each with a PAM of 3 (3' on some, 5' on others)
    or none, or all with the same one, their reverse complements (the PAM mirrored),
    duplicates; a text of random DNA with N, lower case under the rules that read it,
    and near matches planted."""
    rng = random.Random(seed)
    letters = b"ACGT"
    patterns, exact = [], []
    # Even seeds: one PAM for every guide (the table's probes gated by it), odd: each its own.
    shared = (
        (rng.choice(("3'", "5'")), b"NGG" if degenerate else b"TGG")
        if seed % 2 == 0
        else None
    )
    length = rng.randrange(12, 33)
    for _ in range(rng.randrange(4, 40)):
        m = length if shared else rng.randrange(12, 33)
        guide = bytearray(rng.choices(letters, k=m))
        if degenerate and rng.random() < 0.5:
            guide[rng.randrange(m)] = rng.choice(_CODES)
        where = rng.choice(("none", "3'", "5'"))
        pam = bytes(rng.choices(_CODES if degenerate else letters, k=3))
        if shared:
            where, pam = shared
        if where == "3'":
            pattern, region = bytes(guide) + pam, (m, m + 3)
        elif where == "5'":
            pattern, region = pam + bytes(guide), (0, 3)
        else:
            pattern, region = bytes(guide), (0, 0)
        patterns.append(pattern)
        exact.append(region)
        if rng.random() < 0.5:
            length = len(pattern)
            patterns.append(korvane.reverse_complement(pattern))
            exact.append((length - region[1], length - region[0]))
    for i in rng.sample(range(len(patterns)), min(3, len(patterns))):
        patterns.append(patterns[i])
        exact.append(exact[i])
    text = bytearray(rng.choices(b"ACGT", k=4000))
    for at in rng.sample(range(len(text)), 40):
        text[at] = ord(rng.choice("Nn-" if degenerate else "N"))
    for pattern in rng.sample(patterns, min(12, len(patterns))):
        at = rng.randrange(len(text) - len(pattern))
        window = bytearray(ord(rng.choice(rule_model.IUPAC[chr(b)])) for b in pattern)
        for q in rng.sample(range(len(pattern)), rng.randrange(0, len(pattern) // 3)):
            window[q] = rng.choice(letters)
        text[at : at + len(window)] = window
    if degenerate:
        text = bytearray(b if rng.random() < 0.9 else b | 0x20 for b in text)
    return patterns, [(b, e) for b, e in exact], bytes(text)


CASES = [(seed, rule) for seed in range(6) for rule in ("exact", "degenerate")]


def expected_of(patterns, exact, text, k, degenerate):
    return [
        model(p, text, k, region, degenerate=degenerate)
        for p, region in zip(patterns, exact)
    ]


@pytest.mark.parametrize("seed, rule", CASES)
def test_random_guides_against_the_model(seed, rule, chunk_size):
    degenerate = rule == "degenerate"
    patterns, exact, text = guide_set(seed, degenerate)
    for k in sorted({1, 3, 4, 5, min(len(p) for p in patterns) // 2}):
        expected = expected_of(patterns, exact, text, k, degenerate)
        slices = [slice(b, e) for b, e in exact]
        prepared = korvane.Patterns(patterns, k, degenerate=degenerate, exact=slices)
        for chunk, threads in ((None, 1), (5, 3)):
            chunk_size(chunk)
            found = prepared.find_many(text, threads=threads, return_mismatches=True)
            assert [(s.tolist(), c.tolist()) for s, c in found] == expected, (k, chunk)
        # Without exact regions, the same set's windows are those of the rule alone.
        chunk_size(None)
        plain = korvane.find_many(patterns, text, k, degenerate=degenerate)
        assert [s.tolist() for s in plain] == [
            model(p, text, k, degenerate=degenerate)[0] for p in patterns
        ]


def test_the_neighbourhood_table_is_taken_where_pieces_are_short():
    """The off-target shape takes the table; the strategy flips where its cost stops
    paying: few patterns whose pieces the shared filter keys well, long pieces, bytes
    that are no bases, lengths outside 8-64."""
    rng = random.Random(4)

    def guides(count, m, letters=b"ACGT"):
        return [bytes(rng.choices(letters, k=m)) for _ in range(count)]

    def strategies(patterns, k, **options):
        return set(korvane.Patterns(patterns, k, **options)._set.strategies)

    # Up to 32 bases the short-pattern bitmap takes them (tests/package/test_short_bitmap.py).
    assert strategies(guides(200, 20), 3) == {"short_bitmap"}
    assert strategies(guides(200, 40), 5) == {"neighbourhood"}
    assert strategies(guides(200, 48), 6) == {"neighbourhood"}
    assert strategies(guides(200, 40), 3) == {
        "shared_filter"
    }  # pieces of 10: keyed well
    assert strategies(guides(200, 40, b"ACGN"), 5) != {"neighbourhood"}  # N under exact
    assert strategies(guides(200, 7), 1) != {"neighbourhood"}
    assert strategies(guides(20, 65), 40) != {"neighbourhood"}
    # Under the degenerate rule every other search is a rolling scan, which costs on the
    # vector paths what the exact one does: one guide keeps it there, twenty gain.
    one_guide = strategies([b"ACGTRYACGTNNACGTACGTAGG"], 3, degenerate=True)
    assert one_guide == (
        {"neighbourhood"} if korvane.kernel() == "scalar" else {"scan"}
    )
    assert strategies(guides(20, 23, b"ACGTRYN"), 3, degenerate=True) == {
        "neighbourhood"
    }
    assert strategies([b"ACGTACGTACGTACGTACGTAGG"], 3, ignore_case=True) != {
        "neighbourhood"
    }
    # Dense text under the table: the pass hands over to the scans, same answer.
    repeat = [b"A" * 40] * 50 + guides(150, 40)
    text = b"A" * 3000 + bytes(rng.choices(b"ACGT", k=2000))
    assert strategies(repeat, 5) == {"neighbourhood"}
    found = korvane.find_many(repeat, text, 5)
    assert [s.tolist() for s in found] == [model(p, text, 5)[0] for p in repeat]


_CHILD = """
import json, sys
import korvane
cases = json.load(sys.stdin)
out = []
for patterns, exact, text, k, degenerate in cases:
    patterns = [bytes.fromhex(p) for p in patterns]
    found = korvane.find_many(patterns, bytes.fromhex(text), k, degenerate=degenerate,
                              exact=[slice(b, e) for b, e in exact], return_mismatches=True)
    out.append([[s.tolist(), c.tolist()] for s, c in found])
print(json.dumps(out))
"""


@pytest.mark.parametrize("kernel", korvane.kernels())
def test_every_instruction_set_path(kernel):
    cases = []
    for seed, rule in CASES[:4]:
        patterns, exact, text = guide_set(seed, rule == "degenerate")
        cases.append(
            ([p.hex() for p in patterns], exact, text.hex(), 4, rule == "degenerate")
        )
    answers = package_answers(kernel, _CHILD, json.dumps(cases))
    for (patterns, exact, text, k, degenerate), found in zip(cases, answers):
        patterns = [bytes.fromhex(p) for p in patterns]
        expected = expected_of(patterns, exact, bytes.fromhex(text), k, degenerate)
        assert [tuple(f) for f in found] == expected


# Sets that each search takes, with exact regions: (name, rule, count, m, k, where
# the region lies, the strategies expected on a wide path; on the plain path the
# filtered n-gram search is a rolling scan). The rolling scans cover the short and
# the long (m > 255) pass, a region across a 255-position part, a region that
# leaves k + 1 positions to count, regions so wide that the rest of the pattern is
# within any budget, and guides whose PAM the short pass tests before their last
# positions (at either end, or a region in the middle).
_STRATEGY_SHAPES = [
    ("shared", "exact", 60, 40, 3, "3'", {"shared_filter"}),
    ("shared, case-blind", "ignore_case", 60, 40, 3, "5'", {"shared_filter"}),
    ("shared, bases", "bases", 60, 40, 3, "3'", {"shared_filter"}),
    ("shared, degenerate PAM", "degenerate", 60, 40, 3, "5'", {"shared_filter"}),
    ("shared, degenerate PAM last", "degenerate", 60, 40, 3, "3'", {"shared_filter"}),
    ("n-grams", "exact", 1, 40, 3, "3'", {"filtered_ngrams"}),
    ("n-grams, wide region", "exact", 1, 40, 3, "wide", {"filtered_ngrams"}),
    ("scan", "exact", 2, 70, 8, "5'", {"scan"}),
    ("scan, case-blind", "ignore_case", 2, 40, 4, "3'", {"scan"}),
    ("short bitmap", "exact", 20, 24, 2, "3'", {"short_bitmap"}),
    ("short bitmap, case-blind", "ignore_case", 20, 20, 3, "5'", {"short_bitmap"}),
    ("short bitmap, PAM last", "degenerate", 60, 23, 2, "3'", {"short_bitmap"}),
    ("short bitmap, PAM first", "degenerate", 20, 24, 3, "5'", {"short_bitmap"}),
    ("scan, degenerate", "degenerate", 3, 70, 6, "3'", {"scan"}),
    ("scan, bases", "bases", 3, 70, 6, "5'", {"scan"}),
    ("scan, PAM last", "degenerate", 1, 23, 2, "3'", {"scan"}),
    ("scan, PAM first", "degenerate", 1, 23, 3, "5'", {"scan"}),
    ("scan, region in the middle", "bases", 2, 40, 3, "middle", {"scan"}),
    ("scan, wide region", "degenerate", 2, 70, 5, "wide", {"scan"}),
    ("scan, widest counted region", "degenerate", 2, 70, 5, "k + 1 left", {"scan"}),
    ("scan, exact, widest counted", "exact", 2, 70, 8, "k + 1 left", {"scan"}),
    ("long scan", "exact", 2, 300, 20, "3'", {"scan"}),
    ("long scan, degenerate", "degenerate", 2, 300, 20, "across", {"scan"}),
    ("long scan, case-blind", "ignore_case", 1, 260, 8, "5'", {"scan"}),
]


def _shape_case(index):
    """Patterns, their regions, a text with near matches planted (some missing one
    region position), and the search's options, for one row of _STRATEGY_SHAPES."""
    _name, rule, count, m, k, where, _ = _STRATEGY_SHAPES[index]
    rng = random.Random(100 + index)
    letters = _CODES if rule == "degenerate" else b"ACGT"
    patterns, exact = [], []
    for _ in range(count):
        pattern = bytearray(rng.choices(b"ACGT", k=m))
        region = {
            "3'": (m - 3, m),
            "5'": (0, 3),
            "wide": (1, m - k + 1),
            "k + 1 left": (1, m - k),
            "across": (250, 262),
            "middle": (m // 2 - 1, m // 2 + 2),
        }[where]
        for q in range(*region):
            if rule == "degenerate" and rng.random() < 0.3:
                pattern[q] = rng.choice(letters)
        patterns.append(bytes(pattern))
        exact.append(region)
    text = bytearray(rng.choices(b"ACGT", k=6000))
    for at in rng.sample(range(len(text)), 60):
        text[at] = ord(rng.choice("Nn-"))
    for _ in range(40):
        p = rng.randrange(count)
        pattern, region = patterns[p], exact[p]
        window = bytearray(ord(rng.choice(rule_model.IUPAC[chr(b)])) for b in pattern)
        for q in rng.sample(range(m), rng.randrange(0, k + 2)):
            window[q] = rng.choice(b"ACGT")
        if rng.random() < 0.3:
            window[rng.randrange(*region)] = ord("T")
        at = rng.randrange(len(text) - m)
        text[at : at + m] = window
    if rule != "exact":
        text = bytearray(b | 0x20 if rng.random() < 0.2 else b for b in text)
    options = {rule: True} if rule != "exact" else {}
    return patterns, exact, bytes(text), k, options


_SHAPES_CHILD = """
import json, sys
import korvane
out = []
for patterns, exact, text, k, options in json.load(sys.stdin):
    prepared = korvane.Patterns([bytes.fromhex(p) for p in patterns], k,
                                exact=[slice(*r) for r in exact], **options)
    found = prepared.find_many(bytes.fromhex(text), return_mismatches=True)
    out.append([sorted(set(prepared._set.strategies)),
                [[s.tolist(), c.tolist()] for s, c in found]])
print(json.dumps(out))
"""


@pytest.mark.parametrize("kernel", korvane.kernels())
def test_exact_regions_in_every_search(kernel):
    """Each search counts a pattern's exact region as part of its own pass (rolling
    scans short and long, filtered n-grams, the shared filter under each rule that
    takes it): every hit and mismatch count as the model's, on every path."""
    cases = [_shape_case(index) for index in range(len(_STRATEGY_SHAPES))]
    payload = [
        ([p.hex() for p in patterns], exact, text.hex(), k, options)
        for patterns, exact, text, k, options in cases
    ]
    results = package_answers(kernel, _SHAPES_CHILD, json.dumps(payload))
    for shape, case, (strategies, found) in zip(_STRATEGY_SHAPES, cases, results):
        name, expected_strategies = shape[0], shape[-1]
        if kernel == "scalar" and expected_strategies == {"filtered_ngrams"}:
            expected_strategies = {"scan"}
        assert set(strategies) == expected_strategies, name
        patterns, exact, text, k, options = case
        expected = [
            model(p, text, k, region, **options) for p, region in zip(patterns, exact)
        ]
        assert [tuple(f) for f in found] == expected, name
        assert any(starts for starts, _ in expected), name


def test_exact_in_find_and_its_siblings():
    text = b"TTACGTACGTAGGTTACGTACGTCGAAACGTTCGTAGG"
    guide = b"ACGTACGTAGG"
    assert korvane.find(guide, text, 2).tolist() == [2, 15, 27]
    assert korvane.find(guide, text, 2, exact=slice(-2, None)).tolist() == [2, 27]
    _starts, mismatches = korvane.find(
        guide, text, 2, exact=slice(-2, None), return_mismatches=True
    )
    assert mismatches.tolist() == [0, 1]
    assert korvane.count(guide, text, 2, exact=slice(9, 11)) == 2
    assert korvane.contains(guide, text, 0, exact=slice(0, 3))
    assert not korvane.contains(b"ACGTACGTACC", text, 3, exact=slice(-2, None))
    # One slice for every pattern, counted from each one's own end; None for none.
    found = korvane.find_many(
        [guide, b"GTACGTCGA", b"AACGTTCGTCC"],
        text,
        2,
        exact=[slice(-2, None), None, slice(0, 2)],
    )
    assert [f.tolist() for f in found] == [[2, 27], [4, 17], [26]]


@pytest.mark.parametrize(
    "exact, error, message",
    [
        (
            slice(20, 23),
            ValueError,
            "exact slice(20, 23, None) lies outside patterns[0] of 20 bytes",
        ),
        (slice(-21, None), ValueError, "lies outside patterns[0] of 20 bytes"),
        (slice(5, 2), ValueError, "lies outside"),
        (slice(0, 3, 2), ValueError, "the step must be 1"),
        (slice("a", 3), TypeError, "the bounds must be ints or None"),
        ([slice(0, 3)], ValueError, "exact holds 1 regions for 2 patterns"),
        (3, TypeError, "exact must be a slice or a sequence of slices, not int"),
        (
            [slice(0, 3), 3],
            TypeError,
            "exact must be a slice or a sequence of slices, not int",
        ),
    ],
)
def test_exact_errors(exact, error, message):
    with pytest.raises(error, match=re.escape(message)):
        korvane.Patterns([b"A" * 20, b"C" * 21], 3, exact=exact)


def test_exact_errors_of_one_pattern():
    with pytest.raises(
        ValueError,
        match=r"exact slice\(0, 1, None\) given for patterns\[0\], "
        "which is empty",
    ):
        korvane.find(b"", b"ACGT", 1, exact=slice(0, 1))
    with pytest.raises(ValueError, match="patterns\\[1\\], which is empty"):
        korvane.Patterns([b"ACGT", b""], 1, exact=slice(0, 0))
    with pytest.raises(ValueError, match="algorithm must be 'auto'"):
        korvane.find(b"ACGT", b"ACGT", 1, algorithm="lp", exact=slice(0, 1))
    with pytest.raises(TypeError, match="exact must be a slice, not list"):
        korvane.find(b"ACGT", b"ACGT", 1, exact=[slice(0, 1)])
    with pytest.raises(ValueError, match="pattern byte"):
        korvane.Patterns([b"ACGX"], 1, degenerate=True, exact=slice(0, 1))
