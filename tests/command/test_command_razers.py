"""`korvane search --bases` against razers3 (Debian's seqan-apps), skipped where it is not
installed: a genome with N runs and reads with N, mapped with mismatches only and every hit
kept, give the same rows with the same mismatch counts on both strands.
(benchmarks/razers_peer.py runs the same comparison on the lambda genome's real reads.)"""

import random
import shutil
import subprocess

import pytest

from command_helpers import korvane

pytestmark = pytest.mark.skipif(
    shutil.which("razers3") is None,
    reason="razers3 (Debian's seqan-apps) is not installed",
)

LENGTH, K = 40, 3


def _data(rng):
    genome = bytearray(rng.choices(b"ACGT", k=6000))
    genome[2000:2030] = b"N" * 30
    genome[4000:4040] = genome[3000:3040]  # a repeat: one read, two places
    reads = []
    for index in range(120):
        at = rng.choice([rng.randrange(len(genome) - LENGTH), 1962, 2028, 3000])
        read = bytearray(genome[at : at + LENGTH])
        for q in rng.sample(range(LENGTH), rng.randint(0, K + 1)):
            read[q] = rng.choice(b"ACGTN".replace(bytes([read[q]]), b""))
        if index % 3 == 0:
            read = bytearray(
                b"ACGT"[b"TGCA".index(b)] if b != ord("N") else b
                for b in reversed(read)
            )  # the reverse strand
        reads.append((f"r{index}", bytes(read)))
    return bytes(genome), reads


def test_rows_and_mismatches_are_razers3s(tmp_path):
    genome, reads = _data(random.Random(3))
    (tmp_path / "genome.fa").write_bytes(b">g\n" + genome + b"\n")
    (tmp_path / "reads.fa").write_bytes(
        b"".join(b">%s\n%s\n" % (n.encode(), s) for n, s in reads)
    )
    identity = 100 * (
        1 - (K + 0.5) / LENGTH
    )  # razers3 allows floor(L (100 - i) / 100) errors
    subprocess.run(
        [
            "razers3",
            "-i",
            f"{identity:.4f}",
            "-rr",
            "100",
            "-ng",
            "-m",
            "1000000",
            "-o",
            str(tmp_path / "hits.razers"),
            str(tmp_path / "genome.fa"),
            str(tmp_path / "reads.fa"),
        ],
        check=True,
        capture_output=True,
    )
    theirs = set()
    for line in (tmp_path / "hits.razers").read_text().splitlines():
        read, _, _, strand, _, start, end, percent = line.split("\t")
        errors = round(LENGTH * (100 - float(percent)) / 100)
        theirs.add((read, "+" if strand == "F" else "-", int(start), int(end), errors))
    result = korvane(
        "--bases",
        "-q",
        "-m",
        K,
        "-f",
        tmp_path / "reads.fa",
        "--format",
        "bed",
        tmp_path / "genome.fa",
    )
    ours = set()
    for line in result.stdout.decode().splitlines():
        _, start, end, read, mismatches, strand = line.split("\t")
        ours.add((read, strand, int(start), int(end), int(mismatches)))
    assert ours == theirs
    assert len(ours) > 60 and {r[1] for r in ours} == {"+", "-"}
    # Over the genome's N run: windows that hold N, which count as mismatches on both sides.
    assert any(1960 <= r[2] < 2030 for r in ours)
