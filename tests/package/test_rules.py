"""degenerate=True and ignore_case=True against the plain model in rule_model,
on every instruction-set path (KORVANE_KERNEL is read once per process, so
each path runs in a child process), threads 1 and several with tiny chunks;
planted windows at exactly k and k + 1 mismatches; every buffer kind; the
error cases; reverse_complement's table, its round trip and its errors."""

import json
import random
from functools import cache

import numpy as np
import pytest

import korvane
import rule_model
from cpu_kernels import KERNELS, package_answers, skip_unless_supported
from inputs import KINDS

CODES = b"ACGTURYSWKMBDHVNacgturyswkmbdhvn"
# Text bytes for the degenerate rule: bases in both cases, U, and bytes that
# are none (N, a gap, letters and bytes beside the bases, the bases | 0x80).
DNA_TEXT = b"ACGTACGTacgtacgtUuNn-.XEQ@`\x00\xc1\xe7\xff"
# Pattern and text bytes for the case-blind rule: letters of both cases, the
# bytes just outside the letter ranges, and letters with the high bit set.
CASE_BYTES = b"aAbBzZqQ@[`{09 -\xc1\xe1\x81\xff"

CHILD = """
import json, sys
import korvane
from korvane import _api
out = []
for pattern_hex, text_hex, k, degenerate, ignore_case in json.load(sys.stdin):
    pattern, text = bytes.fromhex(pattern_hex), bytes.fromhex(text_hex)
    options = dict(degenerate=degenerate, ignore_case=ignore_case)
    runs = []
    for threads, chunk in ((1, None), (4, 5)):
        _api._set_chunk_size(chunk)
        starts, mismatches = korvane.find(pattern, text, k, threads=threads,
                                          return_mismatches=True, **options)
        runs.append([starts.tolist(), mismatches.tolist(),
                     korvane.count(pattern, text, k, threads=threads, **options),
                     korvane.contains(pattern, text, k, threads=threads, **options)])
    out.append(runs)
json.dump([korvane.kernel(), out], sys.stdout)
"""


def _plant(rng, text, at, window, changes, differ):
    """Writes the window into the text at `at` with `changes` of its positions
    replaced by a byte that does not match there."""
    window = bytearray(window)
    for q in rng.sample(range(len(window)), changes):
        window[q] = differ(q)
    text[at : at + len(window)] = window


def _degenerate_case(rng, m, n, k):
    pattern = bytes(rng.choice(CODES) for _ in range(m))
    text = bytearray(rng.choice(DNA_TEXT) for _ in range(n))

    def base_for(code):
        base = rng.choice(rule_model.IUPAC[chr(code).upper()])
        base = "U" if base == "T" and rng.random() < 0.3 else base
        return ord(base if rng.random() < 0.5 else base.lower())

    # A changed position gets N, a gap, or a base its code does not stand for.
    def differ(q):
        others = [
            b
            for b in b"ACGT"
            if chr(b) not in rule_model.IUPAC[chr(pattern[q]).upper()]
        ]
        return rng.choice([*others, ord("N"), ord("-")])

    return pattern, text, base_for, differ


def _case_blind_case(rng, m, n, k):
    pattern = bytes(rng.choice(CASE_BYTES) for _ in range(m))
    text = bytearray(rng.choice(CASE_BYTES) for _ in range(n))

    def same_letter(byte):
        return bytes([byte]).swapcase()[0] if rng.random() < 0.5 else byte

    def differ(q):
        return ord("#") if pattern[q] != ord("#") else ord("$")

    return pattern, text, same_letter, differ


@cache
def _cases():
    """(pattern, text, k, degenerate, ignore_case, planted): planted holds
    (start, mismatches) of the windows written in."""
    rng = random.Random(9)
    cases = []
    # Lengths beside the register widths and the 255-position flush.
    shapes = [
        (1, 40, 0),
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
    ]  # the last large enough for the 512-bit pass
    for degenerate in (True, False):
        for m, n, k in shapes:
            make = _degenerate_case if degenerate else _case_blind_case
            pattern, text, matching_byte, differ = make(rng, m, n, k)
            planted = []
            # Disjoint copies at exactly k and at k + 1 changes.
            for slot, changes in enumerate([k, k + 1, k, k + 1]):
                at = slot * (m + 3)
                if at + m > n or changes > m:
                    continue
                window = bytes(matching_byte(b) for b in pattern)
                _plant(rng, text, at, window, changes, differ)
                planted.append((at, changes))
            # Both options at once: the degenerate rule, already blind to case.
            cases.append(
                (
                    pattern,
                    bytes(text),
                    k,
                    degenerate,
                    not degenerate or m % 2 == 0,
                    tuple(planted),
                )
            )
    return cases


