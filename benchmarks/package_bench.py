"""Benchmark of the korvane package (run by hand; docs/performance.md shows its table).

    python benchmarks/package_bench.py [SECTION ...] [--repeat N] [--json FILE]

Sections (all by default):
    single     threads=1 find and count against _korvane's lp find, 256 MiB
    pythreads  four Python threads, each find(threads=1) on its own 256 MiB text
    scaling    threads=None against threads=1 on 1 GiB of random DNA, and the
               fraction of the machine's all-core read bandwidth (memchr over
               the same buffer by as many threads, chunks from a shared counter)
    mmap       an mmap'd file of 8 GiB searched: time and anonymous memory growth
    interrupt  Ctrl-C latency of a long search on each path (child processes)
    auto       the grid of algorithm="auto": lp and ngrams timed, auto's pick
Timings are medians of --repeat runs (default 5), with the spread (min-max).
The machine may be shared: repeat, and read the spread.
"""

import argparse
import ctypes
import json
import mmap
import os
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

import numpy as np

import _korvane
import korvane

MiB = 1 << 20
GiB = 1 << 30
CPUS = len(os.sched_getaffinity(0))


def random_dna(n, seed=1):
    """n random bytes of ACGT (a numpy uint8 array)."""
    rng = np.random.default_rng(seed)
    return np.frombuffer(b"ACGT", dtype=np.uint8)[rng.integers(0, 4, n, dtype=np.uint8)]


def timed(function, repeat):
    """(median seconds, min, max, last result)."""
    times, result = [], None
    for _ in range(repeat):
        started = time.perf_counter()
        result = function()
        times.append(time.perf_counter() - started)
    return statistics.median(times), min(times), max(times), result


def spread(t):
    return f"{t[0]:.3f} s ({t[1]:.3f}-{t[2]:.3f})"


def rss_anon():
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("RssAnon:"):
                return int(line.split()[1]) * 1024
    return 0


def section_single(args, report):
    text = random_dna(256 * MiB).tobytes()
    rows = []
    for m, k in ((16, 1), (32, 2), (64, 3)):
        pattern = text[1000 : 1000 + m]
        low = timed(
            lambda: _korvane.korvane_find_near_matches_lp_byteslike(pattern, text, k),
            args.repeat,
        )
        found = timed(
            lambda: korvane.find(pattern, text, k, threads=1, algorithm="lp"),
            args.repeat,
        )
        counted = timed(
            lambda: korvane.count(pattern, text, k, threads=1, algorithm="lp"),
            args.repeat,
        )
        assert found[3].tolist() == low[3] and counted[3] == len(low[3])
        rows.append(
            {
                "m": m,
                "k": k,
                "hits": len(low[3]),
                "_korvane": low[0],
                "find": found[0],
                "count": counted[0],
                "find_speed": low[0] / found[0],
                "count_speed": low[0] / counted[0],
            }
        )
        print(
            f"single m={m} k={k}: _korvane {spread(low)}, find {spread(found)}, "
            f"count {spread(counted)}; find at {low[0] / found[0]:.2f}x, "
            f"count at {low[0] / counted[0]:.2f}x of _korvane",
            flush=True,
        )
    report["single"] = rows


def _process_searches(seed, barrier, times, repeat):
    """One of the processes of section_pythreads: its own text, searched
    `repeat` times, each start in step with the other processes."""
    text = random_dna(256 * MiB, seed).tobytes()
    pattern = text[5000:5016]
    for _ in range(repeat):
        barrier.wait()
        started = time.perf_counter()
        korvane.find(pattern, text, 1, threads=1, algorithm="lp")
        times.put(time.perf_counter() - started)


def process_throughput(count, repeat):
    """Median seconds of one call when `count` processes search at once: the
    machine's own limit, which no interpreter lock touches."""
    import multiprocessing

    barrier, times = multiprocessing.Barrier(count), multiprocessing.Queue()
    processes = [
        multiprocessing.Process(
            target=_process_searches, args=(seed, barrier, times, repeat)
        )
        for seed in range(count)
    ]
    for process in processes:
        process.start()
    samples = [times.get() for _ in range(count * repeat)]
    for process in processes:
        process.join()
    return statistics.median(samples)


