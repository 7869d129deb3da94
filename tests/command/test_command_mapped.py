"""A plain FASTA file is searched where it lies (mapped, its parts read by the native scan);
standard input as a stream, a stretch at a time, the rest of each carried into the next.
Both must give the same rows, counts and errors for the same bytes, at the edges of chunks
and stretches too."""

import gzip
import random

import pytest

import korvane as korvane_package
from command_helpers import fasta, korvane, parse
from command_model import hits


def _dna(length, seed):
    return bytes(random.Random(seed).choices(b"ACGT", k=length))


def _planted(length, seed, pattern):
    """DNA with the pattern and its reverse complement written in every 37 bases."""
    text = bytearray(_dna(length, seed))
    reverse = pattern[::-1].translate(bytes.maketrans(b"ACGT", b"TGCA"))
    for at in range(0, length - len(pattern), 37):
        text[at : at + len(pattern)] = pattern if at % 2 else reverse
    return bytes(text)


PATTERN = b"ACGTTGCA"
LONG = _planted(3000, 1, PATTERN)
CONTENTS = {
    "long record, 60-base lines": fasta([("chr", LONG)]),
    "records of every size": fasta(
        [(f"r{i}", _planted(i * 23, i, PATTERN)) for i in range(12)], 13
    ),
    "CRLF lines": fasta([("a", LONG[:900]), ("b", LONG[900:])], 50).replace(
        b"\n", b"\r\n"
    ),
    "empty lines and records": b">e\n>a x\n\n"
    + LONG[:500]
    + b"\n\n\n"
    + LONG[500:800]
    + b"\n>z\n",
    "one line, no final break": b">one\n" + LONG,
    "header at the end": fasta([("a", LONG[:700])]) + b">last",
    "leading blank lines": b"\n\n  \n" + fasta([("a", LONG[:400])], 7),
    "'>' inside a line": b">a\n" + LONG[:100] + b">" + LONG[100:400] + b"\n",
    # longer than a stream's stretch at the small chunk sizes: read on before it ends
    "long header lines": b">h "
    + b"x" * 3000
    + b"\n"
    + LONG[:500]
    + b"\n>i "
    + b"y" * 900
    + b"\n"
    + LONG[500:900]
    + b"\n",
    "runs of blank lines": b">b\n"
    + b"\n" * 400
    + LONG[:300]
    + b"\n" * 300
    + LONG[300:600]
    + b"\n",
}


@pytest.mark.parametrize(
    "options",
    [
        ["--chunk-size", "40"],
        ["--chunk-size", "97", "-m", "1"],
        ["-c", "--chunk-size", "64"],
        [],
    ],
    ids=["chunk 40", "chunk 97 k 1", "count", "default chunk"],
)
@pytest.mark.parametrize("name", CONTENTS)
def test_mapped_file_and_standard_input_agree(tmp_path, name, options):
    content = CONTENTS[name]
    path = tmp_path / "in.fa"
    path.write_bytes(content)
    arguments = ["-p", PATTERN.decode(), "-j", "3", *options]
    mapped = korvane(*arguments, path)
    streamed = korvane(*arguments, "-", input=content)
    assert mapped.returncode == streamed.returncode, mapped.stderr
    assert mapped.stderr == streamed.stderr == b""
    assert mapped.stdout == streamed.stdout
    assert mapped.returncode == 0  # every content holds hits


@pytest.mark.parametrize(
    "options",
    [
        ["--chunk-size", "40", "-m", "1"],
        ["-c", "--chunk-size", "64"],
        ["--order", "pattern", "-m", "2"],
    ],
    ids=["chunk 40 k 1", "count", "pattern order"],
)
def test_raw_file_and_standard_input_agree(tmp_path, options):
    """--raw: a file is searched where it lies, a stream from one buffer; any bytes, one record
    per file named by its path ('-' for standard input)."""
    content = CONTENTS["CRLF lines"] + b"\0\xff>\n" + LONG[:500]
    first, second = tmp_path / "a.bin", tmp_path / "b.bin"
    first.write_bytes(content)
    second.write_bytes(LONG[:300])
    arguments = ["--raw", "-p", PATTERN.decode(), "-j", "3", *options]
    streamed = korvane(*arguments, "-", input=content)
    alone = korvane(*arguments, second)
    both = korvane(*arguments, "--no-filename", first, second)
    assert both.returncode == streamed.returncode == alone.returncode == 0
    assert both.stderr == b""
    header, *rows = both.stdout.splitlines(keepends=True)
    named = [row.split(b"\t")[0] for row in rows]
    assert named == sorted(named) and set(named) == {bytes(first), bytes(second)}
    own = [
        row.replace(bytes(first), b"-") for row in rows if row.startswith(bytes(first))
    ]
    assert header + b"".join(own) == streamed.stdout
    assert header + b"".join(rows[len(own) :]) == alone.stdout


