"""Workloads for the benchmarks, made in code and cached on disk.

Synthetic sequences are built in blocks of 16 MiB, each from its own seed, so
that a shorter sequence is always a prefix of a longer one and the cache file
of a kind only ever grows. Real data comes from Debian's bowtie2-examples
package (the lambda phage genome and its simulated reads); when the package
cannot be had, `real_data()` says why and returns None.

    python benchmarks/data.py [--data-dir DIR] [--max-mib N]   # prepare the cache
"""

from __future__ import annotations

import argparse
import gzip
import os
import shutil
import subprocess
import sys
import tempfile
from dataclasses import dataclass
from pathlib import Path

import numpy as np

HERE = Path(__file__).resolve().parent
DEFAULT_DATA_DIR = HERE / "results" / "data"
MIB = 1 << 20
BLOCK = 16 * MIB
KINDS = ("dna", "english", "bytes")
KIND_TITLES = {
    "dna": "random DNA",
    "english": "English-like text",
    "bytes": "random bytes",
}
_SEEDS = {"dna": 11, "english": 23, "bytes": 37}

# Common English words; their frequency in the generated text falls off with
# rank like a Zipf law, which gives realistic letter and n-gram statistics.
WORDS = """
the of and to a in is it you that he was for on are with as I his they be at one have this
from or had by hot word but what some we can out other were all there when up use your how
said an each she which do their time if will way about many then them write would like so
these her long make thing see him two has look more day could go come did number sound no
most people my over know water than call first who may down side been now find any new work
part take get place made live where after back little only round man year came show every
good me give our under name very through just form sentence great think say help low line
differ turn cause much mean before move right boy old too same tell does set three want air
well also play small end put home read hand port large spell add even land here must big high
such follow act why ask men change went light kind off need house picture try us again animal
point mother world near build self earth father head stand own page should country found
answer school grow study still learn plant cover food sun four between state keep eye never
last let thought city tree cross farm hard start might story saw far sea draw left late run
while press close night real life few north open seem together next white children begin got
walk example ease paper group always music those both mark often letter until mile river car
feet care second book carry took science eat room friend began idea fish mountain stop once
base hear horse cut sure watch color face wood main enough plain girl usual young ready above
ever red list though feel talk bird soon body dog family direct pose leave song measure door
product black short numeral class wind question happen complete ship area half rock order fire
south problem piece told knew pass since top whole king space heard best hour better true
during hundred five remember step early hold west ground interest reach fast verb sing listen
six table travel less morning ten simple several vowel toward war lay against pattern slow
center love person money serve appear road map rain rule govern pull cold notice voice unit
power town fine certain fly fall lead cry dark machine note wait plan figure star box noun
field rest correct able pound done beauty drive stood contain front teach week final gave
green oh quick develop ocean warm free minute strong special mind behind clear tail produce
fact street inch multiply nothing course stay wheel full force blue object decide surface deep
moon island foot system busy test record boat common gold possible plane stead dry wonder
laugh thousand ago ran check game shape equate miss brought heat snow tire bring yes distant
fill east paint language among
""".split()  # noqa: SIM905 (a word list reads as text)


def _block_dna(rng: np.random.Generator) -> bytes:
    alphabet = np.frombuffer(b"ACGT", dtype=np.uint8)
    return alphabet[rng.integers(0, 4, BLOCK)].tobytes()


def _block_bytes(rng: np.random.Generator) -> bytes:
    return rng.integers(0, 256, BLOCK, dtype=np.uint8).tobytes()


def _english_tokens() -> list[bytes]:
    # Token 6 * w + 3 * capitalised + punctuation: a word, then " ", ", " or ". ".
    tokens = []
    for word in WORDS:
        for capital in (False, True):
            spelled = (word[0].upper() + word[1:]) if capital else word
            for tail in (" ", ", ", ". "):
                tokens.append((spelled + tail).encode("ascii"))
    return tokens


def _block_english(rng: np.random.Generator) -> bytes:
    tokens = _english_tokens()
    ranks = np.arange(1, len(WORDS) + 1, dtype=np.float64)
    weights = 1.0 / ranks**1.07
    weights /= weights.sum()
    count = (
        BLOCK // 4 + 1024
    )  # average token is longer than 5 bytes: enough for a block
    words = rng.choice(len(WORDS), size=count, p=weights)
    punctuation = rng.choice(3, size=count, p=[0.87, 0.07, 0.06])
    capital = np.zeros(count, dtype=np.int64)
    capital[1:] = punctuation[:-1] == 2  # a sentence starts after ". "
    capital[0] = 1
    index = words * 6 + capital * 3 + punctuation
    text = b"".join(map(tokens.__getitem__, index.tolist()))
    assert len(text) >= BLOCK
    return text[:BLOCK]


_BLOCK_MAKERS = {"dna": _block_dna, "english": _block_english, "bytes": _block_bytes}


def _make_block(kind: str, index: int) -> bytes:
    rng = np.random.default_rng([_SEEDS[kind], index])
    return _BLOCK_MAKERS[kind](rng)


