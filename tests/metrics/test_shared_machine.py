"""The metrics on a machine that does other things: the same bits with busy processes running
and several Python threads calling at once, any positive thread count (capped at the CPUs),
and calls on many threads in a child made by fork."""

import json
import multiprocessing
import os
import pickle
import select
import signal
import subprocess
import sys
import threading

import numpy as np
import pytest

from vorlane.dense.structural import gaussian_window, ms_ssim, ssim
from vorlane.dense.structural._kernel._ssim_kernels import ssim_plane_sums
from vorlane.dense.structural._kernel._ssim_variants import plane_sums

CPUS = os.process_cpu_count() or 1
HUGE = 10**6
FORK_WARNING = "ignore:This process .* is multi-threaded, use of fork:DeprecationWarning"


def pair(n, height, width, seed):
    rng = np.random.default_rng(seed)
    x = rng.integers(0, 256, (n, height, width), dtype=np.uint8)
    y = np.clip(x + rng.normal(0, 25, x.shape), 0, 255).astype(np.uint8)
    return x, y


@pytest.fixture
def busy_process():
    """A process spinning on one of this process's CPUs for the test's time, so that the
    threads of a call do not all get a CPU of their own and take the chunks in other orders."""
    cpu = sorted(os.sched_getaffinity(0))[-1]
    p = subprocess.Popen([sys.executable, "-c", f"import os\nos.sched_setaffinity(0, {{{cpu}}})\nwhile True: pass"])
    yield p
    p.kill()
    p.wait()


# Every entry of the package's paths, as (name, call(threads)): float32 and integer planes
# shared out by rows, the float64 path, the map, MS-SSIM with its pooling, small planes dealt
# out, and the compiled functions themselves.
X, Y = pair(3, 200, 230, 1)
SMALL = pair(64, 24, 24, 2)
TINY = pair(300, 11, 11, 3)
WINDOW = gaussian_window()
F1, F2 = (X / 255).astype(np.float32), (Y / 255).astype(np.float32)
ENTRIES = {
    "ssim uint8": lambda t: ssim(X, Y, num_threads=t),
    "ssim float32": lambda t: ssim(F1, F2, data_range=1.0, num_threads=t),
    "ssim float64 path": lambda t: ssim(X, Y, precision="float64", num_threads=t),
    "ssim offset (float64 by the range check)": lambda t: ssim(X + 1000.0, Y, data_range=255, num_threads=t),
    "ssim full": lambda t: ssim(X, Y, full=True, num_threads=t)[1],
    "ms_ssim uint8": lambda t: ms_ssim(X, Y, return_components=True, num_threads=t),
    "ms_ssim float64 path": lambda t: ms_ssim(X, Y, precision="float64", num_threads=t),
    "ssim small planes": lambda t: ssim(*SMALL, num_threads=t),
    "plane_sums": lambda t: plane_sums(F1, F2, WINDOW, 1e-4, 9e-4, t),
    "plane_sums dealt out": lambda t: plane_sums(*(p.astype(np.float32) for p in TINY), WINDOW, 1e-4, 9e-4, t,
                                                 dealt_out=True),
}


def flat(result):
    """The values of a result, of whatever shape, as one list of float64 bit patterns."""
    parts = result if isinstance(result, tuple) else (result,)
    return [np.asarray(p, dtype=np.float64).view(np.int64).ravel().tolist() for p in parts]


@pytest.mark.parametrize("entry", ENTRIES)
def test_any_positive_thread_count_gives_the_bits_of_one_thread(entry):
    # Counts above the CPUs, and far above the rows and planes of the work, are capped.
    want = flat(ENTRIES[entry](1))
    for threads in (CPUS + 1, 64, HUGE):
        assert flat(ENTRIES[entry](threads)) == want, threads


def test_a_thread_per_plane_of_a_huge_batch_does_not_end_the_process():
    # Once made a thread per requested slot and ended the interpreter when threads ran out.
    p1, p2 = (p.astype(np.float32) for p in TINY)
    p1, p2 = np.tile(p1, (134, 1, 1)), np.tile(p2, (134, 1, 1))  # 40200 planes
    got = plane_sums(p1, p2, WINDOW, 1e-4, 9e-4, 40000, dealt_out=True)
    want = ssim_plane_sums(p1[:300], p2[:300], WINDOW, 1e-4, 9e-4, 1)
    assert np.array_equal(got[0][-300:], want[0]) and np.array_equal(got[1][:300], want[1])


