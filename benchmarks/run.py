"""Runs the korvane benchmark suite on one core and writes its table and plots.

    python benchmarks/run.py [--quick] [--core N] [--kernel scalar|avx2|avx512]

Every implementation's start set is checked against _korvane's before its time
counts. Times are the minimum over repeats, one rule for every call
(RepeatRule: more rounds until the two best agree within 10%); ratios against
the plain module come from runs interleaved in the same process. Output goes to
benchmarks/results/ (results.md, results.json, throughput.png, scaling.png);
a full run also copies the table and plots to benchmarks/figures/, unless a
call's two best times still disagree after the most rounds the rule allows.
"""

from __future__ import annotations

import argparse
import gc
import json
import math
import os
import platform
import resource
import shutil
import subprocess
import sys
import time
from dataclasses import dataclass, field
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

import data  # noqa: E402
import peers  # noqa: E402
from build_plain import MODULE_DIR, import_plain  # noqa: E402

RESULTS_DIR = HERE / "results"
FIGURES_DIR = HERE / "figures"
MIB = data.MIB

@dataclass
class RepeatRule:
    """How often every timed call runs: at least `least` rounds, then more until
    its two best times agree within `agreement` (a fraction of the best), at most
    `most` rounds. A call whose two best still disagree is unsteady: its figure
    is reported but not published."""
    least: int
    most: int
    agreement: float = 0.10


RULE = RepeatRule(least=3, most=8)

MODES = {
    "quick": dict(
        grid_mib=2, ms=[8, 32, 128], ks=[0, 2, 8], rule=dict(least=2, most=5),
        scaling_mib=[2, 4, 8, 16], extra_lp_ms=[], dense_mib=1, kmers=200,
        regex_seconds=0.1, goal_mib=16, memory_plain=False,
    ),
    "full": dict(
        grid_mib=16, ms=[8, 16, 32, 64, 128], ks=[0, 1, 2, 4, 8], rule=dict(least=3, most=8),
        scaling_mib=[16, 32, 64, 128, 256], extra_lp_ms=[256], dense_mib=4, kmers=1000,
        regex_seconds=0.3, goal_mib=16, memory_plain=True,
    ),
}
QUICK_NOTE = ("quick run: its grid inputs (2 MiB) fit in the CPU's caches, so its throughputs "
              "are above those of a full run (16 MiB, from memory)")
PLOT_K = 2  # the k of the throughput plot and the peer columns
MEMORY_MIB = 256
READ_PATTERN_AT = 24_000  # the adapter-sized pattern: 20 genome bases from here, so reads hit it
READ_PATTERN_M = 20
KMER = 25

# name, algorithm, workload, m, k, bar, goal: speed-up of _korvane over the plain module
SPEED_GOALS = [
    ("lp find, m=32, k=2", "lp", "dna", 32, 2, 30.0, 50.0),
    ("lp find, m=128, k=8", "lp", "dna", 128, 8, 30.0, 50.0),
    ("lp find, English-like, m=16, k=3", "lp", "english", 16, 3, 8.0, 15.0),
    ("ngrams find, m=32, k=2", "ngrams", "dna", 32, 2, 2.0, 4.0),
    ("ngrams find, m=64, k=3", "ngrams", "dna", 64, 3, 2.0, 4.0),
    ("ngrams find, English-like, m=24, k=2", "ngrams", "english", 24, 2, 2.0, 4.0),
]
READ_GOAL = (2000, 150, 20, 2, 1.15, 1.0)  # calls, read length, m, k, bar, goal (time ratio)
MEMORY_GOAL = (16.0, 4.0)  # MiB beyond the input: bar, goal


def log(message: str) -> None:
    print(f"[{time.perf_counter() - STARTED:7.1f}s] {message}", flush=True)


STARTED = time.perf_counter()


class CheckFailed(AssertionError):
    pass


def check(condition: bool, what: str) -> None:
    if not condition:
        raise CheckFailed(f"results differ: {what}")


# (what, call name, spread) of every timed call: spread is how far the second
# best time lies above the best, as a fraction of it.
SPREADS: list = []


def spread_of(times: list) -> float:
    first, second = sorted(times)[:2]
    return (second - first) / first if first > 0 else 0.0


def time_rounds(calls: dict, first_check=None, what: str = "") -> dict:
    """Minimum time of each call over interleaved rounds (RULE), every other round
    in reverse order so that no call always runs on the caches another left. The
    first round's results go to `first_check` before any later round runs."""
    times = {name: [] for name in calls}
    order = list(calls.items())
    for round_index in range(RULE.most):
        results = {}
        for name, call in (order if round_index % 2 == 0 else order[::-1]):
            gc.collect()
            gc.disable()
            try:
                started = time.perf_counter()
                result = call()
                elapsed = time.perf_counter() - started
            finally:
                gc.enable()
            times[name].append(elapsed)
            if round_index == 0 and first_check is not None:
                results[name] = result
            del result
        if round_index == 0 and first_check is not None:
            first_check(results)
        del results
        if round_index + 1 >= RULE.least and all(
                spread_of(t) <= RULE.agreement for t in times.values()):
            break
    for name, t in times.items():
        SPREADS.append((what, name, spread_of(t)))
    return {name: min(t) for name, t in times.items()}


def call_name(name) -> str:
    """A timed call's name: a string, or a tuple such as (module, algorithm)."""
    return " ".join(name) if isinstance(name, (list, tuple)) else str(name)