@cache
def _expected(index):
    pattern, text, k, degenerate, _, _ = _cases()[index]
    return rule_model.find(
        pattern, text, k, degenerate=degenerate, ignore_case=not degenerate
    )


@cache
def _answers(kernel):
    payload = json.dumps([[p.hex(), t.hex(), k, d, i] for p, t, k, d, i, _ in _cases()])
    return package_answers(kernel, CHILD, payload)


def test_planted_windows_sit_on_both_sides_of_k():
    """The model sees each planted window with exactly the changes written in,
    so the path comparisons below test the edge of the budget."""
    for index, (pattern, text, k, degenerate, _, planted) in enumerate(_cases()):
        starts, counts = _expected(index)
        found = dict(zip(starts, counts))
        assert planted, f"m={len(pattern)}: nothing planted"
        for at, changes in planted:
            window = text[at : at + len(pattern)]
            assert (
                rule_model.mismatches(
                    pattern, window, degenerate=degenerate, ignore_case=not degenerate
                )
                == changes
            )
            assert found.get(at) == (changes if changes <= k else None)


@pytest.mark.parametrize("kernel", KERNELS)
def test_every_path_and_thread_count_gives_the_model(kernel):
    skip_unless_supported(kernel)
    ran, answers = _answers(kernel)
    assert ran == kernel
    for index, ((pattern, text, k, degenerate, _, _), runs) in enumerate(
        zip(_cases(), answers)
    ):
        starts, counts = _expected(index)
        for threads, (found, found_counts, count, contains) in zip((1, 4), runs):
            case = f"m={len(pattern)} n={len(text)} k={k} degenerate={degenerate} threads={threads}"
            assert found == starts, case
            assert found_counts == counts, case
            assert count == len(starts) and contains is bool(starts), case


@pytest.mark.parametrize("kind", sorted(KINDS))
def test_every_buffer_kind(kind):
    make = KINDS[kind]
    shapes = (
        len(_cases()) // 2
    )  # the degenerate cases come first, then the case-blind ones
    for pattern, text, k, degenerate, _, _ in (
        _cases()[:3] + _cases()[shapes : shapes + 3]
    ):
        options = dict(degenerate=degenerate, ignore_case=not degenerate)
        expected = rule_model.find(pattern, text, k, **options)
        starts, counts = korvane.find(
            make(pattern), make(text), k, return_mismatches=True, **options
        )
        assert starts.dtype == np.int64 and counts.dtype == np.uint32
        assert (starts.tolist(), counts.tolist()) == expected


def test_text_n_and_gaps_match_no_code():
    """An N run in the text is never a hit, even for a pattern of N codes."""
    genome = b"ACGTTGCA" * 4 + b"N" * 40 + b"-" * 40 + b"acgu" * 5
    primer = b"NNNNNNNNNNNNNNNNNNNN"
    starts = korvane.find(primer, genome, 3, degenerate=True)
    # Windows over 17 or more bases of the 32-base and 20-base runs, and none else.
    expected = [
        s
        for s in range(len(genome) - 19)
        if sum(chr(b) in "ACGTUacgtu" for b in genome[s : s + 20]) >= 17
    ]
    assert starts.tolist() == expected
    assert expected and all(s < 32 - 17 + 1 or s >= 112 - 3 for s in expected)
    assert korvane.count(b"ACGT", b"NNNNNNNN--------", 3, degenerate=True) == 0


def test_ignore_case_leaves_other_bytes_exact():
    text = b"Hello, WORLD! \xc8ello hello"
    assert korvane.find(b"hello", text, 0, ignore_case=True).tolist() == [0, 20]
    assert korvane.find(b"hello", text, 1, ignore_case=True).tolist() == [0, 14, 20]
    assert korvane.find(b"world!", text, 0, ignore_case=True).tolist() == [7]
    assert korvane.find(b"[orld", b"{ORLD", 0, ignore_case=True).tolist() == []


def test_primer_found_on_both_strands():
    """A degenerate primer with up to 3 mismatches on either strand of a
    genome with N runs: the pattern and its reverse complement."""
    rng = random.Random(4)
    primer = b"ACGRTTYGCANGTCAWGGCA"
    genome = bytearray(rng.choice(b"ACGT") for _ in range(30_000))
    genome[1000:1500] = b"N" * 500
    forward = bytearray(b"ACGATTCGCATGTCAAGGCA")
    forward[3], forward[9], forward[17] = ord("T"), ord("C"), ord("C")  # 3 mismatches
    genome[5000:5020] = forward
    genome[20000:20020] = korvane.reverse_complement(b"ACGGTTTGCACGTCATGGCA")
    rc = korvane.reverse_complement(primer)
    assert rc == rule_model.reverse_complement(primer)
    for strand, pattern in (("forward", primer), ("reverse", rc)):
        starts, counts = korvane.find(
            pattern, genome, 3, degenerate=True, return_mismatches=True
        )
        expected = rule_model.find(pattern, bytes(genome), 3, degenerate=True)
        assert (starts.tolist(), counts.tolist()) == expected, strand
        assert (5000 in starts) == (strand == "forward") and (20000 in starts) == (
            strand == "reverse"
        )
        assert not any(1000 - 20 < s < 1500 for s in starts)


