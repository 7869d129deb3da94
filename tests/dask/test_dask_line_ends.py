"""A FASTA file cut into parts on a cluster is refused for what its start shows, as the
command refuses it: lines that end in CR alone, which no part would see."""

import pytest

from command_helpers import korvane

pytest.importorskip("distributed")


def test_parts_of_a_file_with_cr_line_ends_are_refused(tmp_path, cluster):
    (tmp_path / "cr.fa").write_bytes(b">a\r" + b"ACGTACGTTT\r" * 20_000)
    arguments = ["--chunk-size", "64K", "-p", "ACGTACGT", "cr.fa"]
    alone = korvane(*arguments, cwd=tmp_path)
    parted = korvane("--scheduler", cluster.scheduler_address, *arguments, cwd=tmp_path)
    assert alone.returncode == parted.returncode == 2
    assert parted.stderr == alone.stderr
    assert b"its lines end in CR alone" in alone.stderr
