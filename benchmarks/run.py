"""Runs the korvane benchmark suite on one core and writes its table and plots.

    python benchmarks/run.py [--quick] [--core N] [--kernel scalar|avx2|avx512]

Every implementation's start set is checked against _korvane's before its time
counts. Times are the minimum over repeats, one rule for every call
(RepeatRule: more rounds until the two best agree within 10%); ratios against
the plain module come from runs interleaved in the same process. Output goes to
benchmarks/results/ (results.md, results.json, throughput.png, scaling.png);
a full run also copies the table and plots to benchmarks/figures/. A call whose
two best times still disagree after the most rounds the rule allows is unsteady:
its figures are withheld from the tables and plots.
"""

from __future__ import annotations

import argparse
import json
import os
import resource
import subprocess
import sys
import time
from dataclasses import dataclass, field
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

import data  # noqa: E402
import peers  # noqa: E402
import timing  # noqa: E402
from build_plain import MODULE_DIR, import_plain  # noqa: E402
from report import goal_text, machine_info, write_outputs  # noqa: E402
from settings import (  # noqa: E402
    KMER,
    MEMORY_GOAL,
    MEMORY_MIB,
    MIB,
    MODES,
    PLOT_K,
    QUICK_NOTE,
    READ_GOAL,
    READ_PATTERN_AT,
    READ_PATTERN_M,
    RESULTS_DIR,
    SPEED_GOALS,
    STARTED,
    log,
)
from timing import RepeatRule, time_rounds  # noqa: E402

MEMORY_PROBE = HERE / "memory_probe.py"


class CheckFailed(AssertionError):
    pass


def check(condition: bool, what: str) -> None:
    if not condition:
        raise CheckFailed(f"results differ: {what}")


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
        """Adds a row; unless it says otherwise, its figures come from the latest
        time_rounds, whose spread it carries (see timing.is_unsteady)."""
        if "spread" not in row:
            name = (row.get("impl"), row.get("algorithm"))
            row["spread"] = timing.last_spread(name if None not in name else None)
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


def module_pair(
    suite: Suite, pattern: bytes, sequence: bytes, k: int, algorithms=("lp", "ngrams")
):
    calls = {}
    for algorithm in algorithms:
        for module_name in ("korvane", "plain"):
            function = suite.fn(module_name, FIND[algorithm])
            calls[(module_name, algorithm)] = lambda f=function: f(pattern, sequence, k)
    return calls


def check_module_pair(what: str):
    def checker(results: dict) -> None:
        lp = results.get(("korvane", "lp"))
        for algorithm in ("lp", "ngrams"):
            if ("korvane", algorithm) in results:
                check(
                    results[("korvane", algorithm)] == results[("plain", algorithm)],
                    f"_korvane and _korvane_plain {algorithm}, {what}",
                )
        if lp is not None:
            check(lp == sorted(lp) and len(set(lp)) == len(lp), f"lp order, {what}")
            if ("korvane", "ngrams") in results:
                check(
                    as_sorted_unique(results[("korvane", "ngrams")]) == lp,
                    f"ngrams start set against lp, {what}",
                )
        checker.counts = {key: len(value) for key, value in results.items()}
        checker.lp_starts = lp

    return checker


def run_regex(
    suite: Suite, pattern: bytes, sequence: bytes, k: int, reference=None
) -> dict:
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
        check(
            found == lp(pattern, piece, k),
            f"regex, m={len(pattern)} k={k}, {size} bytes",
        )
        if elapsed >= target / 2 or size >= len(sequence):
            # One timed run of a slice sized to the time: slow enough that the rule's
            # repeats would cost minutes, and a peer's figure, not a goal.
            return dict(seconds=elapsed, n=size, starts=len(found), spread=None)
        size = min(
            len(sequence), max(size * 2, int(size * target / max(elapsed, 1e-6)))
        )


def run_numpy(
    suite: Suite, pattern: bytes, sequence: bytes, k: int, reference: list
) -> dict:
    call = lambda: peers.numpy_find(pattern, sequence, k)  # noqa: E731

    def checker(results):
        check(results["numpy"].tolist() == reference, f"numpy, m={len(pattern)} k={k}")

    seconds = time_rounds({"numpy": call}, checker, "numpy")["numpy"]
    return dict(
        seconds=seconds,
        n=len(sequence),
        starts=len(reference),
        spread=timing.last_spread("numpy"),
    )


