"""bases=True against the plain model in rule_model: every byte value in the
pattern and the text, mixed case, U, runs of N, on every instruction-set path
(each in a child process, KORVANE_KERNEL being read once), threads 1 and 4
with tiny chunks, return_mismatches, count and contains, many-pattern sets
through the shared table and on their own; every buffer kind; the combination
with degenerate; U kept on both strands by reverse_complement."""

import json
import random
from functools import cache

import numpy as np
import pytest

import korvane
import rule_model
from cpu_kernels import KERNELS, package_answers, skip_unless_supported
from inputs import KINDS

# Text and pattern bytes: bases of both cases and U, N, and bytes beside the
# bases (other codes, gaps, the bases | 0x80, NUL).
NUCLEOTIDES = b"ACGTacgtUuNnRy-.\x00\xc1\xd4\xff"
BASES = b"ACGTacgtUu"

CHILD = """
import json, sys
import korvane
from korvane import _api
cases, sets = json.load(sys.stdin)
out = []
for pattern_hex, text_hex, k in cases:
    pattern, text = bytes.fromhex(pattern_hex), bytes.fromhex(text_hex)
    runs = []
    for threads, chunk in ((1, None), (4, 5)):
        _api._set_chunk_size(chunk)
        starts, mismatches = korvane.find(pattern, text, k, threads=threads,
                                          return_mismatches=True, bases=True)
        runs.append([starts.tolist(), mismatches.tolist(),
                     korvane.count(pattern, text, k, threads=threads, bases=True),
                     korvane.contains(pattern, text, k, threads=threads, bases=True)])
    out.append(runs)
many = []
for patterns_hex, text_hex, k, chunk in sets:
    patterns, text = [bytes.fromhex(p) for p in patterns_hex], bytes.fromhex(text_hex)
    prepared = korvane.Patterns(patterns, k, bases=True)
    runs = []
    for threads, size in ((1, None), (4, chunk)):
        _api._set_chunk_size(size)
        found = prepared.find_many(text, threads=threads, return_mismatches=True)
        runs.append([[[s.tolist(), c.tolist()] for s, c in found],
                     prepared.count_many(text, threads=threads),
                     prepared.contains_any(text, threads=threads)])
    many.append(runs)
json.dump([korvane.kernel(), out, many], sys.stdout)
"""


def _letters(text):
    """Base letters as the model reads them: 1 to 4 for A C G T (U as T), 0 else."""
    table = np.zeros(256, dtype=np.int8)
    for value, letters in enumerate((b"Aa", b"Cc", b"Gg", b"TtUu"), start=1):
        for letter in letters:
            table[letter] = value
    return table[np.frombuffer(text, dtype=np.uint8)]


def _many_model(pattern, text, k):
    """rule_model.find for long texts: the same rule, a window per row."""
    m = len(pattern)
    if len(text) < m:
        return [], []
    p = _letters(pattern)
    windows = np.lib.stride_tricks.sliding_window_view(_letters(text), m)
    counts = ((windows != p) | (p == 0)).sum(axis=1)
    starts = np.flatnonzero(counts <= k)
    return starts.tolist(), counts[starts].tolist()


