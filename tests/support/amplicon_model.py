"""A plain model of in-silico PCR, from its description: for each record and pair, every
window of the opening primer (the forward one on '+', the reverse one on '-') within k
mismatches, every window of the closing primer's reverse complement within k, each with
its 3' end's last n bases matching; every combination where the two do not overlap and
the product's size (end - start) lies within the bounds is a product."""

from rule_model import matches, reverse_complement


def dna(length, rng):
    return bytes(rng.choice(b"ACGT") for _ in range(length))


def mutated(primer, changes, rng):
    """The primer with `changes` substitutions, none in its last three bases."""
    out = bytearray(primer)
    for at in rng.sample(range(len(primer) - 3), changes):
        out[at] = rng.choice([b for b in b"ACGT" if b != out[at]])
    return bytes(out)


def primer_hits(primer, text, k, exact=(0, 0), **rule):
    """(start, mismatches) of every window of `primer` within k mismatches whose
    positions exact[0]:exact[1] all match."""
    m = len(primer)
    found = []
    for start in range(len(text) - m + 1):
        window = text[start : start + m]
        same = [matches(p, t, **rule) for p, t in zip(primer, window)]
        if not all(same[exact[0] : exact[1]]):
            continue
        mismatches = same.count(False)
        if mismatches <= k:
            found.append((start, mismatches))
    return found


def products(
    records, pairs, k, exact_3prime=0, min_size=0, max_size=4000, sequence=False, **rule
):
    """Products as (record, pair, strand, start, end, forward_mm, reverse_mm, sequence)
    tuples, per record by start, end, pair index and strand ('+' first)."""
    rows = []
    n = exact_3prime
    for name, text in records:
        found = []
        for index, (pair, forward, reverse) in enumerate(pairs):
            for strand, opener, closer in (
                ("+", forward, reverse),
                ("-", reverse, forward),
            ):
                closing = reverse_complement(closer)
                opens = primer_hits(
                    opener, text, k, (len(opener) - n, len(opener)), **rule
                )
                closes = primer_hits(closing, text, k, (0, n), **rule)
                for start, open_mm in opens:
                    for at, close_mm in closes:
                        end = at + len(closer)
                        if (
                            start + len(opener) > at
                            or not min_size <= end - start <= max_size
                        ):
                            continue
                        mm = (
                            (open_mm, close_mm)
                            if strand == "+"
                            else (close_mm, open_mm)
                        )
                        text_read = None
                        if sequence:
                            text_read = text[start:end]
                            if strand == "-":
                                text_read = reverse_complement(text_read)
                        found.append(
                            (
                                (start, end, index, strand),
                                (name, pair, strand, start, end, *mm, text_read),
                            )
                        )
        rows.extend(row for _, row in sorted(found))
    return rows
