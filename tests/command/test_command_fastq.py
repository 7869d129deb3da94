"""FASTQ through `korvane search`: rows against the model whatever the buffer size and the
records' form, and errors (with their line numbers) deep in a file, after rows written."""

import contextlib
import gzip
import random
import re

import pytest

from command_helpers import fasta, fastq, korvane, parse
from command_model import counts, hits, reverse_complement
from korvane._readers import InputError, Source, fastq_buffers, fastq_pieces
from korvane._run import StretchSizes, fastq_scans
from korvane._strands import PatternSearch

PRIMER = b"ACGTTGCATGCAACGTTGCA"
PATTERNS = [(PRIMER.decode(), PRIMER), ("GAATTC", b"GAATTC")]
ARGS = ["-m", "2", "-p", PRIMER.decode(), "-p", "GAATTC"]


def _reads(count=60, seed=3):
    """Reads of 0 to 3,000 bases (longer than a 1 KiB buffer at times), with the primer
    planted at either end, mutated, on the reverse strand, and in lower case."""
    rng = random.Random(seed)
    reads = []
    for number in range(count):
        size = rng.choice([0, 5, 19, 20, 21, 150, 151, 400, 3000])
        sequence = bytearray(rng.choice(b"ACGTN") for _ in range(size))
        if size >= 20:
            at = rng.choice([0, size - 20, rng.randrange(size - 19)])
            planted = bytearray(
                rng.choice([PRIMER, reverse_complement(PRIMER), PRIMER.lower()])
            )
            for i in rng.sample(range(20), rng.randrange(4)):
                planted[i] = rng.choice(b"ACGT")
            sequence[at : at + 20] = planted
        reads.append((f"read{number}", bytes(sequence)))
    return reads


READS = _reads()


def _named_plus(records):
    """FASTQ whose '+' lines repeat the name, as older instruments wrote it."""
    return b"".join(
        b"@%s extra words\n%s\n+%s extra words\n%s\n"
        % (name.encode(), seq, name.encode(), b"#" * len(seq))
        for name, seq in records
    )


FORMS = {
    "usual": lambda records: fastq(records),
    "CRLF": lambda records: fastq(records).replace(b"\n", b"\r\n"),
    "no final line break": lambda records: fastq(records)[:-1],
    "names after +": _named_plus,
    "usual, then names after +": lambda records: (
        fastq(records[:40]) + _named_plus(records[40:])
    ),
}


@pytest.mark.parametrize("chunk", ["1K", "64M"])
@pytest.mark.parametrize("form", FORMS)
def test_rows_match_the_model(tmp_path, form, chunk):
    path = tmp_path / "reads.fq"
    path.write_bytes(FORMS[form](READS))
    result = korvane(*ARGS, "--chunk-size", chunk, path)
    assert result.returncode == 0, result.stderr
    assert parse(result.stdout, "tsv") == hits(READS, PATTERNS, 2)


def test_counts_stream_and_gzip_agree_with_the_file(tmp_path):
    text = fastq(READS)
    (tmp_path / "reads.fq").write_bytes(text)
    (tmp_path / "reads.fq.gz").write_bytes(gzip.compress(text))
    counted = korvane(*ARGS, "-c", "--chunk-size", "1K", tmp_path / "reads.fq")
    rows = counted.stdout.decode().splitlines()[1:]
    assert [(*r.split("\t")[:3], int(r.split("\t")[3])) for r in rows] == counts(
        READS, PATTERNS, 2
    )
    plain = korvane(*ARGS, "--chunk-size", "1K", tmp_path / "reads.fq")
    assert korvane(*ARGS, "--chunk-size", "1K", "-", input=text).stdout == plain.stdout
    assert (
        korvane(*ARGS, "--chunk-size", "1K", tmp_path / "reads.fq.gz").stdout
        == plain.stdout
    )


BAD = {  # a bad record after 50 good ones (200 lines): the message, with its line
    "two lines only": (
        b"@bad\nACGT\n",
        "line 203: malformed FASTQ: Line expected to start with '+', but found '@'",
    ),
    "no @": (
        b"bad\nACGT\n+\nIIII\n",
        "line 201: malformed FASTQ: Line expected to start with '@', but found 'b'",
    ),
    "qualities too short": (
        b"@bad\nACGT\n+\nIII\n",
        "line 204: malformed FASTQ: Length of sequence and qualities differ",
    ),
    "another name after +": (
        b"@bad\nACGT\n+good\nIIII\n",
        "line 203: malformed FASTQ: "
        "Sequence descriptions don't match ('bad' != 'good')",
    ),
    # A NUL is reported at the line that holds it: header, sequence or qualities.
    "NUL in the header": (
        b"@b\0d\nACGT\n+\nIIII\n",
        "line 201: binary data in a FASTQ file; use --raw to "
        "search files as plain bytes",
    ),
    "NUL in the sequence": (
        b"@bad\nAC\0T\n+\nIIII\n",
        "line 202: binary data in a FASTQ file; use --raw to "
        "search files as plain bytes",
    ),
    "NUL in the qualities": (
        b"@bad\nACGT\n+\nII\0I\n",
        "line 204: binary data in a FASTQ file; use --raw to "
        "search files as plain bytes",
    ),
    "a byte above 127 in the qualities": (
        b"@bad\nACGT\n+\nII\xe9I\n",
        "line 204: binary data in a FASTQ file; use --raw to "
        "search files as plain bytes",
    ),
}


