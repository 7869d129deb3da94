"""mypy and its stubtest, run as the installed tools in a child process."""

import subprocess
import sys


def run_mypy_tool(arguments, cwd):
    return subprocess.run(
        [sys.executable, "-m", *arguments],
        cwd=cwd,
        capture_output=True,
        text=True,
        timeout=300,
    )


def mypy_error_lines(folder, *options):
    """Runs mypy on folder/use.py; returns the line numbers (as text) that it
    reports errors on, and its whole output."""
    result = run_mypy_tool(
        [
            "mypy",
            *options,
            "--no-incremental",
            "--no-error-summary",
            "--hide-error-context",
            "use.py",
        ],
        folder,
    )
    errors = [
        line.split(":")[1] for line in result.stdout.splitlines() if ": error:" in line
    ]
    return errors, result.stdout + result.stderr
