"""Benchmark of the Dask path: `korvane search --scheduler local:W` against the one-process
command with the same total threads, and the overhead of the Dask path on a small corpus.

    python benchmarks/dask_bench.py [--files 16] [--size 4GiB] [--threads 8]
                                    [--workers 1 2 4 8] [--repeats 3] [--tiny]
    python benchmarks/dask_bench.py --stages FILE [--threads 4] [--workers 4]

Cases:
  1. scaling: a corpus of --files FASTA files (one 60-base-line record each) totalling
     --size, one 32-base pattern, k=2, both strands. The one-process command with
     `-j THREADS` against `--scheduler local:W -j THREADS` for each W of --workers (W worker
     processes of THREADS / W threads each; the cluster is started and closed by each run,
     so its start-up is in the time too);
  2. overhead: 16 files of 1 MiB, the same search: the one-process command, the command on
     an already running cluster (`--scheduler tcp://...`, 4 workers), and on `local:4`.
Times are whole processes, medians over the repeats with the spread (min-max). The corpus is
written to benchmarks/results/dask/ (ignored by git) and reused; the table goes to
benchmarks/results/dask.md and is printed; the plot to benchmarks/figures/dask_scaling.png.
`--tiny` (16 files of 4 MiB, workers 1 2, one run; plot in results/) checks the script.
`--stages FILE` prints where the time of `local:W` goes on one file instead (imports,
cluster start, plan, a part's task, the join and its transfer, a run on a warm cluster,
close).
"""

from __future__ import annotations

import argparse
import json
import os
import statistics
import subprocess
import sys
import time
from pathlib import Path

import numpy as np

HERE = Path(__file__).resolve().parent
RESULTS = HERE / "results"
WORK = RESULTS / "dask"
FIGURES = HERE / "figures"
COMMAND = [sys.executable, "-m", "korvane", "search"]
PATTERN = "ACGTTGCATGCAACGTTGCAGGTCCATTGACA"  # 32 bases
WIDTH = 60


def parse_size(text: str) -> int:
    from dask.utils import parse_bytes

    return parse_bytes(text)