def unsteady() -> list:
    return [entry for entry in SPREADS if entry[2] > RULE.agreement]


def as_sorted_unique(starts) -> list[int]:
    return sorted(set(starts))


@dataclass
class Suite:
    mode: str
    settings: dict
    korvane: object = None
    plain: object = None
    rows: list = field(default_factory=list)
    notes: list = field(default_factory=list)
    sequences: dict = field(default_factory=dict)

    def record(self, **row) -> dict:
        self.rows.append(row)
        return row

    def seq(self, kind: str, size: int) -> bytes:
        key = (kind, size)
        if key not in self.sequences:
            self.sequences = {k: v for k, v in self.sequences.items() if k[1] == size}
            self.sequences[key] = data.sequence(kind, size)
        return self.sequences[key]

    def fn(self, module_name: str, name: str):
        return getattr(self.korvane if module_name == "korvane" else self.plain, name)


FIND = {"lp": peers.FIND_LP, "ngrams": peers.FIND_NGRAMS}


# ---------------------------------------------------------------- grid and peers

def module_pair(suite: Suite, pattern: bytes, sequence: bytes, k: int, algorithms=("lp", "ngrams")):
    calls = {}
    for algorithm in algorithms:
        for module_name in ("korvane", "plain"):
            function = suite.fn(module_name, FIND[algorithm])
            calls[(module_name, algorithm)] = (
                lambda f=function: f(pattern, sequence, k))
    return calls


def check_module_pair(what: str):
    def checker(results: dict) -> None:
        lp = results.get(("korvane", "lp"))
        for algorithm in ("lp", "ngrams"):
            if ("korvane", algorithm) in results:
                check(results[("korvane", algorithm)] == results[("plain", algorithm)],
                      f"_korvane and _korvane_plain {algorithm}, {what}")
        if lp is not None:
            check(lp == sorted(lp) and len(set(lp)) == len(lp), f"lp order, {what}")
            if ("korvane", "ngrams") in results:
                check(as_sorted_unique(results[("korvane", "ngrams")]) == lp,
                      f"ngrams start set against lp, {what}")
        checker.counts = {key: len(value) for key, value in results.items()}
        checker.lp_starts = lp
    return checker


def run_regex(suite: Suite, pattern: bytes, sequence: bytes, k: int, reference=None) -> dict:
    """Times the regex module on a slice sized to take about `regex_seconds`; checks
    its start set on every slice it runs against _korvane's lp."""
    compiled = peers.regex_pattern(pattern, k)
    lp = suite.korvane.korvane_find_near_matches_lp_byteslike
    size = min(len(sequence), 64 << 10)
    target = suite.settings["regex_seconds"]
    while True:
        piece = sequence[:size]
        started = time.perf_counter()
        found = peers.regex_find(compiled, piece)
        elapsed = time.perf_counter() - started
        check(found == lp(pattern, piece, k), f"regex, m={len(pattern)} k={k}, {size} bytes")
        if elapsed >= target / 2 or size >= len(sequence):
            return dict(seconds=elapsed, n=size, starts=len(found))
        size = min(len(sequence), max(size * 2, int(size * target / max(elapsed, 1e-6))))


def run_numpy(suite: Suite, pattern: bytes, sequence: bytes, k: int, reference: list) -> dict:
    call = lambda: peers.numpy_find(pattern, sequence, k)  # noqa: E731

    def checker(results):
        check(results["numpy"].tolist() == reference, f"numpy, m={len(pattern)} k={k}")

    seconds = time_rounds({"numpy": call}, checker, "numpy")["numpy"]
    return dict(seconds=seconds, n=len(sequence), starts=len(reference))


def run_grid(suite: Suite) -> None:
    size = suite.settings["grid_mib"] * MIB
    for kind in data.KINDS:
        sequence = suite.seq(kind, size)
        buffer, needle = peers.ceiling_buffer(sequence)
        scan = (lambda b=buffer, n=needle: peers.bytes_find_scan(b, n))  # noqa: E731
        seconds = time_rounds({"find": scan}, what="regex slice")["find"]
        suite.record(section="ceiling", workload=kind, impl="bytes.find", n=size,
                     seconds=seconds, gbps=size / seconds / 1e9,
                     same_buffer=buffer is sequence)
        del buffer, scan
        for m in suite.settings["ms"]:
            pattern = data.pattern_from(sequence, m, seed=m)
            for k in suite.settings["ks"]:
                if k >= m:
                    continue  # every window matches: the dense section covers it
                what = f"{kind} n={size} m={m} k={k}"
                checker = check_module_pair(what)
                times = time_rounds(module_pair(suite, pattern, sequence, k), checker, what)
                for (module_name, algorithm), seconds in times.items():
                    suite.record(section="grid", workload=kind, impl=module_name,
                                 algorithm=algorithm, m=m, k=k, n=size, seconds=seconds,
                                 gbps=size / seconds / 1e9,
                                 starts=checker.counts[(module_name, algorithm)])
                if k == PLOT_K:
                    reference = checker.lp_starts
                    for peer, runner in (("numpy", run_numpy), ("regex", run_regex)):
                        got = runner(suite, pattern, sequence, k, reference)
                        suite.record(section="grid", workload=kind, impl=peer, algorithm=peer,
                                     m=m, k=k, gbps=got["n"] / got["seconds"] / 1e9, **got)
                del checker
                log(f"grid {what}: " + ", ".join(
                    f"{r['impl']} {r['algorithm']} {r['gbps']:.3g} GB/s"
                    for r in suite.rows[-6:] if r.get("m") == m and r.get("k") == k
                    and r.get("workload") == kind))


