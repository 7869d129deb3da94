"""Rows of `korvane search` against the model, through the real command on real files."""

import bz2
import gzip
import json
import lzma
import random
import re

import pytest

from command_helpers import as_format, fasta, fastq, korvane, parse
from command_model import counts, hits, reverse_complement
from row_model import name_text

PRIMER = b"ACGTTGCATGCAACGTTGCA"
PALINDROME = b"GAATTC"  # its own reverse complement
PATTERNS = [("primer", PRIMER), ("ecori", PALINDROME)]


def _dna(rng, n, alphabet=b"ACGT"):
    return bytes(rng.choice(alphabet) for _ in range(n))


def _mutate(rng, pattern, n):
    out = bytearray(pattern)
    for i in rng.sample(range(len(out)), n):
        out[i] = rng.choice([b for b in b"ACGT" if b != out[i]])
    return bytes(out)


def _records():
    """Records with planted hits: at a record's first and last base, with 1 and 2
    mismatches, on the reverse strand, in lower case, next to N; a record shorter than the
    pattern and one with no sequence."""
    rng = random.Random(11)
    a = bytearray(_dna(rng, 400))
    a[0:20] = PRIMER
    a[100:120] = _mutate(rng, PRIMER, 1)
    a[200:220] = reverse_complement(_mutate(rng, PRIMER, 2))
    a[300:306] = PALINDROME
    a[-20:] = reverse_complement(PRIMER)
    b = bytearray(_dna(rng, 150, b"ACGTN"))
    b[30:50] = PRIMER.lower()
    b[80:100] = _mutate(rng, PRIMER, 3)
    b[120:126] = PALINDROME.lower()
    return [
        ("chr1", bytes(a)),
        ("short", b"ACGT"),
        ("empty", b""),
        ("chr2", bytes(b)),
        ("chr3", _dna(rng, 90)),
    ]


RECORDS = _records()
READS = [
    (name, seq) for name, seq in RECORDS if seq
]  # FASTQ records here all have bases


def _write(tmp_path, name, data):
    path = tmp_path / name
    path.write_bytes(data)
    return path


INPUTS = {
    "fasta wrapped at 60": lambda: fasta(RECORDS, 60),
    "fasta wrapped at 7": lambda: fasta(RECORDS, 7),
    "fasta, one line, CRLF": lambda: fasta(RECORDS, None).replace(b"\n", b"\r\n"),
    "fasta.gz": lambda: gzip.compress(fasta(RECORDS, 60)),
    "fastq": lambda: fastq(READS),
    "fastq.bz2": lambda: bz2.compress(fastq(READS)),
    "fasta.xz": lambda: lzma.compress(fasta(RECORDS, 60)),
    "fasta.zst": lambda: _zstd().compress(fasta(RECORDS, 60)),
}


def _zstd():
    try:
        from compression import zstd  # Python 3.14
    except ImportError:
        zstd = pytest.importorskip("backports.zstd")
    return zstd


@pytest.mark.parametrize("kind", INPUTS)
def test_rows_of_each_input_kind(tmp_path, kind):
    path = _write(tmp_path, "in.dat", INPUTS[kind]())
    records = READS if "fastq" in kind else RECORDS
    result = korvane("-m", "2", "-p", PRIMER.decode(), "-p", PALINDROME.decode(), path)
    assert result.returncode == 0, result.stderr
    names = [(p.decode(), p) for _, p in PATTERNS]
    assert parse(result.stdout, "tsv") == hits(records, names, 2)


@pytest.mark.parametrize("fmt", ["tsv", "bed", "jsonl"])
def test_coordinates_of_each_format(tmp_path, fmt):
    path = _write(tmp_path, "in.fa", fasta(RECORDS))
    result = korvane("-m", "1", "-p", PRIMER.decode(), "--format", fmt, path)
    expected = hits(RECORDS, [(PRIMER.decode(), PRIMER)], 1)
    assert parse(result.stdout, fmt) == as_format(expected, fmt)
    # The first row, spelled out: the primer at the first base of chr1, forward strand.
    first = result.stdout.decode().splitlines()[1 if fmt == "tsv" else 0]
    assert (
        first
        == {
            "tsv": f"chr1\t{PRIMER.decode()}\t+\t1\t20\t0\t{PRIMER.decode()}",
            "bed": f"chr1\t0\t20\t{PRIMER.decode()}\t0\t+",
            "jsonl": f'{{"record":"chr1","pattern":"{PRIMER.decode()}",'
            f'"sequence":"{PRIMER.decode()}","strand":"+",'
            f'"start":0,"end":20,"mismatches":0,"matched":"{PRIMER.decode()}"}}',
        }[fmt]
    )