def section_pythreads(args, report):
    texts = [random_dna(256 * MiB, seed).tobytes() for seed in range(4)]
    m, k = 16, 1
    patterns = [text[5000 : 5000 + m] for text in texts]

    def one():
        korvane.find(patterns[0], texts[0], k, threads=1, algorithm="lp")

    def four():
        workers = [
            threading.Thread(
                target=korvane.find,
                args=(p, t, k),
                kwargs={"threads": 1, "algorithm": "lp"},
            )
            for p, t in zip(patterns, texts)
        ]
        for worker in workers:
            worker.start()
        for worker in workers:
            worker.join()

    alone = timed(one, args.repeat)
    together = timed(four, args.repeat)
    ratio = 4 * alone[0] / together[0]
    print(
        f"pythreads m={m} k={k}: one thread {spread(alone)} for 256 MiB, four threads "
        f"{spread(together)} for 4 x 256 MiB: throughput {ratio:.2f}x of one",
        flush=True,
    )
    processes = (
        process_throughput(1, args.repeat) / process_throughput(4, args.repeat) * 4
    )
    print(
        f"pythreads: four processes instead reach {processes:.2f}x of one process",
        flush=True,
    )
    report["pythreads"] = {
        "one": alone[0],
        "four": together[0],
        "throughput_ratio": ratio,
        "processes_ratio": processes,
    }


def memchr_bandwidth(buffer, threads, repeat):
    """Bytes per second of memchr for a byte absent from the buffer, by
    `threads` threads taking 16 MiB chunks from a shared counter (ctypes
    releases the interpreter lock around the call)."""
    libc = ctypes.CDLL(None)
    libc.memchr.restype = ctypes.c_void_p
    libc.memchr.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_size_t]
    base = buffer.ctypes.data
    n = buffer.nbytes
    chunk = 16 * MiB

    def run():
        counter = iter(range(0, n, chunk))
        lock = threading.Lock()

        def work():
            while True:
                with lock:
                    start = next(counter, None)
                if start is None:
                    return
                if libc.memchr(base + start, 0xFF, min(chunk, n - start)) is not None:
                    raise AssertionError("the byte is in the buffer")

        workers = [threading.Thread(target=work) for _ in range(threads)]
        for worker in workers:
            worker.start()
        for worker in workers:
            worker.join()

    seconds = timed(run, repeat)
    return n / seconds[0], seconds


