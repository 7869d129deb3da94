"""`korvane amplicon` end to end: its three formats against the plain model, standard input
and -o, its errors and exit statuses, and its products against seqkit amplicon's where
every pair has one product."""

import gzip
import json
import random
import shutil
import subprocess
import sys

import pytest

from amplicon_model import dna, mutated, products
from command_helpers import fasta, unescape
from rule_model import reverse_complement

_RNG = random.Random(2029)


def _dna(length, rng=_RNG):
    return dna(length, rng)


def _mutated(primer, changes, rng=_RNG):
    return mutated(primer, changes, rng)


def amplicon(*args, input=None, cwd=None):
    return subprocess.run(
        [sys.executable, "-m", "korvane", "amplicon", *map(str, args)],
        input=input,
        capture_output=True,
        cwd=cwd,
        timeout=60,
    )


PAIRS = [("a", _dna(20), _dna(21)), ("b", _dna(19), _dna(20))]


def _records():
    (_, fa, ra), (_, fb, rb) = PAIRS
    one = bytearray(_dna(3000))
    for at, sequence in [
        (50, fa),
        (300, _mutated(fa, 1)),
        (700, reverse_complement(_mutated(ra, 2))),
        (1500, rb),
        (1900, reverse_complement(fb)),
        (2600, fb),  # no reverse site after it: no product
    ]:
        one[at : at + len(sequence)] = sequence
    return [("one", bytes(one)), ("two", _dna(100) + fa + reverse_complement(ra))]


RECORDS = _records()


def _pairs_file(tmp_path, pairs=PAIRS):
    path = tmp_path / "pairs.tsv"
    path.write_bytes(
        b"# name, forward, reverse\n\n"
        + b"".join(b"%s\t%s\t%s\n" % (n.encode(), f, r) for n, f, r in pairs)
    )
    return path


def _parse(output, fmt):
    """Rows as the model's tuples (BED: None for the mismatches of each primer, which
    it gives only as their total, checked here)."""
    lines = output.decode().splitlines()
    rows = []
    if fmt == "tsv":
        assert lines[0].split("\t") == [
            "record",
            "pair",
            "strand",
            "start",
            "end",
            "size",
            "forward_mismatches",
            "reverse_mismatches",
            "sequence",
        ]
        for line in lines[1:]:
            rec, pair, strand, start, end, size, fm, rm, seq = line.split("\t")
            assert int(size) == int(end) - int(start) + 1
            rows.append(
                (
                    rec,
                    pair,
                    strand,
                    int(start) - 1,
                    int(end),
                    int(fm),
                    int(rm),
                    unescape(seq),
                )
            )
    elif fmt == "bed":
        for line in lines:
            rec, start, end, pair, score, strand = line.split("\t")
            rows.append(
                (rec, pair, strand, int(start), int(end), int(score), None, None)
            )
    else:
        for line in lines:
            o = json.loads(line)
            assert o["size"] == o["end"] - o["start"]
            rows.append(
                (
                    o["record"],
                    o["pair"],
                    o["strand"],
                    o["start"],
                    o["end"],
                    o["forward_mismatches"],
                    o["reverse_mismatches"],
                    unescape(o["sequence"]),
                )
            )
    return rows


@pytest.mark.parametrize("fmt", ["tsv", "bed", "jsonl"])
def test_formats_hold_the_models_products(tmp_path, fmt):
    genome = tmp_path / "genome.fa.gz"
    genome.write_bytes(gzip.compress(fasta(RECORDS)))
    sequence = [] if fmt == "bed" else ["--sequence"]
    done = amplicon(
        "--pairs", _pairs_file(tmp_path), "-m", 2, "--format", fmt, *sequence, genome
    )
    assert (done.returncode, done.stderr) == (0, b"")
    want = products(RECORDS, PAIRS, 2, sequence=True)
    if fmt == "bed":
        want = [(*p[:5], p[5] + p[6], None, None) for p in want]
    assert _parse(done.stdout, fmt) == want
    assert {p[2] for p in want} == {"+", "-"} and len(want) >= 4