def sequence(kind: str, size: int, data_dir: Path = DEFAULT_DATA_DIR) -> bytes:
    """The first `size` bytes of the workload `kind`, from the cache, grown as needed."""
    if kind not in _BLOCK_MAKERS:
        raise ValueError(f"unknown workload {kind!r}")
    data_dir.mkdir(parents=True, exist_ok=True)
    path = data_dir / f"{kind}.bin"
    have = path.stat().st_size if path.exists() else 0
    have -= have % BLOCK  # a torn last block is made again
    if have < size:
        with open(path, "r+b" if path.exists() else "wb") as out:
            out.truncate(have)
            out.seek(have)
            for index in range(have // BLOCK, -(-size // BLOCK)):
                out.write(_make_block(kind, index))
    with open(path, "rb") as source:
        return source.read(size)


def sequence_path(kind: str, size: int, data_dir: Path = DEFAULT_DATA_DIR) -> Path:
    """The cache file that holds at least `size` bytes of `kind` (made if needed)."""
    path = data_dir / f"{kind}.bin"
    if not path.exists() or path.stat().st_size < size:
        sequence(kind, size, data_dir)  # grows the file; the bytes are dropped at once
    return path


def dense(size: int) -> bytes:
    """A sequence in which every window of an all-'A' subsequence matches exactly."""
    return b"A" * size


def reads(count: int, length: int, seed: int = 5) -> list[bytes]:
    """`count` random DNA reads of `length` bytes."""
    rng = np.random.default_rng(seed)
    alphabet = np.frombuffer(b"ACGT", dtype=np.uint8)
    block = alphabet[rng.integers(0, 4, (count, length))]
    return [row.tobytes() for row in block]


def pattern_from(sequence_bytes: bytes, m: int, seed: int) -> bytes:
    """A window of the sequence, so that at least one exact match exists."""
    rng = np.random.default_rng(seed)
    start = int(rng.integers(0, len(sequence_bytes) - m + 1))
    return sequence_bytes[start : start + m]


# ---------------------------------------------------------------- real data


@dataclass
class RealData:
    genome: bytes  # the lambda phage genome, one line, upper case
    reads: list[bytes]  # the simulated reads of mate 1, in file order


_PACKAGE = "bowtie2-examples"
_GENOME_MEMBER = "reference/lambda_virus.fa.gz"
_READS_MEMBER = "reads/reads_1.fq.gz"


def _parse_fasta(text: bytes) -> bytes:
    lines = [line.strip() for line in text.splitlines() if not line.startswith(b">")]
    return b"".join(lines).upper()


def _parse_fastq(text: bytes) -> list[bytes]:
    lines = text.splitlines()
    return [lines[i].strip() for i in range(1, len(lines), 4)]


def _fetch_package(folder: Path) -> Path:
    """Downloads the package's .deb into `folder` (running apt-get update once if needed)."""
    if shutil.which("apt-get") is None:
        raise RuntimeError("apt-get is not available")
    download = ["apt-get", "download", "-q", "-o", "APT::Sandbox::User=root", _PACKAGE]
    # Bounded: without a reachable archive apt-get can wait a long time.
    done = subprocess.run(
        download, cwd=folder, capture_output=True, text=True, timeout=300
    )
    if done.returncode != 0 and hasattr(os, "geteuid") and os.geteuid() == 0:
        subprocess.run(["apt-get", "update", "-qq"], capture_output=True, timeout=300)
        done = subprocess.run(
            download, cwd=folder, capture_output=True, text=True, timeout=300
        )
    debs = sorted(folder.glob(f"{_PACKAGE}_*.deb"))
    if done.returncode != 0 or not debs:
        raise RuntimeError(
            f"apt-get download {_PACKAGE} failed: {done.stderr.strip()[-200:]}"
        )
    return debs[-1]


def real_data(data_dir: Path = DEFAULT_DATA_DIR, log=print) -> RealData | None:
    """The lambda phage genome and reads, from the cache or the Debian package; None
    (after logging why) when they cannot be had."""
    folder = data_dir / "lambda"
    genome_path = folder / "lambda_virus.seq"
    reads_path = folder / "reads_1.txt"
    if not (genome_path.exists() and reads_path.exists()):
        try:
            folder.mkdir(parents=True, exist_ok=True)
            if shutil.which("dpkg") is None:
                raise RuntimeError("dpkg is not available")
            log(
                f"real data: downloading Debian's {_PACKAGE} package (apt-get download) "
                f"for the lambda phage genome and reads, into {folder}"
            )
            with tempfile.TemporaryDirectory(dir=folder) as scratch:
                deb = _fetch_package(Path(scratch))
                unpacked = Path(scratch) / "x"
                subprocess.run(
                    ["dpkg", "-x", str(deb), str(unpacked)],
                    check=True,
                    capture_output=True,
                )
                found = {
                    name: list(unpacked.rglob(name.split("/")[-1]))
                    for name in (_GENOME_MEMBER, _READS_MEMBER)
                }
                for name, paths in found.items():
                    if not paths:
                        raise RuntimeError(f"{name} is not in {deb.name}")
                genome = _parse_fasta(
                    gzip.decompress(found[_GENOME_MEMBER][0].read_bytes())
                )
                read_list = _parse_fastq(
                    gzip.decompress(found[_READS_MEMBER][0].read_bytes())
                )
            genome_path.write_bytes(genome)
            reads_path.write_bytes(b"\n".join(read_list) + b"\n")
        except (RuntimeError, OSError, subprocess.SubprocessError) as error:
            log(f"real data skipped: {error}")
            return None
    return RealData(
        genome=genome_path.read_bytes(), reads=reads_path.read_bytes().split()
    )


def main() -> None:
    parser = argparse.ArgumentParser(
        description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter
    )
    parser.add_argument("--data-dir", type=Path, default=DEFAULT_DATA_DIR)
    parser.add_argument("--max-mib", type=int, default=256)
    args = parser.parse_args()
    for kind in KINDS:
        size = args.max_mib * MIB if kind == "dna" else 16 * MIB
        path = sequence_path(kind, size, args.data_dir)
        print(f"{kind}: {path} ({path.stat().st_size // MIB} MiB)")
    real = real_data(args.data_dir)
    if real is not None:
        print(f"lambda: genome {len(real.genome):,} bases, {len(real.reads):,} reads")
    sys.exit(0)


if __name__ == "__main__":
    main()