def run_grid(suite: Suite) -> None:
    size = suite.settings["grid_mib"] * MIB
    for kind in data.KINDS:
        sequence = suite.seq(kind, size)
        buffer, needle = peers.ceiling_buffer(sequence)
        scan = lambda b=buffer, n=needle: peers.bytes_find_scan(b, n)  # noqa: E731
        seconds = time_rounds({"find": scan}, what=f"bytes.find {kind}")["find"]
        suite.record(
            section="ceiling",
            workload=kind,
            impl="bytes.find",
            n=size,
            seconds=seconds,
            gbps=size / seconds / 1e9,
            same_buffer=buffer is sequence,
        )
        del buffer, scan
        for m in suite.settings["ms"]:
            pattern = data.pattern_from(sequence, m, seed=m)
            for k in suite.settings["ks"]:
                if k >= m:
                    continue  # every window matches: the dense section covers it
                what = f"{kind} n={size} m={m} k={k}"
                checker = check_module_pair(what)
                times = time_rounds(
                    module_pair(suite, pattern, sequence, k), checker, what
                )
                for (module_name, algorithm), seconds in times.items():
                    suite.record(
                        section="grid",
                        workload=kind,
                        impl=module_name,
                        algorithm=algorithm,
                        m=m,
                        k=k,
                        n=size,
                        seconds=seconds,
                        gbps=size / seconds / 1e9,
                        starts=checker.counts[(module_name, algorithm)],
                    )
                if k == PLOT_K:
                    reference = checker.lp_starts
                    for peer, runner in (("numpy", run_numpy), ("regex", run_regex)):
                        got = runner(suite, pattern, sequence, k, reference)
                        suite.record(
                            section="grid",
                            workload=kind,
                            impl=peer,
                            algorithm=peer,
                            m=m,
                            k=k,
                            gbps=got["n"] / got["seconds"] / 1e9,
                            **got,
                        )
                del checker
                log(
                    f"grid {what}: "
                    + ", ".join(
                        f"{r['impl']} {r['algorithm']} {r['gbps']:.3g} GB/s"
                        for r in suite.rows[-6:]
                        if r.get("m") == m
                        and r.get("k") == k
                        and r.get("workload") == kind
                    )
                )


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
            suite.record(
                section="dense",
                impl=module_name,
                algorithm=algorithm,
                m=m,
                k=k,
                n=size,
                seconds=seconds,
                starts=starts,
                ns_per_start=seconds / starts * 1e9,
            )
        reference = checker.lp_starts
        for peer, runner in (("numpy", run_numpy), ("regex", run_regex)):
            got = runner(suite, pattern, sequence, k, reference)
            suite.record(
                section="dense",
                impl=peer,
                algorithm=peer,
                m=m,
                k=k,
                ns_per_start=got["seconds"] / got["starts"] * 1e9,
                **got,
            )
        del checker, reference
        log(
            f"{what}: "
            + ", ".join(
                f"{r['impl']} {r['algorithm']} {r['ns_per_start']:.3g} ns"
                for r in suite.rows
                if r.get("section") == "dense" and r["k"] == k
            )
        )


