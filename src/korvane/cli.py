"""The `korvane` command: near-match search of files (FASTA, FASTQ or raw bytes)."""

from __future__ import annotations

import contextlib
import gc
import io
import os
import signal
import sys
import time
from collections.abc import Iterator, Sequence
from types import SimpleNamespace

# The command does no linear algebra, but numpy's BLAS threads, started when numpy loads,
# spin on every CPU for a while after it, beside the search's own threads: the search of a
# GiB took twice as long. So the command keeps BLAS to one thread, unless told otherwise.
if "numpy" not in sys.modules:
    os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import korvane
from korvane import _engine
from korvane._output import Output
from korvane._pattern_checks import query_warnings
from korvane._progress import Progress
from korvane._query import (
    COMMAND,
    DEFAULT_CHUNK_SIZE,
    Pattern,
    Query,
    QueryError,
    Rule,
    build,
)
from korvane._readers import (
    InputError,
    check_readable,
    read_patterns,
)
from korvane._rows import COUNT_FORMATS, FORMATS
from korvane._run import Run, search_paths
from korvane._sinks import RowSink, Sink, SummarySink
from korvane._strands import PatternSearch
from korvane._typing_lite import TYPE_CHECKING, Any, cast

if TYPE_CHECKING:
    import argparse
    from typing import NoReturn, TextIO, Union

    # What the command's functions read the options from.
    _Options = Union[argparse.Namespace, SimpleNamespace]

_DESCRIPTION = """\
Search FASTA, FASTQ or any files for every window that differs from a pattern in at
most K bytes (substitutions only).

Coordinates: a hit covers [start, end) of the record as given, on either strand; TSV
prints it 1-based and inclusive (start+1 .. end), BED and JSON 0-based half-open. A
reverse-strand hit is a hit of the pattern's reverse complement: its start and end are
positions on the given (forward) sequence, and 'matched' is that window reverse-
complemented, i.e. the text read on the '-' strand. A palindromic pattern hits both
strands at one position and is reported once per strand.

Rows come in input order of records, then by start, then pattern order, then strand ('+'
first): the order of a sorted BED file, written as the search goes, in bounded memory.
--order pattern gives each record's rows by pattern, then strand, then start instead.
Exit status: 0 when any hit was found, 1 when none, 2 on an error, 130 when
interrupted.
"""

_SIZE_UNITS = {"": 1, "k": 2**10, "m": 2**20, "g": 2**30, "t": 2**40}


def _type_error(message: str) -> Exception:
    """argparse's error for a word that is no value of its option (argparse is loaded
    only for such a line)."""
    from argparse import ArgumentTypeError

    return ArgumentTypeError(message)


