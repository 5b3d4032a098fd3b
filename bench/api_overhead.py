"""Overhead of vorlane.dense.structural.ssim over the bare kernel call, for a batch of 1080p planes.

Both run the same batch with the same thread count: the kernel as
``ssim_plane_sums(planes1, planes2, kernel, c1, c2, num_threads)`` on C-contiguous float32
planes, the API as ``ssim(planes1, planes2, data_range=1.0, num_threads=...)``. The two calls
alternate, and the medians of their wall times and the ratio API / kernel are printed. For
float32 C-contiguous input the API copies nothing, so the ratio is its Python overhead (the
checks, the window, the division into means). With --uint8 the API is also timed on uint8
input, which it first converts to float32; that line shows the cost of the conversion. With
--downsample the API is also timed with Wang's automatic downsampling (``downsample="auto"``,
F = 4 on 1080p: the box sums in float64, then SSIM of the 270 x 480 planes) on uint8 input.

    tools/run python bench/api_overhead.py [--planes 8] [--repeats 15] [--threads N] [--uint8]
        [--downsample]
"""

import argparse
import os
import statistics
import time

import numpy as np

from vorlane.dense.structural import gaussian_window, ssim, ssim_constants
from vorlane.dense.structural._kernel._ssim_kernels import ssim_plane_sums


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--planes", type=int, default=8, help="planes in the batch (default 8)")
    parser.add_argument("--repeats", type=int, default=15, help="timed calls of each (default 15)")
    parser.add_argument("--threads", type=int, default=os.process_cpu_count() or 1,
                        help="threads for both calls (default: every core available)")
    parser.add_argument("--uint8", action="store_true", help="also time the API on uint8 input")
    parser.add_argument("--downsample", action="store_true",
                        help='also time the API with downsample="auto" on uint8 input')
    args = parser.parse_args()

    rng = np.random.default_rng(0)
    shape = (args.planes, 1080, 1920)
    x8 = rng.integers(0, 256, shape, dtype=np.uint8)
    y8 = np.clip(x8 + rng.normal(0, 12, shape), 0, 255).astype(np.uint8)
    x, y = x8 / np.float32(255), y8 / np.float32(255)
    kernel = gaussian_window()
    c1, c2 = ssim_constants(1.0)
    threads = args.threads

    calls = {
        "kernel": lambda: ssim_plane_sums(x, y, kernel, c1, c2, threads),
        "ssim (float32 input)": lambda: ssim(x, y, data_range=1.0, num_threads=threads),
    }
    if args.uint8:
        calls["ssim (uint8 input)"] = lambda: ssim(x8, y8, num_threads=threads)
    if args.downsample:
        calls["ssim (uint8, auto F)"] = lambda: ssim(x8, y8, num_threads=threads, downsample="auto")

    # Same numbers from both, then one untimed warm-up round.
    sums = calls["kernel"]()
    area = (1080 - kernel.size + 1) * (1920 - kernel.size + 1)
    assert np.array_equal(sums[0] / area, calls["ssim (float32 input)"]())
    times = {name: [] for name in calls}
    for round_ in range(args.repeats + 1):
        for name, call in calls.items():
            t0 = time.perf_counter()
            call()
            if round_:
                times[name].append(time.perf_counter() - t0)

    print(f"batch of {args.planes} planes of 1080 x 1920, {threads} threads, "
          f"median of {args.repeats} calls")
    print_medians(times, "kernel")


def print_medians(times, base, width=22, digits=4):
    """One line per call of ``times`` (name: wall times): its median and the median's ratio to
    that of the call ``base``."""
    base_median = statistics.median(times[base])
    for name, ts in times.items():
        med = statistics.median(ts)
        print(f"  {name:{width}s} {med * 1e3:9.2f} ms   ratio {med / base_median:.{digits}f}")


if __name__ == "__main__":
    main()
