"""Errors and exit statuses of `korvane search`, and `-o` on success and failure."""

import bz2
import gzip
import importlib.util
import lzma
import os
import resource
import signal
import stat
import subprocess
import sys

import pytest

from command_helpers import korvane, limit_files_to_a_mebibyte

GOOD = b">r1 first\nACGTACGTAC\nGGTTAACC\n>r2\nTTTTGGGG\n"
RAW_HINT = "use --raw to search files as plain bytes"

FILES = {
    "good.fa": GOOD,
    "cut.fa.gz": gzip.compress(GOOD * 40)[:-30],
    "cut.fa.bz2": bz2.compress(GOOD * 40)[:-30],
    "cut.fa.xz": lzma.compress(GOOD * 40)[:-30],
    "nul.fa": b">r1\nACGT\nAC\0GT\n",
    "accent.fa": b">r1\nACGT\nACGT\n>r2\nAC\xe9GT\n",
    "elf": b"\x7fELF\x02\x01\x01\x00" + bytes(range(256)),
    "seq.txt": b"\n\nACGT\n",
    "cut.fq": b"@r1\nACGT\n+\nIIII\n@r2\nACGT\n",
    "noat.fq": b"@r1\nACGT\n+\nIIII\nr2\nACGT\n+\nIIII\n",
    "qual.fq": b"@r1\nACGT\n+\nIII\n",
    "high.fq": b"@r1\nACGT\n+\nIIII\n@r2\nAC\xffT\n+\nIIII\n",
    "nulqual.fq": b"@r1\nACGT\n+\nIIII\n@r2\nACGT\n+\nII\0I\n",
    "highqual.fq": b"@r1\nACGT\n+\nIIII\n@r2\nACGT\n+\nII\xffI\n",
    "nul1.fq": b"@r1\nAC\0T\n+\nIIII\n",
    "holes.fa": b">a\nACGT\n>b\n>c\nAC\n",
    "blank.txt": b"\n \n",
}