def write_fasta(path: Path, bases: int, seed: int) -> None:
    """One record of random bases in lines of WIDTH, written a few MiB at a time."""
    rng = np.random.default_rng(seed)
    alphabet = np.frombuffer(b"ACGT", np.uint8)
    lines_per_step = (8 << 20) // WIDTH
    with open(path, "wb") as out:
        out.write(f">{path.stem} random bases\n".encode())
        left = bases
        while left:
            count = min(left, lines_per_step * WIDTH)
            rows = -(-count // WIDTH)
            table = np.full((rows, WIDTH + 1), ord("\n"), np.uint8)
            table[:, :WIDTH] = alphabet[
                rng.integers(0, 4, (rows, WIDTH), dtype=np.uint8)
            ]
            data = table.tobytes()
            if count % WIDTH:  # a shorter last line
                data = data[: len(data) - (WIDTH - count % WIDTH) - 1] + b"\n"
            out.write(data)
            left -= count


def corpus(name: str, files: int, total: int) -> list[str]:
    folder = WORK / name
    folder.mkdir(parents=True, exist_ok=True)
    paths = []
    for index in range(files):
        path = folder / f"part{index:03d}.fa"
        bases = total // files
        expected = len(f">{path.stem} random bases\n") + bases + -(-bases // WIDTH)
        if not path.exists() or path.stat().st_size != expected:
            write_fasta(path, bases, seed=index)
        paths.append(str(path))
    return paths


def timed(args: list[str], repeats: int) -> dict:
    """Seconds of whole runs of the command (median, min, max) and its output's digest."""
    seconds, outputs = [], set()
    for _ in range(repeats):
        started = time.perf_counter()
        result = subprocess.run(COMMAND + args, capture_output=True)
        seconds.append(time.perf_counter() - started)
        if result.returncode not in (0, 1):
            sys.exit(f"korvane failed ({result.returncode}): {result.stderr.decode()}")
        outputs.add(hash(result.stdout))
    return {
        "median": statistics.median(seconds),
        "min": min(seconds),
        "max": max(seconds),
        "runs": seconds,
        "outputs": len(outputs),
        "digest": outputs.pop(),
    }


def scaling(paths: list[str], threads: int, workers: list[int], repeats: int) -> dict:
    search = ["-m", "2", "-p", PATTERN, "-j", str(threads), "--no-progress"]
    plain = timed(search + paths, repeats)
    print(f"one process, -j {threads}: {plain['median']:.2f} s", flush=True)
    rows = {}
    for count in workers:
        rows[count] = timed([*search, "--scheduler", f"local:{count}", *paths], repeats)
        same = rows[count]["digest"] == plain["digest"] and rows[count]["outputs"] == 1
        print(
            f"local:{count}: {rows[count]['median']:.2f} s, same output: {same}",
            flush=True,
        )
        if not same:
            sys.exit("the Dask path wrote another output than the one-process command")
    return {"plain": plain, "dask": rows}


def overhead(paths: list[str], threads: int, repeats: int) -> dict:
    from distributed import LocalCluster

    search = ["-m", "2", "-p", PATTERN, "-j", str(threads), "--no-progress"]
    out = {"plain": timed(search + paths, repeats)}
    with LocalCluster(
        n_workers=4,
        threads_per_worker=max(1, threads // 4),
        processes=True,
        dashboard_address=":0",
    ) as cluster:
        out["running cluster"] = timed(
            [*search, "--scheduler", cluster.scheduler_address, *paths], repeats
        )
    out["local:4"] = timed([*search, "--scheduler", "local:4", *paths], repeats)
    for name, row in out.items():
        print(f"small corpus, {name}: {row['median']:.2f} s", flush=True)
    return out


def _timed_call(function, *args):
    started = time.perf_counter()
    value = function(*args)
    return value, time.perf_counter() - started


def _part_seconds(task, query):
    """On a worker: one part searched as its task searches it, and its result's pickled
    size (what goes to the join)."""
    import pickle

    from korvane import dask as kdask

    started = time.perf_counter()
    part = kdask._run_task(task, query, False)
    return time.perf_counter() - started, len(pickle.dumps(part))


def stages(path: str, threads: int, workers: int) -> dict:
    """Where the time of `--scheduler local:W` goes on one file: the imports, the
    cluster's start, the plan, the parts (each read, freed of its line breaks and searched
    by the native scan in one pass on a worker), the join and the transfer of its rows,
    the whole run over a warm cluster, and the close."""
    import pickle

    imports = subprocess.run(
        [
            sys.executable,
            "-c",
            "import time; t = time.perf_counter(); "
            "import korvane.dask, distributed; "
            "print(time.perf_counter() - t)",
        ],
        capture_output=True,
        text=True,
    )
    from distributed import Client, LocalCluster

    from korvane import dask as kdask
    from korvane._run import RunOptions

    query = RunOptions(("p",), (PATTERN.encode(),), 2, ("+", "-"), chunk_size=64 << 20)
    out = {"imports": float(imports.stdout)}
    started = time.perf_counter()
    cluster = LocalCluster(
        n_workers=workers,
        threads_per_worker=max(1, threads // workers),
        processes=True,
        dashboard_address=":0",
        silence_logs=100,
        preload=["korvane.dask"],
    )
    client = Client(cluster)
    out["cluster start"] = time.perf_counter() - started
    plans, out["plan"] = _timed_call(
        kdask._plans, [path], query, query.chunk_size, client, 60.0, True
    )
    tasks = plans[0].tasks
    parts = client.gather(
        [client.submit(_part_seconds, t, query, pure=False) for t in tasks]
    )
    out["parts"] = len(tasks)
    out["part (median, one worker)"] = statistics.median(
        seconds for seconds, _ in parts
    )
    out["part result bytes (sum)"] = sum(size for _, size in parts)
    for _ in range(2):  # warm, then timed
        run_started = time.perf_counter()
        for _ in kdask._iter_files(
            [path], query, query.chunk_size, client, False, plan_here=True
        ):
            pass
        out["run on a warm cluster"] = time.perf_counter() - run_started
    results = client.gather(
        [client.submit(kdask._run_task, t, query, False, pure=False) for t in tasks]
    )
    done, out["join"] = _timed_call(kdask._join_parts, results, query, False)
    out["join result bytes"] = len(pickle.dumps(done))
    started = time.perf_counter()
    client.close()
    cluster.close()
    out["close"] = time.perf_counter() - started
    return out


def spread(row: dict) -> str:
    return f"{row['median']:.2f} s ({row['min']:.2f}-{row['max']:.2f})"


def _threads_each(threads: int, workers: int) -> str:
    each = max(1, threads // workers)
    return f"{each} thread each" if each == 1 else f"{each} threads each"


def table(results: dict) -> str:
    scale = results["scaling"]
    gib = results["bytes"] / (1 << 30)
    lines = [
        f"Corpus: {results['files']} FASTA files, {gib:.2f} GiB; one 32-base pattern, k=2, "
        f"both strands; {results['threads']} threads in total; {results['repeats']} runs "
        "each, median (min-max), whole processes.",
        "",
        "| run | time | GB/s (10^9 bytes per second) |",
        "|---|---|---|",
    ]
    rows = [(f"one process, -j {results['threads']}", scale["plain"])]
    rows += [
        (f"local:{w} ({_threads_each(results['threads'], w)})", row)
        for w, row in scale["dask"].items()
    ]
    for name, row in rows:
        lines.append(
            f"| {name} | {spread(row)} | {results['bytes'] / row['median'] / 1e9:.2f} |"
        )
    lines += [
        "",
        "Small corpus (16 files of 1 MiB):",
        "",
        "| run | time | over one process |",
        "|---|---|---|",
    ]
    small = results["overhead"]
    for name, row in small.items():
        extra = row["median"] - small["plain"]["median"]
        lines.append(f"| {name} | {spread(row)} | {extra:+.2f} s |")
    return "\n".join(lines) + "\n"


def plot(results: dict, path: Path) -> None:
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    scale = results["scaling"]
    workers = [int(w) for w in scale["dask"]]
    rows = list(scale["dask"].values())
    medians = [r["median"] for r in rows]
    errors = [
        [m - r["min"] for m, r in zip(medians, rows)],
        [r["max"] - m for m, r in zip(medians, rows)],
    ]
    figure, (left, right) = plt.subplots(1, 2, figsize=(11, 4))
    left.errorbar(
        workers,
        medians,
        yerr=errors,
        marker="o",
        capsize=3,
        label="--scheduler local:W",
    )
    left.axhline(
        scale["plain"]["median"],
        color="gray",
        linestyle="--",
        label=f"one process, -j {results['threads']}",
    )
    left.set_xscale("log", base=2)
    left.set_xticks(workers, [str(w) for w in workers])
    left.set_xlabel("worker processes (same total threads)")
    left.set_ylabel("seconds (whole run)")
    left.set_ylim(bottom=0)
    left.set_title(
        f"{results['files']} files, {results['bytes'] / (1 << 30):.2f} GiB, k=2"
    )
    left.legend()
    small = results["overhead"]
    right.bar(list(small), [r["median"] for r in small.values()], color="tab:orange")
    right.set_ylabel("seconds (whole run)")
    right.set_title("small corpus: 16 files of 1 MiB")
    figure.tight_layout()
    path.parent.mkdir(parents=True, exist_ok=True)
    figure.savefig(path, dpi=110)


def main() -> None:
    parser = argparse.ArgumentParser(
        description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter
    )
    parser.add_argument("--files", type=int, default=16)
    parser.add_argument("--size", default="4GiB", help="total size of the corpus")
    parser.add_argument("--threads", type=int, default=8)
    parser.add_argument("--workers", type=int, nargs="+", default=[1, 2, 4, 8])
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument(
        "--tiny", action="store_true", help="a check of the script, in seconds"
    )
    parser.add_argument(
        "--stages",
        metavar="FILE",
        help="only time the stages of local:W (the first of --workers) on FILE",
    )
    parser.add_argument("--figure", type=Path, default=FIGURES / "dask_scaling.png")
    options = parser.parse_args()
    if options.tiny:  # its numbers mean nothing: keep them out of figures/
        options.size, options.workers, options.repeats = "64MiB", [1, 2], 1
        if options.figure == FIGURES / "dask_scaling.png":
            options.figure = RESULTS / "dask_scaling_tiny.png"
    if options.stages:
        for name, value in stages(
            options.stages, options.threads, options.workers[0]
        ).items():
            print(
                f"{name}: {value:.3f}"
                if isinstance(value, float)
                else f"{name}: {value}"
            )
        return
    total = parse_size(options.size)
    paths = corpus(f"{options.files}x{total}", options.files, total)
    small = corpus("small", 16, 16 << 20)
    results = {
        "files": options.files,
        "bytes": sum(os.path.getsize(p) for p in paths),
        "threads": options.threads,
        "repeats": options.repeats,
        "scaling": scaling(paths, options.threads, options.workers, options.repeats),
        "overhead": overhead(small, options.threads, options.repeats),
    }
    RESULTS.mkdir(exist_ok=True)
    (RESULTS / "dask.json").write_text(json.dumps(results, indent=1, default=str))
    text = table(results)
    (RESULTS / "dask.md").write_text(text)
    print(text)
    plot(results, options.figure)
    print(f"plot: {options.figure}")


if __name__ == "__main__":
    main()