def section_scaling(args, report):
    text = random_dna(GiB)
    bandwidth, memchr_time = memchr_bandwidth(text, CPUS, args.repeat)
    single_bandwidth, _ = memchr_bandwidth(text, 1, max(1, args.repeat // 2))
    print(
        f"scaling: memchr by {CPUS} threads {bandwidth / 1e9:.1f} GB/s "
        f"({spread(memchr_time)}), by one thread {single_bandwidth / 1e9:.1f} GB/s",
        flush=True,
    )
    rows = []
    for m, k in ((16, 1), (32, 2)):
        pattern = text[12345 : 12345 + m].tobytes()
        for algorithm in ("lp", "ngrams", "auto"):
            one = timed(
                lambda: korvane.find(pattern, text, k, threads=1, algorithm=algorithm),
                max(1, args.repeat // 2),
            )
            every = timed(
                lambda: korvane.find(pattern, text, k, algorithm=algorithm), args.repeat
            )
            assert one[3].tolist() == every[3].tolist()
            speed = GiB / every[0]
            row = {
                "m": m,
                "k": k,
                "algorithm": algorithm,
                "threads_1": one[0],
                "threads_all": every[0],
                "speedup": one[0] / every[0],
                "bytes_per_s": speed,
                "bandwidth_fraction": speed / bandwidth,
                "one_core_faster_than_bandwidth_share": GiB / one[0] > bandwidth / CPUS,
            }
            rows.append(row)
            print(
                f"scaling m={m} k={k} {algorithm}: threads=1 {spread(one)}, threads=None "
                f"{spread(every)}: {row['speedup']:.1f}x, {speed / 1e9:.2f} GB/s = "
                f"{100 * row['bandwidth_fraction']:.0f}% of memchr bandwidth",
                flush=True,
            )
    report["scaling"] = {
        "cpus": CPUS,
        "memchr_bytes_per_s": bandwidth,
        "memchr_one_thread": single_bandwidth,
        "rows": rows,
    }


def section_mmap(args, report):
    size = 8 * GiB
    folder = Path(args.mmap_dir or tempfile.gettempdir())
    path = folder / "korvane_bench_8gib.dna"
    block = random_dna(64 * MiB, seed=7).tobytes()
    try:
        with open(path, "wb") as file:
            for _ in range(size // len(block)):
                file.write(block)
        pattern = block[777 : 777 + 32]
        with (
            open(path, "rb") as file,
            mmap.mmap(file.fileno(), 0, access=mmap.ACCESS_READ) as text,
        ):
            # Pages of the file do not count as anonymous memory; the result does.
            peak = [rss_anon()]
            before = peak[0]
            done = threading.Event()

            def sample():
                while not done.wait(0.01):
                    peak[0] = max(peak[0], rss_anon())

            sampler = threading.Thread(target=sample)
            sampler.start()
            started = time.perf_counter()
            starts = korvane.find(pattern, text, 2)
            seconds = time.perf_counter() - started
            done.set()
            sampler.join()
            growth = peak[0] - before - starts.nbytes
            print(
                f"mmap 8 GiB, m=32 k=2, threads=None: {seconds:.2f} s "
                f"({size / seconds / 1e9:.2f} GB/s), {len(starts)} hits, anonymous memory "
                f"peak growth {growth / MiB:.1f} MiB beyond the result "
                f"({starts.nbytes / MiB:.1f} MiB)",
                flush=True,
            )
            report["mmap"] = {
                "seconds": seconds,
                "hits": len(starts),
                "anon_growth_beyond_result": growth,
            }
            del starts
    finally:
        path.unlink(missing_ok=True)


INTERRUPT_CHILD = """
import sys, time
import numpy as np
import korvane
from korvane import _engine
path = sys.argv[1]
rng = np.random.default_rng(5)
block = np.frombuffer(b"ACGT", dtype=np.uint8)[rng.integers(0, 4, 64 << 20, dtype=np.uint8)]
text = np.tile(block, int(sys.argv[2]) // (64 << 20))
pattern = bytes(rng.integers(0, 256, 8192, dtype=np.uint8))
seeds = block[:400].tobytes()
searches = {
    "find lp": lambda: korvane.find(pattern, text, 3, algorithm="lp"),
    "count lp": lambda: korvane.count(pattern, text, 3, algorithm="lp"),
    "contains lp": lambda: korvane.contains(pattern, text, 3, algorithm="lp"),
    "find ngrams": lambda: korvane.find(seeds, text, 99, algorithm="ngrams"),
    "find degenerate": lambda: korvane.find(b"N" * 2047 + b"A", text, 2000, degenerate=True),
    "PatternSet find": lambda: _engine.PatternSet([pattern[:4096], pattern[1:6000]], 3).find(text),
    "threads=1 find lp": lambda: korvane.find(pattern, text, 3, threads=1, algorithm="lp"),
    # Dense hits: 340 M and 270 M in 512 MiB, stored, merged and freed at GBs a second.
    "dense find lp": lambda: korvane.find(b"ACGTACGT", text[:512 << 20], 6, algorithm="lp"),
    "dense find degenerate": lambda: korvane.find(b"NNNNNNNR", text[:512 << 20], 0,
                                                  degenerate=True),
}
print("searching", flush=True)
started = time.monotonic()
try:
    searches[path]()
except KeyboardInterrupt:
    print("interrupted", time.time(), flush=True)
    sys.exit(0)
print("finished", time.monotonic() - started, flush=True)
"""

INTERRUPT_PATHS = (
    "find lp",
    "count lp",
    "contains lp",
    "find ngrams",
    "find degenerate",
    "PatternSet find",
    "threads=1 find lp",
    "dense find lp",
    "dense find degenerate",
)


def section_interrupt(args, report):
    rows = {}
    for path in INTERRUPT_PATHS:
        latencies = []
        for repeat in range(args.repeat):
            child = subprocess.Popen(
                [sys.executable, "-c", INTERRUPT_CHILD, path, str(GiB)],
                stdout=subprocess.PIPE,
                text=True,
            )
            assert child.stdout.readline() == "searching\n"
            # A dense search is signalled while it stores hits, and later while it merges.
            time.sleep(0.5 + (repeat % 3) * 0.8 if path.startswith("dense") else 0.5)
            sent = time.time()
            child.send_signal(signal.SIGINT)
            out = child.communicate(timeout=120)[0].split()
            if out[0] != "interrupted":
                print(f"interrupt {path}: the search ended first ({out})")
                break
            latencies.append(float(out[1]) - sent)
        if latencies:
            rows[path] = statistics.median(latencies)
            print(
                f"interrupt {path}: Ctrl-C answered in {1000 * rows[path]:.1f} ms "
                f"(median; {1000 * min(latencies):.1f}-{1000 * max(latencies):.1f})",
                flush=True,
            )
    report["interrupt_ms"] = {path: 1000 * seconds for path, seconds in rows.items()}


AUTO_GRID_M = (8, 12, 16, 24, 32, 48, 64, 96, 128, 256)
AUTO_GRID_K = (0, 1, 2, 3, 4, 6, 8, 12)


def section_auto(args, report):
    n = args.auto_bytes
    text = random_dna(n, seed=3)
    rows = []
    worst = 0.0
    for m in AUTO_GRID_M:
        for k in AUTO_GRID_K:
            if k >= m // 2:
                continue
            pattern = text[4321 : 4321 + m].tobytes()
            # Interleaved, so that a busy spell of the machine hits all three.
            times = {"lp": [], "ngrams": [], "auto": []}
            for _ in range(args.repeat):
                for algorithm, samples in times.items():
                    started = time.perf_counter()
                    korvane.count(pattern, text, k, threads=1, algorithm=algorithm)
                    samples.append(time.perf_counter() - started)
            seconds = {
                algorithm: statistics.median(samples)
                for algorithm, samples in times.items()
            }
            best = min(seconds["lp"], seconds["ngrams"])
            faster = "lp" if seconds["lp"] <= seconds["ngrams"] else "ngrams"
            # What auto ran as: the one whose time its own is nearest to. Its
            # loss is that one's time over the faster one's, both measured
            # side by side, which the noise of auto's own runs does not blur.
            picked = min(
                ("lp", "ngrams"), key=lambda a: abs(seconds[a] - seconds["auto"])
            )
            loss = seconds[picked] / best - 1
            worst = max(worst, loss)
            rows.append(
                {
                    "m": m,
                    "k": k,
                    **seconds,
                    "picked": picked,
                    "faster": faster,
                    "loss": loss,
                }
            )
            print(
                f"auto m={m:3d} k={k:2d}: lp {1000 * seconds['lp']:8.1f} ms, ngrams "
                f"{1000 * seconds['ngrams']:8.1f} ms, auto {1000 * seconds['auto']:8.1f} ms "
                f"as {picked:6s} (faster: {faster}; loss {100 * loss:.0f}%)",
                flush=True,
            )
    mistaken = [row for row in rows if row["picked"] != row["faster"]]
    print(
        f"auto: picked the faster on {len(rows) - len(mistaken)} of {len(rows)} rows; "
        f"where not: "
        + ", ".join(f"m={r['m']} k={r['k']} {100 * r['loss']:.0f}%" for r in mistaken),
        flush=True,
    )
    print(
        f"auto on kernel {korvane.kernel()}: worst loss {100 * worst:.0f}% over the faster",
        flush=True,
    )
    report[f"auto_{korvane.kernel()}"] = {"bytes": n, "rows": rows, "worst": worst}


SECTIONS = {
    "single": section_single,
    "pythreads": section_pythreads,
    "scaling": section_scaling,
    "mmap": section_mmap,
    "interrupt": section_interrupt,
    "auto": section_auto,
}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("sections", nargs="*", choices=[*SECTIONS, []], default=[])
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("--json", help="also write the figures to this file")
    parser.add_argument(
        "--mmap-dir", help="folder for the 8 GiB file (default: the temp folder)"
    )
    parser.add_argument("--auto-bytes", type=int, default=64 * MiB)
    args = parser.parse_args()
    report = {"kernel": korvane.kernel(), "cpus": CPUS}
    print(
        f"korvane {korvane.__version__}, kernel {korvane.kernel()}, {CPUS} CPUs",
        flush=True,
    )
    for name in args.sections or SECTIONS:
        SECTIONS[name](args, report)
    if args.json:
        Path(args.json).write_text(json.dumps(report, indent=2))


if __name__ == "__main__":
    main()