def test_one_pair_from_standard_input_into_a_compressed_file(tmp_path):
    (_, forward, reverse) = PAIRS[0]
    out = tmp_path / "products.tsv.gz"
    done = amplicon(
        "-F",
        forward.decode(),
        "-R",
        reverse.decode(),
        "-m",
        "1",
        "--max-size",
        "300",
        "--sequence",
        "-o",
        out,
        input=fasta(RECORDS),
    )
    assert (done.returncode, done.stdout, done.stderr) == (0, b"", b"")
    name = f"{forward.decode()}-{reverse.decode()}"
    want = [
        (r, name, *rest)
        for r, _, *rest in products(RECORDS, PAIRS[:1], 1, max_size=300, sequence=True)
    ]
    assert _parse(gzip.decompress(out.read_bytes()), "tsv") == want and want
    # Without the texts, standard input is read by the search's scan of a stream.
    plain = amplicon(
        "-F",
        forward.decode(),
        "-R",
        reverse.decode(),
        "-m",
        1,
        "--max-size",
        300,
        input=fasta(RECORDS),
    )
    rows = plain.stdout.decode().splitlines()
    assert rows[0] == (
        "record\tpair\tstrand\tstart\tend\tsize\tforward_mismatches\treverse_mismatches"
    )
    assert [line.split("\t") for line in rows[1:]] == [
        [r, p, s, str(b + 1), str(e), str(e - b), str(f), str(m)]
        for r, p, s, b, e, f, m, _ in want
    ]


@pytest.mark.parametrize("fmt", ["tsv", "bed", "jsonl"])
def test_names_are_escaped_as_the_search_writes_them(tmp_path, fmt):
    # A record name that is no UTF-8 and a pair name with a backslash: each row stays
    # one line of its fields, valid UTF-8, the names written \xNN.
    (_, forward, reverse), text = PAIRS[0], RECORDS[1][1]
    genome = tmp_path / "genome.fa"
    genome.write_bytes(b">r\xff\n" + text + b"\n")
    pairs = tmp_path / "pairs.tsv"
    pairs.write_bytes(b"a\\b\t%s\t%s\n" % (forward, reverse))
    done = amplicon("--pairs", pairs, "--format", fmt, genome)
    assert done.returncode == 0
    line = done.stdout.decode("utf-8").splitlines()[-1]
    if fmt == "jsonl":
        row = json.loads(line)
        assert (row["record"], row["pair"]) == ("r\\xff", "a\\x5cb")
    else:
        fields = line.split("\t")
        assert len(fields) == (6 if fmt == "bed" else 8)
        assert (fields[0], fields[3 if fmt == "bed" else 1]) == ("r\\xff", "a\\x5cb")


@pytest.mark.parametrize(
    "args, pairs_text, status, message",
    [
        (["-F", "ACGTACGTAC", "-R", "TTTTTTTTTT"], None, 1, b""),
        (
            [],
            None,
            2,
            b"korvane: error: give a primer pair: -F FWD -R REV, or --pairs FILE\n",
        ),
        (["-F", "ACGT"], None, 2, b"give a primer pair"),
        (["-F", "ACGT", "-R", "ACGT"], "p\tACGT\tACGT\n", 2, b"not both"),
        (
            [],
            "p\tACGT\tACGT\nq\tACGT\n",
            2,
            b"pairs.tsv: line 2: expected three tab-separated fields (name, forward "
            b"primer, reverse primer), found 2\n",
        ),
        ([], "# nothing\n", 2, b"pairs.tsv: no primer pairs in the file\n"),
        (
            ["-F", "ACGJ", "-R", "ACGT"],
            None,
            2,
            b"korvane: error: the forward primer of 'ACGJ-ACGT' (-F -R): byte b'J' at "
            b"position 4 "
            b"is not an IUPAC nucleotide code\n",
        ),
        (
            ["-F", "ACGT", "-R", "ACGT", "--min-size", "9", "--max-size", "8"],
            None,
            2,
            b"above",
        ),
        (
            ["-F", "ACGT", "-R", "ACGT", "--format", "bed", "--sequence"],
            None,
            2,
            b"no BED",
        ),
        (["-F", "ACGT", "-R", "ACGT", "--bases", "--degenerate"], None, 2, b"combined"),
        (["-F", "ACGT", "-R", "ACGT", "--exact-3prime", "5"], None, 2, b"longer than"),
        (["-F", "ACGT", "-R", "ACGT", "missing.fa"], None, 2, b"missing.fa"),
    ],
)
def test_errors_and_exit_statuses(tmp_path, args, pairs_text, status, message):
    genome = tmp_path / "genome.fa"
    genome.write_bytes(fasta(RECORDS))
    if pairs_text is not None:
        (tmp_path / "pairs.tsv").write_text(pairs_text)
        args = [*args, "--pairs", "pairs.tsv"]
    files = [] if any(a.endswith(".fa") for a in args) else [genome]
    done = amplicon(*args, *files, cwd=tmp_path)
    assert done.returncode == status
    if status == 1:
        assert (
            done.stdout.startswith(b"record\tpair\t") and done.stdout.count(b"\n") == 1
        )
    else:
        assert message in done.stderr and done.stderr.count(b"\n") == 1