def _non_negative(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        value = -1
    if value < 0:
        raise _type_error(f"must be a non-negative integer, not {text!r}")
    return value


def _positive(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        value = 0
    if value < 1:
        raise _type_error(f"must be a positive integer, not {text!r}")
    return value


def _seconds(text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        value = -1.0
    if not 0 < value < float("inf"):
        raise _type_error(f"must be a positive number of seconds, not {text!r}")
    return value


def _size(text: str) -> int:
    import re

    match = re.fullmatch(r"\s*(\d+)\s*([kmgt]?)(i?b)?\s*", text, re.IGNORECASE)
    if not match or int(match.group(1)) < 1:
        raise _type_error(
            f"must be a positive size such as 65536, 64K, 128M or 1G, not {text!r}"
        )
    return int(match.group(1)) * _SIZE_UNITS[match.group(2).lower()]


# -o, as every subcommand writes its file (the `Output` of the search).
_OUTPUT_FILE = (
    ("-o", "--output"),
    dict(
        metavar="FILE",
        help="write to FILE (replaced only when the run succeeds; compressed when "
        "named .gz, .bz2, .xz or .zst; '-': standard output)",
    ),
)

# `korvane search`'s options, group by group in the order of its help, as add_argument
# takes them: (flags, keywords); a list in a group is a mutually exclusive group. Both
# argparse's parser (build_parser) and the direct reading of a plain line
# (_plain_search) are made from it.
_SEARCH_OPTIONS: list[tuple[str, list[Any]]] = [
    (
        "patterns",
        [
            (
                ("-p", "--pattern"),
                dict(
                    action="append",
                    default=[],
                    metavar="PATTERN",
                    help="a pattern, named by itself (repeatable)",
                ),
            ),
            (
                ("-f", "--patterns-file"),
                dict(
                    action="append",
                    default=[],
                    metavar="PATTERNS_FILE",
                    help="FASTA file of patterns (named by their headers' first word), or "
                    "one pattern a line (repeatable)",
                ),
            ),
            (
                ("-m", "--max-mismatches"),
                dict(
                    type=_non_negative,
                    default=0,
                    metavar="K",
                    help="most mismatching positions a hit may have (default 0)",
                ),
            ),
            (
                ("--degenerate",),
                dict(
                    action="store_true",
                    help="patterns hold IUPAC codes (N, R, Y, ...) matching the bases they "
                    "stand for; text bytes other than A, C, G, T, U match nothing",
                ),
            ),
            (
                ("--bases",),
                dict(
                    action="store_true",
                    help="patterns and text are read as bases (A, C, G, T, U as T, either "
                    "case); N and every other byte on either side match nothing, as read "
                    "aligners count mismatches",
                ),
            ),
            (
                ("-i", "--ignore-case"),
                dict(action="store_true", help="letters match without regard to case"),
            ),
            (
                ("--pam",),
                dict(
                    metavar="SEQ",
                    help="IUPAC sequence appended 3' of every pattern that must match "
                    "exactly (e.g. NGG); the pattern's own positions allow K mismatches, "
                    "patterns are read as IUPAC codes (as --degenerate) and hits cover "
                    "pattern + PAM",
                ),
            ),
            (
                ("--pam-5prime",),
                dict(
                    action="store_true",
                    help="the --pam sequence stands 5' of every pattern (e.g. TTTV)",
                ),
            ),
        ],
    ),
    (
        "input",
        [
            (
                ("files",),
                dict(
                    nargs="*",
                    metavar="FILE",
                    help="FASTA or FASTQ files, plain or gzip/bzip2/xz/zstd (detected from "
                    "the content); none or '-': standard input",
                ),
            ),
            (
                ("--raw",),
                dict(
                    action="store_true",
                    help="search each file as one byte string (record: the file name; "
                    "forward strand only)",
                ),
            ),
            (
                ("--strand",),
                dict(
                    choices=("both", "forward", "reverse"),
                    default=None,
                    help="strands searched in FASTA/FASTQ (default both)",
                ),
            ),
            (
                ("--chunk-size",),
                dict(
                    type=_size,
                    default=DEFAULT_CHUNK_SIZE,
                    metavar="SIZE",
                    help="a longer record is searched in pieces of this many bytes that "
                    "overlap by the longest pattern's length - 1; it bounds memory "
                    f"(default {DEFAULT_CHUNK_SIZE // 2**20}M)",
                ),
            ),
        ],
    ),
    (
        "output",
        [
            _OUTPUT_FILE,
            (
                ("--format",),
                dict(
                    choices=FORMATS,
                    default="tsv",
                    help="tsv (default; header line, 1-based inclusive), bed (BED6, "
                    "0-based half-open, score = mismatches), jsonl (0-based half-open)",
                ),
            ),
            (
                ("--order",),
                dict(
                    choices=("start", "pattern"),
                    default="start",
                    help="rows of a record by start, then pattern, then strand (default), "
                    "or by pattern, then strand, then start",
                ),
            ),
            (
                ("-c", "--count"),
                dict(
                    action="store_true",
                    help="one line per record, pattern and strand with its number of hits "
                    "(for reads, --summary gives the totals)",
                ),
            ),
            [
                (
                    ("-H", "--with-filename"),
                    dict(
                        dest="filename",
                        action="store_true",
                        default=None,
                        help="a file column before the record in TSV and JSON lines, also for one "
                        "file (default: when more than one file is searched)",
                    ),
                ),
                (
                    ("--no-filename",),
                    dict(
                        dest="filename",
                        action="store_false",
                        help="no file column, whatever the number of files",
                    ),
                ),
            ],
            (
                ("--records",),
                dict(
                    action="store_true",
                    help="write, instead of rows, every record with a hit, byte for byte as it "
                    "was read (with -c or --summary: how many, per file)",
                ),
            ),
            (
                ("-v", "--invert-match"),
                dict(
                    action="store_true",
                    help="with --records: the records without any hit",
                ),
            ),
            (
                ("--summary",),
                dict(
                    action="store_true",
                    help="one line per file, pattern and strand: its hits and the records "
                    "with a hit (how many reads hold an adapter, say)",
                ),
            ),
            (
                ("--per-pattern",),
                dict(
                    action="store_true",
                    help="with -c or --summary: one line per pattern, its strands summed "
                    "(strand column: both), as guide tools show off-targets",
                ),
            ),
        ],
    ),
    (
        "running",
        [
            (
                ("-j", "--threads"),
                dict(
                    type=_positive,
                    default=None,
                    metavar="N",
                    help="threads of the search (default: every CPU this process may use)",
                ),
            ),
            [
                (
                    ("--progress",),
                    dict(
                        dest="progress",
                        action="store_true",
                        default=None,
                        help="show a progress bar on standard error (default: only when "
                        "it is a terminal)",
                    ),
                ),
                (("--no-progress",), dict(dest="progress", action="store_false")),
            ],
            (
                ("-q", "--quiet"),
                dict(
                    action="store_true",
                    help="print no warnings (errors are still printed)",
                ),
            ),
            (
                ("--stats",),
                dict(
                    action="store_true",
                    help="print records, bytes, hits, seconds and GB/s to standard error",
                ),
            ),
            (
                ("--scheduler",),
                dict(
                    metavar="ADDRESS|local:N",
                    help="search on a Dask cluster (needs korvane's Dask support)",
                ),
            ),
            (
                ("--dask-timeout",),
                dict(
                    type=_seconds,
                    default=60.0,
                    metavar="SECONDS",
                    help="with --scheduler: fail the run once the cluster has had no "
                    "workers for this long (default 60)",
                ),
            ),
        ],
    ),
]


def _plain_search(argv: Sequence[str]) -> SimpleNamespace | None:
    """The options of a `korvane search` line as argparse gives them, read without
    loading argparse (a tenth of a small search's start-up), or None for any line that is
    not plain: only the table's own flags, each value the next word (none starting with
    '-' but '-' itself), the files side by side, no option of a mutually exclusive group
    beside another, every value valid. argparse reads every other line (help, --version,
    an abbreviation, --flag=value, an error) and words its messages."""
    if not argv or argv[0] != "search":
        return None
    options: dict[str, Any] = {"command": "search"}
    flags: dict[str, tuple[str, dict[str, Any], int | None]] = {}
    positional = ""
    for _, entries in _SEARCH_OPTIONS:
        for entry in entries:
            for names, keywords in entry if isinstance(entry, list) else [entry]:
                action = keywords.get("action", "store")
                long = [name for name in names if name.startswith("--")]
                dest = keywords.get("dest") or (long or names)[0].lstrip("-")
                dest = dest.replace("-", "_")
                default = keywords.get("default", action == "store_false" or None)
                if action == "store_true" and "default" not in keywords:
                    default = False
                if isinstance(default, str) and "type" in keywords:
                    default = keywords["type"](default)  # as argparse does
                options.setdefault(
                    dest, list(default) if action == "append" else default
                )
                if not names[0].startswith("-"):
                    positional = dest
                    continue
                exclusive = id(entry) if isinstance(entry, list) else None
                flags.update((name, (dest, keywords, exclusive)) for name in names)
    files: list[str] = []
    given: dict[int, str] = {}  # the flag given of each mutually exclusive group
    words = iter(argv[1:])
    after_files = False
    for word in words:
        if not word.startswith("-") or word == "-":
            if after_files:
                return None  # files on both sides of an option: argparse's error
            files.append(word)
            continue
        after_files = bool(files)
        if word not in flags:
            return None
        dest, keywords, exclusive = flags[word]
        if exclusive is not None and given.setdefault(exclusive, word) != word:
            return None
        action = keywords.get("action", "store")
        if action in ("store_true", "store_false"):
            options[dest] = action == "store_true"
            continue
        if action not in ("store", "append") or "nargs" in keywords:
            return None
        text = next(words, None)
        if text is None or (text.startswith("-") and text != "-"):
            return None
        try:
            value = keywords.get("type", str)(text)
        except Exception:  # argparse words it
            return None
        if value not in keywords.get("choices", (value,)):
            return None
        if action == "append":
            options[dest].append(value)
        else:
            options[dest] = value
    options[positional] = files
    return SimpleNamespace(**options)


def _terminal_columns() -> int:
    with contextlib.suppress(ValueError):
        columns = int(os.environ.get("COLUMNS", ""))
        if columns > 0:
            return columns
    try:
        return os.get_terminal_size(sys.__stdout__.fileno()).columns or 80  # type: ignore[union-attr]
    except (AttributeError, ValueError, OSError):  # no standard output, or no terminal
        return 80


def build_parser() -> argparse.ArgumentParser:
    """The command's argparse parser: for help, --version, usage errors and every line
    that _plain_search leaves to it."""
    import argparse

    class _Formatter(argparse.RawDescriptionHelpFormatter):
        """argparse's help layout, told the terminal's width: argparse would import
        shutil (and with it bz2 and lzma) to learn it, for every parser built, help asked
        or not: a tenth of a small search's start-up. The width is found as shutil finds
        it."""

        def __init__(
            self,
            prog: str,
            indent_increment: int = 2,
            max_help_position: int = 24,
            width: int | None = None,
        ) -> None:
            if width is None:
                width = _terminal_columns() - 2
            super().__init__(prog, indent_increment, max_help_position, width)

    class _Parser(argparse.ArgumentParser):
        """Reports a usage error as one line, `korvane: error: ...`, with exit status 2;
        help and --version that cannot be written whole to standard output are an error
        too."""

        def __init__(self, *args: Any, **kwargs: Any) -> None:
            kwargs.setdefault("formatter_class", _Formatter)
            super().__init__(*args, **kwargs)

        def error(self, message: str) -> NoReturn:
            _fail(message)

        def _print_message(self, message: str, file: Any = None) -> None:
            # argparse passes standard output for help and --version (None when it is
            # closed) and ignores a failed write; grep's status for it is 2.
            if not message:
                return
            if file is sys.stderr:
                sys.stderr.write(message)
                return
            if file is None:
                _fail("cannot write standard output: it is closed")
            try:
                file.write(message)
                file.flush()
            except BrokenPipeError:
                raise
            except OSError as error:
                _fail(f"cannot write standard output: {error.strerror or error}")

    parser = _Parser(
        prog="korvane", description="Near-match search under the Hamming distance."
    )
    version = f"korvane {korvane.__version__}"
    parser.add_argument("--version", action="version", version=version)
    commands = parser.add_subparsers(
        dest="command", metavar="COMMAND", parser_class=_Parser
    )
    commands.required = True
    search = commands.add_parser(
        "search",
        help="search files for near matches of patterns",
        description=_DESCRIPTION,
    )
    search.add_argument("--version", action="version", version=version)
    for title, entries in _SEARCH_OPTIONS:
        group = search.add_argument_group(title)
        for entry in entries:
            if isinstance(entry, list):
                exclusive = group.add_mutually_exclusive_group()
                for names, keywords in entry:
                    exclusive.add_argument(*names, **keywords)
            else:
                group.add_argument(*entry[0], **entry[1])
    _add_amplicon_parser(commands)
    return parser


def _fail(message: str) -> NoReturn:
    sys.stderr.write(f"korvane: error: {message}\n")
    sys.stderr.flush()
    raise SystemExit(2)


_AMPLICON_DESCRIPTION = """\
Find the products primer pairs would amplify (in-silico PCR): a product on '+' runs from
a hit of the forward primer to a hit of the reverse primer's reverse complement, the two
not overlapping, on '-' the other way round; every combination of hits within the sizes
is reported. Coordinates as in 'korvane search': TSV 1-based inclusive, BED and JSON
0-based half-open. Exit status: 0 when any product was found, 1 when none, 2 on an error.
"""


def _add_amplicon_parser(commands: Any) -> None:
    amplicon = commands.add_parser(
        "amplicon",
        help="find the products of primer pairs (in-silico PCR)",
        description=_AMPLICON_DESCRIPTION,
    )
    primers = amplicon.add_argument_group("primers")
    primers.add_argument("-F", "--forward", metavar="FWD", help="the forward primer")
    primers.add_argument("-R", "--reverse", metavar="REV", help="the reverse primer")
    primers.add_argument(
        "--pairs",
        metavar="FILE",
        help="primer pairs, one a line: name, forward, reverse, tab-separated",
    )
    primers.add_argument(
        "-m",
        "--max-mismatches",
        type=_non_negative,
        default=0,
        metavar="K",
        help="most mismatching positions in each primer (default 0)",
    )
    primers.add_argument(
        "--exact-3prime",
        type=_non_negative,
        default=0,
        metavar="N",
        help="the last N bases of each primer must match exactly (default 0)",
    )
    primers.add_argument(
        "--min-size",
        type=_non_negative,
        default=0,
        metavar="N",
        help="smallest product, primers included (default 0)",
    )
    primers.add_argument(
        "--max-size",
        type=_positive,
        default=4000,
        metavar="N",
        help="largest product, primers included (default 4000)",
    )
    primers.add_argument(
        "--degenerate",
        action="store_true",
        help="primers hold IUPAC codes matching the bases they stand for",
    )
    primers.add_argument(
        "--bases",
        action="store_true",
        help="primers and text are read as bases; N matches nothing",
    )
    primers.add_argument(
        "-i",
        "--ignore-case",
        action="store_true",
        help="letters match without regard to case",
    )
    amplicon.add_argument(
        "files",
        nargs="*",
        metavar="FILE",
        help="FASTA or FASTQ files, plain or compressed; none or '-': standard input",
    )
    out = amplicon.add_argument_group("output")
    out.add_argument(*_OUTPUT_FILE[0], **_OUTPUT_FILE[1])
    out.add_argument(
        "--format",
        choices=("tsv", "bed", "jsonl"),
        default="tsv",
        help="tsv (default), bed (BED6, score = mismatches of both primers), jsonl",
    )
    out.add_argument(
        "--sequence",
        action="store_true",
        help="add each product's text, read on its strand (TSV and JSON lines)",
    )
    run = amplicon.add_argument_group("running")
    run.add_argument(
        "--chunk-size",
        type=_size,
        default=DEFAULT_CHUNK_SIZE,
        metavar="SIZE",
        help="a longer record is read in pieces of this many bytes "
        f"(default {DEFAULT_CHUNK_SIZE // 2**20}M)",
    )
    run.add_argument(
        "-j",
        "--threads",
        type=_positive,
        default=None,
        metavar="N",
        help="threads of the search (default: every CPU this process may use)",
    )
    run.add_argument("-q", "--quiet", action="store_true", help="print no warnings")


def _amplicon(options: _Options) -> int:
    """`korvane amplicon`: the pairs parsed, the query built and checked by the
    amplicon module, the products written as they are found."""
    from korvane import _amplicon

    if options.pairs is not None:
        if options.forward is not None or options.reverse is not None:
            raise InputError("give -F FWD -R REV or --pairs FILE, not both")
        pairs = _amplicon.read_pairs(options.pairs)
    elif options.forward is None or options.reverse is None:
        raise InputError("give a primer pair: -F FWD -R REV, or --pairs FILE")
    else:
        forward, reverse = os.fsencode(options.forward), os.fsencode(options.reverse)
        name = f"{options.forward}-{options.reverse}"
        pairs = [_amplicon.PrimerPair(name, forward, reverse, "-F -R")]
    try:
        query = _amplicon.AmpliconQuery.build(
            pairs,
            options.max_mismatches,
            exact_3prime=options.exact_3prime,
            min_size=options.min_size,
            max_size=options.max_size,
            rule=Rule.of(
                degenerate=options.degenerate,
                ignore_case=options.ignore_case,
                bases=options.bases,
                spelling=COMMAND,
            ),
            sequence=options.sequence,
            chunk_size=options.chunk_size,
            spelling=COMMAND,
        )
        _amplicon.AmpliconRows.check(options.format, options.sequence)
        search = query.prepare(options.threads)
    except QueryError as error:
        raise InputError(str(error)) from None
    if not options.quiet:
        for message in query.warnings(COMMAND):
            sys.stderr.write(f"korvane: warning: {message}\n")
        sys.stderr.flush()
    paths = options.files or ["-"]
    for path in paths:
        check_readable(path)
    _refuse_input_as_output(options, paths)
    output = Output(options.output)
    rows = _amplicon.AmpliconRows(options.format, output.write, options.sequence)
    try:
        found = _amplicon.write_amplicons(
            _amplicon.find_amplicons(query, paths, search=search), rows
        )
        output.commit()
    except BaseException:
        output.discard()
        raise
    return 0 if found else 1


def _patterns(options: _Options) -> list[Pattern]:
    """The patterns of -p (each named by itself) and -f, in the order given."""
    entries = [Pattern("", os.fsencode(p), "-p") for p in options.pattern]
    for path in options.patterns_file:
        check_readable(path)
        found = read_patterns(path)
        if not found:
            raise InputError(f"{path}: no patterns in the file")
        entries.extend(found)
    return entries


def _query(options: _Options) -> Query:
    """The query of the command's options, checked (korvane._query)."""
    try:
        rule = Rule.of(
            degenerate=options.degenerate,
            ignore_case=options.ignore_case,
            bases=options.bases,
            spelling=COMMAND,
        )
        return build(
            _patterns(options),
            options.max_mismatches,
            rule=rule,
            strand=options.strand,
            raw=options.raw,
            pam=None if options.pam is None else os.fsencode(options.pam),
            pam_5prime=options.pam_5prime,
            chunk_size=options.chunk_size,
            order=options.order,
            count=options.count or options.summary,
            spelling=COMMAND,
        )
    except QueryError as error:
        raise InputError(str(error)) from None


def _prepare(options: _Options, query: Query) -> PatternSearch:
    try:
        return PatternSearch.of(query, options.threads)
    except ValueError as error:
        raise InputError(str(error)) from None


def _warn(options: _Options, query: Query) -> None:
    """One `korvane: warning:` line per kind of search that cannot mean what it says
    (unless --quiet); the run goes on."""
    if options.quiet:
        return
    for message in query_warnings(query, COMMAND):
        sys.stderr.write(f"korvane: warning: {message}\n")
    sys.stderr.flush()


def _run_dask(
    options: _Options,
    query: Query,
    sink: Sink,
    paths: list[str],
) -> int:
    """Hand the search to the Dask path's runner: `korvane.dask.run_command` writes the
    header and the rows into `sink` and returns the exit status, 0 or 1. (The Dask path
    loads Dask only for a cluster, and words its absence itself.)"""
    from korvane.dask import run_command

    show = sys.stderr.isatty() if options.progress is None else options.progress
    return int(
        run_command(
            query,
            options.scheduler,
            sink,
            paths,
            threads=options.threads,
            progress=show,
            stats=options.stats,
            timeout=options.dask_timeout,
        )
    )


def _refuse_input_as_output(options: _Options, paths: list[str]) -> None:
    """-o naming an input (by any path, or as standard input) would replace it with the
    results once the run succeeds: refused before any work, as grep refuses it."""
    if options.output in (None, "-"):
        return
    try:
        target = os.stat(options.output)
    except OSError:
        return  # not there yet: no input can be it
    inputs = [(path, "standard input" if path == "-" else path) for path in paths]
    inputs += [(path, f"{path} (-f)") for path in getattr(options, "patterns_file", ())]
    if getattr(options, "pairs", None) is not None:
        inputs.append((options.pairs, f"{options.pairs} (--pairs)"))
    for path, label in inputs:
        try:
            status = os.fstat(sys.stdin.fileno()) if path == "-" else os.stat(path)
        except (OSError, ValueError):
            continue  # a URL, or no standard input
        if os.path.samestat(status, target):
            raise InputError(
                f"{label}: input file is also the output (-o {options.output})"
            )


def _search(options: _Options) -> int:
    started = time.perf_counter()
    plain = options.format not in COUNT_FORMATS  # no count lines (BED)
    if options.count and plain:
        raise InputError(
            f"--count has no {options.format.upper()} form; use --format "
            + " or ".join(COUNT_FORMATS)
        )
    if options.summary and (options.count or plain):
        without = [kind for kind in FORMATS if kind not in COUNT_FORMATS]
        raise InputError(
            f"--summary has no {' or '.join(k.upper() for k in without)} form and no "
            f"per-record one; drop --count or --format {' or '.join(without)}"
        )
    if options.per_pattern and (
        not (options.count or options.summary) or options.records
    ):
        raise InputError("--per-pattern needs -c or --summary (of rows, not --records)")
    if options.invert_match and not options.records:
        raise InputError("--invert-match needs --records")
    if options.records:
        _check_records(options)
    with _collector_paused():
        query = _query(options)
        _warn(options, query)
        search = _prepare(options, query)
    paths = options.files or ["-"]
    for path in paths:
        check_readable(path)
    _refuse_input_as_output(options, paths)
    output = Output(options.output)
    if options.records:
        return _records(options, search, query, paths, output)
    with_file = len(paths) > 1 if options.filename is None else options.filename
    # -c and --summary: a column per mismatch count (0, 1, ... K) beside the hits.
    counted = {
        "mismatch_columns": search.mismatch_columns,
        "per_pattern": options.per_pattern,
    }
    sink: Sink = RowSink(
        options.format,
        output.write,
        search.names,
        search.strands,
        count=options.count,
        files=paths if with_file else None,
        sequences=search.patterns,
        **(counted if options.count else {}),
    )
    if options.summary:
        sink = SummarySink(
            options.format, output.write, search.names, search.strands, **counted
        )
    try:
        if options.scheduler:
            status = _run_dask(options, query, sink, paths)
            output.commit()
            return status
        run = Run(search, sink, options.order)
        show = sys.stderr.isatty() if options.progress is None else options.progress
        progress = Progress(paths, show)
        try:
            search_paths(run, paths, query, progress)
        finally:
            progress.close()
        output.commit()
    except BaseException:
        output.discard()
        raise
    if options.stats:
        seconds = time.perf_counter() - started
        rate = run.bytes / seconds / 1e9 if seconds > 0 else 0.0
        sys.stderr.write(
            f"korvane: {run.records} records, {run.bytes} bytes, {run.hits} hits, "
            f"{seconds:.3f} s, {rate:.3f} GB/s\n"
        )
    return 0 if run.hits else 1


@contextlib.contextmanager
def _collector_paused() -> Iterator[None]:
    """The cyclic garbage collector off while the query and its search are made (a set of
    100,000 patterns makes some 400,000 objects, which it would go over again and again,
    a tenth of their making), and what they made set aside from its later rounds: it
    lives as long as the run and holds no cycles."""
    enabled = gc.isenabled()
    gc.disable()
    try:
        yield
    finally:
        gc.freeze()
        if enabled:
            gc.enable()


def _check_records(options: _Options) -> None:
    if options.scheduler:
        raise InputError("--records runs in this process only; drop --scheduler")
    counting = options.count or options.summary
    if counting and options.format not in ("tsv", "jsonl"):
        raise InputError(
            f"--records with -c or --summary has no {options.format.upper()} form; "
            "use --format tsv or jsonl"
        )
    if not counting and options.format != "tsv":
        raise InputError(
            f"--records writes the records as they were read, in no "
            f"{options.format.upper()} form; drop --format (with -c or --summary it "
            "tells how they are counted)"
        )


def _records(
    options: _Options,
    search: PatternSearch,
    query: Query,
    paths: list[str],
    output: Output,
) -> int:
    """--records: the records with a hit (--invert-match: without one) written as they
    were read, or with -c or --summary how many per file."""
    from korvane import _records

    counting = options.count or options.summary
    try:
        files = [
            (path, _records.tally(marks, options.invert_match))
            for path, marks in _records.selected_records(
                search,
                query,
                paths,
                options.invert_match,
                None if counting else output.write,
            )
        ]
        if counting:
            output.write(_records.count_lines(options.format, files))
        output.commit()
    except BaseException:
        output.discard()
        raise
    return 0 if any(records for _, records in files) else 1


class _Terminated(BaseException):
    """SIGTERM or SIGHUP: the run stops as on Ctrl-C (the output's temporary file removed,
    -o left as it was), and the command exits with 128 + the signal's number."""

    def __init__(self, number: int) -> None:
        super().__init__(number)
        self.number = number


def _terminate(number: int, frame: Any) -> None:
    raise _Terminated(number)


class _Diagnostics:
    """Standard error as the command writes to it (errors, warnings, --stats, the progress
    bar): a message that cannot be written (a full device, a closed descriptor, a reader
    gone) is dropped, so that it never changes the exit status. After a failed write the
    descriptor points at /dev/null, so that the interpreter's last flush cannot fail."""

    def __init__(self, stream: TextIO | None) -> None:
        self._stream = stream

    def write(self, text: str) -> int:
        if self._stream is not None:
            try:
                self._stream.write(text)
            except (OSError, ValueError):
                self._silence()
        return len(text)

    def flush(self) -> None:
        if self._stream is not None:
            try:
                self._stream.flush()
            except (OSError, ValueError):
                self._silence()

    def isatty(self) -> bool:
        try:
            return self._stream is not None and self._stream.isatty()
        except (OSError, ValueError):
            return False

    def fileno(self) -> int:
        if self._stream is None:
            raise io.UnsupportedOperation("standard error is closed")
        return self._stream.fileno()

    def __getattr__(self, name: str) -> Any:
        return getattr(self._stream, name)

    def _silence(self) -> None:
        stream, self._stream = self._stream, None
        if stream is not None:
            with contextlib.suppress(OSError, ValueError):
                _point_at_devnull(stream.fileno())


def _point_at_devnull(fd: int) -> None:
    devnull = os.open(os.devnull, os.O_WRONLY)
    if devnull != fd:
        os.dup2(devnull, fd)
        os.close(devnull)


def main(argv: Sequence[str] | None = None) -> int:
    """Entry point of the `korvane` command; returns (and exits with) its exit status."""
    try:
        os.fstat(2)
    except OSError:
        # Closed: /dev/null takes its number, so that no file the run opens (-o's
        # temporary file) can, where a library's message would land in it.
        with contextlib.suppress(OSError):
            _point_at_devnull(2)
    given = sys.stderr
    sys.stderr = cast("TextIO", _Diagnostics(given))
    try:
        status = _status_of(argv)
    finally:
        sys.stderr = given
    sys.exit(status)


def _status_of(argv: Sequence[str] | None) -> int:
    # Ctrl-C must stop a search even when the parent started us with SIGINT ignored.
    signal.signal(signal.SIGINT, signal.default_int_handler)
    for number in (signal.SIGTERM, signal.SIGHUP):
        if (
            signal.getsignal(number) is not signal.SIG_IGN
        ):  # nohup's SIGHUP stays ignored
            signal.signal(number, _terminate)
    # Freed chunk-sized blocks are reused, not unmapped: each new chunk would otherwise
    # cost fresh zeroed pages, which halves the reading speed.
    _engine.keep_freed_blocks()
    status = 2
    try:
        options: _Options | None = _plain_search(sys.argv[1:] if argv is None else argv)
        if options is None:
            options = build_parser().parse_args(argv)
        status = (
            _amplicon(options) if options.command == "amplicon" else _search(options)
        )
    except InputError as error:
        _flush_quietly()
        sys.stderr.write(f"korvane: error: {error}\n")
        status = 2
    except KeyboardInterrupt:
        _flush_quietly()
        sys.stderr.write("Interrupted\n")
        status = 130
    except _Terminated as stop:
        _flush_quietly()
        status = 128 + stop.number
    except BrokenPipeError:
        # The reader of our output went away (`| head`): end quietly, as Python's
        # documentation recommends, so that the interpreter's final flush cannot fail.
        _point_at_devnull(sys.stdout.fileno())
        status = 0
    except SystemExit as exit:
        status = exit.code if isinstance(exit.code, int) else 2
    except MemoryError:
        _flush_quietly()
        sys.stderr.write(f"korvane: error: out of memory ({_LESS_MEMORY})\n")
        status = 2
    except (
        Exception
    ) as error:  # a fault of korvane's own: one line, unless asked for more
        if os.environ.get("KORVANE_TRACEBACK"):
            raise
        _flush_quietly()
        sys.stderr.write(
            f"korvane: error: unexpected {type(error).__name__}: {error} "
            f"(please report it, with KORVANE_TRACEBACK=1's traceback)\n"
        )
        status = 2
    return status


# What an out-of-memory error suggests.
_LESS_MEMORY = "a smaller --chunk-size, fewer threads (-j) or fewer patterns need less"


def _flush_quietly() -> None:
    if sys.stdout is None:  # started with standard output closed
        return
    try:
        sys.stdout.flush()
    except (OSError, ValueError):
        _point_at_devnull(sys.stdout.fileno())
