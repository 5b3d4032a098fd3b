"""Stress: many Python threads calling every compiled entry at once (ssim_plane_sums, the
variants' plane_sums, volume_sums, plane_gradients and masked_plane_sums, luma and
squared_errors), for a bounded number of rounds, with a mix of valid calls and every kind of
failing call (tests/support/call_cases.py).

Each valid call must give the bits of the same call made alone; each failing call must raise
its own exception, whatever the other threads are doing. When the threads are done, the
process holds what it held after the warm-up: the same resident memory and the same number
of interpreter memory blocks (within margins far below what one leaked object per call would
add), no buffer outstanding at any exporter, and the same references to every argument.

Under the sanitizer build (VORLANE_SANITIZE) the rounds are fewer and the memory figures are
not compared: AddressSanitizer keeps freed memory in quarantine and the interpreter then
allocates with malloc, so neither figure means anything there, and leaks are the leak
checker's job.
"""

import gc
import os
import random
import sys
import threading

import pytest

pytest.importorskip("_testbuffer")
from support import call_cases  # noqa: E402 (needs _testbuffer)

SANITIZE = bool(os.environ.get("VORLANE_SANITIZE"))
THREADS = 8
ROUNDS = 3 if SANITIZE else 100


def resident_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def run_threads(rounds, serial):
    """Makes every call `rounds` times in each of THREADS threads, in a shuffled order per
    thread and round, all threads starting together; returns what was wrong."""
    barrier = threading.Barrier(THREADS)
    wrong = []

    def worker(seed):
        order = list(call_cases.VALID) + list(call_cases.FAILING)
        rng = random.Random(seed)
        barrier.wait()
        for _ in range(rounds):
            rng.shuffle(order)
            wrong.extend(filter(None, (call_cases.check(name, serial) for name in order)))

    threads = [threading.Thread(target=worker, args=(seed,)) for seed in range(THREADS)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    return wrong


def state():
    gc.collect()
    return dict(
        resident=resident_bytes(),
        blocks=sys.getallocatedblocks(),
        outstanding=[e.outstanding for e in call_cases.EXPORTERS],
        references=[sys.getrefcount(a) for a in call_cases.all_arguments()],
    )


def test_threads_calling_at_once_with_valid_and_failing_calls():
    serial = call_cases.serial_results()
    # The warm-up fills the interpreter's and the allocator's caches and the OpenMP runtime's
    # thread pools of as many threads as the measured rounds use.
    assert run_threads(1, serial) == []
    before = state()
    wrong = run_threads(ROUNDS, serial)
    after = state()
    assert wrong == [], wrong[:20]

    assert after["outstanding"] == [0] * len(call_cases.EXPORTERS)
    assert all(e.exports == e.releases > 0 for e in call_cases.EXPORTERS)
    assert after["references"] == before["references"]
    if SANITIZE:
        return
    # The margins: a few hundred blocks and a few MB of noise were seen; one object leaked by
    # every tenth call adds calls / 10 blocks, and one hsum work array (6 to 36 kB) leaked by
    # every valid call adds 30 MB or more.
    calls = THREADS * ROUNDS * (len(call_cases.VALID) + len(call_cases.FAILING))
    assert after["blocks"] - before["blocks"] < calls // 10, (before["blocks"], after["blocks"])
    assert after["resident"] - before["resident"] < 16 << 20, (before["resident"], after["resident"])