# ---------------------------------------------------------------- dense, real data

def run_dense(suite: Suite) -> None:
    size = suite.settings["dense_mib"] * MIB
    sequence = data.dense(size)
    m = 32
    pattern = b"A" * m
    for k in (0, 2):
        what = f"dense n={size} m={m} k={k}"
        checker = check_module_pair(what)
        times = time_rounds(module_pair(suite, pattern, sequence, k), checker, what)
        for (module_name, algorithm), seconds in times.items():
            starts = checker.counts[(module_name, algorithm)]
            suite.record(section="dense", impl=module_name, algorithm=algorithm, m=m, k=k,
                         n=size, seconds=seconds, starts=starts,
                         ns_per_start=seconds / starts * 1e9)
        reference = checker.lp_starts
        for peer, runner in (("numpy", run_numpy), ("regex", run_regex)):
            got = runner(suite, pattern, sequence, k, reference)
            suite.record(section="dense", impl=peer, algorithm=peer, m=m, k=k,
                         ns_per_start=got["seconds"] / got["starts"] * 1e9, **got)
        del checker, reference
        log(f"{what}: " + ", ".join(f"{r['impl']} {r['algorithm']} {r['ns_per_start']:.3g} ns"
                                    for r in suite.rows if r.get("section") == "dense"
                                    and r["k"] == k))


def run_many(suite: Suite, section: str, jobs: list, k: int, regex_limit: int) -> None:
    """Times every implementation over a list of (subsequence, sequence) searches,
    after checking that each returns the same start set as _korvane's lp on each."""
    lp = suite.korvane.korvane_find_near_matches_lp_byteslike
    reference = [lp(p, s, k) for p, s in jobs]
    implementations = {}
    for module_name in ("korvane", "plain"):
        for algorithm in ("lp", "ngrams"):
            implementations[f"{module_name} {algorithm}"] = (suite.fn(module_name, FIND[algorithm]),
                                                             algorithm == "ngrams")
    for label, (function, grouped) in implementations.items():
        for (p, s), want in zip(jobs, reference):
            got = function(p, s, k)
            check((as_sorted_unique(got) if grouped else got) == want, f"{section}: {label}")
    for (p, s), want in zip(jobs, reference):
        check(peers.numpy_find(p, s, k).tolist() == want, f"{section}: numpy")
    compiled = [peers.regex_pattern(p, k) for p, _ in jobs[:regex_limit]]
    for rx, (_, s), want in zip(compiled, jobs, reference):  # the first regex_limit jobs
        check(peers.regex_find(rx, s) == want, f"{section}: regex")

    def loop(function):
        return lambda: [function(p, s, k) for p, s in jobs]

    calls = {label: loop(function) for label, (function, _) in implementations.items()}
    times = time_rounds(calls, what=section)
    numpy_time = time_rounds({"numpy": lambda: [peers.numpy_find(p, s, k) for p, s in jobs]},
                             what=f"{section} numpy")["numpy"]
    regex_jobs = list(zip(compiled, jobs))
    regex_time = time_rounds({"regex": lambda: [peers.regex_find(rx, s)
                                                for rx, (_, s) in regex_jobs]},
                             what=f"{section} regex")["regex"]
    total_starts = sum(len(r) for r in reference)
    for label, seconds in list(times.items()) + [("numpy", numpy_time)]:
        suite.record(section=section, impl=label, searches=len(jobs), k=k, seconds=seconds,
                     us_per_search=seconds / len(jobs) * 1e6, starts=total_starts)
    suite.record(section=section, impl="regex", searches=len(regex_jobs), k=k,
                 seconds=regex_time, us_per_search=regex_time / len(regex_jobs) * 1e6,
                 starts=sum(len(r) for r in reference[:regex_limit]))
    log(f"{section}: {len(jobs)} searches, {total_starts} starts; " + ", ".join(
        f"{r['impl']} {r['us_per_search']:.3g} us" for r in suite.rows if r["section"] == section))


def run_real(suite: Suite) -> None:
    real = data.real_data(log=lambda message: (suite.notes.append(message), log(message)))
    if real is None:
        return
    pattern = real.genome[READ_PATTERN_AT : READ_PATTERN_AT + READ_PATTERN_M]
    run_many(suite, "reads", [(pattern, read) for read in real.reads], 2, len(real.reads))
    kmers = []
    for read in real.reads:
        if len(read) >= KMER and b"N" not in read[:KMER]:
            kmers.append(read[:KMER])
        if len(kmers) == suite.settings["kmers"]:
            break
    run_many(suite, "kmers", [(kmer, real.genome) for kmer in kmers], 2, 50)
    suite.notes.append(f"lambda phage genome: {len(real.genome):,} bases; "
                       f"{len(real.reads):,} reads of mate 1")


# ---------------------------------------------------------------- scaling