def run_many(suite: Suite, section: str, jobs: list, k: int, regex_limit: int) -> None:
    """Times every implementation over a list of (subsequence, sequence) searches,
    after checking that each returns the same start set as _korvane's lp on each."""
    lp = suite.korvane.korvane_find_near_matches_lp_byteslike
    reference = [lp(p, s, k) for p, s in jobs]
    implementations = {}
    for module_name in ("korvane", "plain"):
        for algorithm in ("lp", "ngrams"):
            implementations[f"{module_name} {algorithm}"] = (
                suite.fn(module_name, FIND[algorithm]),
                algorithm == "ngrams",
            )
    for label, (function, grouped) in implementations.items():
        for (p, s), want in zip(jobs, reference):
            got = function(p, s, k)
            check(
                (as_sorted_unique(got) if grouped else got) == want,
                f"{section}: {label}",
            )
    for (p, s), want in zip(jobs, reference):
        check(peers.numpy_find(p, s, k).tolist() == want, f"{section}: numpy")
    compiled = [peers.regex_pattern(p, k) for p, _ in jobs[:regex_limit]]
    for rx, (_, s), want in zip(
        compiled, jobs, reference
    ):  # the first regex_limit jobs
        check(peers.regex_find(rx, s) == want, f"{section}: regex")

    def loop(function):
        return lambda: [function(p, s, k) for p, s in jobs]

    calls = {label: loop(function) for label, (function, _) in implementations.items()}
    times = time_rounds(calls, what=section)
    spreads = {label: timing.last_spread(label) for label in times}
    numpy_time = time_rounds(
        {"numpy": lambda: [peers.numpy_find(p, s, k) for p, s in jobs]},
        what=f"{section} numpy",
    )["numpy"]
    spreads["numpy"] = timing.last_spread("numpy")
    regex_jobs = list(zip(compiled, jobs))
    regex_time = time_rounds(
        {"regex": lambda: [peers.regex_find(rx, s) for rx, (_, s) in regex_jobs]},
        what=f"{section} regex",
    )["regex"]
    total_starts = sum(len(r) for r in reference)
    for label, seconds in [*list(times.items()), ("numpy", numpy_time)]:
        suite.record(
            section=section,
            impl=label,
            searches=len(jobs),
            k=k,
            seconds=seconds,
            us_per_search=seconds / len(jobs) * 1e6,
            starts=total_starts,
            spread=spreads[label],
        )
    suite.record(
        section=section,
        impl="regex",
        searches=len(regex_jobs),
        k=k,
        seconds=regex_time,
        us_per_search=regex_time / len(regex_jobs) * 1e6,
        starts=sum(len(r) for r in reference[:regex_limit]),
    )
    log(
        f"{section}: {len(jobs)} searches, {total_starts} starts; "
        + ", ".join(
            f"{r['impl']} {r['us_per_search']:.3g} us"
            for r in suite.rows
            if r["section"] == section
        )
    )


def run_real(suite: Suite) -> None:
    real = data.real_data(
        log=lambda message: (suite.notes.append(message), log(message))
    )
    if real is None:
        return
    pattern = real.genome[READ_PATTERN_AT : READ_PATTERN_AT + READ_PATTERN_M]
    run_many(
        suite, "reads", [(pattern, read) for read in real.reads], 2, len(real.reads)
    )
    kmers = []
    for read in real.reads:
        if len(read) >= KMER and b"N" not in read[:KMER]:
            kmers.append(read[:KMER])
        if len(kmers) == suite.settings["kmers"]:
            break
    run_many(suite, "kmers", [(kmer, real.genome) for kmer in kmers], 2, 50)
    suite.notes.append(
        f"lambda phage genome: {len(real.genome):,} bases; "
        f"{len(real.reads):,} reads of mate 1"
    )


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
            suite.record(
                section="scaling_n",
                impl=module_name,
                algorithm=algorithm,
                m=m,
                k=k,
                n=size,
                seconds=seconds,
                gbps=size / seconds / 1e9,
            )
        log(
            f"{what}: "
            + ", ".join(
                f"{name[0]} {name[1]} {seconds:.3g}s" for name, seconds in times.items()
            )
        )
    suite.sequences.clear()
    size = suite.settings["grid_mib"] * MIB
    sequence = suite.seq("dna", size)
    for m in suite.settings["extra_lp_ms"]:
        pattern = data.pattern_from(sequence, m, seed=m)
        checker = check_module_pair(f"lp dna n={size} m={m} k={k}")
        times = time_rounds(
            module_pair(suite, pattern, sequence, k, ("lp",)),
            checker,
            f"lp dna n={size} m={m} k={k}",
        )
        for (module_name, algorithm), seconds in times.items():
            suite.record(
                section="scaling_m",
                impl=module_name,
                algorithm=algorithm,
                m=m,
                k=k,
                n=size,
                seconds=seconds,
                gbps=size / seconds / 1e9,
            )
        log(f"lp dna m={m}: " + ", ".join(f"{n[0]} {s:.3g}s" for n, s in times.items()))


# ---------------------------------------------------------------- goals