def _with_n_runs(rng, text):
    """Runs of N (or n) of 1 to 30 bytes written over the text."""
    text = bytearray(text)
    for _ in range(len(text) // 60):
        at, run = rng.randrange(len(text)), rng.randint(1, 30)
        text[at : at + run] = bytes([rng.choice(b"Nn")]) * len(text[at : at + run])
    return bytes(text)


@cache
def _cases():
    """(pattern, text, k, planted) for the one-pattern searches; planted holds
    (start, mismatches) of the windows written in."""
    rng = random.Random(20)
    cases = []
    # Every byte value on both sides: each pattern byte against a text that
    # holds every byte, with a budget that reports every window and its count.
    every = bytes(range(256))
    for m in (1, 16, 33, 255, 256):
        pattern = bytes(rng.sample(every, len(every)))[:m]
        text = bytes(rng.sample(every, 256)) + bytes(rng.choices(every, k=600))
        cases.append((pattern, text, m - 1, ()))
    # Mixed case, U and runs of N, lengths beside the register widths and the
    # 255-position flush; windows planted at exactly k and k + 1 mismatches.
    for m, n, k in [
        (1, 50, 0),
        (5, 90, 1),
        (20, 700, 3),
        (31, 65, 2),
        (32, 300, 2),
        (33, 97, 3),
        (64, 130, 5),
        (65, 1100, 4),
        (255, 800, 20),
        (256, 600, 20),
        (300, 700, 30),
        (20, 9000, 3),
    ]:
        pattern = bytearray(rng.choices(BASES, k=m))
        others = rng.sample(range(m), k // 2)  # N, a gap or another code: never a match
        for q in others:
            pattern[q] = rng.choice(b"Nn-R")
        pattern = bytes(pattern)
        text = bytearray(_with_n_runs(rng, bytes(rng.choices(NUCLEOTIDES, k=n))))
        planted = []
        for slot, changes in enumerate((k, k + 1)):
            at = slot * (m + 3)
            if at + m > n or changes > m:
                continue
            window = bytearray(
                rng.choice(_same_base(b)) if q not in others else ord("A")
                for q, b in enumerate(pattern)
            )
            for q in rng.sample(
                [q for q in range(m) if q not in others], changes - len(others)
            ):
                base = rule_model.text_base(pattern[q])
                window[q] = rng.choice([b for b in b"ACGTN-" if chr(b) != base])
            text[at : at + m] = window
            planted.append((at, changes))
        cases.append((pattern, bytes(text), k, tuple(planted)))
    return cases


def _same_base(byte):
    """Every byte that is the base `byte` is."""
    base = rule_model.text_base(byte)
    return [b for b in BASES if rule_model.text_base(b) == base]


@cache
def _sets():
    """(patterns, text, k, chunk) for the many-pattern searches: sets large
    enough for the shared table, a text that crosses its mapped segments
    (65,536 positions), patterns holding N, lowercase and U, one set on a
    text dense with candidates, which hands the rest to each pattern's scan,
    and one of short guides for the neighbourhood table."""
    rng = random.Random(21)
    genome = bytearray(rng.choices(b"ACGT", k=150_000))
    for at in range(0, len(genome), 997):  # soft-masked stretches, U, N runs
        genome[at : at + 40] = genome[at : at + 40].lower()
    genome[70_000:70_300] = b"N" * 300
    genome[65_500:65_560] = genome[65_500:65_560].replace(b"T", b"U")
    patterns = []
    for at in (65_520, 65_530, 131_060, 10, 149_970, 70_280, 500, 2_000):
        read = bytearray(genome[at : at + 24].upper())
        read[rng.randrange(24)] = ord("N")
        if rng.random() < 0.5:
            read = read.lower()
        patterns.append(bytes(read))
    patterns.append(b"ACGU" * 6)
    sets = [(tuple(patterns), bytes(genome), 2, 20_000)]
    dense = bytes(rng.choice(b"Aa") for _ in range(3_000)) + b"ACGT" * 200
    dense_set = (
        b"A" * 20,
        b"a" * 19 + b"C",
        b"A" * 10 + b"N" + b"A" * 9,
        b"A" * 10 + b"U" * 10,
        b"ACGTACGTACGTACGTACGT",
    )
    sets.append((dense_set, dense, 1, 5))
    # Short patterns with many mismatches (pieces under 8 bases): the neighbourhood table,
    # which takes the patterns of bases only (in either case, with U) as one-base codes.
    text = bytearray(rng.choices(b"ACGTacgtU", k=20_000))
    text[5_000:5_100] = b"N" * 100
    guides = []
    for at in range(40, 19_000, 300):
        guide = bytearray(text[at : at + 20].upper())
        guide[rng.randrange(20)] = rng.choice(b"ACGTacguN")
        guides.append(bytes(guide))
    sets.append((tuple(guides), bytes(text), 4, 997))
    return sets


@cache
def _answers(kernel):
    payload = json.dumps(
        [
            [[p.hex(), t.hex(), k] for p, t, k, _ in _cases()],
            [[[p.hex() for p in ps], t.hex(), k, c] for ps, t, k, c in _sets()],
        ]
    )
    return package_answers(kernel, CHILD, payload)


def test_the_model_reads_the_rule():
    """The model's rule on the bytes that tell it: bases meet their own base
    in either case, U as T; N, other codes and other bytes meet nothing, not
    even themselves."""
    for pattern, text, expected in [
        (b"A", b"a", True),
        (b"u", b"T", True),
        (b"T", b"U", True),
        (b"N", b"N", False),
        (b"n", b"A", False),
        (b"R", b"R", False),
        (b"-", b"-", False),
        (b"A", b"N", False),
        (b"\xc1", b"\xc1", False),
        (b"G", b"C", False),
    ]:
        assert rule_model.matches(pattern[0], text[0], bases=True) is expected, (
            pattern,
            text,
        )
    # The planted windows sit on both sides of the budget.
    for pattern, text, k, planted in _cases()[5:]:
        found = dict(zip(*rule_model.find(pattern, text, k, bases=True)))
        assert planted, f"m={len(pattern)}: nothing planted"
        for at, changes in planted:
            window = text[at : at + len(pattern)]
            assert rule_model.mismatches(pattern, window, bases=True) == changes
            assert found.get(at) == (changes if changes <= k else None)


@pytest.mark.parametrize("kernel", KERNELS)
def test_every_path_and_thread_count_gives_the_model(kernel):
    skip_unless_supported(kernel)
    ran, answers, many = _answers(kernel)
    assert ran == kernel
    for (pattern, text, k, _), runs in zip(_cases(), answers):
        starts, counts = rule_model.find(pattern, text, k, bases=True)
        for threads, (found, found_counts, count, contains) in zip((1, 4), runs):
            case = f"m={len(pattern)} n={len(text)} k={k} threads={threads}"
            assert (found, found_counts) == (starts, counts), case
            assert count == len(starts) and contains is bool(starts), case
    for (patterns, text, k, _), runs in zip(_sets(), many):
        expected = [list(_many_model(p, text, k)) for p in patterns]
        assert any(starts for starts, _ in expected)
        for threads, (found, counts, any_hit) in zip((1, 4), runs):
            assert found == expected, f"{len(patterns)} patterns, threads={threads}"
            assert counts == [len(s) for s, _ in expected]
            assert any_hit is any(s for s, _ in expected)


def test_the_large_model_is_the_plain_one():
    patterns, text, k, _ = _sets()[1]
    for pattern in patterns:
        assert list(_many_model(pattern, text[:900], k)) == list(
            rule_model.find(pattern, text[:900], k, bases=True)
        )


def test_many_patterns_use_the_shared_table():
    """The patterns of the first sweep, four times over (enough that a pass of one
    table costs less than their own searches), have a piece table (it holds more than
    one of them searched on its own)."""
    patterns = list(_sets()[0][0]) * 4
    prepared = korvane.Patterns(patterns, 2, bases=True)
    assert set(prepared._set.strategies) == {"shared_filter"}
    alone = korvane.Patterns(patterns[:1], 2, bases=True).memory_bytes
    assert prepared.memory_bytes > alone + 1000


def test_exact_region_under_bases():
    """exact= holds its positions to the bases rule too: an N there is never a hit."""
    text = b"ACGTACGGacgtacgnACGUACGG"
    assert korvane.find(
        b"ACGTACGG", text, 1, bases=True, exact=slice(-2, None)
    ).tolist() == [0, 16]
    assert (
        korvane.find(b"ACGTACGN", text, 1, bases=True, exact=slice(-2, None)).tolist()
        == []
    )
    assert korvane.find(
        b"ACGTACGG", text, 2, bases=True, exact=slice(0, 4)
    ).tolist() == [0, 8, 16]


@pytest.mark.parametrize("kind", sorted(KINDS))
def test_every_buffer_kind(kind):
    make = KINDS[kind]
    for pattern, text, k, _ in _cases()[5:8]:
        expected = rule_model.find(pattern, text, k, bases=True)
        starts, counts = korvane.find(
            make(pattern), make(text), k, return_mismatches=True, bases=True
        )
        assert (starts.tolist(), counts.tolist()) == expected
        found = korvane.find_many(
            [make(pattern)], make(text), k, bases=True, return_mismatches=True
        )
        assert [(s.tolist(), c.tolist()) for s, c in found] == [expected]


def test_n_meets_nothing_where_the_other_rules_match_it():
    text = b"ACGTNNNNacgtNNNN"
    assert korvane.find(b"NNNN", text, 0).tolist() == [4, 12]  # bytes: N on N matches
    assert korvane.find(b"NNNN", text, 2, degenerate=True).tolist() == [
        0,
        1,
        2,
        6,
        7,
        8,
        9,
        10,
    ]
    assert korvane.find(b"NNNN", text, 3, bases=True).tolist() == []
    assert korvane.find(b"ACGN", text, 1, bases=True).tolist() == [0, 8]
    starts, counts = korvane.find(b"ACGT", text, 3, bases=True, return_mismatches=True)
    assert (starts.tolist(), counts.tolist()) == rule_model.find(
        b"ACGT", text, 3, bases=True
    )
    assert dict(zip(starts.tolist(), counts.tolist()))[0] == 0 and 4 not in starts


@pytest.mark.parametrize(
    "call",
    [
        lambda **o: korvane.find(b"ACGT", b"ACGT", 0, **o),
        lambda **o: korvane.count(b"ACGT", b"ACGT", 0, **o),
        lambda **o: korvane.contains(b"ACGT", b"ACGT", 0, **o),
        lambda **o: korvane.find_many([b"ACGT"], b"ACGT", 0, **o),
        lambda **o: korvane.Patterns([b"ACGT"], 0, **o),
    ],
)
def test_bases_with_degenerate_is_refused(call):
    with pytest.raises(
        ValueError,
        match=r"^bases and degenerate cannot be combined: under "
        r"bases N and the other codes match nothing",
    ):
        call(bases=True, degenerate=True)
    call(bases=True, ignore_case=True)  # already blind to case: allowed
    with pytest.raises(
        ValueError,
        match=r"^algorithm='ngrams' does not support degenerate, "
        r"bases or ignore_case",
    ):
        korvane.find(b"ACGT", b"ACGT", 0, bases=True, algorithm="ngrams")


@pytest.mark.parametrize(
    "pattern, expected",
    [
        (b"ACGU", b"ACGU"),
        (b"ACGT", b"ACGT"),
        (b"AAU", b"AUU"),
        (b"aau", b"auu"),
        (b"AAUN", b"NAUU"),
        (b"AAA", b"TTT"),
        (b"ACGTU", b"AACGT"),
        (b"RYu", b"aRY"),
        (b"uUaA", b"UuAa"),
    ],
)
def test_reverse_complement_keeps_the_alphabet(pattern, expected):
    assert korvane.reverse_complement(pattern) == expected
    assert rule_model.reverse_complement(pattern) == expected
    if b"U" in expected.upper() and b"T" not in pattern.upper():
        assert korvane.reverse_complement(expected) == pattern  # RNA stays RNA


def test_u_pattern_hits_both_strands_of_dna_and_rna():
    """A pattern with U and its reverse complement find the site and the site's reverse
    complement: over RNA byte for byte, over DNA and RNA under the bases rule."""
    rng = random.Random(5)
    site = b"GAUUACAGGU"
    for alphabet, rules in (
        (b"ACGU", ({}, {"bases": True})),
        (b"ACGT", ({"bases": True},)),
    ):
        text = bytearray(rng.choices(alphabet, k=2000))
        forward = site.replace(b"U", alphabet[3:])
        text[300:310] = forward
        text[1500:1510] = korvane.reverse_complement(forward)
        for options in rules:
            for pattern, at in ((site, 300), (korvane.reverse_complement(site), 1500)):
                assert at in korvane.find(pattern, bytes(text), 0, **options), (
                    alphabet,
                    options,
                )
