"""The masked SSIM call against the unmasked one, on 1080p planes.

For each input dtype (float32, uint8) and thread count (1 and every CPU available), the calls
``ssim(x, y, mask=valid)`` and ``ssim(x, y)`` alternate, and the medians of their wall times and
the ratio masked / unmasked are printed; so is the masked kernel's call alone
(``masked_plane_sums`` on the prepared uint8 mask), which leaves out the mask's checks. The mask
has random holes (10 % of the samples) and a band of no data, so that no valid call takes the
unmasked path.

    tools/run python bench/mask_bench.py [--repeats 11] [--planes 1]
"""

import argparse
import os
import statistics
import time

import numpy as np

from vorlane.dense.structural import gaussian_window, ssim, ssim_constants
from vorlane.dense.structural._kernel._ssim_variants import masked_plane_sums


def timed(fn, repeats):
    """The median wall time of ``repeats`` calls of fn, in seconds."""
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return statistics.median(times)


def inputs(dtype, planes):
    """Two related 1080p batches of ``dtype`` and a mask of holes and a band."""
    rng = np.random.default_rng(0)
    shape = (planes, 1080, 1920)
    x = rng.integers(0, 256, shape, dtype=np.uint8)
    y = np.clip(x + rng.normal(0, 12, shape), 0, 255).astype(np.uint8)
    valid = rng.random(shape[-2:]) >= 0.1
    valid[400:480] = False
    if dtype == np.float32:
        return x / np.float32(255), y / np.float32(255), 1.0, valid
    return x, y, 255.0, valid


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--repeats", type=int, default=11, help="timed calls of each (default 11)")
    parser.add_argument("--planes", type=int, default=1, help="planes in the batch (default 1)")
    args = parser.parse_args()
    every = os.process_cpu_count() or 1
    print(f"{'input':8} {'threads':>7} {'unmasked ms':>12} {'masked ms':>10} {'ratio':>6} {'kernel ms':>10}")
    for dtype in (np.float32, np.uint8):
        x, y, L, valid = inputs(dtype, args.planes)
        c1, c2 = ssim_constants(L)
        window = gaussian_window()
        mask = valid.view(np.uint8)[None]
        n = x.shape[0]
        sums = (np.empty(n), np.empty(n), np.empty(n, dtype=np.int64))
        for threads in (1, every):
            calls = {
                "unmasked": lambda: ssim(x, y, data_range=L, num_threads=threads),
                "masked": lambda: ssim(x, y, data_range=L, num_threads=threads, mask=valid),
                "kernel": lambda: masked_plane_sums(x, y, mask, window, c1, c2, 0.5, threads, sums),
            }
            for fn in calls.values():
                fn()  # warm up: pages, the pool's threads
            # Alternate the calls a round at a time, so that a change of the machine's load
            # falls on all of them.
            times = {name: [] for name in calls}
            for _ in range(args.repeats):
                for name, fn in calls.items():
                    times[name].append(timed(fn, 1))
            med = {name: statistics.median(t) * 1e3 for name, t in times.items()}
            print(f"{np.dtype(dtype).name:8} {threads:7d} {med['unmasked']:12.2f} {med['masked']:10.2f} "
                  f"{med['masked'] / med['unmasked']:6.2f} {med['kernel']:10.2f}")


if __name__ == "__main__":
    main()