def test_mapped_rows_match_the_model_across_chunk_edges(tmp_path):
    """Pieces of 50 bytes overlapping by 7: every hit once, wherever the edges fall."""
    records = [("chr", LONG), ("small", LONG[:45]), ("edge", LONG[:50])]
    path = tmp_path / "in.fa"
    path.write_bytes(fasta(records, 11))
    done = korvane("-p", PATTERN.decode(), "-m", "2", "--chunk-size", "50", path)
    rows = [tuple(line.split("\t")) for line in done.stdout.decode().splitlines()[1:]]
    expected = hits(records, [(PATTERN.decode(), PATTERN)], 2)
    assert [(r[0], r[1], r[2], int(r[3]) - 1, int(r[4]), int(r[5])) for r in rows] == [
        e[:6] for e in expected
    ]


@pytest.mark.parametrize(
    "content, line",
    [
        (b">a\nACGT\nAC\0T\n", 3),
        (b">a\r\nACGT\r\n\r\nAC\xc3\xa9T\r\n", 4),
        (b">a\n" + b"ACGTACGTAC\n" * 30 + b">b\n\n\nAC\x80\n", 35),
        (b">a\n" + b"ACGTACGTAC\n" * 30 + b"\0", 32),
        (b">a\nACGT\n>b\0c\nAC\n", 3),
    ],
    ids=[
        "NUL",
        "CRLF, non-ASCII",
        "second record",
        "after a full chunk",
        "in a header",
    ],
)
def test_binary_data_is_reported_at_its_line(tmp_path, content, line):
    path = tmp_path / "bin.fa"
    path.write_bytes(content)
    written = set()
    for source, data in ((path, None), ("-", content)):
        done = korvane("-p", "ACGT", "--chunk-size", "40", source, input=data)
        label = path if source == path else "standard input"
        assert done.returncode == 2
        assert done.stderr.decode() == (
            f"korvane: error: {label}: line {line}: binary data in a "
            "FASTA file; use --raw to search files as plain bytes\n"
        )
        written.add(done.stdout)
    # the rows of the records before the one with binary data, alike both ways
    assert len(written) == 1


@pytest.mark.parametrize("raw", [False, True], ids=["fasta", "raw"])
def test_chunks_in_huge_page_buffers(tmp_path, raw):
    """Chunks of 2 MiB and more live in anonymous maps reused from chunk to chunk: a 5 MiB
    record read through them gives the same rows from the file and from standard input."""
    sequence = _planted(5 << 20, 7, PATTERN)
    content = sequence if raw else fasta([("big", sequence)], 70)
    path = tmp_path / "big.fa"
    path.write_bytes(content)
    arguments = [
        "-p",
        PATTERN.decode(),
        "--chunk-size",
        "2M",
        *(["--raw"] if raw else []),
    ]
    mapped = korvane(*arguments, path)
    streamed = korvane(*arguments, "-", input=content)
    assert mapped.returncode == streamed.returncode == 0, mapped.stderr
    # --raw names the record by its file: '-' for standard input
    assert mapped.stdout.replace(str(path).encode(), b"-") == streamed.stdout
    strands = (
        [PATTERN] if raw else [PATTERN, korvane_package.reverse_complement(PATTERN)]
    )
    expected = sum(len(korvane_package.find(p, sequence, 0)) for p in strands)
    assert len(mapped.stdout.splitlines()) == 1 + expected


def test_standard_input_redirected_from_a_file(tmp_path):
    """Read from its start it is mapped like the file; from further on it is read as a
    stream from there; either way its rows are those of the same bytes, its errors name
    standard input, and the file is left read to its end."""
    import subprocess
    import sys

    head = fasta([("skipped", LONG[:200])])
    content = head + CONTENTS["records of every size"]
    path = tmp_path / "in.fa"
    path.write_bytes(content)
    rest = tmp_path / "rest.fa"
    rest.write_bytes(content[len(head) :])
    arguments = ["-p", PATTERN.decode(), "-m", "1", "--chunk-size", "64"]
    for start, expected in (
        (0, korvane(*arguments, path)),
        (len(head), korvane(*arguments, rest)),
    ):
        with open(path, "rb") as given:
            given.seek(start)
            done = subprocess.run(
                [sys.executable, "-m", "korvane", "search", *arguments, "-"],
                stdin=given,
                capture_output=True,
                timeout=60,
            )
            assert given.tell() == len(content)
        assert (done.returncode, done.stdout, done.stderr) == (
            0,
            expected.stdout,
            b"",
        ), done.stderr
    bad = tmp_path / "bad.fa"
    bad.write_bytes(b">a\n" + b"ACGTACGTAC\n" * 30 + b">b\n\n\nAC\x80\n")
    with open(bad, "rb") as given:
        done = subprocess.run(
            [sys.executable, "-m", "korvane", "search", "-p", "ACGT", "-"],
            stdin=given,
            capture_output=True,
            timeout=60,
        )
    assert done.returncode == 2
    assert done.stderr.decode() == (
        "korvane: error: standard input: line 35: binary data in a "
        "FASTA file; use --raw to search files as plain bytes\n"
    )


