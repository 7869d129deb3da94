"""The rows of `korvane search` as its Python formatter wrote them, line by line with
f-strings and json.dumps: the reference that the native formatter (korvane._rows,
korvane._engine.format_hits and format_counts) is held to byte for byte."""

import json
from collections.abc import Iterable, Sequence
from typing import Any

from korvane._output import Hit, text_of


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