def run_scaling(suite: Suite) -> None:
    m, k = 32, PLOT_K
    for mib in suite.settings["scaling_mib"]:
        size = mib * MIB
        sequence = suite.seq("dna", size)
        pattern = data.pattern_from(sequence[: 16 * MIB], m, seed=m)
        what = f"scaling dna n={size} m={m} k={k}"
        checker = check_module_pair(what)
        times = time_rounds(module_pair(suite, pattern, sequence, k), checker, what)
        for (module_name, algorithm), seconds in times.items():
            suite.record(section="scaling_n", impl=module_name, algorithm=algorithm, m=m, k=k,
                         n=size, seconds=seconds, gbps=size / seconds / 1e9)
        log(f"{what}: " + ", ".join(f"{name[0]} {name[1]} {seconds:.3g}s"
                                    for name, seconds in times.items()))
    suite.sequences.clear()
    size = suite.settings["grid_mib"] * MIB
    sequence = suite.seq("dna", size)
    for m in suite.settings["extra_lp_ms"]:
        pattern = data.pattern_from(sequence, m, seed=m)
        checker = check_module_pair(f"lp dna n={size} m={m} k={k}")
        times = time_rounds(module_pair(suite, pattern, sequence, k, ("lp",)), checker,
                            f"lp dna n={size} m={m} k={k}")
        for (module_name, algorithm), seconds in times.items():
            suite.record(section="scaling_m", impl=module_name, algorithm=algorithm, m=m, k=k,
                         n=size, seconds=seconds, gbps=size / seconds / 1e9)
        log(f"lp dna m={m}: " + ", ".join(f"{n[0]} {s:.3g}s" for n, s in times.items()))


# ---------------------------------------------------------------- goals

MEMORY_PROBE = r"""
import importlib, json, sys
plain_dir, module_name, function_name, path, size, m, k = sys.argv[1:8]
sys.path.insert(0, plain_dir)
module = importlib.import_module(module_name)
function = getattr(module, function_name)
function(b"ACGT", b"ACGTACGT", 1)  # first call: the kernel choice and any lazy state

def status():
    fields = {}
    with open("/proc/self/status") as source:
        for line in source:
            key, _, value = line.partition(":")
            if key in ("VmRSS", "VmHWM"):
                fields[key] = int(value.split()[0]) * 1024
    return fields

with open(path, "rb") as source:
    sequence = source.read(int(size))
pattern = sequence[4096:4096 + int(m)]
try:
    with open("/proc/self/clear_refs", "w") as clear:
        clear.write("5")  # resets the peak RSS to the current RSS
    reset = True
except OSError:
    reset = False
before = status()
starts = function(pattern, sequence, int(k))
after = status()
print(json.dumps(dict(rss_before=before["VmRSS"], hwm_before=before["VmHWM"],
                      hwm_after=after["VmHWM"], reset=reset, starts=len(starts),
                      input=len(sequence))))
"""


def run_memory(suite: Suite) -> None:
    size = MEMORY_MIB * MIB
    path = data.sequence_path("dna", size)
    modules = ["korvane", "plain"] if suite.settings["memory_plain"] else ["korvane"]
    for module_name in modules:
        for algorithm in ("lp", "ngrams"):
            done = subprocess.run(
                [sys.executable, "-c", MEMORY_PROBE, str(MODULE_DIR),
                 "_korvane" if module_name == "korvane" else "_korvane_plain",
                 FIND[algorithm], str(path), str(size), "32", "2"],
                capture_output=True, text=True, check=True)
            got = json.loads(done.stdout)
            peak_before = got["rss_before"] if got["reset"] else got["hwm_before"]
            extra = max(0, got["hwm_after"] - max(peak_before, got["rss_before"]))
            suite.record(section="memory", impl=module_name, algorithm=algorithm, m=32, k=2,
                         n=size, peak_mib=got["hwm_after"] / MIB,
                         rss_before_mib=got["rss_before"] / MIB, extra_mib=extra / MIB,
                         starts=got["starts"], peak_reset=got["reset"])
            log(f"memory {module_name} {algorithm}: peak {got['hwm_after'] / MIB:.1f} MiB, "
                f"{extra / MIB:.2f} MiB beyond the input and interpreter")


def run_goals(suite: Suite) -> None:
    size = suite.settings["goal_mib"] * MIB
    for name, algorithm, kind, m, k, bar, goal in SPEED_GOALS:
        sequence = suite.seq(kind, size)
        pattern = data.pattern_from(sequence, m, seed=1000 + m)
        checker = check_module_pair(f"goal {name}")
        times = time_rounds(module_pair(suite, pattern, sequence, k, (algorithm,)), checker,
                            f"goal {name}")
        plain_s, korvane_s = times[("plain", algorithm)], times[("korvane", algorithm)]
        suite.record(section="goal", case=name, kind="speedup", workload=kind, n=size,
                     plain_seconds=plain_s, korvane_seconds=korvane_s,
                     value=plain_s / korvane_s, bar=bar, goal=goal)
    calls, length, m, k, bar, goal = READ_GOAL
    reads = data.reads(calls, length)
    pattern = reads[0][10 : 10 + m]
    for algorithm in ("lp", "ngrams"):
        functions = {module_name: suite.fn(module_name, FIND[algorithm])
                     for module_name in ("korvane", "plain")}
        for read in reads:
            check(functions["korvane"](pattern, read, k) == functions["plain"](pattern, read, k),
                  f"reads goal {algorithm}")
        loops = {name: (lambda f=f: [f(pattern, read, k) for read in reads])
                 for name, f in functions.items()}
        times = time_rounds(loops, what=f"reads goal {algorithm}")
        suite.record(section="goal", case=f"{calls:,} calls on {length}-byte reads, {algorithm}, "
                     f"m={m}, k={k}", kind="time_ratio", workload="dna", n=length,
                     plain_seconds=times["plain"], korvane_seconds=times["korvane"],
                     value=times["korvane"] / times["plain"], bar=bar, goal=goal)
    run_memory(suite)
    bar, goal = MEMORY_GOAL
    for row in [r for r in suite.rows if r["section"] == "memory" and r["impl"] == "korvane"]:
        suite.record(section="goal", case=f"extra memory, {row['algorithm']} find, "
                     f"{MEMORY_MIB} MiB DNA, m=32, k=2", kind="memory", workload="dna",
                     n=row["n"], value=row["extra_mib"], peak_mib=row["peak_mib"],
                     bar=bar, goal=goal)


