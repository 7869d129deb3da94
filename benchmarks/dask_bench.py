"""Benchmark of the Dask path: `korvane search --scheduler local:W` against the one-process
command with the same total threads, and the overhead of the Dask path on a small corpus.

    python benchmarks/dask_bench.py [--files 16] [--size 4GiB] [--threads 8]
                                    [--workers 1 2 4 8] [--repeats 3] [--tiny]
    python benchmarks/dask_bench.py --stages FILE [--threads 4] [--workers 4]
    python benchmarks/dask_bench.py --interrupt [--busy 4] [--threads 4] [--workers 4]
    python benchmarks/dask_bench.py --large [--repeats 3]

Cases:
  1. scaling: a corpus of --files FASTA files (one 60-base-line record each) totalling
     --size, one 32-base pattern, k=2, both strands. The one-process command with
     `-j THREADS` against `--scheduler local:W -j THREADS` for each W of --workers (Dask's
     threaded scheduler in the command's process, W tasks at a time, each search with the
     THREADS threads);
  2. overhead: 16 files of 1 MiB, the same search: the one-process command, the command on
     an already running cluster (`--scheduler tcp://...`, 4 worker processes), and on
     `local:4`.
Times are whole processes, medians over the repeats with the spread (min-max). The corpus is
written to benchmarks/results/dask/ (ignored by git) and reused; the table goes to
benchmarks/results/dask.md and is printed; the plot to benchmarks/figures/dask_scaling.png.
`--tiny` (16 files of 4 MiB, workers 1 2, one run; plot in results/) checks the script.
`--stages FILE` prints where the time of `local:W` goes on one file instead (whole runs and
their fixed cost, the imports, the run in one process against the command's own run).
`--interrupt [--busy N]` times Ctrl-C on a dense run (8 MiB, nearly every window a hit)
for the one-process command, local:W and a running cluster, with N spinning processes on
the same cores.
`--large` times large results on a cluster of 2 worker processes of 2 threads each
(`distributed.LocalCluster(processes=True)`): `korvane.dask.search` against the command's
`--scheduler ADDRESS -o /dev/null` on the same cluster, for a random 256 MiB FASTA file
with a 12-base pattern at k = 4 (some 1.5 M rows) and a 512 MiB one at k = 5 (some 15 M
rows): the time of the call (or of the whole command), the client's peak memory (the
calling process's VmHWM) and each worker's peak (VmHWM, reset before each run).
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
    return interleaved({"run": args}, repeats)["run"]


def interleaved(cases: dict[str, list[str]], repeats: int) -> dict[str, dict]:
    """`timed` for several cases, run in rounds (one run of each case a round), so that a
    change in the machine's load falls on every case alike."""
    seconds: dict[str, list[float]] = {name: [] for name in cases}
    outputs: dict[str, set[int]] = {name: set() for name in cases}
    for _ in range(repeats):
        for name, args in cases.items():
            started = time.perf_counter()
            result = subprocess.run(COMMAND + args, capture_output=True)
            seconds[name].append(time.perf_counter() - started)
            if result.returncode not in (0, 1):
                sys.exit(
                    f"korvane failed ({result.returncode}): {result.stderr.decode()}"
                )
            outputs[name].add(hash(result.stdout))
    return {
        name: {
            "median": statistics.median(seconds[name]),
            "min": min(seconds[name]),
            "max": max(seconds[name]),
            "runs": seconds[name],
            "outputs": len(outputs[name]),
            "digest": next(iter(outputs[name])),
        }
        for name in cases
    }