ERRORS = [
    (["-p", "ACGT", "missing.fa"], "missing.fa: No such file or directory"),
    (["-p", "ACGT", "good.fa", "subdir"], "subdir: Is a directory"),
    (
        ["-p", "ACGT", "/proc/self/mem"],
        "/proc/self/mem: Input/output error",
    ),  # unreadable
    (
        ["-p", "ACGT", "cut.fa.gz"],
        "cut.fa.gz: truncated gzip data (the file ends too early)",
    ),
    (
        ["-p", "ACGT", "cut.fa.bz2"],
        "cut.fa.bz2: truncated bzip2 data (the file ends too early)",
    ),
    (
        ["-p", "ACGT", "cut.fa.xz"],
        "cut.fa.xz: truncated xz data (the file ends too early)",
    ),
    (
        ["-p", "ACGT", "nul.fa"],
        f"nul.fa: line 3: binary data in a FASTA file; {RAW_HINT}",
    ),
    (
        ["-p", "ACGT", "accent.fa"],
        f"accent.fa: line 5: binary data in a FASTA file; {RAW_HINT}",
    ),
    (["-p", "ACGT", "elf"], f"elf: binary data, not FASTA or FASTQ; {RAW_HINT}"),
    (
        ["-p", "ACGT", "seq.txt"],
        "seq.txt: line 3: not FASTA or FASTQ (a record starts with '>' "
        f"or '@', not 'A'); {RAW_HINT}",
    ),
    (
        ["-p", "ACGT", "cut.fq"],
        "cut.fq: line 7: malformed FASTQ: Premature end of file encountered",
    ),
    (
        ["-p", "ACGT", "noat.fq"],
        "noat.fq: line 5: malformed FASTQ: Line expected to start "
        "with '@', but found 'r'",
    ),
    (
        ["-p", "ACGT", "qual.fq"],
        "qual.fq: line 4: malformed FASTQ: Length of sequence and qualities differ",
    ),
    (
        ["-p", "ACGT", "high.fq"],
        f"high.fq: line 6: binary data in a FASTQ file; {RAW_HINT}",
    ),
    (
        ["-p", "ACGT", "nulqual.fq"],
        f"nulqual.fq: line 8: binary data in a FASTQ file; {RAW_HINT}",
    ),
    (
        ["-p", "ACGT", "highqual.fq"],
        f"highqual.fq: line 8: binary data in a FASTQ file; {RAW_HINT}",
    ),
    (["-p", "", "good.fa"], "empty pattern: -p ''"),
    (["-f", "holes.fa", "good.fa"], "empty pattern: holes.fa line 3 ('b')"),
    (["-f", "blank.txt", "good.fa"], "blank.txt: no patterns in the file"),
    (["-f", "missing.txt", "good.fa"], "missing.txt: No such file or directory"),
    (["good.fa"], "no pattern given; use -p PATTERN or -f PATTERNS_FILE"),
    (
        ["-m", "-1", "-p", "ACGT", "good.fa"],
        "argument -m/--max-mismatches: must be a non-negative integer, not '-1'",
    ),
    (
        ["--degenerate", "-p", "ACXT", "good.fa"],
        "pattern 'ACXT' (-p): byte b'X' at position 3 is not an IUPAC nucleotide code",
    ),
    (
        ["-p", "AC-T", "good.fa"],
        "pattern 'AC-T' (-p) has no reverse complement: byte b'-' at "
        "position 3 is not a nucleotide code; use --strand forward",
    ),
    (
        ["--pam", "NXG", "-p", "ACGT", "good.fa"],
        "--pam 'NXG': byte b'X' at position 2 is not an IUPAC nucleotide code",
    ),
    (["--pam", "", "-p", "ACGT", "good.fa"], "--pam must not be empty"),
    (["--pam-5prime", "-p", "ACGT", "good.fa"], "--pam-5prime needs --pam SEQ"),
    (
        ["--pam", "NGG", "-p", "ACXT", "good.fa"],
        "pattern 'ACXT' (-p): byte b'X' at position 3 is not an IUPAC nucleotide code",
    ),
    (
        ["--raw", "--strand", "reverse", "-p", "AC", "good.fa"],
        "--raw searches the forward strand only; drop --strand",
    ),
    (
        ["--chunk-size", "3", "-p", "ACGT", "good.fa"],
        "--chunk-size (3 bytes) must be at least the longest pattern's length (4)",
    ),
    (
        ["--chunk-size", "3X", "-p", "ACGT", "good.fa"],
        "argument --chunk-size: must be a "
        "positive size such as 65536, 64K, 128M or 1G, not '3X'",
    ),
    (
        ["-j", "0", "-p", "ACGT", "good.fa"],
        "argument -j/--threads: must be a positive integer, not '0'",
    ),
    (
        ["-c", "--format", "bed", "-p", "ACGT", "good.fa"],
        "--count has no BED form; use --format tsv or jsonl",
    ),
    (
        ["-o", "nodir/out.tsv", "-p", "ACGT", "good.fa"],
        "cannot write nodir/out.tsv: No such file or directory",
    ),
    (["-o", "subdir", "-p", "ACGT", "good.fa"], "cannot write subdir: Is a directory"),
]


@pytest.fixture
def files(tmp_path):
    for name, data in FILES.items():
        (tmp_path / name).write_bytes(data)
    (tmp_path / "subdir").mkdir()
    return tmp_path


@pytest.mark.parametrize(
    "args,message", ERRORS, ids=[m.split(":")[0] for _, m in ERRORS]
)
def test_error_is_one_line_with_status_2(files, args, message):
    result = korvane(*args, cwd=files)
    assert result.returncode == 2
    assert result.stderr.decode() == f"korvane: error: {message}\n"


STATUSES = [
    (["-p", "GGTTAA"], 0),
    (["-p", "GGGGGGGGGG"], 1),
    (["-m", "6", "-p", "GGGGGGGGGG"], 0),
    (["-c", "-p", "GGGGGGGGGG"], 1),
    (["-c", "-p", "TTTT"], 0),
    (["--strand", "forward", "-p", "GGTTAACC"], 0),  # its own reverse complement
    (["--strand", "forward", "-p", "CCCCAAAA"], 1),  # only on the reverse strand
    (["--strand", "reverse", "-p", "CCCCAAAA"], 0),
    (["-p", "ACGT", "missing.fa"], 2),
]


