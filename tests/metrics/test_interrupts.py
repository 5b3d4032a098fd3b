"""A long call of the metrics answers Ctrl-C (SIGINT) within a fraction of its time: the
compiled passes go in runs of bounded work, and between runs Python's signal handlers run."""

import json
import pathlib
import subprocess
import sys

import pytest

BENCH = pathlib.Path(__file__).resolve().parents[2] / "bench"

# In a process of its own, the benchmark's measurement: one call on one thread timed whole,
# then the same call interrupted a fifth of the way through by a SIGINT from another thread.
INTERRUPTED_CALL = """
import json, sys
import numpy as np
sys.path.insert(0, sys.argv[2])
from busy_bench import interrupt_latency
from vorlane.dense.structural import ms_ssim, ssim

def volumes(x, y, num_threads):
    # The same 8 x 4096² samples as eight 256³ volumes.
    return ssim(x.reshape(8, 256, 256, 256), y.reshape(8, 256, 256, 256), spatial_axes=3, num_threads=num_threads)

# A tenth of the samples masked, in holes.
valid = np.random.default_rng(0).random((4096, 4096)) >= 0.1
metrics = {"ssim": ssim, "ms_ssim": ms_ssim, "volumes": volumes,
           "ssim gradient": lambda x, y, **k: ssim(x, y, gradient=True, **k),
           "masked ssim": lambda x, y, **k: ssim(x, y, mask=valid, **k)}
whole, late = interrupt_latency(metrics[sys.argv[1]], repeats=1)
print(json.dumps({"whole": whole, "late": late}))
"""


@pytest.mark.parametrize("metric", ["ssim", "ms_ssim", "volumes", "ssim gradient", "masked ssim"])
def test_a_long_call_answers_sigint_long_before_its_end(metric):
    done = subprocess.run([sys.executable, "-P", "-c", INTERRUPTED_CALL, metric, str(BENCH)],
                          capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    got = json.loads(done.stdout)
    assert got["late"] is not None, "the call ran to its end"
    assert got["late"] < got["whole"] / 4, got
