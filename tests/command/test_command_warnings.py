"""The command's words when a search cannot mean what it says: one line per kind of
warning, naming the first few patterns and how many there are, on standard error, the rows
and the exit status as without it, silenced by -q/--quiet; the bases rule beside
degenerate refused in one line; U kept on both strands."""

import pytest

from command_helpers import fasta, korvane, parse

GENOME = b"ACGTTCTAGGTTACAATGCAGTGACGTACGATCGTTTTTACGT"
RNA = GENOME.replace(b"T", b"U")

CODES = (
    "pattern 'TCYAGGTYACNARTGCARTG' holds IUPAC codes other than A C G T U (Y, N, R), "
    "which match only the same byte here; add --degenerate to read them as codes"
)
EVERY_WINDOW = "every window of 'ACGT' matches: -m 4 is at or above its length, 4"
LOWERCASE = (
    "patterns hold lowercase letters (the first: 'acgtt') and the search is "
    "case-sensitive, so they match only lowercase text; add -i to ignore case"
)

# (options, the warnings in order); the patterns are -p options or a -f file's lines.
WARNINGS = [
    (["-p", "TCYAGGTYACNARTGCARTG", "-m", "3"], [CODES]),
    (["-p", "TCYAGGTYACNARTGCARTG", "-m", "3", "-i"], [CODES]),
    (["-p", "TCYAGGTYACNARTGCARTG", "-m", "3", "--degenerate"], []),
    (["-p", "TCYAGGTYACNARTGCARTG", "-m", "3", "--bases"], []),
    (["-p", "ACGT", "-m", "4"], [EVERY_WINDOW]),
    (
        ["-p", "ACGT", "-m", "9", "--bases"],
        ["every window of 'ACGT' matches: -m 9 is at or above its length, 4"],
    ),
    (
        ["-p", "ACGT", "-p", "ACGT", "-m", "4"],
        [
            EVERY_WINDOW,
            "pattern 'ACGT' is given 2 times; each copy gives the same rows again",
        ],
    ),
    (["-p", "acgtt", "-m", "1"], [LOWERCASE]),  # both strands by default
    (["-p", "acgtt", "-m", "1", "--strand", "forward"], []),
    (
        ["-f", "PATTERNS", "-m", "1", "--strand", "forward"],
        [LOWERCASE],
    ),  # many patterns
    (["-f", "PATTERNS", "-m", "1", "-i"], []),
    (["-f", "PATTERNS", "-m", "1", "--bases"], []),
    (
        ["-p", "acgtt", "-p", "TCYAGGTYACNARTGCARTG", "-p", "ACGT", "-m", "4"],
        [CODES, EVERY_WINDOW, LOWERCASE],
    ),
    (
        ["-f", "MANY", "-m", "3", "--strand", "forward"],
        [
            "36 patterns hold IUPAC codes other than A C G T U ('n0': N, 'n1': N, "
            "'n2': N and 33 more), which match only the same byte here; add "
            "--degenerate to read them as codes",
            "every window of 5 patterns matches: -m 3 is at or above their lengths "
            "('s0': 2, 's1': 3, 's2': 2 and 2 more)",
            "3 patterns are given more than once ('n0' 2 times, 's0' 2 times, 'd' 3 "
            "times); each copy gives the same rows again",
            "the name 'g' is given to 2 different patterns; their rows cannot be told "
            "apart by the pattern column",
        ],
    ),
    (
        ["-f", "SHARED", "-m", "1"],  # every pattern distinct, a name given twice
        [
            "the name 'g' is given to 2 different patterns; their rows cannot be told "
            "apart by the pattern column"
        ],
    ),
]


def _bases(number, width):
    """`number` written in `width` bases (base 4, A C G T)."""
    return "".join("ACGT"[number >> 2 * i & 3] for i in range(width))


# A FASTA file of 201 patterns: 36 holding N, 5 shorter than the budget, repeats of
# three of them and a name given to two different patterns.
MANY = "".join(
    [f">n{i}\nACGTN{_bases(i, 4)}ACGT\n" for i in range(36)]
    + [f">b{i}\nACGTTG{_bases(i, 4)}CA\n" for i in range(153)]
    + [">s0\nAC\n>s1\nACG\n>s2\nGT\n>s3\nTT\n>s4\nCC\n"]
    + [">n0\nACGTNAAAAACGT\n>d\nACGGT\n>d\nACGGT\n>d\nACGGT\n>s0\nAC\n"]
    + [">g\nACGTACGTAA\n>g\nTTGGTTGGAA\n"]
).encode()


_FILES = {"MANY": "many.fa", "SHARED": "shared.fa"}