def goal_status(row: dict) -> tuple[bool, bool]:
    if row["kind"] == "speedup":
        return row["value"] >= row["bar"], row["value"] >= row["goal"]
    return row["value"] <= row["bar"], row["value"] <= row["goal"]


def goal_text(row: dict) -> tuple[str, str, str, str]:
    """measured, bar, goal, status"""
    bar_met, goal_met = goal_status(row)
    status = "goal met" if goal_met else ("bar met" if bar_met else "NOT MET")
    if row["kind"] == "speedup":
        return (f"{row['value']:.2f}x", f">= {row['bar']:g}x", f">= {row['goal']:g}x", status)
    if row["kind"] == "time_ratio":
        return (f"{row['value']:.3f}x", f"<= {row['bar']:g}x", f"<= {row['goal']:g}x", status)
    return (f"input + {row['value'] * 1024:,.0f} KiB", f"input + {row['bar']:g} MiB",
            f"input + {row['goal']:g} MiB", status)


# ---------------------------------------------------------------- output

def machine_info(suite: Suite, core: int | None) -> dict:
    cpu = platform.processor() or platform.machine()
    try:
        with open("/proc/cpuinfo") as source:
            for line in source:
                if line.startswith("model name"):
                    cpu = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    import numpy
    import regex

    return dict(
        cpu=cpu, cores=os.cpu_count(), pinned_core=core, python=platform.python_version(),
        numpy=numpy.__version__, regex=regex.__version__,
        kernel=suite.korvane._kernel,
        supported_kernels=list(suite.korvane._kernels),
        korvane_module=suite.korvane.__file__, mode=suite.mode,
        date=time.strftime("%Y-%m-%d %H:%M"),
    )


def fmt(value: float, digits: int = 3) -> str:
    """Three significant digits, without exponents."""
    if value is None or (isinstance(value, float) and math.isnan(value)):
        return "-"
    if value >= 10 ** (digits - 1):
        return f"{value:,.0f}"
    if value == 0:
        return "0"
    decimals = digits - 1 - math.floor(math.log10(abs(value)))
    return f"{value:.{decimals}f}"