@pytest.mark.parametrize("chunk", ["1K", "64M"])
@pytest.mark.parametrize("bad", BAD)
def test_a_bad_record_deep_in_a_file(tmp_path, bad, chunk):
    good = READS[:50]
    path = tmp_path / "reads.fq"
    tail, message = BAD[bad]
    path.write_bytes(fastq(good) + tail + fastq(READS[50:]))
    result = korvane(*ARGS, "--chunk-size", chunk, path)
    assert (result.returncode, result.stderr.decode()) == (
        2,
        f"korvane: error: {path}: {message}\n",
    )
    # The rows of the good records before it are written (all of them in small buffers).
    rows = parse(result.stdout, "tsv")
    assert rows == hits(good, PATTERNS, 2)[: len(rows)]
    if chunk == "1K":
        assert rows == hits(good, PATTERNS, 2)


@pytest.mark.parametrize(
    "plus", [b"+", b"+{name}"]
)  # read as it lies, and through dnaio
def test_records_are_named_up_to_the_first_space_or_tab(tmp_path, plus):
    names = [b" leading space", b"a\tb c", b"x y", b"plain"]
    path = tmp_path / "reads.fq"
    path.write_bytes(
        b"".join(
            b"@%s\nACGT\n%s\nIIII\n" % (name, plus.replace(b"{name}", name))
            for name in names
        )
    )
    result = korvane("--strand", "forward", "-p", "ACGT", path)
    # A name that is empty up to the first space: the record has none.
    assert [row[0] for row in parse(result.stdout, "tsv")] == [
        "unnamed",
        "a",
        "x",
        "plain",
    ]


def _rows_and_error(reading):
    rows, error = [], None
    try:
        rows = sorted(row for part in reading for row in part)
    except InputError as raised:
        error = str(raised)
    return rows, error


def _as_it_lies(path, search, buffer):
    with Source(str(path)) as source:
        sizes = StretchSizes(buffer, buffer, 1)
        for records in fastq_buffers(source, buffer):
            yield [
                (scan.name(r - 1), p, s)
                for scan in fastq_scans(search, records, sizes)
                for r, p, s in zip(
                    scan.record.tolist(), scan.pattern.tolist(), scan.start.tolist()
                )
            ]


def _by_dnaio(path, search):
    with Source(str(path)) as source:
        for piece in fastq_pieces(source, 1 << 30, 0):
            yield [
                (piece.name, side, start)
                for side, prepared in enumerate(search._prepared)
                for starts in prepared.find_many(piece.sequence)
                for start in starts.tolist()
            ]


def test_reading_as_it_lies_agrees_with_dnaio_on_damaged_files(tmp_path):
    """Random FASTQ texts, some damaged by a byte cut, added or changed: the same hits and
    the same error as dnaio's reading, in buffers of every size. (Where dnaio finds a
    non-ASCII byte it drops its whole block and knows no line; reading as it lies keeps
    the hits before and names the byte's line.)"""
    search = PatternSearch(["p"], [b"ACGT"], 1)
    rng = random.Random(5)
    path = tmp_path / "t.fq"
    for _ in range(400):
        records = []
        for number in range(rng.randrange(1, 6)):
            sequence = bytes(rng.choice(b"ACGTN") for _ in range(rng.randrange(12)))
            name = b"r%d" % number + rng.choice([b"", b" d", b"\tx"])
            plus = rng.choice([b"+", b"+" + name])
            records.append(
                b"@%s\n%s\n%s\n%s\n" % (name, sequence, plus, b"I" * len(sequence))
            )
        text = bytearray(b"".join(records))
        for _ in range(rng.choice([0, 1, 2])):
            at = rng.randrange(len(text))
            change = rng.choice(
                [b"", b"@", b"+", b"\n", b"\r\n", b"A", b"I", b" ", b"\0", b"\xe9"]
            )
            text[at : at + rng.randrange(2)] = change
        if rng.random() < 0.2:
            text = text.replace(b"\n", b"\r\n")
        if not text.lstrip().startswith(b"@"):
            continue  # not told to be FASTQ
        path.write_bytes(text)
        expected = _rows_and_error(_by_dnaio(path, search))
        for buffer in (16, 40, 1 << 20):
            found = _rows_and_error(_as_it_lies(path, search, buffer))
            if expected[1] and "binary data" in expected[1]:
                # dnaio words a byte above 127 with no line; reading as it lies, at it.
                lineless = re.sub(r" line \d+:", "", found[1])
                assert expected[1] in (found[1], lineless)
                assert set(expected[0]) <= set(found[0])
            else:
                assert found == expected, bytes(text)