@pytest.mark.parametrize("algorithm", ["auto", "lp"])
def test_ngrams_is_refused_and_the_others_work(algorithm):
    assert (
        korvane.count(b"ACGN", b"ACGTACGA", 0, degenerate=True, algorithm=algorithm)
        == 2
    )
    for options in (
        {"degenerate": True},
        {"ignore_case": True},
        {"degenerate": True, "ignore_case": True},
    ):
        with pytest.raises(
            ValueError,
            match=r"^algorithm='ngrams' does not support degenerate, "
            r"bases or ignore_case; use 'auto' or 'lp'$",
        ):
            korvane.find(b"ACGT", b"ACGTACGT", 1, algorithm="ngrams", **options)


@pytest.mark.parametrize(
    "pattern, bad, position",
    [
        (b"ACGX", b"X", 4),
        (b"E", b"E", 1),
        (b"acgt-", b"-", 5),
        (b"NN\x00", b"\x00", 3),
        (b"AC\xc1", b"\xc1", 3),
        (b"ACGT acgt", b" ", 5),
    ],
)
def test_non_codes_under_degenerate(pattern, bad, position):
    message = (
        f"pattern byte {bad!r} at position {position} is not an IUPAC nucleotide code"
    )
    for function in (korvane.find, korvane.count, korvane.contains):
        with pytest.raises(ValueError) as raised:
            function(pattern, b"ACGTACGTACGT", 1, degenerate=True)
        assert str(raised.value) == message
    with pytest.raises(ValueError) as raised:
        korvane.reverse_complement(pattern)
    assert str(raised.value) == message
    # The same pattern is fine without the option.
    korvane.find(pattern, b"ACGTACGTACGT", 1, ignore_case=True)


# ---------------------------------------------------------------- reverse complement


@pytest.mark.parametrize("code", sorted(CODES.decode()))
def test_complement_of_every_code(code):
    expected = rule_model.complement_code(code)
    assert korvane.reverse_complement(code.encode()) == expected.encode()
    assert expected.isupper() == code.isupper()
    # The complement stands for the pairing bases of the code's.
    pairs = {rule_model.PAIR[b] for b in rule_model.IUPAC[code.upper()]}
    assert set(rule_model.IUPAC[expected.upper()]) == pairs


def test_reverse_complement_reverses_and_round_trips():
    rng = random.Random(2)
    assert korvane.reverse_complement(b"AACGTURYKMBDHVSWN") == b"NWSBDHVKMRYAACGTT"
    assert korvane.reverse_complement(b"") == b""
    for length in (1, 2, 15, 16, 17, 64, 1000):
        pattern = bytes(
            rng.choice(CODES.replace(b"U", b"").replace(b"u", b""))
            for _ in range(length)
        )
        once = korvane.reverse_complement(pattern)
        assert once == rule_model.reverse_complement(pattern)
        assert korvane.reverse_complement(once) == pattern
    # U and no T is RNA, which stays RNA; with T as well it is DNA, and U comes back as T.
    assert korvane.reverse_complement(korvane.reverse_complement(b"UuA")) == b"UuA"
    assert korvane.reverse_complement(korvane.reverse_complement(b"UtA")) == b"TtA"


@pytest.mark.parametrize("kind", sorted(KINDS))
def test_reverse_complement_of_every_buffer_kind(kind):
    result = korvane.reverse_complement(KINDS[kind](b"ACGTNrykm"))
    assert type(result) is bytes and result == b"kmryNACGT"


@pytest.mark.parametrize(
    "pattern, error, message",
    [
        (
            "ACGT",
            TypeError,
            "pattern must be a bytes-like object, not str; encode it first, "
            "e.g. pattern.encode()",
        ),
        (5, TypeError, "pattern must be a bytes-like object, not int"),
        (np.zeros(3, dtype=np.uint16), TypeError, "pattern must have 1-byte items"),
        (
            np.frombuffer(b"ACGTAC", dtype=np.uint8)[::2],
            TypeError,
            "pattern must be C-contiguous",
        ),
    ],
)
def test_reverse_complement_argument_errors(pattern, error, message):
    with pytest.raises(error) as raised:
        korvane.reverse_complement(pattern)
    assert str(raised.value).startswith(message)