def run_memory(suite: Suite) -> None:
    size = MEMORY_MIB * MIB
    path = data.sequence_path("dna", size)
    modules = ["korvane", "plain"] if suite.settings["memory_plain"] else ["korvane"]
    for module_name in modules:
        for algorithm in ("lp", "ngrams"):
            done = subprocess.run(
                [
                    sys.executable,
                    str(MEMORY_PROBE),
                    str(MODULE_DIR),
                    "_korvane" if module_name == "korvane" else "_korvane_plain",
                    FIND[algorithm],
                    str(path),
                    str(size),
                    "32",
                    "2",
                ],
                capture_output=True,
                text=True,
                check=True,
            )
            got = json.loads(done.stdout)
            peak_before = got["rss_before"] if got["reset"] else got["hwm_before"]
            extra = max(0, got["hwm_after"] - max(peak_before, got["rss_before"]))
            suite.record(
                section="memory",
                impl=module_name,
                algorithm=algorithm,
                m=32,
                k=2,
                n=size,
                spread=None,
                peak_mib=got["hwm_after"] / MIB,
                rss_before_mib=got["rss_before"] / MIB,
                extra_mib=extra / MIB,
                starts=got["starts"],
                peak_reset=got["reset"],
            )
            log(
                f"memory {module_name} {algorithm}: peak {got['hwm_after'] / MIB:.1f} MiB, "
                f"{extra / MIB:.2f} MiB beyond the input and interpreter"
            )


def run_goals(suite: Suite) -> None:
    size = suite.settings["goal_mib"] * MIB
    for name, algorithm, kind, m, k, bar, goal in SPEED_GOALS:
        sequence = suite.seq(kind, size)
        pattern = data.pattern_from(sequence, m, seed=1000 + m)
        checker = check_module_pair(f"goal {name}")
        times = time_rounds(
            module_pair(suite, pattern, sequence, k, (algorithm,)),
            checker,
            f"goal {name}",
        )
        plain_s, korvane_s = times[("plain", algorithm)], times[("korvane", algorithm)]
        suite.record(
            section="goal",
            case=name,
            kind="speedup",
            workload=kind,
            n=size,
            plain_seconds=plain_s,
            korvane_seconds=korvane_s,
            value=plain_s / korvane_s,
            bar=bar,
            goal=goal,
        )
    calls, length, m, k, bar, goal = READ_GOAL
    reads = data.reads(calls, length)
    pattern = reads[0][10 : 10 + m]
    for algorithm in ("lp", "ngrams"):
        functions = {
            module_name: suite.fn(module_name, FIND[algorithm])
            for module_name in ("korvane", "plain")
        }
        for read in reads:
            check(
                functions["korvane"](pattern, read, k)
                == functions["plain"](pattern, read, k),
                f"reads goal {algorithm}",
            )
        loops = {
            name: (lambda f=f: [f(pattern, read, k) for read in reads])
            for name, f in functions.items()
        }
        times = time_rounds(loops, what=f"reads goal {algorithm}")
        suite.record(
            section="goal",
            case=f"{calls:,} calls on {length}-byte reads, {algorithm}, m={m}, k={k}",
            kind="time_ratio",
            workload="dna",
            n=length,
            plain_seconds=times["plain"],
            korvane_seconds=times["korvane"],
            value=times["korvane"] / times["plain"],
            bar=bar,
            goal=goal,
        )
    run_memory(suite)
    bar, goal = MEMORY_GOAL
    for row in [
        r for r in suite.rows if r["section"] == "memory" and r["impl"] == "korvane"
    ]:
        suite.record(
            section="goal",
            case=f"extra memory, {row['algorithm']} find, "
            f"{MEMORY_MIB} MiB DNA, m=32, k=2",
            kind="memory",
            workload="dna",
            n=row["n"],
            value=row["extra_mib"],
            peak_mib=row["peak_mib"],
            bar=bar,
            goal=goal,
        )


# ---------------------------------------------------------------- main


def pin(core: int | None) -> int | None:
    if not hasattr(os, "sched_setaffinity"):
        return None
    allowed = sorted(os.sched_getaffinity(0))
    chosen = allowed[-1] if core is None else core
    os.sched_setaffinity(0, {chosen})
    return chosen