@pytest.mark.parametrize(
    "options, expected", WARNINGS, ids=[" ".join(o) for o, _ in WARNINGS]
)
def test_each_warning_once_and_silenced_by_quiet(tmp_path, options, expected):
    genome = tmp_path / "genome.fa"
    genome.write_bytes(fasta([("g", GENOME)]))
    patterns = tmp_path / "patterns.txt"
    patterns.write_bytes(b"acgtt\nGGTTAC\nCCC\n")
    (tmp_path / "many.fa").write_bytes(MANY)
    (tmp_path / "shared.fa").write_bytes(b">g\nACGTACGTAA\n>h\nACGTT\n>g\nTTGGTTGGAA\n")
    files = {name: str(tmp_path / file) for name, file in _FILES.items()}
    files["PATTERNS"] = str(patterns)
    options = [files.get(o, o) for o in options]
    said = korvane(*options, genome)
    lines = said.stderr.decode().splitlines()
    assert lines == [f"korvane: warning: {message}" for message in expected]
    for quiet in ("-q", "--quiet"):
        silent = korvane(quiet, *options, genome)
        assert silent.stderr == b""
        assert (silent.returncode, silent.stdout) == (said.returncode, said.stdout)


def test_warnings_leave_the_exit_status_as_it_is(tmp_path):
    genome = tmp_path / "genome.fa"
    genome.write_bytes(fasta([("g", b"ACGTACGT")]))
    none = korvane("-p", "NNRY", genome)  # warned, and no hit: 1
    assert none.returncode == 1 and none.stderr.startswith(b"korvane: warning: ")
    some = korvane("-p", "ACGT", "-m", "4", genome)  # warned, hits: 0
    assert some.returncode == 0 and some.stderr.startswith(b"korvane: warning: ")
    failed = korvane(
        "-p", "ACGT", "-m", "4", tmp_path / "missing.fa"
    )  # warned, then an error
    assert failed.returncode == 2
    assert failed.stderr.decode().splitlines()[-1].startswith("korvane: error: ")


def test_bases_with_degenerate_is_one_error_line(tmp_path):
    genome = tmp_path / "genome.fa"
    genome.write_bytes(fasta([("g", GENOME)]))
    result = korvane("--bases", "--degenerate", "-p", "ACGT", genome)
    assert result.returncode == 2 and result.stdout == b""
    assert result.stderr.decode().splitlines() == [
        "korvane: error: --bases and --degenerate cannot be combined: under --bases N and the "
        "other codes match nothing, under --degenerate they match the bases they stand for"
    ]


def test_bases_with_a_pam_is_one_error_line(tmp_path):
    genome = tmp_path / "genome.fa"
    genome.write_bytes(fasta([("g", GENOME)]))
    result = korvane("--bases", "--pam", "NGG", "-p", "ACGT", genome)
    assert result.returncode == 2 and result.stdout == b""
    assert result.stderr.decode().splitlines() == [
        "korvane: error: --bases and --pam cannot be combined: a PAM reads the patterns as "
        "IUPAC codes, as --degenerate does"
    ]


@pytest.mark.parametrize(
    "text, options", [(GENOME, ["--bases"]), (RNA, ["--bases"]), (RNA, [])]
)
def test_u_pattern_hits_both_strands(tmp_path, text, options):
    """-p with U finds the forward site and the reverse one: over RNA byte for byte, over
    DNA and RNA under --bases; the '-' row reads the text on its strand in its alphabet."""
    genome = tmp_path / "genome.fa"
    site = b"GGUUACAAUG"
    # GGTTACAATG at 8 on '+'; its reverse complement CATTGTAACC planted at 30.
    record = bytearray(text)
    record[30:40] = b"CATTGTAACC" if b"T" in text else b"CAUUGUAACC"
    genome.write_bytes(fasta([("g", bytes(record))]))
    rows = parse(korvane(*options, "-p", site.decode(), genome).stdout, "tsv")
    assert [(r[2], r[3], r[6]) for r in rows] == [
        ("+", 8, bytes(record[8:18])),
        ("-", 30, site if b"U" in text else b"GGTTACAATG"),
    ]


def test_a_pattern_under_a_bare_header_is_named_by_itself(tmp_path):
    """A FASTA patterns file's bare '>' header gives no name: the pattern is named by its
    sequence, as -p patterns are, so that every BED line keeps its name column."""
    genome = tmp_path / "genome.fa"
    genome.write_bytes(fasta([("g", GENOME)]))
    patterns = tmp_path / "patterns.fa"
    patterns.write_bytes(b">\nGGTTACAATG\n> \nACGTACG\n>named\nTTTTTACG\n")
    result = korvane("-f", patterns, "--format", "bed", genome)
    assert result.returncode == 0 and result.stderr == b""
    lines = [line.split(b"\t") for line in result.stdout.splitlines()]
    assert {(line[3], len(line)) for line in lines} == {
        (b"GGTTACAATG", 6),
        (b"ACGTACG", 6),
        (b"named", 6),
    }
