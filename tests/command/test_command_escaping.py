"""Names that hold tabs, line breaks, backslashes, control bytes or bytes that are no UTF-8
(a pattern, a record's header, a --raw file's name, a --summary file) in every format and
column of the command: each row stays one line of its format's fields, valid UTF-8 (JSON
lines valid JSON), with the name written as escape_name gives it."""

import json
import os

import pytest

from command_helpers import korvane
from row_model import name_text

# Valid UTF-8 (é) is kept; the rest is escaped.
AWKWARD = b"a\tb\nc\\d\xff\xc3(\x01\x7f\xc3\xa9"
# --raw text holding the awkward pattern once: its hit is one row.
RAW_TEXT = b"xx" + AWKWARD.replace(b"\n", b"N") + b"yy" + AWKWARD + b"zz"

MODES = {
    "tsv": [],
    "bed": ["--format", "bed"],
    "jsonl": ["--format", "jsonl"],
    "count tsv": ["-c"],
    "count jsonl": ["-c", "--format", "jsonl"],
    "summary tsv": ["--summary"],
    "summary jsonl": ["--summary", "--format", "jsonl"],
}
# The fields of a line of each mode, TSV and BED in order; which one holds which name.
FIELDS = {
    "tsv": ["record", "pattern", "strand", "start", "end", "mismatches", "matched"],
    "bed": ["record", "start", "end", "pattern", "score", "strand"],
    "count": ["record", "pattern", "strand", "count", "0"],
    "summary": ["file", "pattern", "strand", "hits", "records", "0"],
}


def _case(name, tmp_path):
    """(arguments, the names expected by column) for one way a name gets into the rows."""
    if name == "pattern -p":
        data = tmp_path / "data.bin"
        data.write_bytes(RAW_TEXT)
        return [b"--raw", b"-p", AWKWARD, data], {"pattern": AWKWARD, "file": data}
    if name == "pattern -f lines":
        line = AWKWARD.replace(b"\n", b"")
        data, patterns = tmp_path / "data.bin", tmp_path / "patterns.txt"
        data.write_bytes(b"xx" + line + b"yy")
        patterns.write_bytes(line + b"\n")
        return [b"--raw", b"-f", patterns, data], {"pattern": line, "file": data}
    if name == "header":
        word = AWKWARD.replace(b"\t", b"").replace(b"\n", b"")  # a header's first word
        data, patterns = tmp_path / "records.fa", tmp_path / "patterns.fa"
        data.write_bytes(b">" + word + b" a description\nTTACGTTT\n")
        patterns.write_bytes(b">p" + word + b"\nACGTT\n")
        return [b"--strand", b"forward", b"-f", patterns, data], {
            "record": word,
            "pattern": b"p" + word,
            "file": data,
        }
    # A --raw file's name is its record and its --summary file.
    data = tmp_path / os.fsdecode(AWKWARD.replace(b"\\", b"_") + b".bin")
    data.write_bytes(b"ACGT")
    return [b"--raw", b"-p", b"ACGT", data], {"file": data}


@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize(
    "case", ["pattern -p", "pattern -f lines", "header", "file name"]
)
def test_awkward_names_keep_every_format_whole(case, mode, tmp_path):
    arguments, names = _case(case, tmp_path)
    names["file"] = os.fsencode(names["file"])
    names.setdefault("record", names["file"])  # --raw: the file as given
    done = korvane(*map(os.fsdecode, arguments), *MODES[mode], cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    text = done.stdout.decode("utf-8")  # strict: every byte is UTF-8
    lines = text.split("\n")
    assert lines.pop() == ""
    kind = mode.split()[0]
    fields = FIELDS["tsv" if kind == "jsonl" else kind]
    if mode.endswith("jsonl"):
        rows = [json.loads(line) for line in lines]
        if mode == "jsonl":  # rows carry the pattern's sequence
            at = fields.index("pattern") + 1
            fields = [*fields[:at], "sequence", *fields[at:]]
        assert [list(row) for row in rows] == [fields] * len(rows)
    else:
        if kind != "bed":
            assert lines.pop(0).split("\t") == fields
        rows = [dict(zip(fields, line.split("\t"), strict=True)) for line in lines]
    assert len(rows) == 1
    for column, name in names.items():
        if column in rows[0]:
            expected = name_text(name)
            assert rows[0][column] == expected
            assert "\t" not in expected and "\n" not in expected