def markdown(suite: Suite, info: dict) -> str:
    elapsed = info["run_seconds"]
    rows = suite.rows
    out = ["# korvane benchmark results", ""]
    out.append(f"- CPU: {info['cpu']}; {info['cores']} logical cores; pinned to core "
               f"{info['pinned_core']}")
    out.append(f"- `_korvane`: the kernel its dispatch picks here, **{info['kernel']}** (this "
               f"CPU runs {', '.join(info['supported_kernels'])}); baseline `_korvane_plain`: "
               "the same frame and sources, always on the scalar kernel")
    out.append(f"- Python {info['python']}, numpy {info['numpy']}, regex {info['regex']}")
    out.append(f"- mode: {info['mode']}; {info['date']}; run time {elapsed / 60:.1f} min; "
               "times are the minimum over repeats")
    if "rule" in info:
        rule, spreads = info["rule"], info["spreads"]
        worst = max(spreads, key=lambda entry: entry[2]) if spreads else ("-", "-", 0.0)
        out.append(f"- every call timed at least {rule['least']} times, more until its two "
                   f"best times agree within {rule['agreement']:.0%} (at most {rule['most']}); "
                   f"largest spread {worst[2]:.1%} ({worst[0]}, {call_name(worst[1])}); "
                   f"{len(info['unsteady'])} calls unsteady")
    if info["mode"] == "quick":
        out.append(f"- {QUICK_NOTE}")
    out.append("")

    out += ["## Goals (one core, ratios against the plain scalar module in the same run)", "",
            "| case | plain | _korvane | measured | bar | goal | status |",
            "|---|---|---|---|---|---|---|"]
    for row in rows:
        if row["section"] != "goal":
            continue
        measured, bar, goal, status = goal_text(row)
        if row["kind"] == "memory":
            plain_cell, korvane_cell = "-", f"peak {row['peak_mib']:.0f} MiB"
        else:
            plain_cell = f"{row['plain_seconds'] * 1e3:.1f} ms"
            korvane_cell = f"{row['korvane_seconds'] * 1e3:.1f} ms"
        out.append(f"| {row['case']} | {plain_cell} | {korvane_cell} | {measured} | {bar} | "
                   f"{goal} | {status} |")
    out += ["", f"Speed-up cases search {suite.settings['goal_mib']} MiB; extra memory is the "
            "peak RSS during the call minus the RSS just before it (input and interpreter "
            "already loaded).", ""]

    grid = [r for r in rows if r["section"] == "grid"]
    ceilings = {r["workload"]: r for r in rows if r["section"] == "ceiling"}
    if grid:
        size = grid[0]["n"]
        out += [f"## Throughput at k = {PLOT_K}, GB/s ({size // MIB} MiB; regex on a slice)", "",
                "| workload | m | _korvane lp | _korvane ngrams | plain lp | plain ngrams | "
                "numpy | regex | bytes.find* |", "|---|---|---|---|---|---|---|---|---|"]
        for kind in data.KINDS:
            for m in suite.settings["ms"]:
                cell = {}
                for r in grid:
                    if r["workload"] == kind and r["m"] == m and r["k"] == PLOT_K:
                        cell[(r["impl"], r["algorithm"])] = r["gbps"]
                if not cell:
                    continue
                out.append(
                    f"| {data.KIND_TITLES[kind]} | {m} | "
                    + " | ".join(fmt(cell.get(key)) for key in (
                        ("korvane", "lp"), ("korvane", "ngrams"), ("plain", "lp"),
                        ("plain", "ngrams"), ("numpy", "numpy"), ("regex", "regex")))
                    + f" | {fmt(ceilings[kind]['gbps'])} |")
        out += ["", "*bytes.find of a byte the buffer lacks (CPython runs memchr over it): the "
                "memory-speed ceiling. Random bytes lack no byte value, so there it runs over a "
                "same-size copy with byte 255 turned into 254.",
                "", "![throughput against m](throughput.png)", ""]

        out += [f"## All cases: _korvane and plain, GB/s ({size // MIB} MiB)", "",
                "| workload | m | k | starts | _korvane lp | plain lp | lp ratio | "
                "_korvane ngrams | plain ngrams | ngrams ratio |",
                "|---|---|---|---|---|---|---|---|---|---|"]
        for kind in data.KINDS:
            for m in suite.settings["ms"]:
                for k in suite.settings["ks"]:
                    cell = {(r["impl"], r["algorithm"]): r for r in grid
                            if r["workload"] == kind and r["m"] == m and r["k"] == k}
                    if ("korvane", "lp") not in cell:
                        continue
                    line = [data.KIND_TITLES[kind], str(m), str(k),
                            f"{cell[('korvane', 'lp')]['starts']:,}"]
                    for algorithm in ("lp", "ngrams"):
                        fast, slow = cell[("korvane", algorithm)], cell[("plain", algorithm)]
                        line += [fmt(fast["gbps"]), fmt(slow["gbps"]),
                                 f"{slow['seconds'] / fast['seconds']:.2f}x"]
                    out.append("| " + " | ".join(line) + " |")
        out += ["", "k >= m is left out here: every window matches (see the dense case).", ""]

    dense = [r for r in rows if r["section"] == "dense"]
    if dense:
        out += [f"## Dense: every window matches ({dense[0]['n'] // MIB} MiB of 'A', "
                "subsequence 'A' * 32; regex on a slice)", "",
                "| k | implementation | starts reported | ns per reported start |",
                "|---|---|---|---|"]
        for r in dense:
            label = r["impl"] if r["impl"] in ("numpy", "regex") else \
                f"{'_korvane' if r['impl'] == 'korvane' else 'plain'} {r['algorithm']}"
            out.append(f"| {r['k']} | {label} | {r['starts']:,} | {fmt(r['ns_per_start'])} |")
        out.append("")

    for section, title in (("reads", f"Real data: a {READ_PATTERN_M}-base pattern (genome "
                            f"bases from {READ_PATTERN_AT:,}; k = 2) searched in each lambda "
                            "phage read, one call per read"),
                           ("kmers", f"Real data: read-derived {KMER}-mers (k = 2) searched in "
                            "the lambda phage genome")):
        part = [r for r in rows if r["section"] == section]
        if not part:
            continue
        out += [f"## {title}", "", "| implementation | searches | starts | total ms | "
                "us per search |", "|---|---|---|---|---|"]
        for r in part:
            label = r["impl"].replace("korvane", "_korvane")
            out.append(f"| {label} | {r['searches']:,} | {r['starts']:,} | "
                       f"{fmt(r['seconds'] * 1e3)} | {fmt(r['us_per_search'])} |")
        out.append("")
    for note in suite.notes:
        out.append(f"- {note}")
    if suite.notes:
        out.append("")

    scaling = [r for r in rows if r["section"] == "scaling_n"]
    if scaling:
        out += ["## Scaling: time against n (random DNA, m = 32, k = 2)", "",
                "| n (MiB) | _korvane lp | plain lp | _korvane ngrams | plain ngrams |",
                "|---|---|---|---|---|"]
        for mib in suite.settings["scaling_mib"]:
            cell = {(r["impl"], r["algorithm"]): r["seconds"] for r in scaling
                    if r["n"] == mib * MIB}
            out.append(f"| {mib} | " + " | ".join(
                f"{cell[key] * 1e3:.1f} ms" for key in (("korvane", "lp"), ("plain", "lp"),
                                                       ("korvane", "ngrams"),
                                                       ("plain", "ngrams"))) + " |")
        out += ["", "![scaling](scaling.png)", ""]

    memory = [r for r in rows if r["section"] == "memory"]
    if memory:
        out += [f"## Memory ({MEMORY_MIB} MiB random DNA, m = 32, k = 2, one subprocess each)",
                "", "| module | algorithm | RSS before the call | peak RSS | beyond the input |",
                "|---|---|---|---|---|"]
        for r in memory:
            out.append(f"| {'_korvane' if r['impl'] == 'korvane' else 'plain'} | "
                       f"{r['algorithm']} | {r['rss_before_mib']:.1f} MiB | "
                       f"{r['peak_mib']:.1f} MiB | {r['extra_mib'] * 1024:,.0f} KiB |")
        out.append("")
    return "\n".join(out)