def test_palindrome_is_reported_once_per_strand_at_one_position(tmp_path):
    path = _write(tmp_path, "in.fa", b">r\nTTGAATTCTT\n")
    result = korvane("-p", "GAATTC", path)
    assert result.stdout.decode().splitlines()[1:] == [
        "r\tGAATTC\t+\t3\t8\t0\tGAATTC",
        "r\tGAATTC\t-\t3\t8\t0\tGAATTC",
    ]


def test_reverse_strand_row_reads_the_window_reverse_complemented(tmp_path):
    # The window TACCG (bases 3..7 of the given sequence) read on '-' is CGGTA.
    path = _write(tmp_path, "in.fa", b">r\nAATACCGAA\n")
    result = korvane("--strand", "reverse", "-p", "CGGTA", path)
    assert result.stdout.decode().splitlines()[1:] == ["r\tCGGTA\t-\t3\t7\t0\tCGGTA"]


def _pam_records():
    """Guides planted next to PAMs that match (NGG, TTTV 5') and PAMs one base off, on both
    strands, with mismatches in the guide; lower case and N around them."""
    rng = random.Random(21)
    guide = b"GACGCATAAAGATGAGACGC"
    text = bytearray(_dna(rng, 600, b"ACGTN"))
    for at, site in (
        (10, _mutate(rng, guide, 2) + b"TGG"),
        (80, guide + b"AGC"),
        (150, reverse_complement(_mutate(rng, guide, 3) + b"CGG")),
        (220, b"TTTA" + _mutate(rng, guide, 1)),
        (300, b"TTTT" + guide),
        (380, reverse_complement(b"TTTC" + guide).lower()),
        (450, _mutate(rng, guide, 4) + b"GGG"),
        (520, guide + b"AGG"),
    ):
        text[at : at + len(site)] = site
    return [("chrP", bytes(text)), ("tiny", b"ACGG")], [
        ("g1", guide),
        ("g2", guide[::-1]),
    ]


@pytest.mark.parametrize("fmt", ["tsv", "bed", "jsonl"])
@pytest.mark.parametrize(
    "pam, five", [(b"NGG", False), (b"TTTV", True), (b"NRG", False)]
)
def test_pam_rows_of_each_format(tmp_path, fmt, pam, five):
    records, guides = _pam_records()
    path = _write(tmp_path, "in.fa", fasta(records, 50))
    file = _write(tmp_path, "guides.fa", fasta(guides))
    options = ["--pam", pam.decode()] + (["--pam-5prime"] if five else [])
    for k, chunk in ((1, "1M"), (3, "40")):  # pieces of 40 bytes cut through the sites
        result = korvane(
            "-m", k, *options, "--chunk-size", chunk, "--format", fmt, "-f", file, path
        )
        expected = hits(records, guides, k, pam=pam, pam_5prime=five)
        assert expected, "nothing planted"
        assert parse(result.stdout, fmt) == as_format(expected, fmt)
        assert result.returncode == 0
    counted = korvane("-m", 3, *options, "-c", "-f", file, path)
    assert counted.stdout.decode().splitlines()[1:] == [
        "\t".join(map(str, row))
        for row in counts(records, guides, 3, columns=4, pam=pam, pam_5prime=five)
    ]


RULES = [
    (["--strand", "forward"], dict(strands=("+",))),
    (["--strand", "reverse"], dict(strands=("-",))),
    (["-i"], dict(ignore_case=True)),
    (["--degenerate"], dict(degenerate=True)),
    (["--degenerate", "-i"], dict(degenerate=True)),
    (["--bases"], dict(bases=True)),
    (["--bases", "-i", "--strand", "reverse"], dict(bases=True, strands=("-",))),
]


