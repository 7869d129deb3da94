"""The rows of `korvane search` written line by line with f-strings and json.dumps, the
names escaped by `name_text`: the reference that the native formatter (korvane._rows,
korvane._engine.format_hits and format_counts) is held to byte for byte."""

import json
from collections.abc import Iterable, Sequence
from typing import Any

from korvane._output import Hit, text_of


def name_text(name: str | bytes) -> str:
    """A name as every column holds it: its bytes (a str's UTF-8 with surrogateescape),
    each valid UTF-8 character as it is, and each control byte, DEL, the backslash and
    each byte that is no UTF-8 as \\xNN."""
    data = name if isinstance(name, bytes) else name.encode("utf-8", "surrogateescape")
    out = []
    for char in data.decode("utf-8", "surrogateescape"):
        code = ord(char)
        if 0xDC80 <= code <= 0xDCFF:  # a byte that is no UTF-8
            out.append(f"\\x{code - 0xDC00:02x}")
        elif code < 0x20 or code == 0x7F or char == "\\":
            out.append(f"\\x{code:02x}")
        else:
            out.append(char)
    return "".join(out)


class Formatter:
    """Lines of one output format. Coordinates: TSV 1-based inclusive, BED and JSON 0-based
    half-open."""

    def __init__(self, kind: str, count: bool = False) -> None:
        self.kind = kind
        self.count = count

    def header(self) -> str:
        if self.kind != "tsv":
            return ""
        if self.count:
            return "record\tpattern\tstrand\tcount\n"
        return "record\tpattern\tstrand\tstart\tend\tmismatches\tmatched\n"

    def hits(self, rows: Iterable[Hit]) -> str:
        rows = [
            h._replace(record=name_text(h.record), pattern=name_text(h.pattern))
            for h in rows
        ]
        if self.kind == "tsv":
            return "".join(
                f"{h.record}\t{h.pattern}\t{h.strand}\t{h.start + 1}\t{h.end}\t"
                f"{h.mismatches}\t{text_of(h.matched)}\n"
                for h in rows
            )
        if self.kind == "bed":
            return "".join(
                f"{h.record}\t{h.start}\t{h.end}\t{h.pattern}\t{h.mismatches}\t"
                f"{h.strand}\n"
                for h in rows
            )
        return "".join(
            json.dumps(
                {
                    "record": h.record,
                    "pattern": h.pattern,
                    "strand": h.strand,
                    "start": h.start,
                    "end": h.end,
                    "mismatches": h.mismatches,
                    "matched": text_of(h.matched),
                },
                ensure_ascii=False,
                separators=(",", ":"),
            )
            + "\n"
            for h in rows
        )

    def counts(
        self, record: str, names: Sequence[str], strands: Sequence[str], counts: Any
    ) -> str:
        lines = []
        record = name_text(record)
        names = [name_text(name) for name in names]
        strands = [name_text(strand) for strand in strands]
        for p, name in enumerate(names):
            for s, strand in enumerate(strands):
                n = int(counts[p, s])
                if self.kind == "tsv":
                    lines.append(f"{record}\t{name}\t{strand}\t{n}\n")
                else:
                    lines.append(
                        json.dumps(
                            {
                                "record": record,
                                "pattern": name,
                                "strand": strand,
                                "count": n,
                            },
                            ensure_ascii=False,
                            separators=(",", ":"),
                        )
                        + "\n"
                    )
        return "".join(lines)


# Names as they come from files and arguments: tabs, quotes, backslashes, every control
# character, non-ASCII, characters JSON may leave as they are (U+2028, DEL), and the
# surrogate escapes of bytes that are no UTF-8.
AWKWARD = [
    "\t",
    "\\",
    '"',
    "\x7f",
    "é",
    "\u2028",
    "😀",
    "\udcff",
    "\udc80",
    " ",
    "/",
    "{",
]
AWKWARD += [chr(c) for c in range(0x20)]


def random_name(rng):
    if rng.random() < 0.2:  # a name read from a file that is no UTF-8
        raw = bytes(rng.randrange(256) for _ in range(rng.randrange(1, 12)))
        return raw.decode("utf-8", "surrogateescape")
    return "".join(
        rng.choice(AWKWARD) if rng.random() < 0.3 else rng.choice("ACGTrx:|_1")
        for _ in range(rng.randrange(0, 10))
    )
