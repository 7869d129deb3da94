"""The four functions against the plain-Python model: exact lists, order and
repetitions included, over alphabets of 1, 2, 4 and 256 symbols, planted near
matches and lengths on both sides of the vector widths."""

import random

import pytest
from hypothesis import given
from hypothesis import strategies as st

from korvane_functions import WIDTH_LENGTHS, check_against_model

ALPHABET_SIZES = [1, 2, 4, 256]


def alphabet(rng, size):
    return bytes(rng.sample(range(256), size))


def with_differences(rng, subsequence, count, symbols):
    """A copy of subsequence differing from it in exactly count positions."""
    window = bytearray(subsequence)
    for position in rng.sample(range(len(window)), count):
        choices = [b for b in symbols if b != window[position]] or [
            b for b in range(256) if b != window[position]
        ]
        window[position] = rng.choice(choices)
    return window


def planted_case(rng, alphabet_size, m, n, k, plant_count):
    """Random subsequence and sequence, with near matches of exactly k and k + 1
    differences planted without overlap, half the time one at the last alignment.
    Returns the inputs and the planted (start, differences) pairs."""
    symbols = alphabet(rng, alphabet_size)
    subsequence = bytes(rng.choices(symbols, k=m))
    sequence = bytearray(rng.choices(symbols, k=n))
    plants = []
    slots = []
    free_end = n
    if n >= m and plant_count and rng.random() < 0.5:
        slots.append(n - m)
        free_end = n - m
    cursor = 0
    while len(slots) < plant_count and cursor + m <= free_end:
        start = cursor + rng.randrange(min(2 * m, free_end - m - cursor) + 1)
        slots.append(start)
        cursor = start + m
    for start in slots:
        differences = rng.choice([k, k + 1])
        if differences > m:
            continue
        sequence[start : start + m] = with_differences(
            rng, subsequence, differences, symbols
        )
        plants.append((start, differences))
    return subsequence, bytes(sequence), plants


def check_planted(subsequence, sequence, k, plants):
    lp = check_against_model(subsequence, sequence, k)
    for start, differences in plants:
        assert (start in lp) is (differences <= k), (start, differences)


@st.composite
def k_for(draw, m):
    return draw(st.integers(0, max(0, m - 1)) | st.integers(0, m + 2))


@given(
    alphabet_size=st.sampled_from(ALPHABET_SIZES),
    m=st.sampled_from(WIDTH_LENGTHS) | st.integers(1, 200),
    tail=st.sampled_from([*WIDTH_LENGTHS, 0, 255, 256, 257, -1])
    | st.sampled_from(["short", "long"]),
    k_kind=st.sampled_from(["below m"] * 4 + ["0", "m - 1", "m", "m + 1"]),
    plant_count=st.sampled_from(range(9)),
    seed=st.integers(0, 2**32 - 1),
)
def test_planted_near_matches(alphabet_size, m, tail, k_kind, plant_count, seed):
    rng = random.Random(seed)
    k = {"below m": rng.randrange(m), "0": 0, "m - 1": m - 1, "m": m, "m + 1": m + 1}[
        k_kind
    ]
    # n - m: a length around the vector widths, or a random short or long one
    if tail == "short":
        extra = rng.randrange(300)
    elif tail == "long":
        extra = rng.randrange(300, 4000)
    else:
        extra = tail
    subsequence, sequence, plants = planted_case(
        rng, alphabet_size, m, max(0, m + extra), k, plant_count
    )
    check_planted(subsequence, sequence, k, plants)


@given(data=st.data())
def test_short_inputs(data):
    # Drawn byte by byte, so that a failure shrinks to a small example.
    symbols = data.draw(
        st.sampled_from([b"a", b"ab", b"\x00\xffab", bytes(range(256))])
    )
    subsequence = data.draw(
        st.lists(st.sampled_from(symbols), min_size=1, max_size=12).map(bytes)
    )
    sequence = data.draw(st.lists(st.sampled_from(symbols), max_size=60).map(bytes))
    k = data.draw(k_for(len(subsequence)))
    check_against_model(subsequence, sequence, k)


@pytest.mark.parametrize("m", WIDTH_LENGTHS)
def test_width_sweep(m):
    """Every m and tail length around the vector widths, with matches at the
    first and last alignment and a k + 1 near miss in between."""
    rng = random.Random(m)
    for extra in [0, 1, 2, *WIDTH_LENGTHS, 255, 256, 257]:
        n = m + extra
        for k in sorted({0, 1, m // 3, m - 1, m}):
            symbols = alphabet(rng, 2)
            subsequence = bytes(rng.choices(symbols, k=m))
            sequence = bytearray(rng.choices(symbols, k=n))
            plants = [(n - m, k)]
            if n >= 2 * m:
                plants.append((0, k))
            if n >= 3 * m and k < m:
                plants.append((m, k + 1))
            for start, differences in plants:
                sequence[start : start + m] = with_differences(
                    rng, subsequence, min(differences, m), symbols
                )
            check_planted(subsequence, bytes(sequence), k, plants)
