"""`korvane search --records` (and `--invert-match`): the records written byte for byte as
a brute force over the file's own bytes selects them, on FASTQ (plain and gzip), FASTA
with wrapped lines and CRLF, on both strands, from files and standard input, to -o;
-c and --summary count them; `korvane.search_records` gives their indices."""

import gzip
import random

import pytest

import korvane
from command_helpers import korvane as search
from command_model import hits, reverse_complement

PRIMER = b"ACGTTGCATGCAACGTTGCA"
ARGS = ["-m", "2", "-p", PRIMER.decode()]


def _records(count=50, seed=11):
    """(name, sequence) of reads of 0 to 400 bases, about half holding the primer (on
    either strand, with up to three changes: some too many), names repeated at times."""
    rng = random.Random(seed)
    records = []
    for number in range(count):
        size = rng.choice([0, 19, 20, 60, 150, 400])
        sequence = bytearray(rng.choice(b"ACGT") for _ in range(size))
        if size >= 20 and rng.random() < 0.6:
            planted = bytearray(rng.choice([PRIMER, reverse_complement(PRIMER)]))
            for at in rng.sample(range(20), rng.randrange(4)):
                planted[at] = rng.choice(b"ACGT")
            at = rng.randrange(size - 19)
            sequence[at : at + 20] = planted
        records.append((f"r{number % 40}", bytes(sequence)))
    return records


RECORDS = _records()


def _fastq(records, crlf=False):
    end = b"\r\n" if crlf else b"\n"
    return [
        b"@%s a read%s%s%s+%s%s%s" % (n.encode(), end, s, end, end, b"I" * len(s), end)
        for n, s in records
    ]


def _fasta(records, width=60, crlf=False):
    end = b"\r\n" if crlf else b"\n"
    out = []
    for name, sequence in records:
        lines = [sequence[i : i + width] for i in range(0, len(sequence), width)]
        out.append(
            b">%s some words%s" % (name.encode(), end)
            + b"".join(line + end for line in lines)
        )
    return out


FORMS = {
    "fastq": lambda: _fastq(RECORDS),
    "fastq CRLF": lambda: _fastq(RECORDS, crlf=True),
    "fasta wrapped": lambda: _fasta(RECORDS, width=7),
    "fasta CRLF": lambda: _fasta(RECORDS, crlf=True),
}


def _chosen(texts, invert):
    """The texts of the records the model finds a hit in (or none, inverted)."""
    found = [bool(hits([(n, s)], [("p", PRIMER)], 2)) for n, s in RECORDS]
    return b"".join(t for t, hit in zip(texts, found) if hit != invert), found


@pytest.mark.parametrize("invert", [False, True], ids=["records", "inverted"])
@pytest.mark.parametrize("form", list(FORMS))
@pytest.mark.parametrize("how", ["file", "file.gz", "standard input", "-o out.gz"])
def test_records_byte_for_byte(tmp_path, form, how, invert):
    texts = FORMS[form]()
    data = b"".join(texts)
    want, found = _chosen(texts, invert)
    assert 0 < sum(found) < len(found)
    path = tmp_path / "in"
    path.write_bytes(gzip.compress(data) if how.endswith("gz") else data)
    extra = ["--invert-match"] if invert else []
    if how == "standard input":
        done = search(*ARGS, "--records", *extra, input=data)
    elif how.startswith("-o"):
        out = tmp_path / "out.gz"
        done = search(*ARGS, "--records", *extra, "-o", out, path)
        assert done.stdout == b""
        done.stdout = gzip.decompress(out.read_bytes())
    else:
        done = search(*ARGS, "--records", *extra, path)
    assert (done.returncode, done.stderr) == (0, b"")
    assert done.stdout == want


def test_counts_per_file_and_exit_statuses(tmp_path):
    fastq, fasta, empty = tmp_path / "a.fq", tmp_path / "b.fa", tmp_path / "none.fa"
    fastq.write_bytes(b"".join(_fastq(RECORDS)))
    fasta.write_bytes(b"".join(_fasta(RECORDS[:10])))
    empty.write_bytes(b">x\nAAAA\n")
    chosen = [bool(hits([r], [("p", PRIMER)], 2)) for r in RECORDS]
    for flag in ("-c", "--summary"):
        done = search(*ARGS, "--records", flag, fastq, fasta, empty)
        assert done.returncode == 0
        assert done.stdout.decode().splitlines() == [
            "file\trecords",
            f"{fastq}\t{sum(chosen)}",
            f"{fasta}\t{sum(chosen[:10])}",
            f"{empty}\t0",
        ]
    inverted = search(*ARGS, "--records", "-v", "-c", "--format", "jsonl", empty)
    assert inverted.stdout == b'{"file":"%s","records":1}\n' % str(empty).encode()
    none = search(*ARGS, "--records", empty)
    assert (none.returncode, none.stdout, none.stderr) == (1, b"", b"")