def _long_read_file(kind, reads):
    return fastq(reads) if kind == "fastq" else fasta(reads)


@pytest.mark.parametrize(
    "extra", [[], ["-c"], ["--order", "pattern"], ["--format", "bed"]]
)
def test_a_long_read_is_searched_a_stretch_at_a_time(tmp_path, extra):
    """A read far longer than a stretch (with short ones around it) is cut into
    stretches of its sequence when hits are dense, the read going on from one to the
    next: the same rows (or counts) as the same records in FASTA and as the model."""
    rng = random.Random(8)
    reads = [(f"s{i}", bytes(rng.choice(b"ACGT") for _ in range(90))) for i in range(3)]
    reads.append(("long", bytes(rng.choice(b"ACGT") for _ in range(200_000))))
    reads += [
        (f"t{i}", bytes(rng.choice(b"ACGT") for _ in range(90))) for i in range(3)
    ]
    args = [*extra, "-m", "3", "-p", "ACGTAC", "--chunk-size", "64K"]
    found = {}
    for kind in ("fastq", "fasta"):
        path = tmp_path / kind
        path.write_bytes(_long_read_file(kind, reads))
        found[kind] = korvane(*args, path)
        assert found[kind].returncode == 0, found[kind].stderr
    assert found["fastq"].stdout == found["fasta"].stdout
    if not extra:
        expected = hits(reads, [("ACGTAC", b"ACGTAC")], 3)
        assert parse(found["fastq"].stdout, "tsv") == expected
        assert len(expected) > 20_000  # dense enough to cut the read many times


@pytest.mark.parametrize("end", ["whole", "binary"])
def test_a_buffer_still_viewed_is_never_written_over(tmp_path, end):
    """A view of a buffer kept past the next one (the frames a Dask worker's profiler
    keeps hold the search's): the reader leaves that buffer as it is and reads on into
    another, where it would fail to let it go (BufferError) or write over it."""
    import ctypes

    reads = [(f"r{n}", b"ACGT" * 20) for n in range(300)]
    text = fastq(reads)
    if end == "binary":
        text += b"@bad\nAC\0T\n+\nIIII\n"
    (tmp_path / "reads.fq").write_bytes(text)
    held, seen = [], []
    with Source(str(tmp_path / "reads.fq")) as source:
        reading = fastq_buffers(source, 4096)
        with pytest.raises(InputError) if end == "binary" else contextlib.nullcontext():
            for buffer in reading:
                kept = bytes(buffer.text)
                held.append(
                    (kept, (ctypes.c_char * len(kept)).from_buffer(buffer.text))
                )
                seen.append(kept)
    assert b"".join(seen) == fastq(reads)
    assert all(bytes(view) == kept for kept, view in held)


def test_a_search_whose_frames_a_profiler_keeps_reads_on(tmp_path):
    """A Dask worker's profiler takes the frames of the thread it watches now and then:
    a frame kept so (here the last few, all the time) holds the search's view of a
    buffer the reader is about to use again. The search reads on, with every row."""
    import sys
    import threading
    import time

    from korvane._query import Rule, build, python_patterns
    from korvane._run import Run, search_paths
    from korvane._sinks import Collect

    # Dense hits (a short pattern, 2 mismatches): the rows of a stretch take a while.
    rng = random.Random(1)
    reads = [(f"r{n}", bytes(rng.choices(b"ACGT", k=150))) for n in range(2000)]
    (tmp_path / "reads.fq").write_bytes(fastq(reads))
    query = build(python_patterns([b"ACGTA"]), 2, rule=Rule.of())._replace(
        chunk_size=1 << 20
    )
    search = PatternSearch.of(query, None)

    def rows(profiled):
        sink, failed, done = Collect(), [], threading.Event()

        def searched():
            try:
                search_paths(Run(search, sink), [str(tmp_path / "reads.fq")], query)
            except BaseException as error:
                failed.append(error)

        worker = threading.Thread(target=searched)

        def profile():
            kept = []
            while not done.is_set():
                frame, chain = sys._current_frames().get(worker.ident), []
                while frame is not None:
                    chain.append(frame)
                    frame = frame.f_back
                kept = [*kept[-3:], chain]
                time.sleep(0.0005)

        profiler = threading.Thread(target=profile)
        worker.start()
        if profiled:
            profiler.start()
        worker.join()
        done.set()
        if profiled:
            profiler.join()
        assert failed == []
        return [(b.record.tolist(), b.start.tolist()) for b in sink.batches()]

    expected = rows(profiled=False)
    assert expected
    for _ in range(3):
        assert rows(profiled=True) == expected
