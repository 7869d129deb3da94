"""The hardening harness's table of korvane._engine (harness.py): every path
through the engine, inline and through threads, and malloc failing under a low
address-space limit. Uses the engine alone (no numpy), so that a debug
interpreter with the engine built against its headers can run it too."""

import array
import operator
import sys

from harness import Call, Limit, Table, limit_address_space, load_engine

LONG = bytes(range(128))  # m = 128
TEXT = b"\x00" * 300 + LONG + b"\x01" * 300 + LONG
REPEATS = b"ab" * 600
DNA = b"ACGTTGCAACGT" * 60
K = int("1000")  # not a cached small int
COMPLEMENT = bytes.maketrans(b"ACGTN", b"TGCAN")

# chunk sizes: 0 runs one inline chunk for these small texts, 7 forces
# threads and merging
CHUNKS = (0, 7)
# the text in one thread, and in parts of 5 bytes on 3 threads
SPLITS = [(f"threads {t} part {p}", t, p) for t, p in ((1, 0), (3, 5))]


def calls():
    engine = load_engine()
    table = []

    def add(name, function, *arguments, error=None, **keywords):
        # The same search in one inline chunk and in tiny chunks on threads.
        twin = name.replace(" chunk 7", " chunk 0") if " chunk 7" in name else None
        table.append(
            Call(name, function, arguments, keywords, error, same_as=twin, sweep=True)
        )

    for chunk in CHUNKS:
        # "auto" picks one of the two; its own path is the choice, run inline
        for algorithm in ("lp", "ngrams", "auto") if chunk == 0 else ("lp", "ngrams"):
            for label, (pattern, text, k) in {
                "hits": (LONG, TEXT, 3),
                "repeats": (b"abab", REPEATS, 1),
                "no hit": (b"qqqq", REPEATS, 1),
                "k >= m": (b"abab", REPEATS, K),
                "n < m": (LONG, b"abc", 0),
                "empty text": (b"ab", b"", 0),
            }.items():
                common = (pattern, text, k, 3, algorithm, "exact")
                tag = f"{algorithm} {label} chunk {chunk}"
                add(f"find {tag}", engine.find, *common, False, chunk)
                if label in ("hits", "repeats", "k >= m"):
                    add(f"find mismatches {tag}", engine.find, *common, True, chunk)
                add(f"count {tag}", engine.count, *common, chunk)
                add(f"contains {tag}", engine.contains, *common, chunk)
        for label in ("degenerate", "ignore_case"):
            common = (b"NCGTTG", DNA, 1, 2, "auto", label)
            add(f"find {label} chunk {chunk}", engine.find, *common, True, chunk)
            add(f"count {label} chunk {chunk}", engine.count, *common, chunk)
        # bases: one pattern, then a set through the shared table
        # over the text mapped to base letters, and one of single scans
        add(
            f"find bases chunk {chunk}",
            engine.find,
            b"NCGTTg",
            DNA,
            1,
            2,
            "auto",
            "bases",
            True,
            chunk,
        )
        add(
            f"count bases chunk {chunk}",
            engine.count,
            b"ACGUTG",
            DNA,
            1,
            2,
            "auto",
            "bases",
            chunk,
        )
        shared = engine.PatternSet(
            [DNA[i : i + 24] for i in (0, 7, 19, 30)] + [b"ACGN" * 6], 2, rule="bases"
        )
        add(
            f"set bases find chunk {chunk}",
            shared.find,
            DNA + b"N" * 30 + DNA.lower(),
            3,
            True,
            chunk,
        )
        add(f"set bases count chunk {chunk}", shared.count, DNA, 3, chunk)
        prepared = engine.PatternSet([b"ACGT", b"TTGCA", LONG[:40]], 1)
        add(f"set find chunk {chunk}", prepared.find, DNA, 3, False, chunk)
        add(f"set find mismatches chunk {chunk}", prepared.find, DNA, 3, True, chunk)
        add(f"set count chunk {chunk}", prepared.count, DNA, 3, chunk)
        add(f"set contains chunk {chunk}", prepared.contains, DNA, 3, chunk)
        add(f"set no hit chunk {chunk}", prepared.contains, b"\x00" * 300, 3, chunk)
        # the neighbourhood table (pieces under 8 bases, past 32 bases), with exact
        # regions (a PAM on both strands) and without, under the exact and the
        # degenerate rule
        guides = [DNA[i : i + 34] for i in range(0, 200, 9)]
        neighbours = engine.PatternSet(guides, 5)
        add(
            f"set neighbourhood find chunk {chunk}",
            neighbours.find,
            DNA,
            3,
            True,
            chunk,
        )
        # the short-pattern bitmap (up to 32 bases, few mismatches), case-blind
        short = engine.PatternSet(
            [DNA[i : i + 20] for i in range(0, 200, 9)], 2, rule="ignore_case"
        )
        add(
            f"set short bitmap find chunk {chunk}",
            short.find,
            DNA.lower(),
            3,
            True,
            chunk,
        )
        guide = DNA[:17] + b"N" + DNA[18:20]
        pam = engine.PatternSet(
            [guide, guide.translate(COMPLEMENT)[::-1]],
            4,
            rule="degenerate",
            exact=[(17, 20), (0, 3)],
        )
        add(f"set exact find chunk {chunk}", pam.find, DNA, 3, True, chunk)
        add(f"set exact count chunk {chunk}", pam.count, DNA, 3, chunk)
    add(
        "set build", engine.PatternSet, [b"ab", bytearray(b"cd")], 1, rule="ignore_case"
    )
    add(
        "set build degenerate",
        engine.PatternSet,
        [b"ACGT", b"NNRY"],
        K,
        rule="degenerate",
    )
    add(
        "set build bases",
        engine.PatternSet,
        [DNA[:30], DNA[3:33], DNA[9:39], DNA[20:50], b"x"],
        1,
        rule="bases",
    )
    add(
        "set memory_bytes",
        operator.attrgetter("memory_bytes"),
        engine.PatternSet([b"ab"], 0),
    )
    add("kernel", engine.kernel)
    add("kernels", engine.kernels)
    add("keep_freed_blocks", engine.keep_freed_blocks)
    add(
        "memoryview and array",
        engine.count,
        memoryview(DNA)[3:50],
        array.array("B", DNA),
        2,
        None,
        "lp",
        "exact",
        0,
    )

    good = (b"ab", TEXT, 1, 2, "lp", "exact", 0)
    errors = {
        "str pattern": ((("ab", *good[1:])), TypeError),
        "str text": (((*good[:1], "abc", *good[2:])), TypeError),
        "no buffer": (((*good[:1], 12, *good[2:])), TypeError),
        "strided": (((*good[:1], memoryview(TEXT)[::2], *good[2:])), TypeError),
        "wide items": (((*good[:1], array.array("i", [1, 2]), *good[2:])), TypeError),
        "bool k": (((*good[:2], True, *good[3:])), TypeError),
        "negative k": (((*good[:2], -K, *good[3:])), ValueError),
        "threads 0": (((*good[:3], 0, *good[4:])), ValueError),
        "bad algorithm": (((*good[:4], "fast", *good[5:])), ValueError),
        "empty pattern": (((b"", *good[1:])), ValueError),
        "bad code": (((b"ACXT", *good[1:5], "degenerate", 0)), ValueError),
        "ngrams with a rule": (
            ((b"ACGT", TEXT, 1, 2, "ngrams", "ignore_case", 0)),
            ValueError,
        ),
        "unknown rule": (((*good[:5], "fuzzy", 0)), ValueError),
        "rule not a str": (((*good[:5], True, 0)), TypeError),
        "too few arguments": ((good[:3]), TypeError),
    }
    for label, (arguments, error) in errors.items():
        add(f"count {label}", engine.count, *arguments, error=error)
        add(f"contains {label}", engine.contains, *arguments, error=error)
        add(
            f"find {label}",
            engine.find,
            *arguments[:6],
            False,
            *arguments[6:],
            error=error,
        )
    add("set empty pattern", engine.PatternSet, [b"ab", b""], 1, error=ValueError)
    add("set str pattern", engine.PatternSet, [b"ab", "cd"], 1, error=TypeError)
    add(
        "set bad code",
        engine.PatternSet,
        [b"ACGT", b"AXG"],
        1,
        rule="degenerate",
        error=ValueError,
    )
    add("set not a sequence", engine.PatternSet, 5, 1, error=TypeError)
    add(
        "set unknown rule",
        engine.PatternSet,
        [b"ACGT"],
        1,
        rule="fuzzy",
        error=ValueError,
    )
    add("set str text", engine.PatternSet([b"ab"], 0).count, "ab", error=TypeError)
    add(
        "set strategies",
        operator.attrgetter("strategies"),
        engine.PatternSet([b"ab"] * 3, 0),
    )
    for label, exact, error in (
        ("outside", [(0, 1), (2, 5)], ValueError),
        ("reversed", [(0, 1), (2, 1)], ValueError),
        ("too few", [(0, 1)], ValueError),
        ("not a pair", [(0, 1), 3], TypeError),
        ("str bound", [(0, 1), ("a", 2)], TypeError),
        ("not a sequence", 5, TypeError),
    ):
        add(
            f"set exact {label}",
            engine.PatternSet,
            [b"ACGT", b"ACG"],
            1,
            exact=exact,
            error=error,
        )

    # copy_sequence: a record's lines (CRLF too) into a buffer, in one thread and in
    # parts of 5 bytes on threads; stopped by a header, a full buffer, a binary byte
    lines = b">r\n" + b"ACGT\r\nAC\n" * 40 + b">s\nAC\x00"
    for tag, threads, part in SPLITS:
        add(
            f"copy_sequence to a header {tag}",
            engine.copy_sequence,
            lines,
            3,
            bytearray(400),
            0,
            True,
            threads,
            part,
        )
        add(
            f"copy_sequence full {tag}",
            engine.copy_sequence,
            lines,
            3,
            bytearray(90),
            2,
            True,
            threads,
            part,
        )
        add(
            f"copy_sequence binary {tag}",
            engine.copy_sequence,
            memoryview(lines),
            len(lines) - 3,
            bytearray(9),
            0,
            False,
            threads,
            part,
        )
    good_copy = (lines, 0, bytearray(8), 0, True, 1, 0)
    copy_errors = {
        "str source": ("ab", *good_copy[1:]),
        "read-only dest": (*good_copy[:2], b"dest", *good_copy[3:]),
        "start past the end": (*good_copy[:1], len(lines) + 1, *good_copy[2:]),
        "dest_start past the end": (*good_copy[:3], 9, *good_copy[4:]),
        "threads 0": (*good_copy[:5], 0, *good_copy[6:]),
        "negative part": (*good_copy[:6], -K),
    }
    for label, arguments in copy_errors.items():
        error = TypeError if label in ("str source", "read-only dest") else ValueError
        add(f"copy_sequence {label}", engine.copy_sequence, *arguments, error=error)
    add(
        "copy_sequence too few arguments",
        engine.copy_sequence,
        lines,
        0,
        error=TypeError,
    )

    # scan_fasta: records searched where they lie, whole and in parts of 5 bytes on
    # threads (parts inside header lines, windows across parts); a stretch that ends in a
    # header line; binary data; without the matched text
    scanner = engine.PatternSet([b"ACGT", b"TTGCA", LONG[:40]], 1)
    records = (
        b">a x\n" + b"ACGTT\r\nGCAT\n" * 20 + b">b\n>c " + b"n" * 30 + b"\n" + DNA[:200]
    )
    for tag, threads, part in SPLITS:
        add(
            f"scan_fasta {tag}",
            scanner.scan_fasta,
            records,
            0,
            len(records),
            0,
            threads=threads,
            part_size=part,
        )
        add(
            f"scan_fasta into a header {tag}",
            scanner.scan_fasta,
            records,
            0,
            275,
            0,
            threads=threads,
            part_size=part,
        )
        add(
            f"scan_fasta binary {tag}",
            scanner.scan_fasta,
            records + b"\x80",
            30,
            len(records) + 1,
            7,
            threads=threads,
            part_size=part,
            want_text=False,
        )
        add(
            f"scan_fasta raw {tag}",
            scanner.scan_fasta,
            records + b"\x80\0",
            3,
            len(records) + 1,
            9,
            threads=threads,
            part_size=part,
            raw=True,
        )
    for label, arguments, error in (
        ("str text", ("ab", 0, 1, 0), TypeError),
        (
            "begin past the end",
            (records, len(records) + 1, len(records) + 1, 0),
            ValueError,
        ),
        ("end before begin", (records, 5, 4, 0), ValueError),
        ("negative offset", (records, 0, 4, -1), ValueError),
        ("too few arguments", (records, 0), TypeError),
    ):
        add(f"scan_fasta {label}", scanner.scan_fasta, *arguments, error=error)

    # format_hits, format_counts: rows with names to escape (one held as surrogate escapes)
    # and texts of every byte, in a small batch and in one large enough to release the lock
    names = ["r\t1", 'q"\\\x01\u00e9', b"raw\xff", "\udcff\udc80"]
    for rows in (7, 4100):
        column = lambda values: array.array("q", values)  # noqa: E731
        starts = [i * 3 for i in range(rows)]
        spans = [i % 5 for i in range(rows)]
        hit_columns = (
            column([i % 4 for i in range(rows)]),
            column([i % 2 for i in range(rows)]),
            column([(i // 2) % 2 for i in range(rows)]),
            column(starts),
            column([s + n for s, n in zip(starts, spans)]),
            column([K] * rows),
            bytes(i % 256 for i in range(sum(spans))),
        )
        for kind in ("tsv", "bed", "jsonl"):
            add(
                f"format_hits {kind} {rows} rows",
                engine.format_hits,
                kind,
                names,
                ("p", "p\\2"),
                *hit_columns,
            )
        add(
            f"format_hits into a bytearray {rows} rows",
            engine.format_hits,
            "jsonl",
            names,
            ("p",),
            *hit_columns[:1],
            column([0] * rows),
            *hit_columns[2:],
            bytearray(9),
        )
        for kind in ("tsv", "jsonl"):
            add(
                f"format_counts {kind} {rows} records",
                engine.format_counts,
                kind,
                "count",
                [names[i % 4] for i in range(rows)],
                ["p", "q\t"],
                ("+", "-"),
                column(list(range(rows * 4))),
                0,
            )
            add(
                f"format_counts {kind} summary {rows} files, mismatch columns",
                engine.format_counts,
                kind,
                "summary",
                [names[i % 4] for i in range(rows)],
                ["p"],
                ("+",),
                column(list(range(rows * 5))),
                3,
            )
    add(
        "format_hits with a file and sequences",
        engine.format_hits,
        "jsonl",
        names,
        ("p", "p\\2"),
        *hit_columns,
        None,
        "f\t1",
        (b"ACGT", "\udcff"),
    )
    for name in (*names, "plain", b""):
        add(f"escape_name {name!r}", engine.escape_name, name)
    add("escape_name not a name", engine.escape_name, 5, error=TypeError)
    add(
        "escape_name lone surrogate",
        engine.escape_name,
        "\ud800",
        error=UnicodeEncodeError,
    )
    one = array.array("q", [0])
    good_hits = ("tsv", names, ["p"], one, one, one, one, one, one, b"")
    for label, arguments, error in (
        ("bad kind", ("csv", *good_hits[1:]), ValueError),
        ("names not a sequence", (*good_hits[:1], 5, *good_hits[2:]), TypeError),
        (
            "name neither str nor bytes",
            (*good_hits[:2], [1], *good_hits[3:]),
            TypeError,
        ),
        (
            "lone surrogate name",
            (*good_hits[:1], ["\ud800"], *good_hits[2:]),
            UnicodeEncodeError,
        ),
        (
            "wide column",
            (*good_hits[:3], array.array("i", [0]), *good_hits[4:]),
            TypeError,
        ),
        (
            "short column",
            (*good_hits[:4], array.array("q"), *good_hits[5:]),
            ValueError,
        ),
        (
            "bad record",
            (*good_hits[:3], array.array("q", [9]), *good_hits[4:]),
            ValueError,
        ),
        (
            "texts too short",
            (*good_hits[:7], array.array("q", [3]), *good_hits[8:]),
            ValueError,
        ),
        ("too few arguments", good_hits[:5], TypeError),
    ):
        add(f"format_hits {label}", engine.format_hits, *arguments, error=error)
    add(
        "format_hits out not a bytearray",
        engine.format_hits,
        *good_hits,
        b"",
        error=TypeError,
    )
    add(
        "format_counts into a bytearray",
        engine.format_counts,
        "tsv",
        "count",
        ["r"],
        ["p"],
        ["+"],
        one,
        0,
        bytearray(),
    )
    for label, kind, lines, columns, error in (
        ("bed", "bed", "count", 0, ValueError),
        ("unknown lines", "tsv", "x", 0, ValueError),
        ("wrong length", "tsv", "summary", 0, ValueError),
        ("negative columns", "tsv", "count", -1, ValueError),
    ):
        add(
            f"format_counts {label}",
            engine.format_counts,
            kind,
            lines,
            ["r"],
            ["p"],
            ["+"],
            one,
            columns,
            error=error,
        )
    add("row_header tsv", engine.row_header, "tsv")
    add("row_header summary", engine.row_header, "jsonl", "summary", 4)
    add("row_header bed count", engine.row_header, "bed", "count", error=ValueError)

    # order_hits, count_hits: a stretch's hits of two patterns on both strands put in
    # row order with their texts ('-' ones reverse-complemented), windows one after
    # another or in a block, uint32 columns as a scan gives them; small and large
    # enough to release the lock
    for rows in (7, 4100):
        column = lambda values: array.array("q", values)  # noqa: E731
        slots = column([(i * 7) % 3 for i in range(rows)])
        sets = [(i * 5) % 4 for i in range(rows)]
        lengths = column([3, 5])
        starts = column([(i * 11) % 97 for i in range(rows)])
        block = DNA * (1 + rows // 60)
        for order in ("start", "pattern"):
            add(
                f"order_hits {order} {rows} rows, windows in a block",
                engine.order_hits,
                order,
                2,
                b"\x00\x01",
                lengths,
                slots,
                column(sets),
                starts,
                column([i % 4 for i in range(rows)]),
                block,
                column([(i * 13) % 600 for i in range(rows)]),
                1000,
                (1, 2),
            )
        one_after_another = (
            "start",
            2,
            b"\x00\x01",
            lengths,
            slots,
            array.array("I", sets),
            starts,
            array.array("I", [K % 7] * rows),
            (b"ACGU" * rows * 5)[: sum((3, 5)[p % 2] for p in sets)],
            None,
        )
        add(
            f"order_hits {rows} rows, windows one after another, uint32 columns",
            engine.order_hits,
            *one_after_another,
            1 << 16,
            (),
        )
        # Planned, in batches of 1000 rows, each written on its own.
        planned = (*one_after_another, 1000, (), True)
        add(f"order_hits planned {rows} rows", engine.order_hits, *planned)
        ordered = engine.order_hits(*planned)
        for batch in range(min(2, len(ordered[1]) // 6)):
            add(
                f"ordered_rows {rows} rows batch {batch}",
                engine.ordered_rows,
                ordered[2],
                batch,
            )
        add(
            f"ordered_rows {rows} rows past the batches",
            engine.ordered_rows,
            ordered[2],
            len(ordered[1]),
            error=IndexError,
        )
        # The same batches formatted straight from the plan, names to escape, a file
        # and the patterns' sequences; names that do not fit the batch.
        batch_names = [names[:1] * int(ordered[1][3] - ordered[1][2])]
        for kind in ("tsv", "bed", "jsonl"):
            add(
                f"format_planned {kind} {rows} rows",
                engine.format_planned,
                kind,
                ordered[2],
                0,
                *batch_names,
                ("p\x01", "q"),
                bytearray(),
                "f\\ile",
                (b"ACG", "TTGCA"),
            )
        add(
            f"format_planned {rows} rows, too few names",
            engine.format_planned,
            "tsv",
            ordered[2],
            0,
            (),
            ("p", "q"),
            bytearray(),
            error=ValueError,
        )
        add(
            f"count_hits {rows} rows",
            engine.count_hits,
            slots,
            array.array("I", sets),
            3,
            2,
            2,
        )
        add(
            f"count_hits {rows} rows by mismatch count",
            engine.count_hits,
            slots,
            array.array("I", sets),
            3,
            2,
            2,
            array.array("I", [K % 7] * rows),
            7,
        )
    hit = array.array("q", [0])
    good_order = ("start", 1, b"\x01", array.array("q", [2]), hit, hit, hit, hit, b"AC")
    for label, arguments, error in (
        ("bad order", ("end", *good_order[1:], None, 9, ()), ValueError),
        (
            "pattern past the set",
            (*good_order[:5], array.array("q", [1]), *good_order[6:], None, 9, ()),
            ValueError,
        ),
        (
            "window past the text",
            (*good_order, array.array("q", [1]), 9, ()),
            ValueError,
        ),
        ("cuts not ints", (*good_order, None, 9, ("x",)), TypeError),
        ("too few arguments", good_order, TypeError),
    ):
        add(f"order_hits {label}", engine.order_hits, *arguments, error=error)
    add("count_hits record past the records", engine.count_hits, hit, hit, 0, 1, 1,
        error=ValueError)  # fmt: skip
    return table


def address_space():
    """Searches whose result (8 bytes a hit) cannot be had under a low RLIMIT_AS:
    the result block, the workers' buffers, the threads give MemoryError; counts,
    with no per-hit data, fit with or without threads to be had; the call after
    the failures works."""
    engine = load_engine()
    hits = 16 << 20
    text = b"a" * hits
    prepared = engine.PatternSet([b"a", b"aa"], 0)
    # Worker threads first, while there is room: their stacks and the C
    # library's per-thread heaps stay for the threads of later calls. (Past
    # that, the C library ends the process when it cannot set up a new
    # thread's thread-local storage; no program can catch that.)
    engine.count(b"a", text, 0, 4, "lp", "exact", 1 << 20)
    # Room for the interpreter, the texts and the workers, not for 8 bytes a hit.
    lift = limit_address_space(4 * hits)
    set_counts = b"".join(n.to_bytes(8, sys.byteorder) for n in (hits, hits - 1))
    table = []
    for chunk in (0, 1 << 20):
        for threads in (1, 4):
            tag = f"{threads} threads, chunk {chunk}"
            lp = (b"a", text, 0, threads, "lp", "exact", True, chunk)
            ngrams = (b"aa", text, 0, threads, "ngrams", "exact", False, chunk)
            table += [
                Call(f"find lp {tag}", engine.find, lp, error=MemoryError),
                Call(f"find ngrams {tag}", engine.find, ngrams, error=MemoryError),
                Call(
                    f"set find {tag}",
                    prepared.find,
                    (text, threads, False, chunk),
                    error=MemoryError,
                ),
                Call(
                    f"count {tag}",
                    engine.count,
                    (b"a", text, 0, threads, "lp", "exact", chunk),
                    answer=lambda: hits,
                ),
                Call(
                    f"set count {tag}",
                    prepared.count,
                    (text, threads, chunk),
                    answer=lambda: set_counts,
                ),
            ]

    def after():
        lift()
        starts, _ = engine.find(b"a", text, 0, 4, "lp", "exact", False, 0)
        if len(starts) != hits:
            return f"the call after the failures found {len(starts)} starts"
        return None

    return table, after


TABLE = Table(
    "korvane._engine",
    calls,
    repeats=20,
    debug_repeats=200,
    limits=(Limit("results", address_space),),
)
