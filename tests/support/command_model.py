"""What `korvane search` should print, written from the command's description: every window
of every record that differs from the pattern (or, on '-', from its reverse complement) in
at most k positions, ordered by record, then start, pattern and strand ('+' first), or with
order="pattern" by record, then pattern, strand and start."""

from rule_model import IUPAC

PAIRS = "AT CG GC TA UA RY YR SS WW KM MK BV VB DH HD NN"
COMPLEMENT = {}
for pair in PAIRS.split():
    COMPLEMENT[pair[0]] = pair[1]
    COMPLEMENT[pair[0].lower()] = pair[1].lower()


def reverse_complement(data: bytes) -> bytes:
    """Complement of IUPAC codes, case kept, other bytes unchanged; then reversed. Bytes
    with U and no T are RNA, whose A pairs with U."""
    rna = b"U" in data.upper() and b"T" not in data.upper()
    complement = {**COMPLEMENT, "A": "U", "a": "u"} if rna else COMPLEMENT
    return bytes(ord(complement.get(chr(b), chr(b))) for b in reversed(data))


def _base(byte: int):
    base = chr(byte).upper().replace("U", "T")
    return base if base in "ACGT" else None


def same(
    pattern_byte: int,
    text_byte: int,
    degenerate: bool,
    ignore_case: bool,
    bases: bool = False,
) -> bool:
    if bases:
        return _base(pattern_byte) is not None and _base(pattern_byte) == _base(
            text_byte
        )
    if degenerate:
        base = chr(text_byte).upper().replace("U", "T")
        return base in "ACGT" and base in IUPAC[chr(pattern_byte).upper()]
    if ignore_case:
        return chr(pattern_byte).lower() == chr(text_byte).lower()
    return pattern_byte == text_byte


def hits(
    records,
    patterns,
    k,
    strands=("+", "-"),
    degenerate=False,
    ignore_case=False,
    bases=False,
    pam=b"",
    pam_5prime=False,
    order="start",
):
    """Rows (record, pattern, strand, start, end, mismatches, matched), 0-based half-open.
    With a PAM, each pattern is guide + PAM (PAM + guide when 5'), the PAM's positions
    must match (IUPAC) and the pattern is read as IUPAC codes."""
    rows = []
    degenerate = degenerate or bool(pam)
    for record, sequence in records:
        found = []
        for number, (name, guide) in enumerate(patterns):
            pattern = (pam + guide if pam_5prime else guide + pam) if pam else guide
            m = len(pattern)
            fixed = set(range(len(pam)) if pam_5prime else range(len(guide), m))
            for strand in strands:
                query = pattern if strand == "+" else reverse_complement(pattern)
                held = fixed if strand == "+" else {m - 1 - i for i in fixed}
                for start in range(len(sequence) - m + 1):
                    window = sequence[start : start + m]
                    missed = [
                        i
                        for i, (p, t) in enumerate(zip(query, window))
                        if not same(p, t, degenerate, ignore_case, bases)
                    ]
                    mismatches = len(missed)
                    if mismatches <= k and not held.intersection(missed):
                        matched = (
                            window if strand == "+" else reverse_complement(window)
                        )
                        key = (number, strands.index(strand), start)
                        found.append(
                            (
                                key if order == "pattern" else key[2:] + key[:2],
                                (
                                    record,
                                    name,
                                    strand,
                                    start,
                                    start + m,
                                    mismatches,
                                    matched,
                                ),
                            )
                        )
        rows.extend(row for _, row in sorted(found, key=lambda item: item[0]))
    return rows


def counts(records, patterns, k, strands=("+", "-"), columns=0, **rule):
    """Rows (record, pattern, strand, count) for every record, pattern and strand; with
    `columns`, then the counts of hits with exactly 0, 1, ... columns - 1 mismatches."""
    found = hits(records, patterns, k, strands, **rule)
    rows = []
    for record, _ in records:
        for name, _ in patterns:
            for strand in strands:
                mine = [r[5] for r in found if r[:3] == (record, name, strand)]
                rows.append(
                    (
                        record,
                        name,
                        strand,
                        len(mine),
                        *tuple(mine.count(m) for m in range(columns)),
                    )
                )
    return rows
