"""The cost of SSIM's gradient: ``ssim(..., gradient=True)`` against ``ssim(..., full=True)`` on
float32 planes (1080p by default), at 1 thread and at every core.

Each round calls the map, the gradient, and the gradient with the map once each, in an order
that rotates from round to round, so that a change of load on the machine hits them alike;
one untimed round comes first. Before timing, the score with the gradient is checked to be
the bits of the score with the map. Prints, per thread count, the median of each call and its
ratio to the map's median.

    tools/run python bench/gradient_bench.py [--planes 1] [--shape 1080 1920] [--repeats 15]
                                             [--threads 1 15]
"""

import argparse
import os
import sys
import time
from pathlib import Path

import numpy as np

from vorlane.dense.structural import ssim

sys.path.insert(0, str(Path(__file__).resolve().parent))

from api_overhead import print_medians  # noqa: E402


def planes(n, shape):
    """n float32 planes of `shape` in [0, 1], and a blurred, noisy copy of them."""
    rng = np.random.default_rng(0)
    rows, cols = np.mgrid[0:shape[0], 0:shape[1]]
    scene = 0.5 + 0.25 * np.sin(rows / 37.0) * np.cos(cols / 53.0)
    x = np.clip(scene + rng.normal(0, 0.1, (n, *shape)), 0, 1).astype(np.float32)
    y = np.clip(0.5 * (x + np.roll(x, 1, axis=-1)) + rng.normal(0, 0.05, x.shape), 0, 1).astype(np.float32)
    return (x[0], y[0]) if n == 1 else (x, y)


def timings(x, y, threads, repeats):
    """The wall times of each call over `repeats` rounds at `threads` threads."""
    calls = {
        "full=True": lambda: ssim(x, y, data_range=1.0, full=True, num_threads=threads),
        "gradient=True": lambda: ssim(x, y, data_range=1.0, gradient=True, num_threads=threads),
        "gradient=True, full=True": lambda: ssim(x, y, data_range=1.0, gradient=True, full=True,
                                                 num_threads=threads),
    }
    assert np.array_equal(calls["full=True"]()[0], calls["gradient=True"]()[0])
    names = list(calls)
    times = {name: [] for name in names}
    for round_ in range(repeats + 1):
        for name in names[round_ % len(names):] + names[:round_ % len(names)]:
            t0 = time.perf_counter()
            calls[name]()
            if round_:
                times[name].append(time.perf_counter() - t0)
    return times


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--planes", type=int, default=1, help="planes in the batch (default 1)")
    parser.add_argument("--shape", type=int, nargs=2, default=[1080, 1920],
                        help="height and width (default 1080 1920)")
    parser.add_argument("--repeats", type=int, default=15, help="timed rounds (default 15)")
    parser.add_argument("--threads", type=int, nargs="+", default=[1, os.process_cpu_count() or 1],
                        help="thread counts (default: 1 and every core available)")
    args = parser.parse_args()
    x, y = planes(args.planes, args.shape)
    for threads in args.threads:
        times = timings(x, y, threads, args.repeats)
        print(f"{args.planes} x {args.shape[0]} x {args.shape[1]} float32, {threads} threads, "
              f"median of {args.repeats} rounds")
        print_medians(times, "full=True", width=26, digits=2)


if __name__ == "__main__":
    main()
