"""The benchmark suite's output: the Markdown table, the plots, and the goals'
status."""

from __future__ import annotations

import math
import os
import platform
import shutil
import time
from pathlib import Path

import data
from settings import (
    FIGURES_DIR,
    KMER,
    MEMORY_MIB,
    MIB,
    PLOT_K,
    QUICK_NOTE,
    READ_PATTERN_AT,
    READ_PATTERN_M,
    RESULTS_DIR,
)
from timing import call_name, is_unsteady

WITHHELD = "unsteady"  # in place of a figure whose repeats disagree beyond the rule


def shown(row: dict, text: str) -> str:
    return WITHHELD if is_unsteady(row) else text


def goal_status(row: dict) -> tuple[bool, bool]:
    if row["kind"] == "speedup":
        return row["value"] >= row["bar"], row["value"] >= row["goal"]
    return row["value"] <= row["bar"], row["value"] <= row["goal"]


def goal_text(row: dict) -> tuple[str, str, str, str]:
    """measured, bar, goal, status"""
    bar_met, goal_met = goal_status(row)
    status = "goal met" if goal_met else ("bar met" if bar_met else "NOT MET")
    if is_unsteady(row):
        status = "not judged: unsteady times"
    if row["kind"] == "speedup":
        return (
            f"{row['value']:.2f}x",
            f">= {row['bar']:g}x",
            f">= {row['goal']:g}x",
            status,
        )
    if row["kind"] == "time_ratio":
        return (
            f"{row['value']:.3f}x",
            f"<= {row['bar']:g}x",
            f"<= {row['goal']:g}x",
            status,
        )
    return (
        f"input + {row['value'] * 1024:,.0f} KiB",
        f"input + {row['bar']:g} MiB",
        f"input + {row['goal']:g} MiB",
        status,
    )


