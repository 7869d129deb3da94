"""PatternSet.scan_fasta, the native scan that searches a mapped FASTA file where it lies,
against a model that parses the text line by line and searches each record whole: parts
so small that they begin inside header lines, CRLF, empty records and lines, lines longer
than what a part reads past its end, stretches that resume where the last one stopped,
one thread and many, parts read from the mapping or with pread, and binary data; raw
bytes (one record, searched as they lie) against the in-memory search."""

import mmap
import random
import tempfile

import numpy as np
import pytest

import korvane
from korvane._strands import FastaScanResult

# (threads, part_size, stretch): stretch None scans the text in one call
RUNS = [(1, 0, None), (3, 1, None), (4, 7, 50), (8, 64, 333), (2, 1000, 4000)]


def model(text: bytes, patterns, k: int, fold: bool = False):
    """(sequence length, sorted hits) of each record: hits as (pattern, start, mismatches,
    window)."""
    records = []
    for line in text.split(b"\n"):
        if line.startswith(b">"):
            records.append(bytearray())
        elif records:
            records[-1] += line.replace(b"\r", b"")
    out = []
    for sequence in records:
        seen = sequence.upper() if fold else sequence
        hits = []
        for q, pattern in enumerate(patterns):
            pattern = pattern.upper() if fold else pattern
            for s in range(len(seen) - len(pattern) + 1):
                mm = sum(a != b for a, b in zip(pattern, seen[s : s + len(pattern)]))
                if mm <= k:
                    hits.append((q, s, mm, bytes(sequence[s : s + len(pattern)])))
        out.append((len(sequence), sorted(hits)))
    return out


def decode(result):
    """The engine's result by name, its columns as arrays."""
    found = FastaScanResult._make(result)
    return found._replace(
        headers=np.frombuffer(found.headers, np.int64).reshape(-1, 2),
        lengths=np.frombuffer(found.lengths, np.int64),
        hit_record=np.frombuffer(found.hit_record, np.int64),
        hit_pattern=np.frombuffer(found.hit_pattern, np.uint32),
        hit_start=np.frombuffer(found.hit_start, np.int64),
        hit_mismatches=np.frombuffer(found.hit_mismatches, np.uint32),
        matched=bytes(found.matched),
    )


class Mapped:
    """The text in a real file, mapped, with its descriptor (for the pread path)."""

    def __init__(self, text: bytes) -> None:
        self.file = tempfile.TemporaryFile()  # noqa: SIM115 (close() closes it)
        self.file.write(text)
        self.file.flush()
        self.fd = self.file.fileno()
        self.mapping = mmap.mmap(self.fd, 0, access=mmap.ACCESS_READ)

    def close(self) -> None:
        self.mapping.close()
        self.file.close()


def scan_all(
    text, patterns, k, threads, part, stretch, fd=False, fold=False, want_text=True
):
    """Every record of the text, scanned in stretches that resume where the last stopped,
    in the model's form; with fd, from a real file read with pread."""
    found = korvane.Patterns(patterns, k, ignore_case=fold)._set
    mapped = Mapped(text) if fd else None
    source = mapped.mapping if mapped else text
    records, open_record = [], None
    begin = offset = 0
    try:
        while begin < len(text):
            end = len(text) if stretch is None else min(len(text), begin + stretch)
            scanned = decode(
                found.scan_fasta(
                    source,
                    begin,
                    end,
                    offset,
                    threads=threads,
                    part_size=part,
                    want_text=want_text,
                    fd=mapped.fd if mapped else -1,
                )
            )
            stop, headers, lengths = scanned.stop, scanned.headers, scanned.lengths
            record, matched = scanned.hit_record, scanned.matched
            assert scanned.binary_at == -1
            assert scanned.line_breaks == text.count(b"\n", begin, stop)
            assert stop == end or (text[end - 1 : end] != b"\n" and stop > end)
            slots = [open_record] + [[0, []] for _ in range(len(headers))]
            if open_record is None:
                assert lengths[0] == 0 and not (record == 0).any()
            else:
                open_record[0] += int(lengths[0])
            for r in range(len(headers)):
                assert text[headers[r, 0]] == 0x3E and text[headers[r, 1] :][:1] in (
                    b"",
                    b"\n",
                )
                slots[r + 1][0] = int(lengths[r + 1])
                records.append(slots[r + 1])
            at = 0
            for r, q, s, mm in zip(
                record.tolist(),
                scanned.hit_pattern.tolist(),
                scanned.hit_start.tolist(),
                scanned.hit_mismatches.tolist(),
            ):
                length = len(patterns[q])
                window = matched[at : at + length] if want_text else None
                at += length if want_text else 0
                slots[r][1].append((q, s, mm, window))
            assert at == len(matched)
            open_record = slots[-1]
            offset = open_record[0]
            begin = stop
    finally:
        if mapped:
            mapped.close()
    return [(length, sorted(hits)) for length, hits in records]