@pytest.mark.parametrize("bad, exc", [(0, ValueError), (-3, ValueError), (True, TypeError), (2.0, TypeError)])
def test_thread_counts_that_are_not_positive_integers_are_refused(bad, exc):
    with pytest.raises(exc, match="num_threads must be"):
        ssim(X, Y, num_threads=bad)


def test_callers_at_once_beside_a_busy_process_get_the_bits_of_one_call(busy_process):
    names = ["ssim uint8", "ms_ssim uint8", "ssim small planes", "ssim full", "plane_sums dealt out"]
    want = {name: flat(ENTRIES[name](1)) for name in names}
    failures = []
    gate = threading.Barrier(8)

    def caller(i):
        gate.wait()
        for round_ in range(3):
            name = names[(i + round_) % len(names)]
            try:
                if flat(ENTRIES[name](CPUS)) != want[name]:
                    failures.append((i, name, "other bits"))
            except Exception as e:  # noqa: BLE001 - reported by the assertion below
                failures.append((i, name, repr(e)))

    threads = [threading.Thread(target=caller, args=(i,)) for i in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert busy_process.poll() is None and failures == []


def threads_of_this_process():
    return len(os.listdir("/proc/self/task"))


def child_result(x, y):
    """ssim of x and y at the default thread count, and the threads the process then has."""
    return ssim(x, y).tolist(), threads_of_this_process()


def in_forked_child(fn, *args, timeout=60):
    """fn(*args) computed in a child made by os.fork, its result sent back through a pipe."""
    read_end, write_end = os.pipe()
    pid = os.fork()
    if pid == 0:
        try:
            os.close(read_end)
            os.write(write_end, pickle.dumps(fn(*args)))
        finally:
            os._exit(0)
    os.close(write_end)
    try:
        ready, _, _ = select.select([read_end], [], [], timeout)
        if not ready:
            os.kill(pid, signal.SIGKILL)
            raise TimeoutError(f"the forked child's call did not return within {timeout} s")
        data = b""
        while chunk := os.read(read_end, 1 << 16):
            data += chunk
    finally:
        os.close(read_end)
        os.waitpid(pid, 0)
    return pickle.loads(data)


# A process whose one thread made a call on many threads, then forks: the child, and a child
# of the child, compute on many threads, and so does the parent after the fork. In a process
# of its own, so that no other thread of the test run has used the pool (then a child's calls
# run on its calling thread alone).
FORKED_CHILDREN = """
import json, os, pickle, sys
import numpy as np
from vorlane.dense.structural import ssim
sys.path.insert(0, sys.argv[1])
from test_shared_machine import child_result, in_forked_child, pair
x, y = pair(2, 300, 400, 4)
want = ssim(x, y).tolist()
first = in_forked_child(child_result, x, y)
nested = in_forked_child(lambda: (ssim(x, y), in_forked_child(child_result, x, y))[1])
print(json.dumps({"want": want, "first": first, "nested": nested, "parent": child_result(x, y)}))
"""


def test_forked_children_compute_on_many_threads():
    done = subprocess.run([sys.executable, "-P", "-c", FORKED_CHILDREN, os.path.dirname(__file__)],
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    got = json.loads(done.stdout)
    for name in ("first", "nested", "parent"):
        values, threads = got[name]
        assert values == got["want"], name
        if CPUS > 1:  # the process made worker threads of its own
            assert threads > 1, name


@pytest.mark.filterwarnings(FORK_WARNING)
def test_a_fork_pool_computes_after_the_parents_call():
    x, y = pair(4, 256, 256, 5)
    want = ssim(x, y).tolist()
    with multiprocessing.get_context("fork").Pool(2) as pool:
        got = pool.starmap_async(child_result, [(x[i:i + 2], y[i:i + 2]) for i in (0, 2)]).get(timeout=60)
    assert got[0][0] + got[1][0] == want