def machine_info(suite, core: int | None) -> dict:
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

    import korvane

    return dict(
        cpu=cpu,
        cores=os.cpu_count(),
        pinned_core=core,
        python=platform.python_version(),
        numpy=numpy.__version__,
        regex=regex.__version__,
        kernel=korvane.kernel(),
        supported_kernels=list(korvane.kernels()),
        korvane_module=suite.korvane.__file__,
        mode=suite.mode,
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


def markdown(suite, info: dict) -> str:
    elapsed = info["run_seconds"]
    rows = suite.rows
    out = ["# korvane benchmark results", ""]
    out.append(
        f"- CPU: {info['cpu']}; {info['cores']} logical cores; pinned to core "
        f"{info['pinned_core']}"
    )
    out.append(
        f"- `_korvane`: the kernel its dispatch picks here, **{info['kernel']}** (this "
        f"CPU runs {', '.join(info['supported_kernels'])}); baseline `_korvane_plain`: "
        "the same frame and sources, always on the scalar kernel"
    )
    out.append(
        f"- Python {info['python']}, numpy {info['numpy']}, regex {info['regex']}"
    )
    out.append(
        f"- mode: {info['mode']}; {info['date']}; run time {elapsed / 60:.1f} min; "
        "times are the minimum over repeats"
    )
    if "rule" in info:
        rule, spreads = info["rule"], info["spreads"]
        worst = max(spreads, key=lambda entry: entry[2]) if spreads else ("-", "-", 0.0)
        series = rule.get("series", 1)
        out.append(
            f"- every call timed at least {rule['least']} times, more until its two "
            f"best times agree within {rule['agreement']:.0%} (at most {rule['most']} "
            f"rounds, in up to {series} series); largest spread {worst[2]:.1%} "
            f"({worst[0]}, {call_name(worst[1])}); {len(info['unsteady'])} calls "
            f'unsteady, their figures shown as "{WITHHELD}"'
        )
        for what, name, spread in info["unsteady"]:
            out.append(f"  - {what}, {call_name(name)}: two best {spread:.0%} apart")
    if info["mode"] == "quick":
        out.append(f"- {QUICK_NOTE}")
    out.append("")

    out += [
        "## Goals (one core, ratios against the plain scalar module in the same run)",
        "",
        "| case | plain | _korvane | measured | bar | goal | status |",
        "|---|---|---|---|---|---|---|",
    ]
    for row in rows:
        if row["section"] != "goal":
            continue
        measured, bar, goal, status = goal_text(row)
        if row["kind"] == "memory":
            plain_cell, korvane_cell = "-", f"peak {row['peak_mib']:.0f} MiB"
        else:
            plain_cell = shown(row, f"{row['plain_seconds'] * 1e3:.1f} ms")
            korvane_cell = shown(row, f"{row['korvane_seconds'] * 1e3:.1f} ms")
            measured = shown(row, measured)
        out.append(
            f"| {row['case']} | {plain_cell} | {korvane_cell} | {measured} | {bar} | "
            f"{goal} | {status} |"
        )
    out += [
        "",
        f"Speed-up cases search {suite.settings['goal_mib']} MiB; extra memory is the "
        "peak RSS during the call minus the RSS just before it (input and interpreter "
        "already loaded).",
        "",
    ]

    grid = [r for r in rows if r["section"] == "grid"]
    ceilings = {r["workload"]: r for r in rows if r["section"] == "ceiling"}
    if grid:
        size = grid[0]["n"]
        out += [
            f"## Throughput at k = {PLOT_K}, GB/s ({size // MIB} MiB; regex on a slice)",
            "",
            "| workload | m | _korvane lp | _korvane ngrams | plain lp | plain ngrams | "
            "numpy | regex | bytes.find* |",
            "|---|---|---|---|---|---|---|---|---|",
        ]
        for kind in data.KINDS:
            for m in suite.settings["ms"]:
                cell = {}
                for r in grid:
                    if r["workload"] == kind and r["m"] == m and r["k"] == PLOT_K:
                        cell[(r["impl"], r["algorithm"])] = r
                if not cell:
                    continue
                out.append(
                    f"| {data.KIND_TITLES[kind]} | {m} | "
                    + " | ".join(
                        shown(cell[key], fmt(cell[key]["gbps"])) if key in cell else "-"
                        for key in (
                            ("korvane", "lp"),
                            ("korvane", "ngrams"),
                            ("plain", "lp"),
                            ("plain", "ngrams"),
                            ("numpy", "numpy"),
                            ("regex", "regex"),
                        )
                    )
                    + f" | {shown(ceilings[kind], fmt(ceilings[kind]['gbps']))} |"
                )
        out += [
            "",
            "*bytes.find of a byte the buffer lacks (CPython runs memchr over it): the "
            "memory-speed ceiling. Random bytes lack no byte value, so there it runs over a "
            "same-size copy with byte 255 turned into 254.",
            "",
            "![throughput against m](throughput.png)",
            "",
        ]

        out += [
            f"## All cases: _korvane and plain, GB/s ({size // MIB} MiB)",
            "",
            "| workload | m | k | starts | _korvane lp | plain lp | lp ratio | "
            "_korvane ngrams | plain ngrams | ngrams ratio |",
            "|---|---|---|---|---|---|---|---|---|---|",
        ]
        for kind in data.KINDS:
            for m in suite.settings["ms"]:
                for k in suite.settings["ks"]:
                    cell = {
                        (r["impl"], r["algorithm"]): r
                        for r in grid
                        if r["workload"] == kind and r["m"] == m and r["k"] == k
                    }
                    if ("korvane", "lp") not in cell:
                        continue
                    line = [
                        data.KIND_TITLES[kind],
                        str(m),
                        str(k),
                        f"{cell[('korvane', 'lp')]['starts']:,}",
                    ]
                    for algorithm in ("lp", "ngrams"):
                        fast, slow = (
                            cell[("korvane", algorithm)],
                            cell[("plain", algorithm)],
                        )
                        line += [
                            shown(fast, fmt(fast["gbps"])),
                            shown(slow, fmt(slow["gbps"])),
                            shown(
                                fast,
                                shown(
                                    slow, f"{slow['seconds'] / fast['seconds']:.2f}x"
                                ),
                            ),
                        ]
                    out.append("| " + " | ".join(line) + " |")
        out += [
            "",
            "k >= m is left out here: every window matches (see the dense case).",
            "",
        ]

    dense = [r for r in rows if r["section"] == "dense"]
    if dense:
        out += [
            f"## Dense: every window matches ({dense[0]['n'] // MIB} MiB of 'A', "
            "subsequence 'A' * 32; regex on a slice)",
            "",
            "| k | implementation | starts reported | ns per reported start |",
            "|---|---|---|---|",
        ]
        for r in dense:
            label = (
                r["impl"]
                if r["impl"] in ("numpy", "regex")
                else f"{'_korvane' if r['impl'] == 'korvane' else 'plain'} {r['algorithm']}"
            )
            out.append(
                f"| {r['k']} | {label} | {r['starts']:,} | "
                f"{shown(r, fmt(r['ns_per_start']))} |"
            )
        out.append("")

    for section, title in (
        (
            "reads",
            f"Real data: a {READ_PATTERN_M}-base pattern (genome "
            f"bases from {READ_PATTERN_AT:,}; k = 2) searched in each lambda "
            "phage read, one call per read",
        ),
        (
            "kmers",
            f"Real data: read-derived {KMER}-mers (k = 2) searched in "
            "the lambda phage genome",
        ),
    ):
        part = [r for r in rows if r["section"] == section]
        if not part:
            continue
        out += [
            f"## {title}",
            "",
            "| implementation | searches | starts | total ms | us per search |",
            "|---|---|---|---|---|",
        ]
        for r in part:
            label = r["impl"].replace("korvane", "_korvane")
            out.append(
                f"| {label} | {r['searches']:,} | {r['starts']:,} | "
                f"{shown(r, fmt(r['seconds'] * 1e3))} | "
                f"{shown(r, fmt(r['us_per_search']))} |"
            )
        out.append("")
    for note in suite.notes:
        out.append(f"- {note}")
    if suite.notes:
        out.append("")

    scaling = [r for r in rows if r["section"] == "scaling_n"]
    if scaling:
        out += [
            "## Scaling: time against n (random DNA, m = 32, k = 2)",
            "",
            "| n (MiB) | _korvane lp | plain lp | _korvane ngrams | plain ngrams |",
            "|---|---|---|---|---|",
        ]
        for mib in suite.settings["scaling_mib"]:
            cell = {
                (r["impl"], r["algorithm"]): r for r in scaling if r["n"] == mib * MIB
            }
            out.append(
                f"| {mib} | "
                + " | ".join(
                    shown(cell[key], f"{cell[key]['seconds'] * 1e3:.1f} ms")
                    for key in (
                        ("korvane", "lp"),
                        ("plain", "lp"),
                        ("korvane", "ngrams"),
                        ("plain", "ngrams"),
                    )
                )
                + " |"
            )
        out += ["", "![scaling](scaling.png)", ""]

    memory = [r for r in rows if r["section"] == "memory"]
    if memory:
        out += [
            f"## Memory ({MEMORY_MIB} MiB random DNA, m = 32, k = 2, one subprocess each)",
            "",
            "| module | algorithm | RSS before the call | peak RSS | beyond the input |",
            "|---|---|---|---|---|",
        ]
        for r in memory:
            out.append(
                f"| {'_korvane' if r['impl'] == 'korvane' else 'plain'} | "
                f"{r['algorithm']} | {r['rss_before_mib']:.1f} MiB | "
                f"{r['peak_mib']:.1f} MiB | {r['extra_mib'] * 1024:,.0f} KiB |"
            )
        out.append("")
    return "\n".join(out)


def plots(suite, info: dict, folder: Path) -> None:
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
    rows = [r for r in suite.rows if not is_unsteady(r)]  # withheld figures stay out
    grid = [r for r in rows if r["section"] == "grid" and r["k"] == PLOT_K]
    ceilings = {r["workload"]: r["gbps"] for r in rows if r["section"] == "ceiling"}
    if grid:
        figure, axes = plt.subplots(1, 3, figsize=(13, 4.2), sharey=True)
        for axis, kind in zip(axes, data.KINDS):
            for key, (label, color, marker, line) in styles.items():
                points = sorted(
                    (r["m"], r["gbps"])
                    for r in grid
                    if r["workload"] == kind and (r["impl"], r["algorithm"]) == key
                )
                if points:
                    axis.plot(
                        *zip(*points),
                        label=label,
                        color=color,
                        marker=marker,
                        linestyle=line,
                    )
            if kind in ceilings:
                axis.axhline(
                    ceilings[kind],
                    color="grey",
                    linestyle="-.",
                    label="bytes.find (memory)",
                )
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
        figure.legend(
            handles, labels, loc="lower center", ncol=4, fontsize=9, frameon=False
        )
        figure.suptitle(
            f"Throughput against m: one core, {grid[0]['n'] // MIB} MiB sequences "
            "(regex on a slice)"
        )
        figure.tight_layout(rect=(0, 0.1, 1, 1))
        figure.savefig(folder / "throughput.png", dpi=90)
        plt.close(figure)

    scaling = [r for r in rows if r["section"] == "scaling_n"]
    lp_m = [
        r
        for r in rows
        if (
            r["section"] == "scaling_m"
            or (r["section"] == "grid" and r["workload"] == "dna")
        )
        and r["k"] == PLOT_K
        and r["algorithm"] == "lp"
    ]
    if scaling:
        figure, (left, right) = plt.subplots(1, 2, figsize=(11, 4.2))
        for key in (
            ("korvane", "lp"),
            ("korvane", "ngrams"),
            ("plain", "lp"),
            ("plain", "ngrams"),
        ):
            label, color, marker, line = styles[key]
            points = sorted(
                (r["n"] / MIB, r["seconds"])
                for r in scaling
                if (r["impl"], r["algorithm"]) == key
            )
            if points:
                left.plot(
                    *zip(*points),
                    label=label,
                    color=color,
                    marker=marker,
                    linestyle=line,
                )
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
                right.plot(
                    *zip(*points),
                    label=label,
                    color=color,
                    marker=marker,
                    linestyle=line,
                )
        ms = sorted({r["m"] for r in lp_m})
        right.set_xscale("log", base=2)
        right.set_yscale("log")
        right.set_xticks(ms)
        right.set_xticklabels([str(v) for v in ms])
        right.set_xlabel("subsequence length m")
        right.set_ylabel("time (s, log)")
        right.set_title(
            f"lp, random DNA, {suite.settings['grid_mib']} MiB, k = {PLOT_K}"
        )
        right.grid(True, which="both", alpha=0.3)
        right.legend(fontsize=8)
        for axis in (left, right):
            plain_numbers(axis)
        figure.tight_layout()
        figure.savefig(folder / "scaling.png", dpi=90)
        plt.close(figure)


def write_outputs(suite, info: dict, publish: bool) -> None:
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
