"""How the benchmark suite times a call: one repeat rule for every call, and
the spread of each call's times."""

from __future__ import annotations

import gc
import math
import time
from dataclasses import dataclass


@dataclass
class RepeatRule:
    """How often every timed call runs: at least `least` rounds, then more until
    its two best times agree within `agreement` (a fraction of the best), at most
    `most` rounds. If they still disagree, up to `series` - 1 more series of
    `most` rounds follow, each after a pause of `pause_seconds` (a neighbour's
    burst of work on a shared machine outlasts a series of short calls). A call
    whose two best still disagree is unsteady: its figure is withheld from the
    tables and plots (results.json keeps it, with its spread). A call shorter
    than `sample_seconds` runs back to back within a round until the round lasts
    about that long, and the round's time is the mean of its calls: a single
    millisecond-long call is at the mercy of one scheduler tick."""

    least: int
    most: int
    agreement: float = 0.10
    sample_seconds: float = 0.03
    series: int = 3
    pause_seconds: float = 1.0
    most_calls_per_sample: int = 64


RULE = RepeatRule(least=3, most=12)

# (what, call name, spread) of every timed call: spread is how far the second
# best time lies above the best, as a fraction of it.
SPREADS: list = []
# The spread of each call of the latest time_rounds, by call name: the rows a
# section records from those times carry theirs.
_last_spreads: dict = {}


def spread_of(times: list) -> float:
    first, second = sorted(times)[:2]
    return (second - first) / first if first > 0 else 0.0


def time_rounds(calls: dict, first_check=None, what: str = "") -> dict:
    """Minimum time of each call over interleaved rounds (RULE), every other round
    in reverse order so that no call always runs on the caches another left. The
    first round's results go to `first_check` before any later round runs."""
    times = {name: [] for name in calls}
    per_sample = dict.fromkeys(calls, 1)
    order = list(calls.items())
    for round_index in range(RULE.most * RULE.series):
        if round_index and round_index % RULE.most == 0:
            time.sleep(RULE.pause_seconds)
        results = {}
        for name, call in order if round_index % 2 == 0 else order[::-1]:
            repeats = per_sample[name]
            gc.collect()
            gc.disable()
            try:
                started = time.perf_counter()
                for _ in range(repeats):
                    result = call()
                elapsed = (time.perf_counter() - started) / repeats
            finally:
                gc.enable()
            times[name].append(elapsed)
            if round_index == 0:
                per_sample[name] = calls_per_sample(elapsed)
                if first_check is not None:
                    results[name] = result
            del result
        if round_index == 0 and first_check is not None:
            first_check(results)
        del results
        if round_index + 1 >= RULE.least and all(
            spread_of(t) <= RULE.agreement for t in times.values()
        ):
            break
    _last_spreads.clear()
    for name, t in times.items():
        _last_spreads[name] = spread_of(t)
        SPREADS.append((what, name, spread_of(t)))
    return {name: min(t) for name, t in times.items()}


def last_spread(name=None) -> float:
    """The spread of call `name` in the latest time_rounds; with no name or a name
    it did not time, the largest of them (a figure made from all of its calls)."""
    if name in _last_spreads:
        return _last_spreads[name]
    return max(_last_spreads.values(), default=0.0)


def is_unsteady(row: dict) -> bool:
    """Whether a recorded row's figure came from times that disagree beyond the rule."""
    spread = row.get("spread")
    return spread is not None and spread > RULE.agreement


def calls_per_sample(seconds: float) -> int:
    """How many back-to-back calls make one timed sample of a call taking `seconds`."""
    if seconds <= 0:
        return RULE.most_calls_per_sample
    return max(
        1, min(RULE.most_calls_per_sample, math.ceil(RULE.sample_seconds / seconds))
    )


def call_name(name) -> str:
    """A timed call's name: a string, or a tuple such as (module, algorithm)."""
    return " ".join(name) if isinstance(name, (list, tuple)) else str(name)


def unsteady() -> list:
    return [entry for entry in SPREADS if entry[2] > RULE.agreement]
