"""The benchmark suite's configuration: its modes, goals and folders, and the log."""

from __future__ import annotations

import time
from pathlib import Path

import data

HERE = Path(__file__).resolve().parent
RESULTS_DIR = HERE / "results"
FIGURES_DIR = HERE / "figures"
MIB = data.MIB

MODES = {
    "quick": dict(
        grid_mib=2,
        ms=[8, 32, 128],
        ks=[0, 2, 8],
        rule=dict(least=2, most=5),
        scaling_mib=[2, 4, 8, 16],
        extra_lp_ms=[],
        dense_mib=1,
        kmers=200,
        regex_seconds=0.1,
        goal_mib=16,
        memory_plain=False,
    ),
    "full": dict(
        grid_mib=16,
        ms=[8, 16, 32, 64, 128],
        ks=[0, 1, 2, 4, 8],
        rule=dict(least=3, most=12),
        scaling_mib=[16, 32, 64, 128, 256],
        extra_lp_ms=[256],
        dense_mib=4,
        kmers=1000,
        regex_seconds=0.3,
        goal_mib=16,
        memory_plain=True,
    ),
}
QUICK_NOTE = (
    "quick run: its grid inputs (2 MiB) fit in the CPU's caches, so its throughputs "
    "are above those of a full run (16 MiB, from memory)"
)
PLOT_K = 2  # the k of the throughput plot and the peer columns
MEMORY_MIB = 256
READ_PATTERN_AT = (
    24_000  # the adapter-sized pattern: 20 genome bases from here, so reads hit it
)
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
READ_GOAL = (
    2000,
    150,
    20,
    2,
    1.15,
    1.0,
)  # calls, read length, m, k, bar, goal (time ratio)
MEMORY_GOAL = (16.0, 4.0)  # MiB beyond the input: bar, goal


def log(message: str) -> None:
    print(f"[{time.perf_counter() - STARTED:7.1f}s] {message}", flush=True)


STARTED = time.perf_counter()
