"""Reads a memcheck log.

valgrind_report.py involving LOG       prints each error or leak record that
                                       has a frame in either module; exit 1 if any
valgrind_report.py suppressions LOG    turns the log of a --gen-suppressions=all
                                       run into a suppression file on stdout
"""

import re
import sys
from pathlib import Path

# Frames kept per suppression: enough to name the interpreter's own site, few
# enough that the same site reached by another call chain matches too.
FRAMES_KEPT = 4


def error_blocks(text):
    """Each error or leak record: the lines from its headline to the blank line."""
    blocks, current = [], []
    for line in text.splitlines():
        body = re.sub(r"^==\d+== ?", "", line)
        if body.strip() == "":
            if current:
                blocks.append(current)
            current = []
        elif current or re.match(
            r"(Invalid|Conditional|Use of|Syscall|Mismatched|"
            r"Source and|Argument|\d[\d,]* bytes in)",
            body,
        ):
            current.append(body)
    if current:
        blocks.append(current)
    return blocks


def involving(log):
    found = [
        b
        for b in error_blocks(Path(log).read_text())
        if any(re.search(r"_korvane|_engine|korvane::", line) for line in b)
    ]
    for block in found:
        print("\n".join(block), end="\n\n")
    return 1 if found else 0


def suppressions(log):
    seen, out = set(), []
    for block in re.findall(r"^\{\n(.*?)\n\}$", Path(log).read_text(), re.S | re.M):
        lines = [line.strip() for line in block.splitlines()[1:]]  # drop the name
        kind, rest = lines[0], lines[1:]
        extra = [line for line in rest if line.startswith("match-leak-kinds")]
        frames = [line for line in rest if line.startswith(("fun:", "obj:", "..."))][
            :FRAMES_KEPT
        ]
        key = (kind, *extra, *frames)
        if key in seen:
            continue
        seen.add(key)
        name = f"interpreter-{len(out) + 1}"
        out.append("{\n   " + "\n   ".join((name, *key)) + "\n}")
    print("# The interpreter's own memcheck reports, from a run of")
    print("# tests/support/harness.py memcheck --without-module (.ci/valgrind.sh")
    print("# --make-suppressions writes this file anew).")
    print("\n".join(out))
    return 0


if __name__ == "__main__":
    mode, log = sys.argv[1], sys.argv[2]
    sys.exit({"involving": involving, "suppressions": suppressions}[mode](log))
