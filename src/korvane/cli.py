"""The `korvane` command: near-match search of files (FASTA, FASTQ or raw bytes)."""

from __future__ import annotations

import argparse
import contextlib
import ctypes
import os
import re
import signal
import sys
import time
from collections.abc import Sequence
from typing import Any, NoReturn

# The command does no linear algebra, but numpy's BLAS threads, started when numpy loads,
# spin on every CPU for a while after it, beside the search's own threads: the search of a
# GiB took twice as long. So the command keeps BLAS to one thread, unless told otherwise.
if "numpy" not in sys.modules:
    os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import korvane
from korvane._output import Output, SummarySink
from korvane._pattern_checks import pattern_warnings
from korvane._progress import Progress
from korvane._readers import (
    DEFAULT_CHUNK_SIZE,
    InputError,
    PatternEntry,
    check_readable,
    read_patterns,
)
from korvane._rows import COUNT_FORMATS, FORMATS, RowSink
from korvane._run import Run, RunOptions, search_paths
from korvane._strands import STRANDS, PatternSearch, non_iupac_position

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


def _non_negative(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        value = -1
    if value < 0:
        raise argparse.ArgumentTypeError(
            f"must be a non-negative integer, not {text!r}"
        )
    return value


def _positive(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        value = 0
    if value < 1:
        raise argparse.ArgumentTypeError(f"must be a positive integer, not {text!r}")
    return value


def _seconds(text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        value = -1.0
    if not 0 < value < float("inf"):
        raise argparse.ArgumentTypeError(
            f"must be a positive number of seconds, not {text!r}"
        )
    return value


def _size(text: str) -> int:
    match = re.fullmatch(r"\s*(\d+)\s*([kmgt]?)(i?b)?\s*", text, re.IGNORECASE)
    if not match or int(match.group(1)) < 1:
        raise argparse.ArgumentTypeError(
            f"must be a positive size such as 65536, 64K, 128M or 1G, not {text!r}"
        )
    return int(match.group(1)) * _SIZE_UNITS[match.group(2).lower()]


class _Parser(argparse.ArgumentParser):
    """Reports a usage error as one line, `korvane: error: ...`, with exit status 2."""

    def error(self, message: str) -> NoReturn:
        _fail(message)


def _fail(message: str) -> NoReturn:
    sys.stderr.write(f"korvane: error: {message}\n")
    sys.stderr.flush()
    raise SystemExit(2)


def build_parser() -> argparse.ArgumentParser:
    parser = _Parser(
        prog="korvane", description="Near-match search under the Hamming distance."
    )
    parser.add_argument(
        "--version", action="version", version=f"korvane {korvane.__version__}"
    )
    commands = parser.add_subparsers(
        dest="command", metavar="COMMAND", parser_class=_Parser
    )
    commands.required = True
    search = commands.add_parser(
        "search",
        help="search files for near matches of patterns",
        description=_DESCRIPTION,
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )
    what = search.add_argument_group("patterns")
    what.add_argument(
        "-p",
        "--pattern",
        action="append",
        default=[],
        metavar="PATTERN",
        help="a pattern, named by itself (repeatable)",
    )
    what.add_argument(
        "-f",
        "--patterns-file",
        action="append",
        default=[],
        metavar="PATTERNS_FILE",
        help="FASTA file of patterns (named by their headers' first word), or "
        "one pattern a line (repeatable)",
    )
    what.add_argument(
        "-m",
        "--max-mismatches",
        type=_non_negative,
        default=0,
        metavar="K",
        help="most mismatching positions a hit may have (default 0)",
    )
    what.add_argument(
        "--degenerate",
        action="store_true",
        help="patterns hold IUPAC codes (N, R, Y, ...) matching the bases they "
        "stand for; text bytes other than A, C, G, T, U match nothing",
    )
    what.add_argument(
        "--bases",
        action="store_true",
        help="patterns and text are read as bases (A, C, G, T, U as T, either "
        "case); N and every other byte on either side match nothing, as read "
        "aligners count mismatches",
    )
    what.add_argument(
        "-i",
        "--ignore-case",
        action="store_true",
        help="letters match without regard to case",
    )
    what.add_argument(
        "--pam",
        metavar="SEQ",
        help="IUPAC sequence appended 3' of every pattern that must match "
        "exactly (e.g. NGG); the pattern's own positions allow K mismatches, "
        "patterns are read as IUPAC codes (as --degenerate) and hits cover "
        "pattern + PAM",
    )
    what.add_argument(
        "--pam-5prime",
        action="store_true",
        help="the --pam sequence stands 5' of every pattern (e.g. TTTV)",
    )
    inp = search.add_argument_group("input")
    inp.add_argument(
        "files",
        nargs="*",
        metavar="FILE",
        help="FASTA or FASTQ files, plain or gzip/bzip2/xz/zstd (detected from "
        "the content); none or '-': standard input",
    )
    inp.add_argument(
        "--raw",
        action="store_true",
        help="search each file as one byte string (record: the file name; "
        "forward strand only)",
    )
    inp.add_argument(
        "--strand",
        choices=("both", "forward", "reverse"),
        default=None,
        help="strands searched in FASTA/FASTQ (default both)",
    )
    inp.add_argument(
        "--chunk-size",
        type=_size,
        default=DEFAULT_CHUNK_SIZE,
        metavar="SIZE",
        help="a longer record is searched in pieces of this many bytes that "
        "overlap by the longest pattern's length - 1; it bounds memory "
        f"(default {DEFAULT_CHUNK_SIZE // 2**20}M)",
    )
    out = search.add_argument_group("output")
    out.add_argument(
        "-o",
        "--output",
        metavar="FILE",
        help="write to FILE (replaced only when the run succeeds)",
    )
    out.add_argument(
        "--format",
        choices=FORMATS,
        default="tsv",
        help="tsv (default; header line, 1-based inclusive), bed (BED6, "
        "0-based half-open, score = mismatches), jsonl (0-based half-open)",
    )
    out.add_argument(
        "--order",
        choices=("start", "pattern"),
        default="start",
        help="rows of a record by start, then pattern, then strand (default), "
        "or by pattern, then strand, then start",
    )
    out.add_argument(
        "-c",
        "--count",
        action="store_true",
        help="one line per record, pattern and strand with its number of hits "
        "(for reads, --summary gives the totals)",
    )
    out.add_argument(
        "--summary",
        action="store_true",
        help="one line per file, pattern and strand: its hits and the records "
        "with a hit (how many reads hold an adapter, say)",
    )
    run = search.add_argument_group("running")
    run.add_argument(
        "-j",
        "--threads",
        type=_positive,
        default=None,
        metavar="N",
        help="threads of the search (default: every CPU this process may use)",
    )
    progress = run.add_mutually_exclusive_group()
    progress.add_argument(
        "--progress",
        dest="progress",
        action="store_true",
        default=None,
        help="show a progress bar on standard error (default: only when "
        "it is a terminal)",
    )
    progress.add_argument("--no-progress", dest="progress", action="store_false")
    run.add_argument(
        "-q",
        "--quiet",
        action="store_true",
        help="print no warnings (errors are still printed)",
    )
    run.add_argument(
        "--stats",
        action="store_true",
        help="print records, bytes, hits, seconds and GB/s to standard error",
    )
    run.add_argument(
        "--scheduler",
        metavar="ADDRESS|local:N",
        help="search on a Dask cluster (needs korvane's Dask support)",
    )
    run.add_argument(
        "--dask-timeout",
        type=_seconds,
        default=60.0,
        metavar="SECONDS",
        help="with --scheduler: fail the run once the cluster has had no "
        "workers for this long (default 60)",
    )
    return parser


def _check_pam(options: argparse.Namespace) -> bytes:
    """The --pam sequence, checked; b"" without one. A PAM makes the patterns IUPAC codes."""
    if options.pam is None:
        if options.pam_5prime:
            raise InputError("--pam-5prime needs --pam SEQ")
        return b""
    pam = os.fsencode(options.pam)
    if not pam:
        raise InputError("--pam must not be empty")
    bad = non_iupac_position(pam)
    if bad >= 0:
        raise InputError(
            f"--pam {options.pam!r}: byte {pam[bad : bad + 1]!r} at position "
            f"{bad + 1} is not an IUPAC nucleotide code"
        )
    if options.bases:
        raise InputError(
            "--bases and --pam cannot be combined: a PAM reads the patterns as "
            "IUPAC codes, as --degenerate does"
        )
    options.degenerate = True
    return pam


def _load_patterns(options: argparse.Namespace) -> list[PatternEntry]:
    if options.bases and options.degenerate:
        raise InputError(
            "--bases and --degenerate cannot be combined: under --bases N and the "
            "other codes match nothing, under --degenerate they match the bases "
            "they stand for"
        )
    entries = [
        PatternEntry(os.fsdecode(os.fsencode(p)), os.fsencode(p), "-p")
        for p in options.pattern
    ]
    for path in options.patterns_file:
        check_readable(path)
        found = read_patterns(path)
        if not found:
            raise InputError(f"{path}: no patterns in the file")
        entries.extend(found)
    if not entries:
        raise InputError("no pattern given; use -p PATTERN or -f PATTERNS_FILE")
    for entry in entries:
        if not entry.sequence:
            where = (
                "-p ''" if entry.where == "-p" else f"{entry.where} ({entry.name!r})"
            )
            raise InputError(f"empty pattern: {where}")
        if options.degenerate:
            bad = non_iupac_position(entry.sequence)
            if bad >= 0:
                raise InputError(
                    f"pattern {entry.name!r} ({entry.where}): byte "
                    f"{entry.sequence[bad : bad + 1]!r} at position {bad + 1} is "
                    "not an IUPAC nucleotide code"
                )
    return entries


def _strands(options: argparse.Namespace) -> tuple[str, ...]:
    if options.raw:
        if options.strand not in (None, "forward"):
            raise InputError("--raw searches the forward strand only; drop --strand")
        return ("+",)
    return {"both": STRANDS, "forward": ("+",), "reverse": ("-",)}[
        options.strand or "both"
    ]


def _prepare(
    options: argparse.Namespace, entries: list[PatternEntry], pam: bytes = b""
) -> PatternSearch:
    strands = _strands(options)
    if "-" in strands:
        for entry in entries:
            bad = non_iupac_position(entry.sequence)
            if bad >= 0:
                raise InputError(
                    f"pattern {entry.name!r} ({entry.where}) has no reverse complement: byte "
                    f"{entry.sequence[bad : bad + 1]!r} at position {bad + 1} is not a "
                    "nucleotide code; use --strand forward"
                )
    sequences = [e.sequence for e in entries]
    exact: list[tuple[int, int]] = []
    if pam:
        if options.pam_5prime:
            exact = [(0, len(pam)) for _ in sequences]
            sequences = [pam + s for s in sequences]
        else:
            exact = [(len(s), len(s) + len(pam)) for s in sequences]
            sequences = [s + pam for s in sequences]
    try:
        return PatternSearch(
            [e.name for e in entries],
            sequences,
            options.max_mismatches,
            strands=strands,
            degenerate=options.degenerate,
            ignore_case=options.ignore_case,
            bases=options.bases,
            threads=options.threads,
            exact=exact,
        )
    except ValueError as error:
        raise InputError(str(error)) from None


def _warn(options: argparse.Namespace, search: PatternSearch) -> None:
    """One `korvane: warning:` line per search that cannot mean what it says (unless
    --quiet); the run goes on."""
    if options.quiet:
        return
    for message in pattern_warnings(
        search.names,
        search.patterns,
        options.max_mismatches,
        strands=search.strands,
        degenerate=options.degenerate,
        ignore_case=options.ignore_case,
        bases=options.bases,
    ):
        sys.stderr.write(f"korvane: warning: {message}\n")
    sys.stderr.flush()


def _run_dask(
    options: argparse.Namespace,
    run_options: RunOptions,
    sink: RowSink,
    paths: list[str],
) -> int:
    """Hand the search to the Dask path: `korvane.dask.run_command` writes the header and
    the rows into `sink` and returns the exit status, 0 or 1."""
    try:
        from korvane import dask as korvane_dask

        run_command = korvane_dask.run_command
    except (ImportError, AttributeError):
        raise InputError(
            "--scheduler needs korvane's Dask support, which this installation lacks"
        ) from None
    show = sys.stderr.isatty() if options.progress is None else options.progress
    return int(
        run_command(
            run_options,
            options.scheduler,
            sink,
            paths,
            threads=options.threads,
            progress=show,
            stats=options.stats,
            timeout=options.dask_timeout,
        )
    )


def _refuse_input_as_output(options: argparse.Namespace, paths: list[str]) -> None:
    """-o naming an input (by any path, or as standard input) would replace it with the
    results once the run succeeds: refused before any work, as grep refuses it."""
    if options.output is None:
        return
    try:
        target = os.stat(options.output)
    except OSError:
        return  # not there yet: no input can be it
    inputs = [(path, "standard input" if path == "-" else path) for path in paths]
    inputs += [(path, f"{path} (-f)") for path in options.patterns_file]
    for path, label in inputs:
        try:
            status = os.fstat(sys.stdin.fileno()) if path == "-" else os.stat(path)
        except (OSError, ValueError):
            continue  # a URL, or no standard input
        if os.path.samestat(status, target):
            raise InputError(
                f"{label}: input file is also the output (-o {options.output})"
            )


def _search(options: argparse.Namespace) -> int:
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
    pam = _check_pam(options)
    entries = _load_patterns(options)
    search = _prepare(options, entries, pam)
    _warn(options, search)
    longest = search.overlap + 1
    if options.chunk_size < longest:
        raise InputError(
            f"--chunk-size ({options.chunk_size} bytes) must be at least the "
            f"longest pattern's length ({longest})"
        )
    paths = options.files or ["-"]
    for path in paths:
        check_readable(path)
    _refuse_input_as_output(options, paths)
    run_options = RunOptions(
        tuple(search.names),
        tuple(search.patterns),
        options.max_mismatches,
        search.strands,
        options.degenerate,
        options.ignore_case,
        options.raw,
        options.chunk_size,
        options.count or options.summary,
        exact=search.exact,
        bases=options.bases,
        order=options.order,
    )
    output = Output(options.output)
    sink: Any = RowSink(
        options.format, output.write, search.names, search.strands, count=options.count
    )
    if options.summary:
        sink = SummarySink(options.format, output.write, search.names, search.strands)
    try:
        if options.scheduler:
            status = _run_dask(options, run_options, sink, paths)
            output.commit()
            return status
        sink.header()
        run = Run(search, sink, options.order)
        show = sys.stderr.isatty() if options.progress is None else options.progress
        progress = Progress(paths, show)
        try:
            if options.summary:
                for path in paths:
                    search_paths(run, [path], run_options, progress)
                    sink.end_file(path)
            else:
                search_paths(run, paths, run_options, progress)
        finally:
            progress.close()
        output.commit()
    except BaseException:
        with contextlib.suppress(OSError, ValueError):
            output.stream.flush()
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


def _keep_freed_chunks() -> None:
    """Let glibc's malloc reuse freed chunk-sized blocks instead of unmapping them: each new
    chunk otherwise costs fresh zeroed pages, which halves the reading speed. Memory stays
    bounded by the chunks in flight; elsewhere than glibc this does nothing."""
    try:
        mallopt = ctypes.CDLL(None).mallopt
    except (OSError, AttributeError):
        return
    mallopt(-3, 1 << 30)  # M_MMAP_THRESHOLD
    mallopt(-1, 2 << 30)  # M_TRIM_THRESHOLD


class _Terminated(BaseException):
    """SIGTERM or SIGHUP: the run stops as on Ctrl-C (the output's temporary file removed,
    -o left as it was), and the command exits with 128 + the signal's number."""

    def __init__(self, number: int) -> None:
        super().__init__(number)
        self.number = number


def _terminate(number: int, frame: Any) -> None:
    raise _Terminated(number)


def main(argv: Sequence[str] | None = None) -> int:
    """Entry point of the `korvane` command; returns (and exits with) its exit status."""
    # Ctrl-C must stop a search even when the parent started us with SIGINT ignored.
    signal.signal(signal.SIGINT, signal.default_int_handler)
    for number in (signal.SIGTERM, signal.SIGHUP):
        if (
            signal.getsignal(number) is not signal.SIG_IGN
        ):  # nohup's SIGHUP stays ignored
            signal.signal(number, _terminate)
    _keep_freed_chunks()
    parser = build_parser()
    status = 2
    try:
        options = parser.parse_args(argv)
        status = _search(options)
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
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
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
    sys.exit(status)


# What an out-of-memory error suggests.
_LESS_MEMORY = "a smaller --chunk-size, fewer threads (-j) or fewer patterns need less"


def _flush_quietly() -> None:
    if sys.stdout is None:  # started with standard output closed
        return
    try:
        sys.stdout.flush()
    except (OSError, ValueError):
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
