"""A sequence longer than 4 GiB: near matches planted past 2**31 and past 2**32, and
none before, come back with their true start indices from all four functions."""

import sys

import pytest

from korvane_functions import find_lp, find_ngrams, has_lp, has_ngrams
from model import group_by_piece, lp_starts

SUBSEQUENCE = b"ACGTTGCA"  # no zero byte: the zero background never matches
OTHER = b"TTAGGCAT"  # planted past 2**32 only
K = 2
FIRST = 2**31 + 1001
SECOND = 2**32 + 2003
LENGTH = 2**32 + 4099


def with_differences(positions):
    window = bytearray(SUBSEQUENCE)
    for position in positions:
        window[position] = ord("N")
    return bytes(window)


# Exact, exactly K and K + 1 differences, an overlapping pair, and a match at a
# run's edge, separated by zeros.
PLANTED = b"\x00".join(
    [
        SUBSEQUENCE,
        with_differences([0, 7]),
        with_differences([1, 3, 5]),
        SUBSEQUENCE[:4] + SUBSEQUENCE + SUBSEQUENCE[4:],
        with_differences([6]),
    ]
)
PLANTED_OTHER = b"\x00" + OTHER + b"\x00"


def mem_available():
    try:
        with open("/proc/meminfo") as meminfo:
            for line in meminfo:
                if line.startswith("MemAvailable:"):
                    return int(line.split()[1]) * 1024
    except OSError:
        pass
    return 0


@pytest.mark.long_input
@pytest.mark.skipif(sys.maxsize < 2**33, reason="needs a 64-bit interpreter")
@pytest.mark.skipif(mem_available() < 6 * 2**30, reason="needs 6 GiB of free memory")
def test_sequence_longer_than_4_gib():
    # Zero-filled pieces cost no resident memory until read; the join writes the
    # whole sequence once.
    after_first = FIRST + len(PLANTED)
    after_second = SECOND + len(PLANTED) + len(PLANTED_OTHER)
    sequence = b"".join(
        [
            bytes(FIRST),
            PLANTED,
            bytes(SECOND - after_first),
            PLANTED,
            PLANTED_OTHER,
            bytes(LENGTH - after_second),
        ]
    )
    assert len(sequence) == LENGTH

    def matches_near(subsequence, start, end):
        low, high = start - len(subsequence), end + len(subsequence)
        return [low + s for s in lp_starts(subsequence, sequence[low:high], K)]

    lp = matches_near(SUBSEQUENCE, FIRST, after_first) + matches_near(
        SUBSEQUENCE, SECOND, SECOND + len(PLANTED)
    )
    assert len(lp) == 8 and lp[0] > 2**31 and lp[4] > 2**32
    other = matches_near(OTHER, SECOND + len(PLANTED), after_second)
    assert other == [SECOND + len(PLANTED) + 1]

    # Results are asserted from names alone: a failure report that showed the
    # sequence would print 4 GiB.
    ngrams = find_ngrams(SUBSEQUENCE, sequence, K)
    ngrams_expected = group_by_piece(SUBSEQUENCE, sequence, K, lp)
    assert ngrams == ngrams_expected
    ngrams_other = find_ngrams(OTHER, sequence, K)
    ngrams_other_expected = group_by_piece(OTHER, sequence, K, other)
    assert ngrams_other == ngrams_other_expected
    found_other = has_ngrams(OTHER, sequence, K)
    assert found_other is True
    found_absent = has_ngrams(b"GGGGCCCC", sequence, 0)
    assert found_absent is False
    # The scalar rolling counter reads every byte m times: keep these few.
    lp_found = find_lp(SUBSEQUENCE, sequence, K)
    assert lp_found == lp
    found_other = has_lp(OTHER, sequence, K)
    assert found_other is True
