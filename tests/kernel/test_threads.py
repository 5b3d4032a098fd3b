"""ssim_plane_sums and threads: the same bits for every thread count, the interpreter lock
released while the sums run, and calls from several Python threads at once."""

import ast
import os
import subprocess
import sys
import threading

import numpy as np
import pytest

from support import kernel_reference as ref
from support.kernel_reference import bits
from vorlane.dense.structural._kernel._ssim_kernels import ssim_plane_sums

C1 = 0.01**2
C2 = 0.03**2


def make_call(seed, n, height, width, taps, num_threads=1):
    rng = np.random.default_rng(seed)
    p1 = rng.random((n, height, width), dtype=np.float32)
    p2 = (p1 + 0.2 * rng.standard_normal((n, height, width))).astype(np.float32)
    kernel = (rng.random(taps) + 0.1).astype(np.float32)
    return p1, p2, kernel / kernel.sum(), C1, C2, num_threads


def result_bits(result):
    return [bits(values).tolist() for values in result]


# (n, height, width, taps): many rows; one output row; as many rows as some thread counts;
# planes whose hsum_arr is large enough for NumPy's huge pages, with rows enough that teams of
# a few threads cut them into the shorter chunks of large calls. The rows are wide so that
# every pass has enough work for a team of several threads (the kernel gives no thread less
# than about 64K pixel-taps), with rows split unevenly.
SHAPES = [(3, 29, 4000, 7), (2, 5, 30000, 5), (1, 64, 3000, 11), (2, 400, 1400, 11)]
THREAD_COUNTS = {
    "1": 1,
    "2": 2,
    "3": 3,
    "7": 7,
    "cpu-count": os.cpu_count(),
    "more-than-rows": 100,
    "default": 0,
}


@pytest.mark.parametrize("shape", SHAPES, ids=str)
@pytest.mark.parametrize("num_threads", THREAD_COUNTS.values(), ids=list(THREAD_COUNTS))
def test_same_bits_for_every_thread_count(shape, num_threads):
    p1, p2, kernel, c1, c2, _ = make_call(1, *shape)
    got = ssim_plane_sums(p1, p2, kernel, c1, c2, num_threads)
    assert result_bits(got) == result_bits(ref.plane_sums(p1, p2, kernel, c1, c2))


def test_rows_are_dealt_out_by_thread_speed_and_cut_into_chunks():
    # From the second pass of a call on, each thread's block of rows of the scalar passes
    # follows the speed it ran at, and the fused passes cut their rows into chunks that the
    # threads take as they go (the tests above run through both whenever a team has several
    # threads); the splits and cuts themselves are checked over many teams and row counts by
    # a native program.
    build_dir = os.environ.get("VORLANE_BUILD_DIR")
    if not build_dir:
        pytest.skip("VORLANE_BUILD_DIR is not set (tools/run sets it)")
    program = os.path.join(build_dir, "tests", "native", "row_blocks")
    result = subprocess.run([program], capture_output=True, text=True, timeout=600)
    assert result.returncode == 0, result.stdout + result.stderr
    assert "splits, each contiguous, complete and by the speeds\n" in result.stdout, result.stdout
    assert result.stdout.endswith("cuts, each in order, complete and of chunks as long as asked\n"), result.stdout


HUGE_THREAD_COUNT = """
import numpy as np
from vorlane.dense.structural._kernel._ssim_kernels import ssim_plane_sums

rng = np.random.default_rng(2)
p1 = rng.random((2, 12, 16), dtype=np.float32)
p2 = rng.random((2, 12, 16), dtype=np.float32)
kernel = np.array([0.25, 0.5, 0.25], np.float32)
one = ssim_plane_sums(p1, p2, kernel, 1e-4, 9e-4, 1)
many = ssim_plane_sums(p1, p2, kernel, 1e-4, 9e-4, 100000)
print([[v.view(np.uint64).tolist() for v in r] for r in (one, many)])
"""


def test_thread_count_far_above_the_work():
    # 100000 threads for 12 rows: the teams must stay within the rows and the work of their
    # pass, or the process runs out of threads. Run apart, so that a killed process fails only this test.
    proc = subprocess.run(
        [sys.executable, "-P", "-c", HUGE_THREAD_COUNT], capture_output=True, text=True, timeout=600
    )
    assert proc.returncode == 0, f"exit status {proc.returncode}: {proc.stderr}"
    one, many = ast.literal_eval(proc.stdout)
    assert many == one


def test_lock_released_while_sums_run():
    # With a switch interval far longer than the test, the interpreter never takes the lock
    # from the main thread by force: the worker can run only while the main thread gives the
    # lock up of its own accord, and between started.set() and the check below the main thread
    # does so only inside ssim_plane_sums. The call is repeated in case the system did not
    # schedule the worker during one call; a kernel that keeps the lock never lets it run.
    p1, p2, kernel, c1, c2, _ = make_call(3, 8, 1024, 1024, 11)
    started, progressed = threading.Event(), threading.Event()

    def worker():
        started.wait()
        progressed.set()

    worker_thread = threading.Thread(target=worker)
    worker_thread.start()
    interval = sys.getswitchinterval()
    sys.setswitchinterval(1000.0)
    try:
        started.set()
        for _ in range(5):
            ssim_plane_sums(p1, p2, kernel, c1, c2, 1)
            ran_during_call = progressed.is_set()
            if ran_during_call:
                break
    finally:
        sys.setswitchinterval(interval)
        started.set()
        worker_thread.join()
    assert ran_during_call


CONCURRENT_CALLS = [
    make_call(10, 1, 200, 300, 11, 1),
    make_call(11, 4, 40, 41, 7, 2),
    make_call(12, 2, 97, 13, 3, 3),
    make_call(13, 3, 16, 1024, 11, 4),
    make_call(14, 5, 9, 9, 9, 2),
    make_call(15, 1, 300, 7, 1, 1),
    make_call(16, 2, 64, 64, 11, 0),
    make_call(17, 6, 33, 17, 5, 7),
]


def test_concurrent_calls_match_sequential():
    # Calls made from several Python threads at once share no work memory: each gives the
    # bits of the same call made alone.
    sequential = [result_bits(ssim_plane_sums(*call)) for call in CONCURRENT_CALLS]
    barrier = threading.Barrier(len(CONCURRENT_CALLS))
    concurrent = [None] * len(CONCURRENT_CALLS)

    def run(i):
        barrier.wait()
        concurrent[i] = [result_bits(ssim_plane_sums(*CONCURRENT_CALLS[i])) for _ in range(3)]

    threads = [threading.Thread(target=run, args=(i,)) for i in range(len(CONCURRENT_CALLS))]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    for want, got in zip(sequential, concurrent):
        assert got == [want] * 3