def fasta(records, width, newline=b"\n", name_length=0, blank=0):
    text = b""
    for r, sequence in enumerate(records):
        lines = [sequence[i : i + width] for i in range(0, len(sequence), width)]
        text += (
            b">r%d%s" % (r, b" " + b"x" * name_length if name_length else b"") + newline
        )
        text += b"".join(line + newline + newline * blank for line in lines)
    return text


def dna_of(n, rng):
    return bytes(rng.choice(b"ACGT") for _ in range(n))


rng = random.Random(7)
SHAPES = {
    "wrapped 60, LF": fasta([dna_of(n, rng) for n in (300, 0, 7, 1200)], 60),
    "wrapped 7, CRLF": fasta([dna_of(n, rng) for n in (90, 31, 0)], 7, b"\r\n"),
    "one base a line": fasta([dna_of(n, rng) for n in (40, 3)], 1),
    "one long line": fasta([dna_of(9000, rng)], 9000),
    # past what a part reads beyond its end: read on from the mapping
    "long header lines": fasta(
        [dna_of(n, rng) for n in (200, 9, 300)], 50, name_length=9000
    ),
    "runs of blank lines": fasta([dna_of(n, rng) for n in (120, 80)], 40, blank=5000),
    "last header, no newline": fasta([dna_of(50, rng)], 20) + b">last",
    "last line, no newline": fasta([dna_of(50, rng)], 20)[:-1],
    "empty records": b">a\n>b\n\n>c\nACGTACGT\n>d\n",
}
PATTERNS = [b"ACG", b"TTGCA", b"CA"]


@pytest.mark.parametrize("shape", SHAPES)
@pytest.mark.parametrize("threads,part,stretch", RUNS)
def test_scan_finds_what_each_record_holds(shape, threads, part, stretch):
    text = SHAPES[shape]
    expected = model(text, PATTERNS, 1)
    assert scan_all(text, PATTERNS, 1, threads, part, stretch) == expected
    assert scan_all(text, PATTERNS, 1, threads, part, stretch, fd=True) == expected


def test_scan_of_random_texts():
    """Random records, line widths, line ends and patterns (case folded too), in stretches
    and parts of random sizes: the same as the model."""
    draw = random.Random(11)
    for _ in range(60):
        records = [
            dna_of(draw.choice([0, 3, 20, 100, 400]), draw)
            for _ in range(draw.randint(1, 5))
        ]
        text = fasta(
            records,
            draw.choice([1, 2, 7, 60, 1000]),
            draw.choice([b"\n", b"\r\n"]),
            name_length=draw.choice([0, 5, 40]),
        )
        if draw.random() < 0.5:
            text = text.lower()
        patterns = [dna_of(draw.randint(1, 8), draw) for _ in range(draw.randint(1, 3))]
        k = draw.randint(0, 2)
        fold = draw.random() < 0.5
        expected = model(text, patterns, k, fold)
        threads, part = draw.choice([1, 3, 4]), draw.randint(1, 40)
        stretch = draw.choice([None, draw.randint(1, 200)])
        got = scan_all(
            text, patterns, k, threads, part, stretch, fd=draw.random() < 0.5, fold=fold
        )
        assert got == expected, (text, patterns, k, fold, threads, part, stretch)


def test_scan_without_text_finds_the_same_hits():
    text = SHAPES["wrapped 60, LF"]
    with_text = scan_all(text, PATTERNS, 2, 4, 9, 100)
    without = scan_all(text, PATTERNS, 2, 4, 9, 100, want_text=False)
    assert [(n, [h[:3] for h in hits]) for n, hits in with_text] == [
        (n, [h[:3] for h in hits]) for n, hits in without
    ]


# (text, the binary byte or None): NUL anywhere and bytes above 127 in sequence lines are
# binary; a header line may hold any other byte (names in any encoding)
BINARY = [
    (b">a\nACGT\nAC\x00GT\n>b\nACGT\n", b"\x00"),
    (b">a\nACGT\n>b \xc3\xa9\nACGT\n>c\nAC\x80T\n", b"\x80"),
    (b">a\nACGT\n>b x\x00y\nACGT\n", b"\x00"),
    (b">a \xff" + b"\xfe" * 300 + b"\nACGTACGT\n", None),
    (b">a " + b"y" * 300 + b"\x00\nACGT\n", b"\x00"),
]