def main() -> int:
    parser = argparse.ArgumentParser(
        description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter
    )
    parser.add_argument(
        "--quick",
        action="store_true",
        help="smaller inputs and fewer cases (about 1 minute)",
    )
    parser.add_argument(
        "--core",
        type=int,
        default=None,
        help="the core to pin to (default: the last one allowed)",
    )
    parser.add_argument(
        "--kernel",
        choices=["scalar", "avx2", "avx512"],
        default=None,
        help="force _korvane's kernel (sets KORVANE_KERNEL)",
    )
    parser.add_argument(
        "--no-figures",
        action="store_true",
        help="do not copy the table and plots to benchmarks/figures/",
    )
    parser.add_argument(
        "--only",
        nargs="*",
        default=None,
        choices=["grid", "dense", "real", "scaling", "goals"],
        help="run only these sections",
    )
    parser.add_argument(
        "--render",
        action="store_true",
        help="measure nothing: write the table and plots again from "
        "benchmarks/results/results.json",
    )
    args = parser.parse_args()
    if args.render:
        saved = json.loads((RESULTS_DIR / "results.json").read_text())
        suite = Suite(
            mode=saved["info"]["mode"],
            settings=saved["settings"],
            rows=saved["rows"],
            notes=saved["notes"],
        )
        write_outputs(
            suite,
            saved["info"],
            publish=saved["info"]["mode"] == "full"
            and not args.no_figures
            and saved["info"].get("complete", True),
        )
        return 0
    if args.kernel:
        os.environ["KORVANE_KERNEL"] = args.kernel
    mode = "quick" if args.quick else "full"
    RESULTS_DIR.mkdir(parents=True, exist_ok=True)

    plain = import_plain()  # builds on every core, before pinning
    core = pin(args.core)
    import _korvane  # the installed module

    timing.RULE = RepeatRule(**MODES[mode]["rule"])
    suite = Suite(mode=mode, settings=MODES[mode], korvane=_korvane, plain=plain)
    info = machine_info(suite, core)
    log(
        f"{mode} run, core {core}, _korvane kernel {info['kernel']} ({_korvane.__file__})"
    )
    if mode == "quick":
        log(QUICK_NOTE)
    sections = {
        "grid": run_grid,
        "dense": run_dense,
        "real": run_real,
        "scaling": run_scaling,
        "goals": run_goals,
    }
    for name, section in sections.items():
        if args.only is None or name in args.only:
            section(suite)
            suite.sequences.clear()
    info["run_seconds"] = elapsed = time.perf_counter() - STARTED
    info["runner_peak_mib"] = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
    info["complete"] = args.only is None
    rule = timing.RULE
    info["rule"] = dict(
        least=rule.least, most=rule.most, agreement=rule.agreement, series=rule.series
    )
    info["spreads"] = timing.SPREADS
    info["unsteady"] = timing.unsteady()
    (RESULTS_DIR / "results.json").write_text(
        json.dumps(
            dict(
                info=info, settings=suite.settings, rows=suite.rows, notes=suite.notes
            ),
            indent=1,
        )
        + "\n"
    )
    write_outputs(
        suite,
        info,
        publish=mode == "full" and not args.no_figures and args.only is None,
    )
    if info["unsteady"]:
        print(
            f"\nwithheld from the tables and plots: the two best times of these calls "
            f"differ by more than {rule.agreement:.0%} after {rule.most * rule.series} "
            f"rounds in {rule.series} series (results.json keeps them):"
        )
        for what, name, spread in info["unsteady"]:
            print(f"  {what}, {timing.call_name(name)}: {spread:.0%}")

    print()
    print("Goals (ratios against the plain scalar module, one core):")
    for row in suite.rows:
        if row["section"] == "goal":
            measured, bar, goal, status = goal_text(row)
            print(
                f"  {row['case']:<58} {measured:>22}  bar {bar:<18} goal {goal:<18} {status}"
            )
    print(
        f"\nwrote {RESULTS_DIR / 'results.md'} in {elapsed / 60:.1f} min; "
        f"peak RSS of the runner {info['runner_peak_mib']:.0f} MiB"
    )
    return 0


if __name__ == "__main__":
    sys.exit(main())
