"""korvane._engine.copy_sequence, the native step that reads FASTA sequence text without
its line breaks, against a byte-by-byte model: lines of every length around the vector
widths, CRLF and empty lines, headers and binary bytes anywhere, destinations smaller than
the text (resumed calls add up to one call), every buffer kind, one thread and many with
tiny parts."""

import array
import mmap
import random

import numpy as np
import pytest
from hypothesis import given
from hypothesis import strategies as st

from inputs import KINDS, dna
from korvane import _engine

SENTINEL = 0xEE
PAD = 3  # bytes of the destination before dest_start, which must stay untouched
# (threads, part_size): one thread; several on parts so small that every stretch is split
RUNS = [(1, 0), (3, 1), (4, 7), (16, 64)]


def model(source: bytes, start: int, capacity: int, line_start: bool):
    """What copy_sequence gives, one byte at a time."""
    at_line_start = line_start if start == 0 else source[start - 1] == 0x0A
    out, breaks, pos = bytearray(), 0, start
    header = binary = False
    while pos < len(source):
        byte = source[pos]
        if byte == 0x3E and at_line_start:
            header = True
            break
        if byte == 0 or byte > 127:
            binary = True
            break
        if byte == 0x0A:
            breaks += 1
        elif byte != 0x0D:
            if len(out) == capacity:
                break
            out.append(byte)
        at_line_start = byte == 0x0A
        pos += 1
    return pos - start, bytes(out), breaks, header, binary


def copy(source, start, capacity, line_start=True, threads=1, part_size=0):
    """One call into a fresh destination that has PAD bytes before dest_start; checks that
    nothing before dest_start changed, nor anything 32 bytes or more past the bytes
    reported written (vectors are stored whole), and returns the model's form of the
    result."""
    dest = bytearray([SENTINEL]) * (PAD + capacity)
    consumed, written, breaks, header, binary = _engine.copy_sequence(
        source, start, dest, PAD, line_start, threads, part_size
    )
    assert dest[:PAD] == bytes([SENTINEL]) * PAD
    assert dest[PAD + written + 32 :] == bytes([SENTINEL]) * max(
        0, capacity - written - 32
    )
    return consumed, bytes(dest[PAD : PAD + written]), breaks, header, binary


def wrapped(sequence: bytes, width: int, ending: bytes) -> bytes:
    return b"".join(
        sequence[i : i + width] + ending for i in range(0, len(sequence), width)
    )