@pytest.mark.parametrize("options,rule", RULES, ids=[" ".join(o) for o, _ in RULES])
@pytest.mark.parametrize("k", [0, 2])
def test_strands_and_matching_rules(tmp_path, options, rule, k):
    path = _write(tmp_path, "in.fa", fasta(RECORDS))
    patterns = [("primer", PRIMER), ("ecori", PALINDROME)]
    if "--degenerate" in options:
        patterns = [("deg", b"ACGTTRYATGCNACGTKGCA"), ("ecori", b"gaaTTc")]
    if "--bases" in options:  # N, lower case and U in the patterns
        patterns = [
            ("read", PRIMER[:9] + b"N" + PRIMER[10:].lower()),
            ("ecori", b"GAAUUC"),
        ]
    file = _write(tmp_path, "patterns.fa", fasta(patterns))
    result = korvane("-m", k, *options, "-f", file, path)
    rule = dict(rule)
    strands = rule.pop("strands", ("+", "-"))
    assert parse(result.stdout, "tsv") == hits(RECORDS, patterns, k, strands, **rule)


def _off_target_table(records, patterns, k, per_pattern, summary, file, **rule):
    """The brute-force lines of -c or --summary with their mismatch columns: (key,
    pattern, strand, numbers...), strands summed with per_pattern ("both" when both are
    searched)."""
    rows = counts(records, patterns, k, columns=k + 1, **rule)
    summed = "both" if len(rule.get("strands", "+-")) == 2 else "+"
    lines = {}
    for record, name, strand, *numbers in rows:
        key = (file if summary else record, name, summed if per_pattern else strand)
        total = lines.setdefault(key, [0] * len(numbers) + [set()])
        total[: len(numbers)] = [a + b for a, b in zip(total, numbers)]
        if numbers[0]:
            total[-1].add(record)
    table = []
    for key, (*numbers, with_hits) in lines.items():
        if summary:  # hits, records with a hit, then per mismatch count
            numbers = [numbers[0], len(with_hits), *numbers[1:]]
        table.append((*key, *numbers))
    return table


@pytest.mark.parametrize("fmt", ["tsv", "jsonl"])
@pytest.mark.parametrize("lines", ["-c", "--summary"])
@pytest.mark.parametrize("per_pattern", [False, True])
@pytest.mark.parametrize("kind", ["fasta", "fastq", "raw", "pam"])
def test_counts_by_mismatch_number_against_brute_force(
    tmp_path, fmt, lines, per_pattern, kind
):
    k = 3
    names = [(PRIMER.decode(), PRIMER), ("GAATTC", PALINDROME)]
    rule, options = {}, []
    records = RECORDS
    if kind == "fastq":
        records = READS
        path = _write(tmp_path, "in.fq", fastq(READS))
    elif kind == "raw":
        path = _write(tmp_path, "in.bin", RECORDS[0][1] + RECORDS[3][1])
        records = [(str(path), RECORDS[0][1] + RECORDS[3][1])]
        rule, options = {"strands": ("+",)}, ["--raw"]
    else:
        path = _write(tmp_path, "in.fa", fasta(RECORDS, 60))
    if kind == "pam":
        records, names = _pam_records()
        path = _write(tmp_path, "in.fa", fasta(records, 50))
        rule, options = {"pam": b"NGG"}, ["--pam", "NGG"]
    arguments = ["-m", k, lines, "--format", fmt, *options]
    arguments += [a for name, _ in names for a in ("-p", name)] if kind != "pam" else []
    if kind == "pam":
        arguments += ["-f", _write(tmp_path, "guides.fa", fasta(names))]
    result = korvane(*arguments, *(["--per-pattern"] if per_pattern else []), path)
    assert result.returncode == 0, result.stderr
    summary = lines == "--summary"
    expected = _off_target_table(
        records, names, k, per_pattern, summary, str(path), **rule
    )
    assert any(row[3] for row in expected), "nothing planted"
    fields = (
        ["file", "pattern", "strand", "hits", "records"]
        if summary
        else ["record", "pattern", "strand", "count"]
    )
    fields += [str(m) for m in range(k + 1)]
    got = result.stdout.decode().splitlines()
    if fmt == "tsv":
        assert got.pop(0).split("\t") == fields
        table = [tuple(line.split("\t")) for line in got]
    else:
        table = [tuple(json.loads(line).values()) for line in got]
        assert all(list(json.loads(line)) == fields for line in got)
    assert table == [
        tuple(map(str if fmt == "tsv" else _same, row)) for row in expected
    ]
    for row in expected:  # the mismatch columns sum to the hits
        assert row[3] == sum(row[5 if summary else 4 :])