@pytest.mark.parametrize(
    "how", ["by name", "standard input", "by name, standard output"]
)
def test_a_file_that_shrinks_while_mapped_fails_the_run(tmp_path, how):
    """A mapped file cut short during a slow search ends the run with one error line,
    status 2 and no temporary file beside -o, never a fault (SIGBUS) of the mapping.
    Each try truncates the file once the run is under way; a run the truncation
    misses (it ended first) must be whole, and most tries must hit."""
    import os
    import subprocess
    import sys
    import time

    path = tmp_path / "big.fa"
    bases = bytes(b"ACGT"[byte & 3] for byte in range(256))
    content = fasta([("chr", os.urandom(64 * 2**20).translate(bases))])
    output = tmp_path / "out.tsv"
    # Longer than the joint scan takes: the rolling scan, slow on the scalar path.
    pattern = _dna(300, 4).decode()
    hit = 0
    for _ in range(3):
        path.write_bytes(content)
        output.unlink(missing_ok=True)
        argv = [
            sys.executable,
            "-m",
            "korvane",
            "search",
            "-p",
            pattern,
            "-m",
            "8",
            "-j",
            "2",
        ]
        with open(path, "rb") as given, open(tmp_path / "stdout", "wb") as out:
            if how == "standard input":
                argv += ["-o", output, "-"]
            elif how == "by name":
                argv += ["-o", output, path]
            else:
                argv += [path]
            # The scalar path: seconds of search for 64 MiB.
            child = subprocess.Popen(
                argv,
                stdin=given,
                stdout=out,
                stderr=subprocess.PIPE,
                env={**os.environ, "KORVANE_KERNEL": "scalar"},
            )
            # Truncate once the child has spent CPU time past the interpreter's
            # start: the file is mapped and the search under way, whatever the load.
            ticks = os.sysconf("SC_CLK_TCK")
            while child.poll() is None:
                with open(f"/proc/{child.pid}/stat") as stat:
                    fields = stat.read().rsplit(")", 1)[1].split()
                if (int(fields[11]) + int(fields[12])) / ticks >= 0.6:
                    break
                time.sleep(0.01)
            os.truncate(path, 2**20)
            err = child.communicate(timeout=120)[1].decode()
        assert child.returncode in (1, 2), (child.returncode, err)
        assert [p.name for p in tmp_path.iterdir() if p.name.endswith(".tmp")] == []
        if child.returncode == 2:
            label = "standard input" if how == "standard input" else str(path)
            assert (
                err == f"korvane: error: {label}: the file changed while it was read\n"
            )
            assert not output.exists()
            hit += 1
    assert hit >= 2, "the truncation came too late: make the search slower"


@pytest.mark.parametrize("extra", [[], ["-c"], ["--order", "pattern"]])
def test_a_raw_stream_is_searched_where_it_lies_a_stretch_at_a_time(tmp_path, extra):
    """--raw from a pipe or a gzip file: read into one buffer and searched there in
    stretches cut to the density of the hits (here some 60 of them), going on from one to
    the next: the rows (or counts) of the mapped file, and the model's."""
    rng = random.Random(6)
    content = bytes(rng.choice(b"ACGT") for _ in range(300_000))
    (tmp_path / "r.bin").write_bytes(content)
    (tmp_path / "r.bin.gz").write_bytes(gzip.compress(content))
    arguments = ["--raw", "-m", "3", "-p", "ACGTAC", "--chunk-size", "64K", *extra]
    mapped = korvane(*arguments, "r.bin", cwd=tmp_path)
    piped = korvane(*arguments, "-", input=content)
    unzipped = korvane(*arguments, "r.bin.gz", cwd=tmp_path)
    assert mapped.returncode == piped.returncode == unzipped.returncode == 0
    assert piped.stdout.replace(b"\n-\t", b"\nr.bin\t") == mapped.stdout
    assert unzipped.stdout.replace(b"\nr.bin.gz\t", b"\nr.bin\t") == mapped.stdout
    if not extra:
        expected = hits(
            [("r.bin", content)], [("ACGTAC", b"ACGTAC")], 3, strands=("+",)
        )
        assert len(expected) > 50_000
        assert parse(mapped.stdout, "tsv") == expected