@pytest.mark.parametrize(
    "args,status", STATUSES, ids=[" ".join(a) for a, _ in STATUSES]
)
def test_exit_status(files, args, status):
    if not any(a.endswith(".fa") for a in args):
        args = [*args, "good.fa"]
    assert korvane(*args, cwd=files).returncode == status


def test_empty_input_has_no_hits(files):
    result = korvane("-p", "ACGT", "-", input=b"", cwd=files)
    assert (result.returncode, result.stdout) == (
        1,
        b"record\tpattern\tstrand\tstart\tend\tmismatches\tmatched\n",
    )


NO_HIT = ["-p", "TTTTTTTTTT"]  # found in none of the files
HAS_DASK = importlib.util.find_spec("distributed") is not None


WRITERS = {
    "tsv": ["search", *NO_HIT],
    "bed": ["search", *NO_HIT, "--format", "bed"],
    "jsonl": ["search", *NO_HIT, "--format", "jsonl"],
    "count": ["search", *NO_HIT, "-c"],
    "summary": ["search", *NO_HIT, "--summary"],
    "records-count": ["search", *NO_HIT, "--records", "-c"],
    "o-pipe": ["search", *NO_HIT, "-o", "/dev/stdout"],
    "dask": ["search", *NO_HIT, "--scheduler", "local:1"],
    "amplicon": ["amplicon", "-F", "TTTTTTTTTT", "-R", "GGGG"],
}


@pytest.mark.parametrize(
    "args, inputs",
    [
        pytest.param(
            args,
            inputs,
            id=f"{name}-{'+'.join(inputs)}",
            marks=pytest.mark.skipif(
                name == "dask" and not HAS_DASK, reason="needs the dask extra"
            ),
        )
        for name, args in WRITERS.items()
        # A first file that ends with no rows; its counts and summary are lines.
        for inputs in (["elf"], ["nul.fa"], ["nul1.fq"], ["good.fa", "accent.fa"])
        if len(inputs) == 1 or name in ("tsv", "jsonl", "dask", "amplicon")
    ],
)
def test_a_run_failing_before_any_row_writes_nothing(files, args, inputs):
    """No header line before the error either: what a failed run leaves on its output
    is only ever the lines of what it read whole."""
    result = subprocess.run(
        [sys.executable, "-m", "korvane", *args, *inputs],
        cwd=files,
        capture_output=True,
        timeout=120,
    )
    assert (result.returncode, result.stdout) == (2, b"")
    assert result.stderr.startswith(b"korvane: error: ")


def test_rows_of_earlier_files_stay_when_a_later_file_fails(files):
    result = korvane("-p", "TTTT", "good.fa", "cut.fa.gz", cwd=files)
    assert result.returncode == 2
    assert result.stdout.decode().splitlines()[1:] == [
        "good.fa\tr2\tTTTT\t+\t1\t4\t0\tTTTT"
    ]
    assert result.stderr.startswith(b"korvane: error: cut.fa.gz: truncated gzip data")


def test_output_file_is_written_whole_on_success(files):
    result = korvane("-o", "out.tsv", "-p", "TTTT", "good.fa", cwd=files)
    assert (result.returncode, result.stdout, result.stderr) == (0, b"", b"")
    assert (files / "out.tsv").read_text().splitlines()[1:] == [
        "r2\tTTTT\t+\t1\t4\t0\tTTTT"
    ]
    assert (files / "out.tsv").stat().st_mode & 0o777 == 0o666 & ~_umask()
    assert sorted(os.listdir(files)) == sorted([*FILES, "subdir", "out.tsv"])


@pytest.mark.parametrize("bad", ["cut.fa.gz", "missing.fa", "noat.fq"])
def test_failing_run_leaves_output_file_untouched(files, bad):
    (files / "out.tsv").write_bytes(b"earlier results\n")
    result = korvane("-o", "out.tsv", "-p", "TTTT", "good.fa", bad, cwd=files)
    assert result.returncode == 2
    assert (files / "out.tsv").read_bytes() == b"earlier results\n"
    assert sorted(os.listdir(files)) == sorted([*FILES, "subdir", "out.tsv"])