@pytest.mark.parametrize("text,marker", BINARY)
@pytest.mark.parametrize("threads,part", [(1, 0), (3, 1), (4, 5)])
def test_binary_data_is_found_where_it_lies(text, marker, threads, part):
    binary_at = None if marker is None else text.index(marker)
    found = korvane.Patterns([b"ACGT"], 0)._set
    scanned = decode(
        found.scan_fasta(text, 0, len(text), 0, threads=threads, part_size=part)
    )
    stop, at, headers = scanned.stop, scanned.binary_at, scanned.headers
    record, start = scanned.hit_record, scanned.hit_start
    assert at == (-1 if binary_at is None else binary_at)
    if binary_at is None:
        assert stop == len(text)
        return
    # Records that begin before the binary byte are given, none after it; every record but
    # the last (where the byte lies) is whole, with its hits.
    assert (headers[:, 0] < binary_at).all()
    assert len(headers) == text[:binary_at].count(b"\n>") + 1
    whole = model(text[: text.rfind(b"\n>", 0, binary_at) + 1], [b"ACGT"], 0)
    for r, (_length, hits) in enumerate(whole):
        assert sorted(start[record == r + 1].tolist()) == [h[1] for h in hits]


# Raw text: lengths that straddle the vector widths, any byte values (line breaks, '>',
# NUL and bytes above 127 are plain bytes here).
RAW_LENGTHS = [0, 1, 15, 16, 17, 31, 32, 33, 63, 64, 65, 1000, 70001]


@pytest.mark.parametrize("length", RAW_LENGTHS)
@pytest.mark.parametrize("threads,part,stretch", RUNS)
def test_raw_scan_finds_what_the_in_memory_search_finds(length, threads, part, stretch):
    draw = random.Random(length)
    text = bytes(draw.choice(b"ACGT>\n\r\0\xff" if draw.random() < 0.1 else b"ACGT")
                 for _ in range(length))  # fmt: skip
    patterns = [b"ACGTA", b"T", b"GATTACAGATTACA"]
    found = korvane.Patterns(patterns, 1)._set
    expected = sorted(
        (q, int(s)) for q, p in enumerate(patterns) for s in korvane.find(p, text, 1)
    )
    for use_fd in (False, True):
        mapped = Mapped(text) if use_fd and text else None
        got, begin, offset = [], 0, 5
        try:
            while True:
                end = len(text) if stretch is None else min(len(text), begin + stretch)
                scanned = decode(
                    found.scan_fasta(
                        mapped.mapping if mapped else text,
                        begin,
                        end,
                        offset + begin,
                        threads=threads,
                        part_size=part,
                        fd=mapped.fd if mapped else -1,
                        raw=True,
                    )
                )
                assert (scanned.stop, scanned.binary_at, scanned.line_breaks) == (
                    end,
                    -1,
                    0,
                )
                assert len(scanned.headers) == 0
                assert scanned.lengths.tolist() == [end - begin]
                assert not scanned.hit_record.any()
                at = 0
                for q, s, mm in zip(
                    scanned.hit_pattern.tolist(),
                    (scanned.hit_start - offset).tolist(),
                    scanned.hit_mismatches.tolist(),
                ):
                    window = text[s : s + len(patterns[q])]
                    assert scanned.matched[at : at + len(window)] == window
                    assert mm == sum(a != b for a, b in zip(window, patterns[q]))
                    at += len(window)
                    got.append((q, s))
                begin = end
                if begin == len(text):
                    break
        finally:
            if mapped:
                mapped.close()
        assert sorted(got) == expected


def test_scan_columns_outlive_the_scan_and_its_text():
    """The columns are the scan's own buffers, lent without a copy: they stay whole (and
    their bytes unchanged) when the result, the text and its mapping are gone and later
    scans have reused the memory they freed."""
    text = SHAPES["wrapped 60, LF"] * 40
    found = korvane.Patterns(PATTERNS, 2)._set
    mapped = Mapped(text)
    result = found.scan_fasta(mapped.mapping, 0, len(text), 0, threads=2, fd=mapped.fd)
    columns = result[3:]
    kept = [bytes(column) for column in columns]
    formats = [column.format for column in columns]
    assert formats == ["q", "q", "q", "I", "q", "I", "B"]
    assert len(columns[2]) > 1000 and len(columns[6]) > 1000
    del result
    mapped.close()
    for _ in range(3):
        found.scan_fasta(text.lower(), 0, len(text), 0, threads=2)
    assert [bytes(column) for column in columns] == kept
    # A view of a view keeps the buffer too.
    starts = np.frombuffer(columns[4], np.int64)
    del columns
    found.scan_fasta(text, 0, len(text), 0)
    assert starts.tobytes() == kept[4]


@pytest.mark.parametrize(
    "arguments,keywords,error",
    [
        (("ACGT", 0, 1, 0), {}, TypeError),
        ((b">a\nAC", 7, 7, 0), {}, ValueError),
        ((b">a\nAC", 3, 2, 0), {}, ValueError),
        ((b">a\nAC", 0, 5, -1), {}, ValueError),
        ((b">a\nAC", 0, 5, 0), {"threads": 0}, ValueError),
        ((b">a\nAC", 0, 5, 0), {"part_size": -1}, ValueError),
    ],
)
def test_scan_arguments_are_checked(arguments, keywords, error):
    with pytest.raises(error):
        korvane.Patterns([b"AC"], 0)._set.scan_fasta(*arguments, **keywords)
