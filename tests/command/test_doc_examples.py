"""The examples of README.md and docs/ say what korvane does: every `$ korvane ...` line
shown with its output prints that output, and every `>>>` session gives what it shows.

They run on the lambda phage genome and reads of Debian's bowtie2-examples package, as
the documents say, and the files of docs/examples/; the tests skip themselves where the
package is neither installed nor in apt's cache of downloaded packages.
"""

import doctest
import re
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
DOCUMENTS = [ROOT / "README.md", *sorted((ROOT / "docs").glob("*.md"))]
DATA_FILES = ("lambda_virus.fa.gz", "reads_1.fq.gz")
INSTALLED = Path("/usr/share/doc/bowtie2/examples")
EXAMPLES = ROOT / "docs" / "examples"
APT_CACHE = Path("/var/cache/apt/archives")


def _blocks(path):
    """(language, first line number, text) of each fenced block of a Markdown file."""
    blocks = []
    language = None
    for number, line in enumerate(path.read_text().splitlines(), 1):
        if line.startswith("```"):
            if language is None:
                language, start, body = line[3:].strip(), number, []
            else:
                blocks.append((language, start, "\n".join(body) + "\n"))
                language = None
        elif language is not None:
            body.append(line)
    return blocks


def _examples():
    shell, sessions = [], []
    for path in DOCUMENTS:
        for language, start, text in _blocks(path):
            label = f"{path.relative_to(ROOT)}:{start}"
            if language == "python" and ">>>" in text:
                sessions.append(pytest.param(text, id=label))
            elif language == "" and text.startswith("$ "):
                # `$ COMMAND` lines, each followed by its output.
                for step in re.split(r"^\$ ", text, flags=re.MULTILINE)[1:]:
                    command, _, output = step.partition("\n")
                    shell.append(pytest.param(command, output, id=label))
    return shell, sessions


SHELL_EXAMPLES, SESSIONS = _examples()


@pytest.fixture(scope="module")
def data(tmp_path_factory):
    folder = tmp_path_factory.mktemp("lambda")
    found = {name: sorted(INSTALLED.rglob(name)) for name in DATA_FILES}
    if not all(found.values()):
        debs = sorted(APT_CACHE.glob("bowtie2-examples_*.deb"))
        if not debs or shutil.which("dpkg") is None:
            pytest.skip("bowtie2-examples is neither installed nor in apt's cache")
        unpacked = tmp_path_factory.mktemp("deb")
        subprocess.run(["dpkg", "-x", str(debs[-1]), str(unpacked)], check=True)
        found = {name: sorted(unpacked.rglob(name)) for name in DATA_FILES}
    for name, paths in found.items():
        shutil.copy(paths[0], folder / name)
    for example in EXAMPLES.iterdir():
        shutil.copy(example, folder / example.name)
    return folder


def test_documents_have_examples():
    # A change to the blocks' form must not turn these tests off quietly.
    assert len(SHELL_EXAMPLES) >= 5 and len(SESSIONS) >= 6


def test_the_guides_listed_are_the_shipped_file():
    listed = re.findall(
        r"\b(g\d+)\s+`([ACGT]+)`", (ROOT / "docs" / "many-patterns.md").read_text()
    )
    shipped = (EXAMPLES / "guides.fa").read_text()
    assert shipped == "".join(f">{name}\n{sequence}\n" for name, sequence in listed)


@pytest.mark.parametrize("command, output", SHELL_EXAMPLES)
def test_command_example(data, command, output):
    assert command.startswith("korvane ")
    line = f"{sys.executable} -m {command}"
    done = subprocess.run(
        ["bash", "-c", line],
        check=False,
        cwd=data,
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert (done.stdout, done.stderr) == (output, "")
    assert done.returncode == 0


@pytest.mark.parametrize("text", SESSIONS)
def test_python_session(data, monkeypatch, text):
    if "to_pandas" in text or "korvane.dask" in text:
        pytest.importorskip("pandas")
    if "korvane.dask" in text:
        pytest.importorskip("distributed")
    monkeypatch.chdir(data)
    test = doctest.DocTestParser().get_doctest(text, {}, "example", None, 0)
    runner = doctest.DocTestRunner(optionflags=doctest.NORMALIZE_WHITESPACE)
    report = []
    runner.run(test, out=report.append)
    assert runner.failures == 0, "".join(report)