@pytest.mark.parametrize(
    "args, stdin, message",
    [
        (
            ["-p", "TTTT", "-o", "good.fa", "good.fa"],
            None,
            "good.fa: input file is also the output (-o good.fa)",
        ),
        (
            ["-p", "TTTT", "-o", "subdir/../good.fa", "seq.txt", "good.fa"],
            None,
            "good.fa: input file is also the output (-o subdir/../good.fa)",
        ),
        (
            ["-p", "TTTT", "-o", "good.fa", "-"],
            "good.fa",
            "standard input: input file is also the output (-o good.fa)",
        ),
        (
            ["-f", "link.fa", "-o", "good.fa", "holes.fa"],
            None,
            "link.fa (-f): input file is also the output (-o good.fa)",
        ),
    ],
)
def test_an_input_named_as_the_output_is_refused(files, args, stdin, message):
    os.link(files / "good.fa", files / "link.fa")  # the same file under another name
    if stdin is None:
        result = korvane(*args, cwd=files)
    else:
        with open(files / stdin, "rb") as given:
            result = korvane(*args, cwd=files, stdin=given)
    assert (result.returncode, result.stdout, result.stderr.decode()) == (
        2,
        b"",
        f"korvane: error: {message}\n",
    )
    assert (files / "good.fa").read_bytes() == GOOD


def test_output_that_cannot_be_written_is_an_error(files):
    with open("/dev/full", "wb") as full:
        to_full = korvane("-p", "TTTT", "good.fa", cwd=files, stdout=full)
    closed = subprocess.run(
        [sys.executable, "-m", "korvane", "search", "-p", "TTTT", "good.fa"],
        cwd=files,
        stderr=subprocess.PIPE,
        preexec_fn=lambda: os.close(1),
    )
    (files / "out.tsv").write_bytes(b"earlier results\n")
    too_big = (
        subprocess.run(  # a file size limit: the full disk's error on a regular file
            [
                sys.executable,
                "-m",
                "korvane",
                "search",
                "-p",
                "TTTT",
                "-o",
                "out.tsv",
                "good.fa",
            ],
            cwd=files,
            stderr=subprocess.PIPE,
            preexec_fn=_limit_file_size,
        )
    )
    for result, name, reason in [
        (to_full, "standard output", "No space left on device"),
        (too_big, "out.tsv", "File too large"),
        (closed, "standard output", "it is closed"),
    ]:
        assert (result.returncode, result.stderr.decode()) == (
            2,
            f"korvane: error: cannot write {name}: {reason}\n",
        )
    assert (files / "out.tsv").read_bytes() == b"earlier results\n"
    assert sorted(os.listdir(files)) == sorted([*FILES, "subdir", "out.tsv"])


def _limit_file_size():
    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    resource.setrlimit(resource.RLIMIT_FSIZE, (20, 20))


def test_output_through_a_pipe_or_a_link_keeps_it(files):
    os.mkfifo(files / "fifo")
    reader = os.open(
        files / "fifo", os.O_RDONLY | os.O_NONBLOCK
    )  # lets the command open it
    try:
        through_pipe = korvane("-o", "fifo", "-p", "TTTT", "good.fa", cwd=files)
        piped = os.read(reader, 1 << 16)
    finally:
        os.close(reader)
    os.symlink("real.tsv", files / "link.tsv")
    through_link = korvane("-o", "link.tsv", "-p", "TTTT", "good.fa", cwd=files)
    assert through_pipe.returncode == through_link.returncode == 0
    assert stat.S_ISFIFO(os.lstat(files / "fifo").st_mode)
    assert os.readlink(files / "link.tsv") == "real.tsv"
    assert piped == (files / "real.tsv").read_bytes()
    assert piped.decode().splitlines()[1:] == ["r2\tTTTT\t+\t1\t4\t0\tTTTT"]


def _umask():
    mask = os.umask(0)
    os.umask(mask)
    return mask


