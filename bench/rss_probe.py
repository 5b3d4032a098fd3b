"""Peak resident memory that one kernel call adds, measured in a fresh interpreter.

    python rss_probe.py N HEIGHT WIDTH TAPS THREADS
    python rss_probe.py ssim-uint8 N HEIGHT WIDTH THREADS

prints one JSON object; the second form measures a call of ``ssim`` on uint8 planes (the
default window) instead, with its tracemalloc peak beside. The inputs are filled in place (no temporaries), the peak-RSS mark is
then reset (Linux: writing 5 to /proc/self/clear_refs), and the growth of the peak (VmHWM) over
the resident size just before the call is the call's peak: its seven arrays as far as their pages
are touched, plus whatever the OpenMP runtime maps for its threads on a first call.

VmHWM is the peak of this process's own memory map. ru_maxrss is not used: Linux folds into it
the resident size of the image that exec replaced, which for a child of a large benchmark process
is the parent's.
"""

import json
import sys
from pathlib import Path

import numpy as np

from vorlane.dense.structural import ssim_constants
from vorlane.dense.structural._kernel._ssim_kernels import ssim_plane_sums


def status_bytes(field):
    for line in Path("/proc/self/status").read_text().splitlines():
        if line.startswith(field + ":"):
            return int(line.split()[1]) * 1024
    raise RuntimeError(f"no {field} in /proc/self/status")


def reset_peak():
    try:
        Path("/proc/self/clear_refs").write_text("5")
        return True
    except OSError:
        return False


def ssim_uint8(n, height, width, threads):
    import tracemalloc

    from vorlane.dense.structural import ssim

    planes1 = np.empty((n, height, width), np.uint8)
    planes2 = np.empty((n, height, width), np.uint8)
    rng = np.random.default_rng(0)
    for p in (planes1, planes2):
        p[...] = rng.integers(0, 256, (1, height, width), dtype=np.uint8)
    planes2[:, ::7] ^= 3
    ssim(planes1[:1], planes2[:1], num_threads=threads)  # the imports and the thread pool first
    reset = reset_peak()
    before = status_bytes("VmRSS")
    tracemalloc.start()
    ssim(planes1, planes2, num_threads=threads)
    traced = tracemalloc.get_traced_memory()[1]
    tracemalloc.stop()
    peak = status_bytes("VmHWM")
    print(json.dumps({"peak_growth_bytes": peak - before, "tracemalloc_peak_bytes": traced, "hwm_reset": reset}))


def main():
    if sys.argv[1] == "ssim-uint8":
        return ssim_uint8(*(int(a) for a in sys.argv[2:6]))
    n, height, width, taps, threads = (int(a) for a in sys.argv[1:6])
    rng = np.random.default_rng(0)
    planes1 = np.empty((n, height, width), np.float32)
    planes2 = np.empty((n, height, width), np.float32)
    rng.random(out=planes1, dtype=np.float32)
    rng.random(out=planes2, dtype=np.float32)
    kernel = np.full(taps, 1.0 / taps, np.float32)
    reset = reset_peak()
    before = status_bytes("VmRSS")
    result = ssim_plane_sums(planes1, planes2, kernel, *ssim_constants(1.0), threads)
    peak = status_bytes("VmHWM")
    print(json.dumps({"peak_growth_bytes": peak - before, "hwm_reset": reset, "planes": int(result[0].shape[0])}))


if __name__ == "__main__":
    main()
