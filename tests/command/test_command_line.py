"""A plain `korvane search` line is read without argparse, into exactly the options
argparse reads from it; every line that is not plain (help, --version, abbreviations,
--flag=value, faults of any kind) is left to argparse, which words its messages."""

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from korvane.cli import _plain_search, build_parser

PLAIN = [
    ["search", "-p", "ACGT", "g.fa"],
    ["search", "-m", "2", "-p", "ACGT", "-p", "TTGA", "a.fa", "b.fa.gz"],
    ["search", "g.fa", "-p", "ACGT", "-m", "0"],  # files first
    ["search", "-f", "p.fa", "-f", "q.txt", "--bases", "-i", "--degenerate", "-"],
    ["search", "-p", "", "--pam", "NGG", "--pam-5prime", "--raw", "--strand", "reverse"],
    ["search", "-p", "A", "--chunk-size", "64K", "--format", "bed", "--order", "pattern"],
    ["search", "-p", "A", "-c", "-H", "--records", "-v", "--summary", "--per-pattern"],
    ["search", "-p", "A", "--no-filename", "--no-filename", "-o", "-", "x"],
    ["search", "-p", "A", "-j", "3", "--progress", "-q", "--stats", "--dask-timeout", "2.5"],
    ["search", "-p", "A", "--scheduler", "local:2", "--no-progress", "-m", "1", "-m", "4"],
    ["search", "--max-mismatches", "3", "--pattern", "AC", "--patterns-file", "p"],
    ["search", "-p", "A"],  # no file: standard input
    ["search"],  # no pattern: the query's own error
]  # fmt: skip

LEFT_TO_ARGPARSE = [
    [],
    ["amplicon", "-F", "AC", "-R", "GT"],
    ["search", "--help"],
    ["search", "-h"],
    ["search", "--version"],
    ["--version"],
    ["search", "--pat", "ACGT"],  # an abbreviation
    ["search", "--pattern=ACGT"],
    ["search", "-pACGT"],
    ["search", "-qc", "-p", "A"],
    ["search", "-p", "A", "--", "-x.fa"],
    ["search", "-p", "-ACGT"],  # a value that looks like an option
    ["search", "-p"],
    ["search", "-m", "-1", "-p", "A"],
    ["search", "-m", "two", "-p", "A"],
    ["search", "-j", "0", "-p", "A"],
    ["search", "--chunk-size", "0", "-p", "A"],
    ["search", "--format", "xml", "-p", "A"],
    ["search", "--strand", "both,forward", "-p", "A"],
    ["search", "-H", "--no-filename", "-p", "A"],  # mutually exclusive
    ["search", "--progress", "--no-progress", "-p", "A"],
    ["search", "a.fa", "-p", "A", "b.fa"],  # files on both sides of an option
    ["search", "-p", "A", "--frobnicate"],
]  # fmt: skip


def _argparse(argv):
    """argparse's options for `argv`, or None where it rejects the line."""
    try:
        return vars(build_parser().parse_args(argv))
    except SystemExit:
        return None


@pytest.mark.parametrize("argv", PLAIN, ids=" ".join)
def test_a_plain_line_is_read_as_argparse_reads_it(argv):
    options = _plain_search(argv)
    assert options is not None
    assert vars(options) == _argparse(argv)


@pytest.mark.parametrize("argv", LEFT_TO_ARGPARSE, ids=" ".join)
def test_other_lines_are_left_to_argparse(argv, capsys):
    assert _plain_search(argv) is None


WORDS = [
    *("-p", "--pattern", "-f", "-m", "--max-mismatches", "--degenerate", "--bases"),
    *("-i", "--pam", "--pam-5prime", "--raw", "--strand", "--chunk-size", "-o"),
    *("--format", "--order", "-c", "-H", "--with-filename", "--no-filename"),
    *("--records", "-v", "--summary", "--per-pattern", "-j", "--progress"),
    *("--no-progress", "-q", "--stats", "--scheduler", "--dask-timeout"),
    *("ACGT", "", "-", "0", "3", "-1", "2.5", "inf", "64K", "1G", "x.fa", "tsv"),
    *("bed", "jsonl", "start", "pattern", "both", "forward", "--", "-x", "--pat"),
    *("--pattern=AC", "-pAC", "-h", "--version", "search", "-qc"),
]


@settings(max_examples=300, deadline=None)
@given(st.lists(st.sampled_from(WORDS), max_size=9))
def test_any_line_read_directly_is_argparse_s_reading(words):
    argv = ["search", *words]
    options = _plain_search(argv)
    if options is not None:
        assert vars(options) == _argparse(argv)
