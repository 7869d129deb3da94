"""Child process of test_interrupts: a search in which every window is a hit
(`MIB` MiB of text), started after printing "searching"; on KeyboardInterrupt
it prints "interrupted at T", T its monotonic clock (the parent's too)."""

import sys
import time

import korvane

mib, threads = int(sys.argv[1]), int(sys.argv[2])
text = b"A" * (mib << 20)
print("searching", flush=True)
try:
    korvane.find(
        b"AAAAAAAA", text, 0, threads=threads, algorithm="lp", return_mismatches=True
    )
except KeyboardInterrupt:
    print(f"interrupted at {time.monotonic():.6f}", flush=True)
    raise
print("finished", flush=True)