@pytest.mark.parametrize(
    "space",
    [b" ", b"\t", b"\r", b"\v", b"\f", b"\n \n\t"],
    ids=["space", "tab", "CR", "VT", "FF", "blank lines, then tab"],
)
@pytest.mark.parametrize("path", ["by name", "- < file", "pipe", "gzip"])
def test_a_first_header_after_spaces_is_one_error_on_every_path(tmp_path, space, path):
    """A '>' after spaces on its line starts no record, the first one included: the
    same line error however the file arrives (blank lines before it are skipped)."""
    content = space + b">x\nACGT\n"
    line = 1 + space.count(b"\n")
    (tmp_path / "sp.fa").write_bytes(content)
    (tmp_path / "sp.fa.gz").write_bytes(gzip.compress(content))
    if path == "pipe":
        result, label = (
            korvane("-p", "ACGT", input=content, cwd=tmp_path),
            "standard input",
        )
    elif path == "- < file":
        with open(tmp_path / "sp.fa", "rb") as given:
            result, label = (
                korvane("-p", "ACGT", "-", stdin=given, cwd=tmp_path),
                "standard input",
            )
    else:
        label = "sp.fa.gz" if path == "gzip" else "sp.fa"
        result = korvane("-p", "ACGT", label, cwd=tmp_path)
    assert (result.returncode, result.stdout, result.stderr.decode()) == (
        2,
        b"",
        f"korvane: error: {label}: line {line}: expected '>' at the start of a FASTA record\n",
    )


@pytest.fixture(scope="module")
def many_rows(tmp_path_factory):
    """FASTA files whose rows fill MiBs in their last write (a short write followed by
    another would fail that one): one record's rows; many records' count lines."""
    folder = tmp_path_factory.mktemp("rows")
    (folder / "one.fa").write_bytes(b">big\n" + b"ACGTTT" * 100_000 + b"\n")
    (folder / "many.fa").write_bytes(
        b"".join(b">r%d\nACGTTT\n" % i for i in range(60_000))
    )
    return folder


FORMATS = {
    "tsv": [],
    "jsonl": ["--format", "jsonl"],
    "bed": ["--format", "bed"],
    "counts": ["-c"],
}


@pytest.mark.parametrize("target", ["standard output", "-o"])
@pytest.mark.parametrize("form", FORMATS)
@pytest.mark.parametrize("way", ["full disk", "file size limit"])
def test_output_that_fills_the_disk_fails_the_run(
    request, tmp_path, many_rows, way, form, target
):
    """A write cut short (a buffered write that fills the disk returns a short count, not
    an error) fails the run with one line and status 2, and -o leaves nothing behind."""
    folder = request.getfixturevalue("tiny_disk") if way == "full disk" else tmp_path
    limit = limit_files_to_a_mebibyte if way == "file size limit" else None
    argv = [sys.executable, "-m", "korvane", "search", "-p", "ACGT", *FORMATS[form]]
    given = many_rows / ("many.fa" if form == "counts" else "one.fa")
    if target == "-o":
        argv += ["-o", folder / "out.txt", given]
        result = subprocess.run(
            argv,
            capture_output=True,
            preexec_fn=limit,
            timeout=60,
        )
        name = str(folder / "out.txt")
    else:
        with open(folder / "out.txt", "wb") as out:
            result = subprocess.run(
                [*argv, given],
                stdout=out,
                stderr=subprocess.PIPE,
                preexec_fn=limit,
                timeout=60,
            )
        name = "standard output"
    reason = "No space left on device" if way == "full disk" else "File too large"
    assert (result.returncode, result.stderr.decode()) == (
        2,
        f"korvane: error: cannot write {name}: {reason}\n",
    )
    left = sorted(p.name for p in folder.iterdir())
    assert left == ([] if target == "-o" else ["out.txt"])


@pytest.fixture(scope="module")
def genome(tmp_path_factory):
    path = tmp_path_factory.mktemp("genome") / "g.fa"
    bases = bytes(b"ACGT"[byte & 3] for byte in range(256))
    path.write_bytes(b">g\n" + os.urandom(30_000_000).translate(bases) + b"\n")
    return path


def _address_space_of_2_gib():
    resource.setrlimit(resource.RLIMIT_AS, (2 << 30, 2 << 30))