def test_a_raw_file_is_one_record(tmp_path):
    path = tmp_path / "blob.bin"
    path.write_bytes(b"\x00\xff" * 100 + PRIMER + b"\n\r\x7f")
    done = search(*ARGS, "--raw", "--records", path)
    assert done.stdout == path.read_bytes()
    assert search(*ARGS, "--raw", "--records", "-v", path).returncode == 1


@pytest.mark.parametrize(
    "args, message",
    [
        (["-v"], b"korvane: error: --invert-match needs --records\n"),
        (["--records", "--format", "bed"], b"korvane: error: --records writes the"),
        (["--records", "--format", "jsonl"], b"in no JSONL form; drop --format"),
        (["--records", "-c", "--format", "bed"], b"--count has no BED form"),
        (["--records", "--scheduler", "local:1"], b"drop --scheduler"),
    ],
)
def test_errors(tmp_path, args, message):
    path = tmp_path / "a.fq"
    path.write_bytes(b"".join(_fastq(RECORDS[:3])))
    done = search(*ARGS, *args, path)
    assert (done.returncode, done.stdout, done.stderr.count(b"\n")) == (2, b"", 1)
    assert message in done.stderr


@pytest.mark.parametrize("invert", [False, True])
def test_search_records_gives_the_indices(tmp_path, invert):
    first, second = tmp_path / "a.fq.gz", tmp_path / "b.fa"
    first.write_bytes(gzip.compress(b"".join(_fastq(RECORDS))))
    second.write_bytes(b"".join(_fasta(RECORDS[5:25], crlf=True)))
    chosen = [bool(hits([r], [("p", PRIMER)], 2)) != invert for r in RECORDS]
    got = [
        (path, indices.tolist())
        for path, indices in korvane.search_records(
            [first, second], [PRIMER], 2, invert=invert
        )
    ]
    assert got == [
        (str(first), [i for i, c in enumerate(chosen) if c]),
        (str(second), [i for i, c in enumerate(chosen[5:25]) if c]),
    ]


@pytest.mark.parametrize("form", ["fastq", "fasta wrapped", "fasta CRLF"])
@pytest.mark.parametrize("read_size", [1, 2, 3, 5, 64])
def test_copies_cut_anywhere(tmp_path, form, read_size):
    # Reads that end anywhere: inside a line break, just before a '>', mid-header.
    from korvane._readers import Source
    from korvane._records import copy_records

    texts = FORMS[form]()[:12]
    path = tmp_path / "in"
    path.write_bytes(b"\n\n" + b"".join(texts) if form != "fastq" else b"".join(texts))
    marks = bytearray(random.Random(read_size).choice((0, 1)) for _ in texts)
    for invert in (False, True):
        out = []
        copied = copy_records(
            Source(str(path)), marks, invert, out.append, False, read_size
        )
        kept = [t for t, m in zip(texts, marks) if bool(m) != invert]
        assert (b"".join(out), copied) == (b"".join(kept), len(kept))


def test_long_records_through_standard_input(tmp_path):
    # Records longer than a read of the copy (4 MiB) and than --chunk-size.
    rng = random.Random(5)
    long_one = bytearray(
        rng.randbytes(9 << 20).translate(bytes(b"ACGT"[i % 4] for i in range(256)))
    )
    with_hit = bytes(long_one[:-100]) + PRIMER + bytes(long_one[-80:])
    records = [
        ("a", b"ACGT" * 10 + PRIMER),
        ("b", bytes(long_one)),
        ("c", b"TTTT"),
        ("d", with_hit),
    ]
    texts = _fasta(records, width=61)
    done = search(
        *ARGS, "--records", "--chunk-size", "1M", input=b"".join(texts), timeout=120
    )
    assert done.returncode == 0
    assert done.stdout == texts[0] + texts[3]
