"""`korvane.amplicons` against the plain model of in-silico PCR, on records with planted
products: mismatches in each primer, both strands, sizes in and out of range, primers that
overlap, repeats that give several products, records read in pieces; and its errors."""

import gzip
import random

import pytest

import korvane
from amplicon_model import dna, mutated, products
from command_helpers import fasta, fastq
from rule_model import reverse_complement

_RNG = random.Random(29)


def _dna(length, rng=_RNG):
    return dna(length, rng)


def _mutated(primer, changes, rng=_RNG):
    return mutated(primer, changes, rng)


PAIRS = [
    ("p1", _dna(20), _dna(22)),
    ("p2", _dna(18), _dna(19)),
    ("p3", _dna(21), _dna(20)),
]


def _genome():
    """Two records: products of each kind planted at known places in random DNA."""
    (_, f1, r1), (_, f2, r2), (_, f3, r3) = PAIRS
    text = bytearray(_dna(6000))

    def put(at, sequence):
        text[at : at + len(sequence)] = sequence

    put(100, f1)  # '+', exact, 322 bases
    put(400, reverse_complement(r1))
    put(600, _mutated(f1, 1))  # '+', one and two mismatches
    put(900, reverse_complement(_mutated(r1, 2)))
    put(1200, r1)  # '-': the reverse primer opens it
    put(1500, reverse_complement(f1))
    put(1700, f2)  # primers that overlap: no product
    put(1710, reverse_complement(r2))
    put(2000, f2)  # a repeat: two forward sites, one reverse
    put(2300, _mutated(f2, 3))
    put(2500, reverse_complement(r2))
    put(3000, f3)  # 1,520 bases: beyond a small maximum
    put(4500, reverse_complement(r3))
    put(5000, reverse_complement(f3))  # right next to each other: size = both primers
    put(4979, r3)
    short = _dna(400) + f1 + _dna(50) + reverse_complement(_mutated(r1, 1)) + _dna(30)
    return [("chr1", bytes(text)), ("chr2", short), ("empty", b"")]


RECORDS = _genome()


def _run(path, k, **options):
    return [tuple(p) for p in korvane.amplicons(path, PAIRS, k, **options)]


@pytest.mark.parametrize("k", [0, 2, 3])
@pytest.mark.parametrize(
    "sizes",
    [{}, {"max_size": 600}, {"min_size": 320, "max_size": 1600}],
    ids=["default", "at most 600", "320 to 1600"],
)
@pytest.mark.parametrize("sequence", [True, False], ids=["texts", "scan"])
def test_products_match_the_model(tmp_path, k, sizes, sequence):
    # Without the texts the file is read by the search's own scan; with them, in pieces.
    path = tmp_path / "genome.fa"
    path.write_bytes(fasta(RECORDS, width=61))
    got = _run(path, k, sequence=sequence, **sizes)
    assert got == products(RECORDS, PAIRS, k, sequence=sequence, **sizes)
    kinds = {(p[2], p[5] + p[6] > 0) for p in got}
    if k >= 2:
        assert {("+", True), ("+", False), ("-", False)} <= kinds


@pytest.mark.parametrize("sequence", [True, False], ids=["texts", "scan"])
@pytest.mark.parametrize("chunk_size", [40, 97, 1000, 4096])
def test_long_records_read_in_pieces_pair_across_them(tmp_path, chunk_size, sequence):
    # Products far longer than a piece (or a scan's stretch) span several; the text is
    # joined back for them. Through a pipe the scan reads the text as a stream.
    path = tmp_path / "genome.fa"
    path.write_bytes(fasta(RECORDS, width=None))
    got = _run(path, 2, sequence=sequence, chunk_size=chunk_size, max_size=1600)
    assert got == products(RECORDS, PAIRS, 2, sequence=sequence, max_size=1600)


@pytest.mark.parametrize("form", ["fastq", "fastq.gz", "fasta CRLF", "fasta.gz"])
def test_every_input_form(tmp_path, form):
    data = (
        fastq(RECORDS)
        if form.startswith("fastq")
        else fasta(RECORDS).replace(b"\n", b"\r\n" if "CRLF" in form else b"\n")
    )
    path = tmp_path / "genome"
    path.write_bytes(gzip.compress(data) if form.endswith("gz") else data)
    for sequence in (True, False):
        got = _run(path, 2, sequence=sequence)
        assert got == products(RECORDS, PAIRS, 2, sequence=sequence)