@pytest.mark.skipif(
    "asan" in os.environ.get("LD_PRELOAD", ""),
    reason="AddressSanitizer reserves the address space",
)
@pytest.mark.parametrize("how", ["a huge chunk, piped"])
def test_running_out_of_memory_is_one_error(genome, tmp_path, how):
    (tmp_path / "out.tsv").write_bytes(b"earlier results\n")
    argv = [
        sys.executable,
        "-m",
        "korvane",
        "search",
        "-o",
        tmp_path / "out.tsv",
        "-j",
        "1",
    ]
    # Beyond the address space, within any machine's memory.
    argv += ["--chunk-size", "3G", "-p", "GATTACAA"]
    given = genome.read_bytes()
    result = subprocess.run(
        argv,
        input=given,
        capture_output=True,
        timeout=120,
        preexec_fn=_address_space_of_2_gib,
    )
    assert (result.returncode, result.stderr.decode()) == (
        2,
        "korvane: error: out of memory (a smaller --chunk-size, fewer threads (-j) or fewer "
        "patterns need less)\n",
    )
    assert sorted(os.listdir(tmp_path)) == ["out.tsv"]
    assert (tmp_path / "out.tsv").read_bytes() == b"earlier results\n"


@pytest.mark.parametrize("size", ["5T", "64T"])
@pytest.mark.parametrize("how", ["piped", "by name"])
def test_a_chunk_beyond_the_memory_is_refused_by_name(tmp_path, size, how):
    """A chunk of a stream is held in memory: one larger than the machine's is refused,
    naming the option, before anything is read."""
    memory = os.sysconf("SC_PHYS_PAGES") * os.sysconf("SC_PAGE_SIZE")
    units = {"T": 2**40}
    chunk = int(size[:-1]) * units[size[-1]]
    assert chunk > memory
    path = tmp_path / "in.fa"
    path.write_bytes(GOOD)
    args = ["--chunk-size", size, "-p", "ACGT"]
    result = korvane(*args, input=GOOD) if how == "piped" else korvane(*args, path)
    assert (result.returncode, result.stdout, result.stderr.decode()) == (
        2,
        b"",
        f"korvane: error: --chunk-size ({chunk} bytes) is more than this machine's "
        f"memory ({memory} bytes): a chunk of a stream is held in memory; give a "
        f"smaller --chunk-size\n",
    )


@pytest.mark.skipif(
    "asan" in os.environ.get("LD_PRELOAD", ""),
    reason="AddressSanitizer reserves the address space",
)
def test_dense_hits_fit_in_the_address_space(genome):
    """Some 54 M hits of one record (nine windows in ten, both strands), which
    held whole ran out of a 2 GiB address space: the scans keep them within the chunk."""
    result = subprocess.run(
        [
            sys.executable,
            "-m",
            "korvane",
            "search",
            "-c",
            "-j",
            "1",
            "-m",
            "7",
            "-p",
            "GATTACAA",
            genome,
        ],
        capture_output=True,
        timeout=120,
        preexec_fn=_address_space_of_2_gib,
    )
    assert result.returncode == 0, result.stderr
    lines = result.stdout.decode().splitlines()
    assert [line.split("\t")[:3] for line in lines[1:]] == [
        ["g", "GATTACAA", "+"],
        ["g", "GATTACAA", "-"],
    ]
    assert all(int(line.split("\t")[3]) > 25_000_000 for line in lines[1:])


def test_an_unexpected_exception_is_one_line_asking_for_a_report(files):
    """A fault of korvane's own (here a failing call put in its way) is one line naming the
    exception, status 2; KORVANE_TRACEBACK=1 (which the tests set) shows the traceback."""
    code = (
        "import sys, korvane.cli as cli\n"
        "def broken(options): raise KeyError('lost')\n"
        "cli._search = broken\n"
        "cli.main(sys.argv[1:])\n"
    )
    argv = [sys.executable, "-c", code, "search", "-p", "ACGT", "good.fa"]
    quiet = {k: v for k, v in os.environ.items() if k != "KORVANE_TRACEBACK"}
    plain = subprocess.run(argv, cwd=files, capture_output=True, env=quiet, timeout=60)
    shown = subprocess.run(argv, cwd=files, capture_output=True, timeout=60)
    assert (plain.returncode, plain.stderr.decode()) == (
        2,
        "korvane: error: unexpected KeyError: 'lost' (please report it, with "
        "KORVANE_TRACEBACK=1's traceback)\n",
    )
    assert shown.returncode == 1 and "Traceback" in shown.stderr.decode()
    assert "KeyError: 'lost'" in shown.stderr.decode()
