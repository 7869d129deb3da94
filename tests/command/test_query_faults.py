"""Every fault of a query, in every front end: the command, `korvane.search_files` and
`korvane.dask.search` refuse it with the same words (each with its own names for the
options), the same pattern and the same position, counted from 1, before any file is
read."""

import importlib.util

import pytest

import korvane
from command_helpers import korvane as command

# Each front end's names for the options and the patterns in the messages.
WORDS = {
    "command": {
        "forward": "--strand forward",
        "raw": "--raw",
        "drop_strand": "drop --strand",
        "bases": "--bases",
        "degenerate": "--degenerate",
        "chunk_size": "--chunk-size",
        "give": "use -p PATTERN or -f PATTERNS_FILE",
    },
    "python": {
        "forward": "strand='forward'",
        "raw": "raw=True",
        "drop_strand": "leave strand out",
        "bases": "bases",
        "degenerate": "degenerate",
        "chunk_size": "chunk_size",
        "give": "pass one, or a list of them",
    },
}

# (id, patterns as (name or None, sequence), options, the message with {where} for the
# faulty pattern's origin and the option names of WORDS, {where} in the command and in
# Python)
FAULTS = [
    (
        "degenerate code",
        [(None, "ACGT"), (None, "AC#T")],
        {"degenerate": True},
        "pattern 'AC#T' ({where}): byte b'#' at position 3 is not an IUPAC nucleotide code",
        ("-p", "patterns[1]"),
    ),
    (
        "no reverse complement",
        [(None, "AC#T")],
        {},
        "pattern 'AC#T' ({where}) has no reverse complement: byte b'#' at position 3 is "
        "not a nucleotide code; use {forward}",
        ("-p", "patterns[0]"),
    ),
    (
        "no reverse complement, named",
        [("g1", "ACGT"), ("guide7", "TTAC-GGA")],
        {"strand": "reverse"},
        "pattern 'guide7' ({where}) has no reverse complement: byte b'-' at position 5 "
        "is not a nucleotide code; use {forward}",
        ("patterns.fa line 3", "patterns[1]"),
    ),
    (
        "reverse strand of a raw file",
        [(None, "TTTTTGG")],
        {"raw": True, "strand": "reverse"},
        "{raw} searches the forward strand only; {drop_strand}",
        (None, None),
    ),
    (
        "both strands of a raw file",
        [(None, "TTTTTGG")],
        {"raw": True, "strand": "both"},
        "{raw} searches the forward strand only; {drop_strand}",
        (None, None),
    ),
    (
        "empty pattern",
        [(None, "ACGT"), (None, "")],
        {},
        "empty pattern: {where}",
        ("-p ''", "patterns[1]"),
    ),
    (
        "empty pattern, named",
        [("g1", "ACGT"), ("g2", "")],
        {},
        "empty pattern: {where} ('g2')",
        ("patterns.fa line 3", "patterns[1]"),
    ),
    ("no pattern", [], {}, "no pattern given; {give}", (None, None)),
    (
        "bases with degenerate",
        [(None, "ACGT")],
        {"bases": True, "degenerate": True},
        "{bases} and {degenerate} cannot be combined: under {bases} N and the other "
        "codes match nothing, under {degenerate} they match the bases they stand for",
        (None, None),
    ),
    (
        "chunk below the longest pattern",
        [(None, "ACGT"), (None, "ACGTTGCA")],
        {"chunk_size": 5},
        "{chunk_size} (5 bytes) must be at least the longest pattern's length (8)",
        (None, None),
    ),
]


def _command_message(folder, patterns, options):
    """What the command says, run in `folder`; named patterns come from a FASTA file
    there (patterns.fa), the others from -p."""
    (folder / "genome.fa").write_bytes(b">g\nACGTACGT\n")
    argv = []
    named = [(n, s) for n, s in patterns if n is not None]
    if named:
        (folder / "patterns.fa").write_text("".join(f">{n}\n{s}\n" for n, s in named))
        argv += ["-f", "patterns.fa"]
    argv += [f"--pattern={s}" for n, s in patterns if n is None]
    for key, value in options.items():
        flag = "--" + key.replace("_", "-")
        argv += [flag] if value is True else [flag, str(value)]
    done = command(*argv, "genome.fa", cwd=folder)
    assert (done.returncode, done.stdout) == (2, b"")
    lines = done.stderr.decode().splitlines()
    assert len(lines) == 1 and lines[0].startswith("korvane: error: "), lines
    return lines[0].removeprefix("korvane: error: ")


def _python_patterns(patterns):
    return [s if n is None else (n, s) for n, s in patterns]


def _search_files(path, patterns, options):
    return list(korvane.search_files(path, _python_patterns(patterns), 1, **options))


def _dask_search(path, patterns, options):
    from korvane import dask as kdask

    return kdask.search(
        str(path), _python_patterns(patterns), 1, client=None, **options
    )


PYTHON_FRONT_ENDS = {"search_files": _search_files}
if importlib.util.find_spec("dask") is not None:
    PYTHON_FRONT_ENDS["dask.search"] = _dask_search


@pytest.mark.parametrize(
    "patterns, options, message, where",
    [f[1:] for f in FAULTS],
    ids=[f[0] for f in FAULTS],
)
def test_a_fault_has_the_same_words_in_every_front_end(
    tmp_path, patterns, options, message, where
):
    said = _command_message(tmp_path, patterns, options)
    assert said == message.format(**WORDS["command"], where=where[0])
    expected = message.format(**WORDS["python"], where=where[1])
    for front_end, call in PYTHON_FRONT_ENDS.items():
        if front_end == "dask.search" and "chunk_size" in options:
            continue  # it reads in blocks of block_size
        with pytest.raises(ValueError) as caught:
            call(tmp_path / "genome.fa", patterns, options)
        assert (front_end, str(caught.value)) == (front_end, expected)