def test_a_budget_that_matches_everywhere_is_warned_of(tmp_path):
    genome = tmp_path / "genome.fa"
    genome.write_bytes(fasta([("r", b"ACGT" * 10)]))
    done = amplicon("-F", "ACG", "-R", "CGT", "-m", "3", "--max-size", "8", genome)
    assert done.stderr == (
        b"korvane: warning: every window of 2 patterns matches: -m 3 is at or above "
        b"their lengths ('ACG-CGT forward': 3, 'ACG-CGT reverse': 3)\n"
    )
    assert done.returncode == 0
    quiet = amplicon(
        "-F", "ACG", "-R", "CGT", "-m", "3", "--max-size", "8", "-q", genome
    )
    assert quiet.stderr == b"" and quiet.stdout == done.stdout


@pytest.mark.skipif(shutil.which("seqkit") is None, reason="seqkit is not installed")
def test_against_seqkit_amplicon_where_each_pair_has_one_product(tmp_path):
    rng = random.Random(7)
    pairs, records = [], []
    for number in range(12):
        forward, reverse = (
            _dna(rng.randrange(18, 26), rng),
            _dna(rng.randrange(18, 26), rng),
        )
        pairs.append((f"pair{number}", forward, reverse))
        size = rng.randrange(60, 3500)
        inner = _dna(size - len(forward) - len(reverse), rng)
        opening, closing = (
            _mutated(forward, rng.randrange(3), rng),
            _mutated(reverse, rng.randrange(3), rng),
        )
        product = opening + inner + reverse_complement(closing)
        if number % 2:
            product = reverse_complement(product)  # on '-'
        records.append(
            (f"rec{number}", _dna(rng.randrange(500), rng) + product + _dna(300, rng))
        )
    genome = tmp_path / "genome.fa"
    genome.write_bytes(fasta(records))
    pairs_file = _pairs_file(tmp_path, pairs)
    ours = amplicon(
        "--pairs", pairs_file, "-m", 2, "--format", "jsonl", "--sequence", genome
    )
    assert ours.returncode == 0
    peer = subprocess.run(
        [
            "seqkit",
            "amplicon",
            "-p",
            str(pairs_file),
            "-m",
            "2",
            "--bed",
            "-M",
            str(genome),
        ],
        capture_output=True,
        check=True,
    )
    lengths = {n: len(s) for n, s in records}
    theirs = set()
    for line in peer.stdout.decode().splitlines():
        record, start, end, pair, _, strand, sequence, total, *_ = line.split("\t")
        start, end = int(start), int(end)
        if strand == "-" and sequence.encode() != _slice(
            records, record, start, end, "-"
        ):
            # seqkit 2.3 counts a '-' product's positions on the reverse complement.
            start, end = lengths[record] - end, lengths[record] - start
        theirs.add((record, pair, strand, start, end, int(total), sequence.encode()))
    got = {
        (r, p, s, b, e, fm + rm, seq)
        for r, p, s, b, e, fm, rm, seq in _parse(ours.stdout, "jsonl")
    }
    assert got == theirs and len(got) == len(pairs)


def _slice(records, record, start, end, strand):
    text = dict(records)[record][start:end]
    return reverse_complement(text) if strand == "-" else text