def test_repeats_give_every_combination(tmp_path):
    # Three forward sites and two reverse sites: six products, all within the sizes.
    forward, reverse = PAIRS[0][1], PAIRS[0][2]
    text = bytearray(_dna(2000))
    for at in (100, 300, 500):
        text[at : at + 20] = forward
    for at in (900, 1100):
        text[at : at + 22] = reverse_complement(reverse)
    path = tmp_path / "repeats.fa"
    path.write_bytes(fasta([("r", bytes(text))]))
    got = _run(path, 0)
    assert [(p[3], p[4]) for p in got] == [
        (s, e) for s in (100, 300, 500) for e in (922, 1122)
    ]
    assert got == products([("r", bytes(text))], PAIRS, 0)


@pytest.mark.parametrize("n", [3, 5])
def test_exact_3prime_end(tmp_path, n):
    # A mismatch 4 bases from the 3' end: allowed with n = 3, not with n = 5.
    forward, reverse = PAIRS[0][1], PAIRS[0][2]
    bad = bytearray(forward)
    bad[-4] = next(b for b in b"ACGT" if b != bad[-4])
    text = _dna(300) + bytes(bad) + _dna(200) + reverse_complement(reverse) + _dna(300)
    records = [("r", text)]
    path = tmp_path / "g.fa"
    path.write_bytes(fasta(records))
    got = _run(path, 1, exact_3prime=n)
    assert got == products(records, PAIRS, 1, exact_3prime=n)
    assert len(got) == (1 if n == 3 else 0)


@pytest.mark.parametrize(
    "rule, pair, text",
    [
        ({"degenerate": True}, (b"ACGTNRACGTAC", b"GGCCYYAATTCC"), b"ACGTCAACGTAC"),
        ({"ignore_case": True}, (b"acgtacgtaccc", b"ggccttaattcc"), b"ACGTACGTACCC"),
        ({"bases": True}, (b"ACGUACGUACCC", b"GGCCTTAATTCC"), b"ACGTACGTACCC"),
    ],
    ids=["degenerate", "ignore_case", "bases"],
)
def test_match_rules(tmp_path, rule, pair, text):
    closing = reverse_complement(b"GGCCTTAATTCC")  # what each reverse primer matches
    records = [("r", _dna(50) + text + _dna(40) + closing + _dna(50))]
    path = tmp_path / "g.fa"
    path.write_bytes(fasta(records))
    pairs = [("q", *pair)]
    got = [tuple(p) for p in korvane.amplicons(path, pairs, 0, **rule)]
    assert got == products(records, pairs, 0, **rule)
    assert len(got) == 1


def test_pairs_without_names_and_the_result():
    # A (forward, reverse) pair is named by its primers; size is end - start.
    forward, reverse = PAIRS[0][1], PAIRS[0][2]
    assert korvane.Amplicon("r", "p", "+", 10, 60, 0, 1).size == 50
    query = korvane._amplicon.AmpliconQuery.build([(forward, reverse)])
    assert query.pairs[0].name == f"{forward.decode()}-{reverse.decode()}"


@pytest.mark.parametrize(
    "pairs, options, error, message",
    [
        ([], {}, ValueError, "no primer pair given"),
        (
            [("p", b"ACGT", b"")],
            {},
            ValueError,
            "the reverse primer of 'p' (pairs[0]) is empty",
        ),
        (
            [("p", b"ACXT", b"ACGT")],
            {},
            ValueError,
            "the forward primer of 'p' (pairs[0]): byte b'X' at position 3 is not an IUPAC",
        ),
        (
            [("p", b"ACGT", b"ACGT")],
            {"min_size": 10, "max_size": 5},
            ValueError,
            "above",
        ),
        ([("p", b"ACGT", b"ACGT")], {"exact_3prime": 5}, ValueError, "longer than"),
        (
            [("p", b"ACGT", b"ACGT")],
            {"degenerate": True, "bases": True},
            ValueError,
            "",
        ),
        (
            [("p", b"ACGT", b"ACGT")],
            {"max_size": 0},
            ValueError,
            "max_size must be >= 1",
        ),
        ([("p", b"ACGT", b"ACGT")], {"max_mismatches": -1}, ValueError, "non-negative"),
        ([("p", b"ACGT", b"ACGT")], {"max_mismatches": 1.5}, TypeError, "an int"),
        ("ACGT", {}, TypeError, "pairs must be"),
        ([(b"ACGT", b"ACGT"), b"ACGT"], {}, TypeError, "pairs[1]"),
    ],
)
def test_bad_arguments_fail_before_any_file_is_read(pairs, options, error, message):
    with pytest.raises(error) as raised:
        korvane.amplicons("/nonexistent.fa", pairs, **options)
    assert message in str(raised.value)


def test_a_missing_file_is_an_input_error():
    found = korvane.amplicons("/nonexistent.fa", PAIRS)
    with pytest.raises(korvane.InputError, match="nonexistent"):
        next(found)
