"""3-D SSIM of a volume pair: ``ssim(..., spatial_axes=3)`` against scikit-image's
``structural_similarity`` of the same 3-D arrays.

    tools/run python bench/volume_bench.py [--side S] [--repeats R] [--threads T]

A 256³ uint8 volume (``--side``) and a noisy copy of it. scikit-image runs with Gaussian
weights, sigma 1.5, population moments and data range 255 (its mean is over the map cropped
by the window's half-width on each side, the valid region vorlane averages over); vorlane's
``ssim`` with ``spatial_axes=3`` at 1 thread and at all cores (``--threads``). Both must agree
to 1e-4. Each configuration runs once untimed, then in REPEATS rounds in which every one runs
once, in an order that rotates from round to round; the table gives the median time, its
spread (half the range, in % of the median), the throughput in Mvox/s of valid output voxels
and scikit-image's median time over the row's.
"""

import argparse
import os
import statistics
import sys
import time
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent))

from ssim_bench import rotating_rounds, say  # noqa: E402

TAPS = 11
TOLERANCE = 1e-4


def make_volumes(side, seed=0):
    """A smooth uint8 volume with texture, and a copy with noise and a contrast change."""
    rng = np.random.default_rng(seed)
    axis = np.arange(side, dtype=np.float32)
    base = (128 + 50 * np.sin(axis / 9)[:, None, None] * np.cos(axis / 13)[None, :, None]
            + 40 * np.sin(axis / 7)[None, None, :])
    a = np.clip(base + rng.normal(0, 12, (side,) * 3), 0, 255).astype(np.uint8)
    b = np.clip(0.9 * a + 10 + rng.normal(0, 15, a.shape), 0, 255).astype(np.uint8)
    return a, b


def calls(a, b, threads):
    """{name: (threads, call)} of the configurations timed."""
    from skimage.metrics import structural_similarity

    from vorlane.dense.structural import ssim

    def skimage():
        return structural_similarity(a, b, gaussian_weights=True, sigma=1.5, use_sample_covariance=False,
                                     data_range=255)

    rows = {"skimage": (1, skimage)}
    for t in sorted({1, threads}):
        rows[f"vorlane {t} thread{'s' if t > 1 else ''}"] = (t, lambda t=t: ssim(a, b, spatial_axes=3, num_threads=t))
    return rows


def main(argv=None):
    parser = argparse.ArgumentParser(prog="bench/volume_bench.py", description=__doc__.split("\n\n")[0])
    parser.add_argument("--side", type=int, default=256, help="the volume's side (default 256)")
    parser.add_argument("--repeats", type=int, default=5, help="timed rounds (default 5)")
    parser.add_argument("--threads", type=int, default=len(os.sched_getaffinity(0)),
                        help="the thread count of 'all cores' (default: the CPUs this process may run on)")
    args = parser.parse_args(argv)
    if args.side < TAPS or args.repeats < 1 or args.threads < 1:
        parser.error(f"--side must be at least {TAPS}, --repeats and --threads at least 1")

    say(f"volumes: making a {args.side}³ uint8 pair")
    a, b = make_volumes(args.side)
    rows = calls(a, b, args.threads)
    values = {name: float(call()) for name, (_, call) in rows.items()}  # untimed first runs
    times = {name: [] for name in rows}
    for name in rotating_rounds(list(rows), args.repeats):
        t0 = time.perf_counter()
        got = rows[name][1]()
        times[name].append(time.perf_counter() - t0)
        values[name] = float(got)
    out_voxels = (args.side - TAPS + 1) ** 3
    reference = values["skimage"]
    base = statistics.median(times["skimage"])
    print(f"\n3-D SSIM of a {args.side}³ uint8 pair (11-tap Gaussian window, sigma 1.5; {args.repeats} rounds)")
    print(f"  {'implementation':<20} {'threads':>7} {'median ms':>10} {'±%':>6} {'Mvox/s':>8} "
          f"{'skimage/this':>12} {'|SSIM - skimage|':>16}")
    for name, ts in times.items():
        median = statistics.median(ts)
        spread = 100 * (max(ts) - min(ts)) / 2 / median
        diff = abs(values[name] - reference)
        print(f"  {name:<20} {rows[name][0]:>7} {1e3 * median:>10.1f} {spread:>6.1f} {out_voxels / median / 1e6:>8.1f} "
              f"{base / median:>12.1f} {diff:>16.2g}")
        if not diff <= TOLERANCE:
            print(f"  {name}: disagrees with scikit-image by {diff:.3g} (> {TOLERANCE:g})")


if __name__ == "__main__":
    main()