@pytest.mark.parametrize("ending", [b"\n", b"\r\n"], ids=["LF", "CRLF"])
@pytest.mark.parametrize("width", range(1, 131))
def test_lines_of_every_length(width, ending):
    sequence = dna(3 * width + 7, width)
    source = wrapped(sequence, width, ending) + b">next\nACGT\n"
    lines = -(-len(sequence) // width)
    whole = (len(source) - 11, sequence, lines, True, False)
    for threads, part in RUNS:
        assert copy(source, 0, len(sequence) + 5, True, threads, part) == whole
        # Full one byte short of the record: the next byte to copy stops it.
        short = copy(source, 0, len(sequence) - 1, True, threads, part)
        assert short == model(source, 0, len(sequence) - 1, True)
        assert short[1] == sequence[:-1]


SHAPES = {
    "empty": b"",
    "empty lines": b"\n\n\nAC\n\n\nGT\n\n",
    "CR alone and CR lines": b"A\rC\r\r\n\r\nG\rT\r",
    "header first": b">x\nACGT\n",
    "'>' inside a line": b"AC>GT\n>GT\n",
    "'>' after CR is no header": b"ACGT\r>GT\n",
    "no final line break": b"ACGT\nAC",
    "blank line then header": b"ACGT\n\n>r\nAA\n",
    "NUL first": b"\0ACGT\n",
    "NUL after a line break": b"ACGT\n\0AC\n",
    "0x80 mid-line": b"ACG\x80T\n",
    "0xff last": b"ACGT\nAC\xff",
    "binary after the header": b"ACGT\n>r\n\0",
    "binary in a long line": b"ACGT" * 40 + b"\x90" + b"AC\n",
    "CR in a long line": b"ACGT" * 40 + b"\r" + b"ACGT" * 40 + b"\n>",
    "spaces and tabs are copied": b"AC GT\t\nA C\n",
    # lines taken one a step while they keep their width, and the changes between widths
    "widths change": (b"ACGTACGTAC" * 6 + b"\n") * 9
    + b"\n\n"
    + b"ACGTACGTA\n" * 12
    + b"ACGT" * 50
    + b"\n"
    + (b"GTACGTACGTAC" * 4 + b"\n") * 7
    + b">r\nAC\n",
    "binary among lines of one width": (b"ACGTACGTAC" * 6 + b"\n") * 9
    + b"\x85ACGT\n"
    + (b"ACGTACGTAC" * 6 + b"\n") * 9,
    "CR among lines of one width": (b"ACGTACGTAC" * 6 + b"\n") * 9
    + b"AC\rGT\n"
    + (b"ACGTACGTAC" * 6 + b"\n") * 9,
    # long enough for the 32-byte steps: dropped bytes sparse, dense, and in runs
    "long CRLF lines, then a header": (b"ACGT" * 20 + b"\r\n") * 5 + b">r\r\nAC\r\n",
    "lone CRs in long lines": (b"ACG\rT" * 30 + b"\n") * 4,
    "'>' after CR in long text": b"ACGT" * 30 + b"\r>" + b"ACGT" * 30 + b"\n>",
    "runs of CR and LF": b"ACGT" * 20 + b"\r\r\n\n\r" * 20 + b"ACGT" * 20 + b"\n",
    "dense, then sparse, then dense": b"AC\r\n" * 40
    + (b"ACGT" * 30 + b"\n") * 4
    + b"A\n" * 50
    + b"ACGT" * 40,
    "binary after long CRLF lines": (b"ACGT" * 20 + b"\r\n") * 4 + b"AC\xc3",
}


@pytest.mark.parametrize("line_start", [True, False])
@pytest.mark.parametrize("name", SHAPES)
def test_shapes_against_the_model(name, line_start):
    source = SHAPES[name]
    for start in sorted(
        {0, 1, 5, len(source) // 2, len(source)} & set(range(len(source) + 1))
    ):
        for capacity in (
            0,
            1,
            3,
            6,
            400,
            len(source) + 64,
        ):  # the last with room for all
            expected = model(source, start, capacity, line_start)
            for threads, part in RUNS:
                assert (
                    copy(source, start, capacity, line_start, threads, part) == expected
                ), (start, capacity, threads, part)


SOURCES = st.lists(
    st.sampled_from(
        [
            b"A",
            b"C",
            b"GT",
            b"\n",
            b"\r\n",
            b"\r",
            b">",
            b"\n>",
            b"\0",
            b"\x80",
            b"ACGTACGTACGTACGTACGT",
        ]
    ),
    max_size=120,
).map(b"".join)


@given(
    source=SOURCES,
    sizes=st.lists(st.integers(0, 40), min_size=1, max_size=30),
    run=st.sampled_from(RUNS),
    line_start=st.booleans(),
)
def test_resumed_calls_add_up_to_one(source, sizes, run, line_start):
    """Calls with small destinations, each going on where the last stopped, give what one
    call with room for everything gives, until a header or binary byte stops them."""
    consumed, out, breaks, header, binary = model(source, 0, len(source), line_start)
    pos, parts, total = 0, [], 0
    for size in ([*sizes, 1]) * (len(source) + 1):  # a byte at least per round
        step = copy(source, pos, size, line_start, *run)
        assert step == model(source, pos, size, line_start)
        pos, total = pos + step[0], total + step[2]
        parts.append(step[1])
        if step[3] or step[4] or pos == len(source):
            assert step[3:] == (header, binary)
            break
    assert (pos, b"".join(parts), total) == (consumed, out, breaks)


def test_large_stretches_split_over_threads():
    """Megabytes in the default parts: a header and a binary byte found whichever part
    they fall in, and a full destination, give the single-thread answer."""
    rng = random.Random(5)
    sequence = dna(5 << 20, 6)
    lines = wrapped(sequence, 61, b"\n")  # 62 bytes a line
    cases = [(None, None, len(sequence) - rng.randrange(1, 2 << 20))]
    for line in (10, 16912, 50733, len(lines) // 62 - 1):
        cases += [
            (62 * line, b">next\n", len(sequence)),
            (62 * line + 7, b"\0", len(sequence)),
        ]
    for stop, kind, capacity in cases:
        source = lines if stop is None else lines[:stop] + kind + lines[stop:]
        one = copy(source, 0, capacity, True, 1)
        assert one[1] == source[: one[0]].replace(b"\n", b"")
        assert one[2] == source.count(b"\n", 0, one[0])
        if stop is None:
            assert len(one[1]) == capacity and one[3:] == (False, False)
        else:
            assert one[0] == stop and one[3:] == (kind == b">next\n", kind == b"\0")
        assert copy(source, 0, capacity, True, 8) == one
        assert copy(source, 0, capacity, True, 40, 1 << 16) == one


DESTS = {
    "bytearray": bytearray,
    "memoryview-slice": lambda size: memoryview(bytearray(size + 4))[2 : 2 + size],
    "numpy-uint8": lambda size: np.zeros(size, np.uint8),
    "array-B": lambda size: array.array("B", bytes(size)),
    "mmap": lambda size: mmap.mmap(-1, size),
}


@pytest.mark.parametrize("dest_kind", DESTS)
@pytest.mark.parametrize("kind", KINDS)
def test_every_buffer_kind(kind, dest_kind):
    source = b"ACGT\r\nTTGA\nC>\n>r\n"
    dest = DESTS[dest_kind](16)
    assert _engine.copy_sequence(KINDS[kind](source), 0, dest, 2, True, 2, 1) == (
        14,
        10,
        3,
        True,
        False,
    )
    assert bytes(memoryview(dest).cast("B")[2:12]) == b"ACGTTTGAC>"


@pytest.mark.parametrize(
    "arguments, error",
    [
        (("ACGT", 0, bytearray(4), 0, True, 1, 0), TypeError),
        ((b"ACGT", 0, b"read-only", 0, True, 1, 0), TypeError),
        ((b"ACGT", 0, memoryview(bytearray(4)).toreadonly(), 0, True, 1, 0), TypeError),
        ((b"ACGT", 0, array.array("i", [0, 0]), 0, True, 1, 0), TypeError),
        ((b"ACGT", 5, bytearray(4), 0, True, 1, 0), ValueError),
        ((b"ACGT", -1, bytearray(4), 0, True, 1, 0), ValueError),
        ((b"ACGT", 0, bytearray(4), 5, True, 1, 0), ValueError),
        ((b"ACGT", 0, bytearray(4), 0, True, 0, 0), ValueError),
        ((b"ACGT", 0, bytearray(4), 0, True, 1, -1), ValueError),
        ((b"ACGT", 0, bytearray(4), 0, True, 1, True), TypeError),
        ((b"ACGT", 0, bytearray(4)), TypeError),
    ],
    ids=[
        "str source",
        "bytes dest",
        "read-only view",
        "wide items",
        "start past the end",
        "negative start",
        "dest_start past the end",
        "threads 0",
        "negative part",
        "bool part",
        "too few arguments",
    ],
)
def test_bad_arguments(arguments, error):
    with pytest.raises(error):
        _engine.copy_sequence(*arguments)


def test_buffers_are_held_and_let_go():
    source, dest = bytearray(b"AC\nGT\n" * 100), bytearray(1000)
    _engine.copy_sequence(source, 0, dest, 0, True, None, 0)
    source.extend(b"A")  # no export left behind
    dest.extend(b"A")
