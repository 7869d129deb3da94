"""Run by the benchmark suite in a child process: the peak resident size of one
find over a sequence file, before and after, as one JSON line.

    python memory_probe.py PLAIN_DIR MODULE FUNCTION PATH SIZE M K
"""

import importlib
import json
import sys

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
pattern = sequence[4096 : 4096 + int(m)]
try:
    with open("/proc/self/clear_refs", "w") as clear:
        clear.write("5")  # resets the peak RSS to the current RSS
    reset = True
except OSError:
    reset = False
before = status()
starts = function(pattern, sequence, int(k))
after = status()
print(
    json.dumps(
        dict(
            rss_before=before["VmRSS"],
            hwm_before=before["VmHWM"],
            hwm_after=after["VmHWM"],
            reset=reset,
            starts=len(starts),
            input=len(sequence),
        )
    )
)
