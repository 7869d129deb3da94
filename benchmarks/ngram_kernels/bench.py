"""Times the n-gram search on each kernel, one subprocess per kernel.

    python benchmarks/ngram_kernels/bench.py [--repeat N] [--rounds R] [--cpu C] [--kernels scalar,avx2,avx512]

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

MIB = 1 << 20

WORDS = (
    "the of and to in a is that for it as was with be by on not he i this are or his from "
    "at which but have an they you were her she there been one all we their has would when "
    "if so no will more can what out up who them some said into could time only about other "
    "then these its two than like may first any new people over such our made after way "
    "also did many before must through years where much your well down should because each "
    "just those how too little state good very make world still own see men work long get "
    "here between both life being under never day same another know while last might us "
    "great old year off come since against go came right used take three himself few house "
    "use during without again place american around however home small found thought went "
    "say part once general high upon school every does got united left number course war"
).split()


def dna(n, seed):
    import numpy as np

    rng = np.random.default_rng(seed)
    return np.frombuffer(b"ACGT", dtype=np.uint8)[rng.integers(0, 4, n)].tobytes()


def english(n, seed):
    import numpy as np

    rng = np.random.default_rng(seed)
    ranks = np.arange(1, len(WORDS) + 1)
    weights = 1.0 / ranks
    weights /= weights.sum()
    picks = rng.choice(len(WORDS), size=n // 3, p=weights)
    out = bytearray()
    line = 0
    for i in picks:
        w = WORDS[i]
        out += w.encode()
        line += len(w) + 1
        if line > 70:
            out += b".\n" if rng.random() < 0.3 else b"\n"
            line = 0
        else:
            out += b" "
        if len(out) >= n:
            break
    return bytes(out[:n])


def mutate(pattern, count, seed, alphabet):
    """pattern with count positions changed to other bytes of alphabet."""
    import random

    r = random.Random(seed)
    p = bytearray(pattern)
    for i in r.sample(range(len(p)), count):
        p[i] = r.choice([b for b in alphabet if b != p[i]])
    return bytes(p)


def case_inputs(name):
    """(subsequence list, sequence list, k, bytes scanned per run)."""
    if name == "dna32k2":
        s = dna(16 * MIB, 1)
        return [mutate(s[5 * MIB : 5 * MIB + 32], 2, 7, b"ACGT")], [s], 2
    if name == "dna64k3":
        s = dna(16 * MIB, 2)
        return [mutate(s[9 * MIB : 9 * MIB + 64], 3, 8, b"ACGT")], [s], 3
    if name == "text24k2":
        s = english(16 * MIB, 3)
        return [mutate(s[7 * MIB : 7 * MIB + 24], 2, 9, b"abcdefghijklmnopqrstuvwxyz ")], [s], 2
    if name == "reads150":
        s = dna(2000 * 150, 4)
        reads = [s[i * 150 : (i + 1) * 150] for i in range(2000)]
        adapter = dna(20, 5)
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
    print(json.dumps({"seconds": best, "bytes": sum(map(len, sequences)), "digest": digest,
                      "count": count}))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--cpu", type=int, default=3)
    ap.add_argument("--kernels", default="scalar,avx2,avx512")
    ap.add_argument("--cases", default="dna32k2,dna64k3,text24k2,reads150")
    ap.add_argument("--function", default="find", choices=["find", "has"])
    ap.add_argument("--child", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.child:
        child(args.child, args.repeat, args.function)
        return
    kernels = args.kernels.split(",")
    print(f"| case | {' | '.join(kernels)} | " + " | ".join(f"{k}/scalar" for k in kernels[1:]) + " |")
    print("|---" * (2 * len(kernels)) + "|")
    for name in args.cases.split(","):
        runs = {}
        # Kernels take turns, so that load from elsewhere hits them alike.
        for _ in range(args.rounds):
            for kernel in kernels:
                env = dict(os.environ, KORVANE_KERNEL=kernel)
                out = subprocess.run(
                    ["taskset", "-c", str(args.cpu), sys.executable, __file__, "--child", name,
                     "--repeat", str(args.repeat), "--function", args.function],
                    env=env, check=True, capture_output=True, text=True).stdout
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
        print(f"| {name} (hits {runs[kernels[0]]['count']}) | " + " | ".join(cells + ratios) + " |")


if __name__ == "__main__":
    main()