def plots(suite: Suite, info: dict, folder: Path) -> None:
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    from matplotlib.ticker import FuncFormatter, LogLocator, NullFormatter

    def plain_numbers(axis) -> None:
        # Plain numbers on a log axis; 2 and 5 are labelled too when it spans few decades.
        label = FuncFormatter(lambda value, _: f"{value:g}")
        axis.yaxis.set_major_formatter(label)
        low, high = axis.get_ylim()
        if math.log10(high / low) < 2:
            axis.yaxis.set_minor_locator(LogLocator(subs=(2, 5)))
            axis.yaxis.set_minor_formatter(label)
        else:
            axis.yaxis.set_minor_formatter(NullFormatter())

    kernel = info["kernel"]

    styles = {
        # matplotlib hides legend labels that start with "_"
        ("korvane", "lp"): (f"korvane lp ({kernel})", "tab:blue", "o", "-"),
        ("korvane", "ngrams"): (f"korvane ngrams ({kernel})", "tab:orange", "s", "-"),
        ("plain", "lp"): ("plain lp (scalar)", "tab:blue", "o", ":"),
        ("plain", "ngrams"): ("plain ngrams (scalar)", "tab:orange", "s", ":"),
        ("numpy", "numpy"): ("numpy", "tab:green", "^", "--"),
        ("regex", "regex"): ("regex", "tab:red", "v", "--"),
    }
    grid = [r for r in suite.rows if r["section"] == "grid" and r["k"] == PLOT_K]
    ceilings = {r["workload"]: r["gbps"] for r in suite.rows if r["section"] == "ceiling"}
    if grid:
        figure, axes = plt.subplots(1, 3, figsize=(13, 4.2), sharey=True)
        for axis, kind in zip(axes, data.KINDS):
            for key, (label, color, marker, line) in styles.items():
                points = sorted((r["m"], r["gbps"]) for r in grid
                                if r["workload"] == kind and (r["impl"], r["algorithm"]) == key)
                if points:
                    axis.plot(*zip(*points), label=label, color=color, marker=marker,
                              linestyle=line)
            if kind in ceilings:
                axis.axhline(ceilings[kind], color="grey", linestyle="-.",
                             label="bytes.find (memory)")
            axis.set_xscale("log", base=2)
            axis.set_yscale("log")
            axis.set_xticks(suite.settings["ms"])
            axis.set_xticklabels([str(m) for m in suite.settings["ms"]])
            axis.set_title(f"{data.KIND_TITLES[kind]}, k = {PLOT_K}")
            axis.set_xlabel("subsequence length m")
            axis.grid(True, which="both", alpha=0.3)
        axes[0].set_ylabel("throughput (GB/s, log)")
        plain_numbers(axes[0])
        handles, labels = axes[0].get_legend_handles_labels()
        figure.legend(handles, labels, loc="lower center", ncol=4, fontsize=9, frameon=False)
        figure.suptitle(f"Throughput against m: one core, {grid[0]['n'] // MIB} MiB sequences "
                        "(regex on a slice)")
        figure.tight_layout(rect=(0, 0.1, 1, 1))
        figure.savefig(folder / "throughput.png", dpi=90)
        plt.close(figure)

    scaling = [r for r in suite.rows if r["section"] == "scaling_n"]
    lp_m = [r for r in suite.rows
            if (r["section"] == "scaling_m" or (r["section"] == "grid" and r["workload"] == "dna"))
            and r["k"] == PLOT_K and r["algorithm"] == "lp"]
    if scaling:
        figure, (left, right) = plt.subplots(1, 2, figsize=(11, 4.2))
        for key in (("korvane", "lp"), ("korvane", "ngrams"), ("plain", "lp"),
                    ("plain", "ngrams")):
            label, color, marker, line = styles[key]
            points = sorted((r["n"] / MIB, r["seconds"]) for r in scaling
                            if (r["impl"], r["algorithm"]) == key)
            left.plot(*zip(*points), label=label, color=color, marker=marker, linestyle=line)
        left.set_xscale("log", base=2)
        left.set_yscale("log")
        left.set_xticks(suite.settings["scaling_mib"])
        left.set_xticklabels([str(v) for v in suite.settings["scaling_mib"]])
        left.set_xlabel("sequence length n (MiB)")
        left.set_ylabel("time (s, log)")
        left.set_title(f"random DNA, m = 32, k = {PLOT_K}")
        left.grid(True, which="both", alpha=0.3)
        left.legend(fontsize=8)
        for key in (("korvane", "lp"), ("plain", "lp")):
            label, color, marker, line = styles[key]
            points = sorted((r["m"], r["seconds"]) for r in lp_m if r["impl"] == key[0])
            if points:
                right.plot(*zip(*points), label=label, color=color, marker=marker,
                           linestyle=line)
        ms = sorted({r["m"] for r in lp_m})
        right.set_xscale("log", base=2)
        right.set_yscale("log")
        right.set_xticks(ms)
        right.set_xticklabels([str(v) for v in ms])
        right.set_xlabel("subsequence length m")
        right.set_ylabel("time (s, log)")
        right.set_title(f"lp, random DNA, {suite.settings['grid_mib']} MiB, k = {PLOT_K}")
        right.grid(True, which="both", alpha=0.3)
        right.legend(fontsize=8)
        for axis in (left, right):
            plain_numbers(axis)
        figure.tight_layout()
        figure.savefig(folder / "scaling.png", dpi=90)
        plt.close(figure)


