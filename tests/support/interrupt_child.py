"""Child process of test_interrupts: runs a search of 20 s or more, printing
"searching" first, and reports how it ended."""

import sys
import time

import korvane
from long_search import long_search_arguments

path = sys.argv[1]
pattern, text, k = long_search_arguments(40)
search = {"find": korvane.find, "count": korvane.count, "contains": korvane.contains}[
    path
]
print("searching", flush=True)
started = time.monotonic()
try:
    search(pattern, text, k, threads=int(sys.argv[2]), algorithm="lp")
except KeyboardInterrupt:
    # The next call works.
    assert korvane.find(b"GT", b"ACGTGT", 0).tolist() == [2, 4]
    print(f"interrupted after {time.monotonic() - started:.2f}", flush=True)
    raise
print("finished", flush=True)
