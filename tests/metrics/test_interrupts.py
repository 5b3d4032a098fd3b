"""A long call of the metrics answers Ctrl-C (SIGINT) within a fraction of its time: the
compiled passes go in runs of bounded work, and between runs Python's signal handlers run."""

import json
import subprocess
import sys

import pytest

# In a process of its own: one call on one thread is timed whole, then the same call is
# interrupted a fifth of the way through by a SIGINT from another thread.
INTERRUPTED_CALL = """
import json, os, signal, sys, threading, time
import numpy as np
from vorlane.dense.structural import ms_ssim, ssim

fn = {"ssim": ssim, "ms_ssim": ms_ssim}[sys.argv[1]]
x = np.random.default_rng(0).integers(0, 256, (8, 4096, 4096), dtype=np.uint8)
y = x // 2 + 10
start = time.perf_counter()
fn(x, y, num_threads=1)
whole = time.perf_counter() - start
sent = []

def interrupt():
    time.sleep(whole / 5)
    sent.append(time.perf_counter())
    os.kill(os.getpid(), signal.SIGINT)

threading.Thread(target=interrupt).start()
try:
    fn(x, y, num_threads=1)
    late = None
except KeyboardInterrupt:
    late = time.perf_counter() - sent[0]
print(json.dumps({"whole": whole, "late": late}))
"""


@pytest.mark.parametrize("metric", ["ssim", "ms_ssim"])
def test_a_long_call_answers_sigint_long_before_its_end(metric):
    done = subprocess.run([sys.executable, "-P", "-c", INTERRUPTED_CALL, metric], capture_output=True,
                          text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    got = json.loads(done.stdout)
    assert got["late"] is not None, "the call ran to its end"
    assert got["late"] < got["whole"] / 4, got
