"""The command's words when a search cannot mean what it says: each warning once, on
standard error, the rows and the exit status as without it, silenced by -q/--quiet; the
bases rule beside degenerate refused in one line; U kept on both strands."""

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
    (["-p", "ACGT", "-p", "ACGT", "-m", "4"], [EVERY_WINDOW]),  # once per pattern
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
]


@pytest.mark.parametrize(
    "options, expected", WARNINGS, ids=[" ".join(o) for o, _ in WARNINGS]
)
def test_each_warning_once_and_silenced_by_quiet(tmp_path, options, expected):
    genome = tmp_path / "genome.fa"
    genome.write_bytes(fasta([("g", GENOME)]))
    patterns = tmp_path / "patterns.txt"
    patterns.write_bytes(b"acgtt\nGGTTAC\nCCC\n")
    options = [str(patterns) if o == "PATTERNS" else o for o in options]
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