def _same(value):
    return value


@pytest.mark.parametrize("given", [[], ["--records", "-c"]])
def test_per_pattern_needs_lines_of_counts(tmp_path, given):
    path = _write(tmp_path, "in.fa", fasta(RECORDS))
    done = korvane("--per-pattern", *given, "-p", "ACGT", path)
    assert (done.returncode, done.stderr) == (
        2,
        b"korvane: error: --per-pattern needs -c or --summary (of rows, not --records)\n",
    )


def _chunk_records():
    rng = random.Random(5)
    long = bytearray(_dna(rng, 1500))
    for at in range(0, 1480, 37):  # primer copies at many offsets from the chunk edges
        long[at : at + 20] = _mutate(rng, PRIMER, at % 3)
    short = [(f"read{i}", _dna(rng, rng.randrange(0, 60))) for i in range(12)]
    return [("long", bytes(long)), *short]


@pytest.mark.parametrize("chunk", [20, 21, 33, 64, 1000])
def test_hits_at_chunk_edges_are_found_once(tmp_path, chunk):
    # The 6-base pattern with k=3 hits about one window in six: every offset from a chunk
    # edge is covered; the overlap between pieces is set by the 20-base primer.
    records = _chunk_records()
    path = _write(tmp_path, "in.fa", fasta(records, 50))
    patterns = [("primer", PRIMER), ("short", b"GATTAC")]
    file = _write(tmp_path, "p.txt", PRIMER + b"\nGATTAC\n")
    result = korvane("-m", "3", "--chunk-size", chunk, "-f", file, path)
    expected = hits(records, [(p.decode(), p) for _, p in patterns], 3)
    assert parse(result.stdout, "tsv") == expected


def test_counts_of_records_searched_in_many_stretches(tmp_path):
    """-c with many patterns: each record spans many stretches (the first ones are a few
    KiB with 1,200 patterns by strands), and the counts carried from one to the next, 600
    patterns by 2 strands by 5 columns, are added by numpy; they must equal the rows."""
    rng = random.Random(11)
    records = [("long", _dna(rng, 120_000)), ("short", _dna(rng, 300))]
    records.append(("second", _dna(rng, 40_000)))
    text = records[0][1] + records[2][1]
    starts = rng.sample(range(len(text) - 16), 600)
    patterns = b"".join(
        _mutate(rng, text[at : at + 16], at % 3) + b"\n" for at in starts
    )
    file = _write(tmp_path, "p.txt", patterns)
    path = _write(tmp_path, "in.fa", fasta(records))
    counted = korvane("-m", 3, "-j", 3, "-c", "-f", file, path)
    rows = korvane("-m", 3, "-j", 3, "-f", file, path)
    assert counted.returncode == rows.returncode == 0, counted.stderr + rows.stderr
    found = {}
    for record, pattern, strand, _, _, mismatches, _ in parse(rows.stdout, "tsv"):
        key = (record, pattern, strand)
        found.setdefault(key, [0] * 4)[mismatches] += 1
    lines = counted.stdout.decode().splitlines()[1:]
    assert len(lines) == 3 * 600 * 2
    table = {}
    for line in lines:
        record, pattern, strand, count, *columns = line.split("\t")
        assert int(count) == sum(map(int, columns))
        if int(count):
            table[record, pattern, strand] = list(map(int, columns))
    assert table == found
    assert {record for record, _, _ in table} >= {"long", "second"}


@pytest.mark.parametrize("chunk", [20, 45, "1M"])
@pytest.mark.parametrize("compress", [False, True])
def test_raw_file_with_every_byte_value(tmp_path, chunk, compress):
    data = bytearray(bytes(range(256)) * 3)
    data[100:110] = PRIMER[:10]
    data[600:604] = b"\\\\]^"
    data = bytes(data)
    path = _write(tmp_path, "blob.bin", gzip.compress(data) if compress else data)
    patterns = [b"\x7f\x80\x81\x82", b"\\\\]^", PRIMER[:10], b"\xfd\xfe\xff\x00\x01"]
    file = _write(tmp_path, "p.txt", b"\n".join(patterns) + b"\n")
    result = korvane("--raw", "-m", "1", "--chunk-size", chunk, "-f", file, path)
    assert result.returncode == 0, result.stderr
    names = [(name_text(p), p) for p in patterns]  # written escaped, as the texts are
    assert parse(result.stdout, "tsv") == hits([(str(path), data)], names, 1, ("+",))


