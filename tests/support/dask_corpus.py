"""A small corpus for the Dask tests: several files of each kind the command reads, with
hits planted where blocks meet."""

import bz2
import gzip
import random

from command_helpers import fasta, fastq, unescape
from command_model import reverse_complement

PRIMER = b"ACGTTGCATGCAACGTTGCA"
PATTERNS = [("primer", PRIMER), ("ecori", b"GAATTC"), ("polya", b"AAAAAAAA")]
# Small enough that the large files are cut into many blocks.
BLOCK = 1000


def _dna(rng, n, alphabet=b"ACGT"):
    return bytearray(rng.choices(alphabet, k=n))


def _with_mismatches(rng, pattern, n):
    """The pattern with `n` of its bases replaced by another base."""
    out = bytearray(pattern)
    for at in rng.sample(range(len(out)), n):
        out[at] = b"ACGT"[(b"ACGT".index(out[at]) + rng.randrange(1, 4)) % 4]
    return bytes(out)


def _plant(rng, sequence, every):
    """The primer (0 to 2 mismatches, either strand) every `every` bases, so that some of
    its hits straddle every block edge."""
    for at in range(5, len(sequence) - len(PRIMER), every):
        hit = _with_mismatches(rng, PRIMER, rng.randrange(3))
        sequence[at : at + len(PRIMER)] = (
            hit if rng.random() < 0.5 else reverse_complement(hit)
        )
    return bytes(sequence)


def write_corpus(folder):
    """The corpus files, in the order they are searched."""
    rng = random.Random(5)
    big = bytearray(_plant(rng, _dna(rng, 30_000), 37))
    big[12_000:14_600] = (
        b"A" * 2600
    )  # poly-A hits at every start across two block edges
    small = [
        (f"read{i}", _plant(rng, _dna(rng, rng.randrange(0, 160), b"ACGTN"), 41))
        for i in range(60)
    ]
    files = {
        # One record cut into ~30 blocks, lines wrapped at 70.
        "big.fa": fasta([("chr1", bytes(big))], 70),
        # Many small records, several blocks of whole records.
        "many.fa": fasta(small, 60),
        "reads.fq.gz": gzip.compress(fastq([r for r in small if r[1]])),
        # Line widths vary: not indexable, so searched whole by the command's reader.
        "uneven.fa": b">uneven\n" + b"".join(small[i][1] + b"\n" for i in range(30)),
        "small.fa.bz2": bz2.compress(fasta(small[:5], 50)),
        # Ends with a header line and no line break: a last record with no bases.
        "tail.fa": fasta(small[30:], 60) + b">last record",
    }
    paths = []
    for name, data in files.items():
        path = folder / name
        path.write_bytes(data)
        paths.append(path)
    patterns = folder / "patterns.fa"
    patterns.write_bytes(b"".join(b">%s\n%s\n" % (n.encode(), p) for n, p in PATTERNS))
    return paths, patterns


def raw_file(folder):
    """Bytes of every value, with the primer planted every 37 bytes."""
    rng = random.Random(8)
    path = folder / "blob.bin"
    path.write_bytes(
        _plant(rng, bytearray(rng.randrange(256) for _ in range(20_000)), 37)
    )
    return path


def local_cluster(workers=2):
    """A real scheduler with worker processes on this machine."""
    import distributed

    return distributed.LocalCluster(
        n_workers=workers, threads_per_worker=1, processes=True, dashboard_address=":0"
    )


def frame_rows(frame):
    """A korvane.dask frame's rows as the command's parsed rows (texts unescaped)."""
    from korvane import dask as kdask

    assert list(frame.columns) == list(kdask.COLUMNS)
    assert kdask.COLUMNS[0] == "file"  # the rest are the command's row
    return [
        (*row[1:7], unescape(row[7]))
        for row in frame.itertuples(index=False, name=None)
    ]
