"""The FASTA index pass of korvane.dask against a line-by-line model, for every way the
file can be cut into read chunks."""

import io

import pytest
from hypothesis import given, strategies as st

pytest.importorskip("distributed")
from korvane import dask as kdask  # noqa: E402

PLAIN = set(range(32, 127)) | {9, 10}


def model_index(data: bytes):
    """(name, length, offset, line bases, line width) of each record, or None for a file
    whose layout one index line per record cannot describe, or whose sequence lines hold
    more than plain text (headers may hold any bytes)."""
    lines = data.split(b"\n")
    if data.endswith(b"\n"):
        lines.pop()
    entries, record, position = [], None, 0
    for line in lines:
        position += len(line) + 1
        if line.startswith(b">"):
            if record is not None:
                entries.append(record)
            words = line[1:].split()
            name = words[0].decode("utf-8", "surrogateescape") if words else ""
            record = [name, min(position, len(data)), []]
        elif record is None or not line or any(byte not in PLAIN for byte in line):
            return None  # text before the first header, a blank line, binary data
        else:
            record[2].append(len(line))
    if record is None:
        return None
    entries.append(record)
    out = []
    for name, offset, widths in entries:
        width = widths[0] if widths else 0
        if any(w != width for w in widths[:-1]) or (widths and widths[-1] > width):
            return None
        out.append((name, sum(widths), offset, width, width + 1 if width else 0))
    return out


def built(data: bytes, chunk: int):
    try:
        entries = kdask._build_index(io.BytesIO(data), chunk)
    except kdask._Irregular:
        return None
    return [(e.name, e.length, e.offset, e.line_bases, e.line_width) for e in entries]


def fasta_text(records, final_newline=True):
    out = []
    for name, length, width in records:
        out.append(b">" + name + b"\n")
        sequence = (b"ACGTN" * (length // 5 + 1))[:length]
        out.extend(sequence[i:i + width] + b"\n" for i in range(0, length, width))
    text = b"".join(out)
    return text if final_newline else text.rstrip(b"\n")


records = st.lists(
    st.tuples(st.sampled_from([b"r1", b"chr 2 desc", b"x\ty", b"", b" lead", b">>",
                               "5 \u00b5m".encode(), b"\xff\x00 x"]),
              st.integers(0, 40), st.integers(1, 9)),
    min_size=1, max_size=6)


@given(records, st.booleans(), st.integers(1, 12))
def test_regular_files_are_indexed_whatever_the_chunking(records, final_newline, chunk):
    data = fasta_text(records, final_newline)
    expected = model_index(data)
    assert expected is not None
    assert built(data, chunk) == expected


@given(st.lists(st.sampled_from([b">", b"A", b"C", b"\n", b"\n", b" ", b"\r", b"\t", b"\x00",
                                 b"\xc2\xb5", b">n\n", b"ACG\n"]), max_size=40),
       st.integers(1, 9))
def test_any_bytes_give_the_model_index_or_none(parts, chunk):
    data = b"".join(parts)
    assert built(data, chunk) == model_index(data)


@pytest.mark.parametrize("data", [
    b"", b"\n>r\nACGT\n", b"ACGT\n>r\nAC\n", b">r\nACGT\n\nAC\n", b">r\nAC\nACGT\n",
    b">r\nAC\r\nAC\n", b">r\nAC\nA\nA\n", b">r \xc3\xa9\nA\xc3\xa9\n",
])
def test_layouts_the_command_reader_must_handle(data):
    # Leading blank lines, text before the first header, blank lines, a line longer than
    # the first, CRLF, a short line that is not the last, non-ASCII bases: the file is
    # searched whole by the command's reader instead.
    assert built(data, 3) is None
