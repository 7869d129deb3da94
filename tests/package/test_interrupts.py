"""The interpreter lock and Ctrl-C: SIGINT stops a long search in a child with
KeyboardInterrupt within a fraction of its length; other Python threads run
during a search; the text stays exported, so resizing it raises BufferError;
many threads calling at once get their own right answers."""

import threading
import time

import pytest

import korvane
from inputs import dna
from interrupting import interrupt_latency, interrupt_search
from long_search import long_search_arguments
from model import lp_starts


@pytest.mark.parametrize("path, threads", [("find", 1), ("count", 2), ("contains", 3)])
def test_sigint_stops_a_long_search(path, threads):
    # The scalar path: 40 s of work in a text of 40 MB, stopped just after
    # 0.5 s; the bound is generous for loaded machines.
    assert interrupt_search(["interrupt_child.py", path, str(threads)], timeout=15) < 10


@pytest.mark.parametrize("delay", [0.3, 0.8, 1.3])
def test_sigint_stops_a_search_of_dense_hits_at_once(delay):
    # Every window of 128 MiB is a hit: SIGINT lands while the workers store hits or while
    # they are merged. Storing, merging and freeing GBs of hits once took up to a second;
    # the latency itself is measured by the benchmark.
    assert interrupt_latency(["dense_interrupt_child.py", "128", "2"], delay) < 0.5


def test_other_threads_run_during_a_search():
    pattern, text, k = long_search_arguments(0.6)
    steps = 0
    done = threading.Event()

    def count_steps():
        nonlocal steps
        while not done.is_set():
            steps += 1

    counter = threading.Thread(target=count_steps)
    counter.start()
    before = steps
    started = time.monotonic()
    korvane.count(pattern, text, k, threads=1, algorithm="lp")
    elapsed = time.monotonic() - started
    during = steps - before
    done.set()
    counter.join()
    assert elapsed > 0.2
    # A thread that never got the lock would have made no steps at all.
    assert during > 10_000, during


def test_resizing_the_text_during_a_search_raises_buffererror():
    pattern, text, k = long_search_arguments(1.0)
    length = len(text)
    outcome = {}
    searching = threading.Event()

    def search():
        searching.set()
        outcome["count"] = korvane.count(pattern, text, k, threads=2, algorithm="lp")

    worker = threading.Thread(target=search)
    worker.start()
    searching.wait()
    time.sleep(0.1)
    with pytest.raises(BufferError):
        text.extend(b"ACGT")
    assert "count" not in outcome, "the search ended before the resize; make it longer"
    worker.join()
    assert outcome["count"] == 0 and len(text) == length
    text.extend(b"ACGT")  # released after the call


def test_many_python_threads_at_once():
    texts = [dna(20_000, seed) for seed in range(8)]
    patterns = [text[500:516] for text in texts]
    expected = [lp_starts(p, t, 3) for p, t in zip(patterns, texts)]
    results = [None] * len(texts)

    def search(i):
        for _ in range(5):
            results[i] = korvane.find(patterns[i], texts[i], 3, threads=2).tolist()

    workers = [threading.Thread(target=search, args=(i,)) for i in range(len(texts))]
    for worker in workers:
        worker.start()
    for worker in workers:
        worker.join()
    assert results == expected
