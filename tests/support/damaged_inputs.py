"""Compressed FASTA and FASTQ files cut short, and the rows their records read whole before
the cut must give: the records that the format's own decompressor, fed the whole cut file,
gives whole (FASTA: each followed by a header; FASTQ: four whole lines)."""

import bz2
import gzip
import lzma
import random
import zlib

from backports import zstd

COMPRESSORS = {
    "gzip": (gzip.compress, lambda: zlib.decompressobj(31)),
    "bzip2": (bz2.compress, bz2.BZ2Decompressor),
    "xz": (lzma.compress, lzma.LZMADecompressor),
    "zstd": (zstd.compress, zstd.ZstdDecompressor),
}
PATTERN = b"GATTACA"


def _records(kind):
    """Enough text for bzip2 to make two 900 kB blocks; every record holds the pattern."""
    rng = random.Random(7)
    if kind == "fasta":
        out = []
        for i in range(10):
            sequence = bytearray(rng.choices(b"ACGT", k=150_000))
            sequence[1000:1007] = PATTERN
            out.append(
                b">r%d\n" % i
                + b"\n".join(
                    sequence[at : at + 60] for at in range(0, len(sequence), 60)
                )
                + b"\n"
            )
        return out
    return [
        b"@q%d\n%s\n+\n%s\n"
        % (
            i,
            bytes(rng.choices(b"ACGT", k=20))
            + PATTERN
            + bytes(rng.choices(b"ACGT", k=123)),
            bytes(rng.choices(b"#+5?I", k=150)),
        )
        for i in range(6000)
    ]


def cut_file(kind, compression):
    """(the cut file's bytes, the plain text of the records whole before the cut)."""
    records = _records(kind)
    compress, decompressor = COMPRESSORS[compression]
    packed = compress(b"".join(records))
    cut = packed[: len(packed) * 3 // 4]
    given = decompressor().decompress(cut)
    whole, size = [], 0
    for record in records:
        size += len(record)
        # A FASTA record is known whole once the next header is read.
        if size + (1 if kind == "fasta" else 0) > len(given):
            break
        whole.append(record)
    assert 2 <= len(whole) < len(records)
    return cut, b"".join(whole)
