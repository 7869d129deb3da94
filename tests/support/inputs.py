"""The buffer kinds every search accepts, made from bytes, and texts with hits
placed where chunk edges fall."""

import array
import mmap
import random

import numpy as np


def _mmap(data: bytes) -> mmap.mmap:
    """An anonymous map holding the bytes (which must not be empty: no map is)."""
    mapped = mmap.mmap(-1, len(data))
    mapped.write(data)
    return mapped


def _numpy_slice(data: bytes) -> np.ndarray:
    wide = np.frombuffer(b"##" + data + b"##", dtype=np.uint8).copy()
    return wide[2 : 2 + len(data)]


# kind -> maker; each keeps the bytes as they are, without a copy at search time
KINDS = {
    "bytes": bytes,
    "bytearray": bytearray,
    "memoryview-slice": lambda data: memoryview(b"##" + data + b"##")[
        2 : 2 + len(data)
    ],
    "mmap": _mmap,
    "array-B": lambda data: array.array("B", data),
    "array-b": lambda data: array.array("b", data),
    "numpy-uint8": lambda data: np.frombuffer(data, dtype=np.uint8).copy(),
    "numpy-int8": lambda data: np.frombuffer(data, dtype=np.int8).copy(),
    "numpy-slice": _numpy_slice,
}


def dna(length: int, seed: int) -> bytes:
    return bytes(random.Random(seed).choices(b"ACGT", k=length))


def planted_text(pattern: bytes, length: int, seed: int) -> bytes:
    """Random DNA with copies of the pattern (some with one or two changed
    bytes) at the ends, side by side and overlapping."""
    rng = random.Random(seed)
    text = bytearray(dna(length, seed))
    m = len(pattern)

    def place(at: int, changes: int) -> None:
        copy = bytearray(pattern)
        for q in rng.sample(range(m), min(changes, m)):
            copy[q] = ord(rng.choice("ACGT".replace(chr(copy[q]), "")))
        text[at : at + m] = copy

    for at, changes in [
        (0, 0),
        (length - m, 1),
        (m, 0),
        (2 * m, 2),
        (2 * m + m // 2, 1),
    ]:
        place(at, changes)
    for _ in range(length // (4 * m)):
        place(rng.randrange(length - m), rng.randrange(3))
    return bytes(text)