def test_several_files_and_standard_input_in_order(tmp_path):
    one = _write(tmp_path, "one.fa", fasta(RECORDS[:2]))
    three = _write(tmp_path, "three.fq.gz", gzip.compress(fastq(READS[2:])))
    result = korvane(
        "-m",
        "2",
        "-p",
        PRIMER.decode(),
        "--no-filename",
        one,
        "-",
        three,
        input=fasta([("stdin_rec", RECORDS[3][1])]),
    )
    records = [*RECORDS[:2], ("stdin_rec", RECORDS[3][1]), *READS[2:]]
    assert parse(result.stdout, "tsv") == hits(records, [(PRIMER.decode(), PRIMER)], 2)


def test_patterns_file_one_a_line_and_fasta_names(tmp_path):
    path = _write(tmp_path, "in.fa", fasta(RECORDS))
    lines = _write(
        tmp_path, "lines.txt", b"\n" + PRIMER + b"\r\n\n" + PALINDROME + b"\n"
    )
    named = _write(
        tmp_path,
        "named.fa.gz",
        gzip.compress(
            b">first primer\n"
            + PRIMER[:10]
            + b"\n"
            + PRIMER[10:]
            + b"\n>site\nGAATTC\n"
        ),
    )
    got_lines = parse(korvane("-m", "1", "-f", lines, path).stdout, "tsv")
    got_named = parse(korvane("-m", "1", "-f", named, path).stdout, "tsv")
    assert got_lines == hits(RECORDS, [(p.decode(), p) for _, p in PATTERNS], 1)
    assert got_named == hits(RECORDS, [("first", PRIMER), ("site", PALINDROME)], 1)


def test_stats_line(tmp_path):
    path = _write(tmp_path, "in.fa.gz", gzip.compress(fasta(RECORDS)))
    result = korvane("--stats", "-m", "2", "-p", PRIMER.decode(), path)
    match = re.fullmatch(
        rb"korvane: (\d+) records, (\d+) bytes, (\d+) hits, "
        rb"[0-9.]+ s, [0-9.]+ GB/s\n",
        result.stderr,
    )
    assert match, result.stderr
    found = hits(RECORDS, [(PRIMER.decode(), PRIMER)], 2)
    assert [int(g) for g in match.groups()] == [
        len(RECORDS),
        sum(len(s) for _, s in RECORDS),
        len(found),
    ]


@pytest.mark.parametrize("threads", [1, 3])
def test_rows_do_not_depend_on_threads(tmp_path, threads):
    records = _chunk_records()
    path = _write(tmp_path, "in.fa", fasta(records))
    result = korvane(
        "-j", threads, "-m", "2", "--chunk-size", "100", "-p", PRIMER.decode(), path
    )
    assert parse(result.stdout, "tsv") == hits(records, [(PRIMER.decode(), PRIMER)], 2)


@pytest.mark.parametrize("chunk", [40, 64, 100, 150])
def test_records_whose_last_pieces_have_no_hits(tmp_path, chunk):
    # A record's rows are written when its last piece is seen, with or without hits there;
    # at chunk 64 and 100 that last piece of "first" shares a block with "read".
    rng = random.Random(8)
    first = bytearray(_dna(rng, 400))
    first[10:30] = PRIMER
    last = bytearray(_dna(rng, 300))
    last[-20:] = reverse_complement(PRIMER)
    records = [
        ("first", bytes(first)),
        ("read", PRIMER),
        ("nohit", _dna(rng, 30)),
        ("nohit2", _dna(rng, 90)),
        ("last", bytes(last)),
        ("tail", _dna(rng, 25)),
    ]
    path = _write(tmp_path, "in.fa", fasta(records))
    result = korvane("--chunk-size", chunk, "-p", PRIMER.decode(), path)
    assert parse(result.stdout, "tsv") == hits(records, [(PRIMER.decode(), PRIMER)], 0)
