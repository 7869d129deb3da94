"""Times the n-gram search on each kernel, one subprocess per kernel.

    python benchmarks/ngram_kernels/bench.py [--repeat N] [--rounds R] [--cpu C]
        [--kernels scalar,avx2,avx512]

Each case runs in a child with KORVANE_KERNEL set, pinned to one core; the
result lists are compared across kernels before the times are reported.
"""

import argparse
import hashlib
import json
import os
import subprocess
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent))
import data

MIB = data.MIB


def mutate(pattern, count, seed, alphabet):
    """pattern with count positions changed to other bytes of alphabet."""
    import random

    r = random.Random(seed)
    p = bytearray(pattern)
    for i in r.sample(range(len(p)), count):
        p[i] = r.choice([b for b in alphabet if b != p[i]])
    return bytes(p)


def case_inputs(name):
    """(subsequence list, sequence list, k)."""
    if name == "dna32k2":
        s = data.sequence("dna", 16 * MIB)
        return [mutate(s[5 * MIB : 5 * MIB + 32], 2, 7, b"ACGT")], [s], 2
    if name == "dna64k3":
        s = data.sequence("dna", 16 * MIB)
        return [mutate(s[9 * MIB : 9 * MIB + 64], 3, 8, b"ACGT")], [s], 3
    if name == "text24k2":
        s = data.sequence("english", 16 * MIB)
        return (
            [mutate(s[7 * MIB : 7 * MIB + 24], 2, 9, b"abcdefghijklmnopqrstuvwxyz ")],
            [s],
            2,
        )
    if name == "reads150":
        reads = data.reads(2000, 150)
        adapter = data.reads(1, 20, seed=6)[0]
        # some reads hold the adapter with a substitution or two
        reads = [
            r[:60] + mutate(adapter, i % 3, i, b"ACGT") + r[80:] if i % 7 == 0 else r
            for i, r in enumerate(reads)
        ]
        return [adapter], reads, 2
    raise SystemExit(f"unknown case {name}")


def child(name, repeat, function):
    import _korvane as kv

    find = getattr(kv, f"korvane_{function}_near_matches_ngrams_byteslike")
    patterns, sequences, k = case_inputs(name)
    pattern = patterns[0]
    best = float("inf")
    for _ in range(repeat):
        t0 = time.perf_counter()
        results = [find(pattern, seq, k) for seq in sequences]
        best = min(best, time.perf_counter() - t0)
    digest = hashlib.sha256(repr(results).encode()).hexdigest()[:16]
    count = sum(len(r) for r in results) if function == "find" else sum(results)
    print(
        json.dumps(
            {
                "seconds": best,
                "bytes": sum(map(len, sequences)),
                "digest": digest,
                "count": count,
            }
        )
    )


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--cpu", type=int, default=3)
    ap.add_argument(
        "--kernels", default=None, help="default: every path the module runs"
    )
    ap.add_argument("--cases", default="dna32k2,dna64k3,text24k2,reads150")
    ap.add_argument("--function", default="find", choices=["find", "has"])
    ap.add_argument("--child", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.child:
        child(args.child, args.repeat, args.function)
        return
    if args.kernels is None:
        import korvane

        args.kernels = ",".join(reversed(korvane.kernels()))
    kernels = args.kernels.split(",")
    print(
        f"| case | {' | '.join(kernels)} | "
        + " | ".join(f"{k}/scalar" for k in kernels[1:])
        + " |"
    )
    print("|---" * (2 * len(kernels)) + "|")
    for name in args.cases.split(","):
        runs = {}
        # Kernels take turns, so that load from elsewhere hits them alike.
        for _ in range(args.rounds):
            for kernel in kernels:
                env = dict(os.environ, KORVANE_KERNEL=kernel)
                out = subprocess.run(
                    [
                        "taskset",
                        "-c",
                        str(args.cpu),
                        sys.executable,
                        __file__,
                        "--child",
                        name,
                        "--repeat",
                        str(args.repeat),
                        "--function",
                        args.function,
                    ],
                    env=env,
                    check=True,
                    capture_output=True,
                    text=True,
                ).stdout
                run = json.loads(out)
                if kernel not in runs or run["seconds"] < runs[kernel]["seconds"]:
                    runs[kernel] = run
        digests = {r["digest"] for r in runs.values()}
        if len(digests) != 1:
            raise SystemExit(f"{name}: results differ between kernels: {runs}")
        base = runs[kernels[0]]["seconds"]
        cells = []
        for kernel in kernels:
            r = runs[kernel]
            if name == "reads150":
                cells.append(f"{r['seconds'] * 1e3:.2f} ms")
            else:
                cells.append(f"{r['bytes'] / r['seconds'] / 1e9:.3f} GB/s")
        ratios = [f"{base / runs[k]['seconds']:.2f}x" for k in kernels[1:]]
        print(
            f"| {name} (hits {runs[kernels[0]]['count']}) | "
            + " | ".join(cells + ratios)
            + " |"
        )


if __name__ == "__main__":
    main()