def write_outputs(suite: Suite, info: dict, publish: bool) -> None:
    """results.md and the plots in benchmarks/results/, and, when `publish`, copies in
    benchmarks/figures/."""
    (RESULTS_DIR / "results.md").write_text(markdown(suite, info) + "\n")
    for stale in ("throughput.png", "scaling.png"):
        (RESULTS_DIR / stale).unlink(missing_ok=True)
    plots(suite, info, RESULTS_DIR)
    if publish:
        FIGURES_DIR.mkdir(exist_ok=True)
        for name in ("results.md", "throughput.png", "scaling.png"):
            if (RESULTS_DIR / name).exists():
                shutil.copy(RESULTS_DIR / name, FIGURES_DIR / name)


# ---------------------------------------------------------------- main

def pin(core: int | None) -> int | None:
    if not hasattr(os, "sched_setaffinity"):
        return None
    allowed = sorted(os.sched_getaffinity(0))
    chosen = allowed[-1] if core is None else core
    os.sched_setaffinity(0, {chosen})
    return chosen


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--quick", action="store_true",
                        help="smaller inputs and fewer cases (about 1 minute)")
    parser.add_argument("--core", type=int, default=None,
                        help="the core to pin to (default: the last one allowed)")
    parser.add_argument("--kernel", choices=["scalar", "avx2", "avx512"], default=None,
                        help="force _korvane's kernel (sets KORVANE_KERNEL)")
    parser.add_argument("--no-figures", action="store_true",
                        help="do not copy the table and plots to benchmarks/figures/")
    parser.add_argument("--only", nargs="*", default=None,
                        choices=["grid", "dense", "real", "scaling", "goals"],
                        help="run only these sections")
    parser.add_argument("--render", action="store_true",
                        help="measure nothing: write the table and plots again from "
                             "benchmarks/results/results.json")
    args = parser.parse_args()
    if args.render:
        saved = json.loads((RESULTS_DIR / "results.json").read_text())
        suite = Suite(mode=saved["info"]["mode"], settings=saved["settings"],
                      rows=saved["rows"], notes=saved["notes"])
        write_outputs(suite, saved["info"], publish=saved["info"]["mode"] == "full"
                      and not args.no_figures and saved["info"].get("complete", True)
                      and not saved["info"].get("unsteady"))
        return 0
    if args.kernel:
        os.environ["KORVANE_KERNEL"] = args.kernel
    mode = "quick" if args.quick else "full"
    RESULTS_DIR.mkdir(parents=True, exist_ok=True)

    plain = import_plain()  # builds on every core, before pinning
    core = pin(args.core)
    import _korvane  # the installed module

    global RULE
    RULE = RepeatRule(**MODES[mode]["rule"])
    suite = Suite(mode=mode, settings=MODES[mode], korvane=_korvane, plain=plain)
    info = machine_info(suite, core)
    log(f"{mode} run, core {core}, _korvane kernel {info['kernel']} ({_korvane.__file__})")
    if mode == "quick":
        log(QUICK_NOTE)
    sections = {"grid": run_grid, "dense": run_dense, "real": run_real,
                "scaling": run_scaling, "goals": run_goals}
    for name, section in sections.items():
        if args.only is None or name in args.only:
            section(suite)
            suite.sequences.clear()
    info["run_seconds"] = elapsed = time.perf_counter() - STARTED
    info["runner_peak_mib"] = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
    info["complete"] = args.only is None
    info["rule"] = dict(least=RULE.least, most=RULE.most, agreement=RULE.agreement)
    info["spreads"] = SPREADS
    info["unsteady"] = unsteady()
    (RESULTS_DIR / "results.json").write_text(
        json.dumps(dict(info=info, settings=suite.settings, rows=suite.rows, notes=suite.notes),
                   indent=1) + "\n")
    steady = not info["unsteady"]
    write_outputs(suite, info, publish=mode == "full" and not args.no_figures
                  and args.only is None and steady)
    if not steady:
        print(f"\nnot copied to {FIGURES_DIR}: the two best times of these calls differ by "
              f"more than {RULE.agreement:.0%} after {RULE.most} rounds (rerun on a quieter "
              "machine):")
        for what, name, spread in info["unsteady"]:
            print(f"  {what}, {call_name(name)}: {spread:.0%}")

    print()
    print("Goals (ratios against the plain scalar module, one core):")
    for row in suite.rows:
        if row["section"] == "goal":
            measured, bar, goal, status = goal_text(row)
            print(f"  {row['case']:<58} {measured:>22}  bar {bar:<18} goal {goal:<18} {status}")
    print(f"\nwrote {RESULTS_DIR / 'results.md'} in {elapsed / 60:.1f} min; "
          f"peak RSS of the runner {info['runner_peak_mib']:.0f} MiB")
    return 0


if __name__ == "__main__":
    sys.exit(main())
