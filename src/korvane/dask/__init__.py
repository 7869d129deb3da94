"""Search many or large files on Dask, with the rows the `korvane` command prints.

The work is cut into tasks that Dask's scheduler spreads over its workers; korvane writes
no scheduler of its own. A large uncompressed FASTA file is cut into parts of about
``block_size`` bytes, at any byte (a cut inside a header line moves past it): each task
searches its part where it lies with the command's native scan, and one join per file
feeds the parts' scans, in order, to the command's record assembly, adding to each part's
first record the bases of it that the parts before hold. No index is needed and nothing is
written beside the input. A raw file is cut the same way into blocks that overlap by the
longest pattern's length - 1, each searched by the command's run as pieces of the file's
one record. FASTQ files, compressed files, URLs, files no larger than a block, and every
file when rows go by pattern are one task each, read by the command's own reader. Every
task searches with the command's prepared patterns, using its worker's threads, so the
rows are the command's rows whatever the cluster; they come back in batches of columns as
they are found.

The modules, Dask at one edge: `_plan` (what to run; no Dask), `_tasks` (each task's run;
no Dask), `_local` (runs in this process's threads), `_cluster` (runs on a cluster: the
only module that imports distributed), `_frames` (pandas), `_lazy` (the lazy DataFrame's
tasks), `_command` (the command's ``--scheduler``), `_search` (`search`).
"""

from korvane._readers import InputError
from korvane.dask._command import DEFAULT_TIMEOUT
from korvane.dask._command import run_command as run_command
from korvane.dask._events import ClusterError
from korvane.dask._frames import COLUMNS as COLUMNS
from korvane.dask._search import DEFAULT_BLOCK_SIZE, search

__all__ = [
    "DEFAULT_BLOCK_SIZE",
    "DEFAULT_TIMEOUT",
    "ClusterError",
    "InputError",
    "search",
]
