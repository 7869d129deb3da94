"""Pattern files and whole pattern sets as the command reads and prepares them: a FASTA or
line-by-line pattern file read in one pass over its records gives what reading it line by
line gives (names, sequences, the line each pattern starts on) whatever its line ends, and
the reverse complements of a set made at once are those made one pattern at a time."""

import gzip

import pytest

from command_model import reverse_complement as model_reverse_complement
from korvane._readers import read_patterns
from korvane.dna import reverse_complement, reverse_complements


def _line_by_line(text: bytes, path: str):
    """(name, sequence, where) of each pattern, read a line at a time."""
    lines = text.splitlines()
    first = next((line for line in lines if line.strip()), b"")
    found = []
    if first.startswith(b">"):
        name, start, parts = None, 0, []
        for number, line in enumerate([*lines, b">"], 1):
            if line.startswith(b">"):
                if name is not None:
                    found.append((name, b"".join(parts), f"{path} line {start}"))
                words = line[1:].split(None, 1)
                name = words[0].decode("utf-8", "surrogateescape") if words else ""
                start, parts = number, []
            elif name is not None:
                parts.append(line.strip())
        return found
    for number, line in enumerate(lines, 1):
        if line.strip():
            found.append(
                (
                    line.strip().decode("utf-8", "surrogateescape"),
                    line.strip(),
                    f"{path} line {number}",
                )
            )
    return found


PATTERN_FILES = {
    "one line each": b">a\nACGT\n>b\nGGCC\n",
    "no final line end": b">a\nACGT\n>b\nGGCC",
    "wrapped, spaces at the line ends": b">a one\n ACG \nTT\t\n\n>b\nGG\nCC\n",
    "blank lines first": b"\n  \n\n>a\nACGT\n\n\n>b\n\nGG\n",
    "CRLF": b">a\r\nAC\r\nGT\r\n>b\r\nGGCC\r\n",
    "lone CR": b">a\rAC\rGT\r>b\rGGCC\r",
    "mixed line ends": b">a\r\nAC\rGT\n>b\n\rGG\r\n",
    "a header without a sequence": b">a\nACGT\n>b\n>c\nTT\n>",
    "bare headers and odd bytes": b">\nACGT\n> \xff\xfe x\nTT\n>\t\nGG\n",
    "names of odd bytes, one line each": b">\xff\xfe\nAC\n>\nGG\n>r\xc3\n  TT \n>\xc3\xa9\nA\n",
    "blank lines last": b">a\nAC\n>b\nGG\n\n\n",
    "a record of two lines last": b">a\nAC\n>b\nGG\nTT\n",
    "a header indented: lines": b"  >a\nACGT\n>b\n",
    "lines": b"ACGT\n\n  GGCC  \r\nT\xffA\n\n",
    "lines, CR only": b"ACGT\rGGCC\r\rTT",
    "blank": b"\n \r\n\t\n",
    "empty": b"",
}


@pytest.mark.parametrize("case", PATTERN_FILES)
def test_pattern_files_read_as_line_by_line(tmp_path, case):
    text = PATTERN_FILES[case]
    for name, data in (("p.txt", text), ("p.txt.gz", gzip.compress(text))):
        path = tmp_path / name
        path.write_bytes(data)
        assert [tuple(p) for p in read_patterns(str(path))] == _line_by_line(
            text, str(path)
        )


@pytest.mark.parametrize(
    "patterns",
    [
        [b"ACGTT"],
        [b"ACGTT", b"g", b"NNRYKMBDHVSW", b"acgtnrykm", b"ACGT" * 40],
        [b"ACGU", b"ACGT"],  # an RNA pattern keeps its alphabet beside a DNA one
        [b"acgu", b"UUAG", b"GGC"],
    ],
)
def test_reverse_complements_of_a_set(patterns):
    expected = [model_reverse_complement(p) for p in patterns]
    assert reverse_complements(patterns) == expected
    assert reverse_complements(patterns) == [reverse_complement(p) for p in patterns]


def test_reverse_complements_name_a_byte_that_is_no_code():
    with pytest.raises(ValueError, match=r"pattern byte b'X' at position 3 is not"):
        reverse_complements([b"ACGT", b"ACXT"])
