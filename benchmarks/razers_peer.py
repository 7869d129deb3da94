"""`korvane search --bases` held to razers3 (Debian's seqan-apps) on real reads: every
hit of every read with at most K mismatches, no indels, on both strands, as sets of rows
(read, strand, start, end, mismatches; razers3's from its percent identity).

    python benchmarks/razers_peer.py GENOME.fa[.gz] READS.fq[.gz] [-m K ...] [-j N]

With Debian's bowtie2-examples (`apt-get download bowtie2-examples && dpkg -x
bowtie2-examples*.deb bt2`): GENOME is bt2/usr/share/doc/bowtie2/examples/reference/
lambda_virus.fa.gz and READS .../reads/reads_1.fq.gz, 10,000 reads of 40 to 354 bases, 6,429
of them holding N.

razers3 takes a percent identity, not a count: a read of L bases may have floor(L * (100 -
i) / 100) errors. So the reads are mapped in groups of one length each, with i = 100 (1 -
(K + 0.5) / L), which allows exactly K; -ng (mismatches only), -rr 100 (every hit), -m
with a large count and no distance range (all hits, not the best only). Its default rule
for N is the bases rule: an N on either side is a mismatch. Reads shorter than 2K + 1
bases are left out of both sides, since razers3 takes no identity below 50%; reads with
more than K N are not given to razers3, which would drop them (none can match), but
korvane searches them too.

Prints, per K, the rows of each tool, those they share, and the first rows each has
alone; exits 1 when the sets differ.
"""

from __future__ import annotations

import argparse
import concurrent.futures
import subprocess
import sys
import tempfile
import time
from collections import defaultdict
from pathlib import Path

import dnaio

Row = tuple  # (read, strand, start, end, mismatches), 0-based half-open on the genome


def read_records(path: str) -> list[tuple[str, str]]:
    with dnaio.open(path) as reads:
        return [(record.name.split()[0], record.sequence) for record in reads]


def razers_rows(
    genome: str, reads: list[tuple[str, str]], k: int, folder: Path, jobs: int
) -> set[Row]:
    """Every hit razers3 reports, one run per read length."""
    by_length: dict[int, list[tuple[str, str]]] = defaultdict(list)
    for name, sequence in reads:
        # razers3 drops a read with more N than errors (it cannot match), and fails on a
        # file left with no read; korvane gets every read.
        if sequence.upper().count("N") <= k:
            by_length[len(sequence)].append((name, sequence))

    def run(length: int) -> set[Row]:
        group = folder / f"k{k}-len{length}.fa"
        group.write_text("".join(f">{n}\n{s}\n" for n, s in by_length[length]))
        identity = 100.0 * (1.0 - (k + 0.5) / length)
        out = folder / f"k{k}-len{length}.razers"
        subprocess.run(
            [
                "razers3",
                "-i",
                f"{identity:.6f}",
                "-rr",
                "100",
                "-ng",
                "-m",
                "100000000",
                "-tc",
                "1",
                "-o",
                str(out),
                genome,
                str(group),
            ],
            check=True,
            stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL,
        )
        rows = set()
        for line in out.read_text().splitlines():
            read, _, _, strand, _, start, end, identity = line.split("\t")
            errors = round(length * (100.0 - float(identity)) / 100.0)
            rows.add(
                (read, "+" if strand == "F" else "-", int(start), int(end), errors)
            )
        return rows

    found: set[Row] = set()
    with concurrent.futures.ThreadPoolExecutor(jobs) as pool:
        for rows in pool.map(run, sorted(by_length)):
            found |= rows
    return found


def korvane_rows(genome: str, reads_fasta: Path, k: int, threads: int) -> set[Row]:
    done = subprocess.run(
        [
            sys.executable,
            "-m",
            "korvane",
            "search",
            "--bases",
            "-q",
            "-m",
            str(k),
            "-f",
            str(reads_fasta),
            "--format",
            "bed",
            "-j",
            str(threads),
            genome,
        ],
        check=False,
        capture_output=True,
        text=True,
    )
    if done.returncode not in (0, 1):
        sys.exit(done.stderr)
    rows = set()
    for line in done.stdout.splitlines():
        _, start, end, read, mismatches, strand = line.split("\t")
        rows.add((read, strand, int(start), int(end), int(mismatches)))
    return rows


def main() -> None:
    parser = argparse.ArgumentParser(
        description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter
    )
    parser.add_argument("genome")
    parser.add_argument("reads")
    parser.add_argument("-m", "--max-mismatches", type=int, action="append")
    parser.add_argument("-j", "--jobs", type=int, default=4)
    args = parser.parse_args()
    reads = read_records(args.reads)
    holding_n = sum("N" in s.upper() for _, s in reads)
    different = False
    with tempfile.TemporaryDirectory() as temporary:
        folder = Path(temporary)
        genome = folder / "genome.fa"  # razers3 reads the genome by its suffix
        genome.write_bytes(
            b"".join(f">{n}\n{s}\n".encode() for n, s in read_records(args.genome))
        )
        for k in args.max_mismatches or [2, 5]:
            kept = [(n, s) for n, s in reads if len(s) >= 2 * k + 1]
            reads_fasta = folder / f"reads-k{k}.fa"
            reads_fasta.write_text("".join(f">{n}\n{s}\n" for n, s in kept))
            t0 = time.perf_counter()
            ours = korvane_rows(str(genome), reads_fasta, k, args.jobs)
            t1 = time.perf_counter()
            theirs = razers_rows(str(genome), kept, k, folder, args.jobs)
            t2 = time.perf_counter()
            print(
                f"K={k}: {len(kept)} reads ({holding_n} of all {len(reads)} hold N); "
                f"korvane {len(ours)} rows in {t1 - t0:.1f} s, razers3 {len(theirs)} rows "
                f"in {t2 - t1:.1f} s ({len({len(s) for _, s in kept})} runs), "
                f"shared {len(ours & theirs)}"
            )
            for label, alone in (
                ("korvane only", ours - theirs),
                ("razers3 only", theirs - ours),
            ):
                if alone:
                    different = True
                    print(f"  {label}: {len(alone)}, e.g. {sorted(alone)[:5]}")
    sys.exit(1 if different else 0)


if __name__ == "__main__":
    main()