def scaling(paths: list[str], threads: int, workers: list[int], repeats: int) -> dict:
    search = ["-m", "2", "-p", PATTERN, "-j", str(threads), "--no-progress"]
    cases = {"plain": [*search, *paths]}
    cases.update(
        (f"local:{count}", [*search, "--scheduler", f"local:{count}", *paths])
        for count in workers
    )
    found = interleaved(cases, repeats)
    plain = found["plain"]
    print(f"one process, -j {threads}: {plain['median']:.2f} s", flush=True)
    rows = {}
    for count in workers:
        rows[count] = found[f"local:{count}"]
        same = rows[count]["digest"] == plain["digest"] and rows[count]["outputs"] == 1
        print(
            f"local:{count}: {rows[count]['median']:.2f} s "
            f"({plain['median'] / rows[count]['median']:.2f}x the one process's "
            f"throughput), same output: {same}",
            flush=True,
        )
        if not same:
            sys.exit("the Dask path wrote another output than the one-process command")
    return {"plain": plain, "dask": rows}


def overhead(paths: list[str], threads: int, repeats: int) -> dict:
    from distributed import LocalCluster

    search = ["-m", "2", "-p", PATTERN, "-j", str(threads), "--no-progress"]
    with LocalCluster(
        n_workers=4,
        threads_per_worker=max(1, threads // 4),
        processes=True,
        dashboard_address=":0",
    ) as cluster:
        out = interleaved(
            {
                "plain": [*search, *paths],
                "running cluster": [
                    *search,
                    "--scheduler",
                    cluster.scheduler_address,
                    *paths,
                ],
                "local:4": [*search, "--scheduler", "local:4", *paths],
            },
            repeats,
        )
    for name, row in out.items():
        print(f"small corpus, {name}: {row['median']:.2f} s", flush=True)
    return out


def _timed_call(function, *args):
    started = time.perf_counter()
    value = function(*args)
    return value, time.perf_counter() - started


def _whole_seconds(args: list[str], repeats: int) -> float:
    return timed(args, repeats)["median"]


def stages(path: str, threads: int, workers: int, repeats: int = 5) -> dict:
    """Where the time of `--scheduler local:W` goes on one file, against the one-process
    command: whole runs of both on the file and on a 1-line file (the fixed cost), the
    imports (the command's, then Dask's on top), and in one process the run on Dask's
    threaded scheduler against the command's own run over the same file."""
    from korvane._run import Run, RunOptions, search_paths
    from korvane._sinks import Collect
    from korvane._strands import PatternSearch
    from korvane.dask._local import LocalThreads

    tiny = WORK / "tiny.fa"
    WORK.mkdir(parents=True, exist_ok=True)
    tiny.write_text(">t\nACGT\n")
    search = ["-m", "2", "-p", PATTERN, "-j", str(threads), "--no-progress"]
    local = ["--scheduler", f"local:{workers}"]
    out = {
        f"whole run, -j {threads}": _whole_seconds([*search, path], repeats),
        f"whole run, local:{workers}": _whole_seconds([*search, *local, path], repeats),
        f"fixed cost, -j {threads} (a 1-line file)": _whole_seconds(
            [*search, str(tiny)], repeats
        ),
        f"fixed cost, local:{workers} (a 1-line file)": _whole_seconds(
            [*search, *local, str(tiny)], repeats
        ),
    }
    for name, code in [
        ("import korvane.cli", "import korvane.cli"),
        ("import korvane.cli, dask", "import korvane.cli, dask.threaded"),
    ]:
        seconds = []
        for _ in range(repeats):
            result = subprocess.run(
                [
                    sys.executable,
                    "-c",
                    "import time; t = time.perf_counter(); "
                    f"{code}; print(time.perf_counter() - t)",
                ],
                capture_output=True,
                text=True,
                check=True,
            )
            seconds.append(float(result.stdout))
        out[name] = statistics.median(seconds)
    query = RunOptions(("p",), (PATTERN.encode(),), 2, ("+", "-"))

    class Null(Collect):
        def hits(self, batch) -> None:
            pass

    def dask_run() -> None:
        for _ in LocalThreads(workers, threads).events([path], query):
            pass

    def own_run() -> None:
        search_paths(Run(PatternSearch.of(query, threads), Null()), [path], query)

    for name, run in [
        (f"in one process, local:{workers}'s run", dask_run),
        (f"in one process, the command's run (-j {threads})", own_run),
    ]:
        run()  # warm
        out[name] = statistics.median(_timed_call(run)[1] for _ in range(repeats))
    return out


def _dense_file() -> Path:
    """8 MiB of random bases in lines of 60: with -m 19 of a 20-base pattern nearly every
    window is a hit (some 16 M rows), a run of seconds that writes rows all along."""
    path = WORK / "dense.fa"
    if not path.exists():
        WORK.mkdir(parents=True, exist_ok=True)
        write_fasta(path, 8 << 20, seed=99)
    return path


def interrupt(threads: int, workers: int, repeats: int, busy: int) -> dict:
    """Seconds from SIGINT to the exit of a dense run (rows to /dev/null), the signal sent
    0.5, 1 and 1.5 s into the run: the one-process command, local:W and a running cluster.
    `busy` spinning processes share the cores meanwhile (a loaded machine). Every run must
    end with status 130 and standard error `Interrupted` alone."""
    import signal

    from distributed import LocalCluster

    path = _dense_file()
    search = ["-m", "19", "-p", PATTERN[:20], "-j", str(threads), "--no-progress"]
    spinners = [
        subprocess.Popen([sys.executable, "-c", "while True: pass"])
        for _ in range(busy)
    ]
    out: dict = {"busy processes": busy}
    try:
        with LocalCluster(
            n_workers=workers,
            threads_per_worker=max(1, threads // workers),
            processes=True,
            dashboard_address=":0",
            silence_logs=100,
        ) as cluster:
            cases = {
                f"one process, -j {threads}": [],
                f"local:{workers}": ["--scheduler", f"local:{workers}"],
                "running cluster": ["--scheduler", cluster.scheduler_address],
            }
            time.sleep(1)
            out["load (1 min)"] = os.getloadavg()[0]
            for name, extra in cases.items():
                seconds = []
                for _ in range(repeats):
                    for delay in (0.5, 1.0, 1.5):
                        run = subprocess.Popen(
                            [*COMMAND, *search, *extra, str(path)],
                            stdout=subprocess.DEVNULL,
                            stderr=subprocess.PIPE,
                        )
                        time.sleep(delay)
                        sent = time.perf_counter()
                        run.send_signal(signal.SIGINT)
                        status = run.wait(timeout=60)
                        seconds.append(time.perf_counter() - sent)
                        stderr = run.stderr.read()
                        if (status, stderr) != (130, b"Interrupted\n"):
                            sys.exit(f"{name}: status {status}, {stderr!r}")
                out[name] = {
                    "median": statistics.median(seconds),
                    "min": min(seconds),
                    "max": max(seconds),
                    "runs": seconds,
                }
                print(f"Ctrl-C, {name}: {spread(out[name])}", flush=True)
    finally:
        for spinner in spinners:
            spinner.kill()
            spinner.wait()
    return out


LARGE_PATTERN = "ACGTTGCAGGTC"  # 12 bases
# A child that runs `korvane.dask.search` on the cluster at argv[1] and prints its rows,
# seconds and peak memory (VmHWM, bytes).
_API_CHILD = """
import sys, time
import distributed
import korvane.dask
client = distributed.Client(sys.argv[1])
began = time.perf_counter()
frame = korvane.dask.search(sys.argv[2], [sys.argv[3]], int(sys.argv[4]), client=client)
seconds = time.perf_counter() - began
with open("/proc/self/status") as status:
    peak = next(int(line.split()[1]) * 1024
                for line in status
                if line.startswith("VmHWM"))
print(len(frame), seconds, peak)
"""
# The same for the command (its rows to /dev/null), timed whole.
_COMMAND_CHILD = """
import atexit, sys
def peak():
    with open("/proc/self/status") as status:
        sys.stderr.write(next(l for l in status if l.startswith("VmHWM")))
atexit.register(peak)
from korvane.cli import main
main(["search", *sys.argv[1:]])
"""


def _worker_peaks(client) -> list[int]:
    def read() -> int:
        with open("/proc/self/status") as status:
            return next(
                int(line.split()[1]) * 1024
                for line in status
                if line.startswith("VmHWM")
            )

    return sorted(client.run(read).values())


def _reset_worker_peaks(client) -> None:
    def reset() -> None:
        with open("/proc/self/clear_refs", "w") as refs:
            refs.write("5")

    client.run(reset)


def large(repeats: int) -> dict:
    """`korvane.dask.search` and the command's --scheduler on a cluster of processes, at
    some 1.5 M and 15 M rows."""
    import distributed

    WORK.mkdir(parents=True, exist_ok=True)
    cases = {}
    with (
        distributed.LocalCluster(
            n_workers=2, threads_per_worker=2, processes=True, dashboard_address=":0"
        ) as cluster,
        distributed.Client(cluster) as client,
    ):
        address = cluster.scheduler_address
        for label, size, k in (
            ("1.5 M rows", 256 << 20, 4),
            ("15 M rows", 512 << 20, 5),
        ):
            path = WORK / f"large-{size >> 20}MiB.fa"
            if not path.exists():
                write_fasta(path, size, seed=size)
            runs: dict[str, list] = {"korvane.dask.search": [], "--scheduler": []}
            rows = None
            for _ in range(repeats):
                _reset_worker_peaks(client)
                done = subprocess.run(
                    [
                        sys.executable,
                        "-c",
                        _API_CHILD,
                        address,
                        str(path),
                        LARGE_PATTERN,
                        str(k),
                    ],
                    capture_output=True,
                    text=True,
                    check=True,
                )
                count, seconds, peak = done.stdout.split()
                rows = int(count)
                runs["korvane.dask.search"].append(
                    (float(seconds), int(peak), _worker_peaks(client))
                )
                _reset_worker_peaks(client)
                began = time.perf_counter()
                done = subprocess.run(
                    [
                        sys.executable,
                        "-c",
                        _COMMAND_CHILD,
                        "--scheduler",
                        address,
                        "-m",
                        str(k),
                        "-p",
                        LARGE_PATTERN,
                        "-o",
                        os.devnull,
                        str(path),
                    ],
                    capture_output=True,
                    text=True,
                )
                seconds = time.perf_counter() - began
                assert done.returncode == 0, done.stderr
                peak = int(done.stderr.split()[-2]) * 1024
                runs["--scheduler"].append((seconds, peak, _worker_peaks(client)))
            cases[label] = {
                "file": str(path),
                "bytes": path.stat().st_size,
                "k": k,
                "rows": rows,
                **{
                    name: {
                        "seconds": statistics.median(r[0] for r in found),
                        "seconds range": [
                            min(r[0] for r in found),
                            max(r[0] for r in found),
                        ],
                        "client peak MB": statistics.median(r[1] for r in found) / 1e6,
                        "worker peak MB": statistics.median(max(r[2]) for r in found)
                        / 1e6,
                    }
                    for name, found in runs.items()
                },
            }
    return cases


def spread(row: dict) -> str:
    return f"{row['median']:.2f} s ({row['min']:.2f}-{row['max']:.2f})"


def _tasks_at_a_time(threads: int, workers: int) -> str:
    return f"{workers} task{'s' if workers > 1 else ''} at a time, -j {threads} each search"


def table(results: dict) -> str:
    scale = results["scaling"]
    gib = results["bytes"] / (1 << 30)
    lines = [
        f"Corpus: {results['files']} FASTA files, {gib:.2f} GiB; one 32-base pattern, k=2, "
        f"both strands; {results['threads']} threads in total; {results['repeats']} runs "
        "each in rounds, median (min-max), whole processes; load (1 min) "
        f"{results['load'][0]:.1f} before, {results['load'][1]:.1f} after.",
        "",
        "| run | time | GB/s (10^9 bytes per second) | throughput against one process |",
        "|---|---|---|---|",
    ]
    rows = [(f"one process, -j {results['threads']}", scale["plain"])]
    rows += [
        (f"local:{w} ({_tasks_at_a_time(results['threads'], w)})", row)
        for w, row in scale["dask"].items()
    ]
    for name, row in rows:
        rate = results["bytes"] / row["median"] / 1e9
        ratio = scale["plain"]["median"] / row["median"]
        lines.append(f"| {name} | {spread(row)} | {rate:.2f} | {ratio:.2f}x |")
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
    left.set_xlim(workers[0] / 1.4, workers[-1] * 1.4)
    left.set_xlabel(f"W: tasks at a time (every search -j {results['threads']})")
    for w, median in zip(workers, medians):
        ratio = scale["plain"]["median"] / median
        left.annotate(
            f"{ratio:.2f}x",
            (w, median),
            textcoords="offset points",
            xytext=(6, 6),
        )
    left.set_ylabel("seconds (whole run)")
    left.set_ylim(bottom=0)
    left.set_title(
        f"{results['files']} files, {results['bytes'] / (1 << 30):.2f} GiB, k=2 "
        f"(load {max(results['load']):.0f})"
    )
    left.legend()
    small = results["overhead"]
    names = {
        "plain": "one process",
        "running cluster": "running cluster\n(4 processes)",
    }
    right.bar(
        [names.get(name, name) for name in small],
        [r["median"] for r in small.values()],
        color="tab:orange",
    )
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
    parser.add_argument(
        "--interrupt",
        action="store_true",
        help="only time Ctrl-C on a dense run: the one-process command, local:W (the "
        "first of --workers), a running cluster",
    )
    parser.add_argument(
        "--large",
        action="store_true",
        help="only time large results on a cluster of processes: korvane.dask.search "
        "against the command's --scheduler",
    )
    parser.add_argument(
        "--busy",
        type=int,
        default=0,
        help="with --interrupt: this many spinning processes share the cores",
    )
    parser.add_argument("--figure", type=Path, default=FIGURES / "dask_scaling.png")
    options = parser.parse_args()
    if options.tiny:  # its numbers mean nothing: keep them out of figures/
        options.size, options.workers, options.repeats = "64MiB", [1, 2], 1
        if options.figure == FIGURES / "dask_scaling.png":
            options.figure = RESULTS / "dask_scaling_tiny.png"
    if options.stages:
        for name, value in stages(
            options.stages, options.threads, options.workers[0], options.repeats
        ).items():
            print(f"{name}: {value:.3f} s")
        return
    if options.large:
        load = os.getloadavg()[0]
        results = large(options.repeats)
        results["load (1 min)"] = [load, os.getloadavg()[0]]
        RESULTS.mkdir(exist_ok=True)
        (RESULTS / "dask_large.json").write_text(json.dumps(results, indent=1))
        print(json.dumps(results, indent=1))
        return
    if options.interrupt:
        results = interrupt(
            options.threads, options.workers[0], options.repeats, options.busy
        )
        RESULTS.mkdir(exist_ok=True)
        (RESULTS / "dask_interrupt.json").write_text(json.dumps(results, indent=1))
        print(f"load (1 min) during the runs: {results['load (1 min)']:.1f}")
        return
    total = parse_size(options.size)
    paths = corpus(f"{options.files}x{total}", options.files, total)
    small = corpus("small", 16, 16 << 20)
    load = os.getloadavg()[0]
    results = {
        "files": options.files,
        "bytes": sum(os.path.getsize(p) for p in paths),
        "threads": options.threads,
        "repeats": options.repeats,
        "scaling": scaling(paths, options.threads, options.workers, options.repeats),
        "overhead": overhead(small, options.threads, options.repeats),
    }
    results["load"] = [load, os.getloadavg()[0]]
    RESULTS.mkdir(exist_ok=True)
    (RESULTS / "dask.json").write_text(json.dumps(results, indent=1, default=str))
    text = table(results)
    (RESULTS / "dask.md").write_text(text)
    print(text)
    plot(results, options.figure)
    print(f"plot: {options.figure}")


if __name__ == "__main__":
    main()
