"""The main job: vorlane-ssim on scikit-image's sample images and distorted copies of them.

Writes eight of scikit-image's bundled sample images as PNG to OUT/reference/ and three
distorted copies of each to OUT/distorted/: Gaussian noise (NAME_noise.png), a Gaussian
blur (NAME_blur.png) and JPEG compression at quality 10 (NAME_jpeg.jpg), made with NumPy
and Pillow. It then runs the vorlane-ssim command on the two folders, which prints SSIM and
MS-SSIM per pair with a summary, draws the scores into OUT/scores.png and each pair's SSIM
map beside its two images into OUT/maps/, and finally
times one call of the compiled kernel, and one of ``ssim``, per sample image on the batch of
its distorted copies (the luma planes that the command compared) and reports the
throughput of both.
"""

import argparse
import os
import shutil
import sys
import time
from pathlib import Path

import numpy as np
from PIL import Image, ImageFilter
from skimage import data

from vorlane.dense.structural import gaussian_window, image, ssim, ssim_constants
from vorlane.dense.structural._cli import main as vorlane_ssim, threads_arg
from vorlane.dense.structural._kernel._ssim_kernels import ssim_plane_sums

# The sample images: grey and colour, square and not, and one (text, 448 x 172) too narrow
# for the five scales of MS-SSIM, which the command reports as n/a.
SAMPLES = ("astronaut", "brick", "camera", "chelsea", "coffee", "coins", "moon", "text")

NOISE_SD = 12.0  # on the 0..255 scale
BLUR_RADIUS = 2.0  # Pillow's GaussianBlur radius (its standard deviation), in pixels
JPEG_QUALITY = 10

DATA_RANGE = 255.0  # of the 8-bit samples


def write_images(out):
    """The sample images and their distorted copies, as files; returns the two folders."""
    ref_dir, dist_dir = out / "reference", out / "distorted"
    for folder in (ref_dir, dist_dir):
        shutil.rmtree(folder, ignore_errors=True)
        folder.mkdir(parents=True)
    rng = np.random.default_rng(2026)
    for name in SAMPLES:
        samples = getattr(data, name)()
        im = Image.fromarray(samples)
        im.save(ref_dir / f"{name}.png")
        noisy = np.clip(np.rint(samples + rng.normal(0, NOISE_SD, samples.shape)), 0, 255)
        Image.fromarray(noisy.astype(np.uint8)).save(dist_dir / f"{name}_noise.png")
        im.filter(ImageFilter.GaussianBlur(BLUR_RADIUS)).save(dist_dir / f"{name}_blur.png")
        im.save(dist_dir / f"{name}_jpeg.jpg", quality=JPEG_QUALITY)
    return ref_dir, dist_dir


def throughputs(ref_dir, dist_dir, threads, repeats):
    """Median times of one call per sample image on the batch of its distorted copies, with
    the window and the constants of ``ssim``'s defaults: of the bare kernel and of ``ssim``
    on the same float32 planes. Returns (pixels, kernel seconds, ssim seconds)."""
    kernel = gaussian_window()
    c1, c2 = ssim_constants(DATA_RANGE)
    calls = {
        "kernel": lambda p1, p2: ssim_plane_sums(p1, p2, kernel, c1, c2, threads),
        "ssim": lambda p1, p2: ssim(p1, p2, data_range=DATA_RANGE, num_threads=threads),
    }
    total_pixels = 0
    total_seconds = dict.fromkeys(calls, 0.0)
    for name in SAMPLES:
        ref = image.read_luma(ref_dir / f"{name}.png")
        copies = sorted(dist_dir.glob(f"{name}_*"))
        planes2 = np.stack([image.read_luma(p) for p in copies])
        planes1 = np.ascontiguousarray(np.broadcast_to(ref, planes2.shape))
        # Each kind's calls one after the other, after one untimed call: the kernel's OpenMP
        # threads spin for a while after each of its calls, beside whatever runs next.
        for kind, call in calls.items():
            call(planes1, planes2)
            times = []
            for _ in range(repeats):
                start = time.perf_counter()
                call(planes1, planes2)
                times.append(time.perf_counter() - start)
            total_seconds[kind] += float(np.median(times))
        total_pixels += planes1.size
    return total_pixels, total_seconds["kernel"], total_seconds["ssim"]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--out", type=Path, default=Path("build/main-job"),
                        help="folder for the images and the plot (default: build/main-job)")
    parser.add_argument("--threads", type=threads_arg,
                        help="threads of the command and of the kernel, at most the CPUs "
                             "(default: all of them)")
    parser.add_argument("--repeats", type=int, default=5,
                        help="timed kernel calls per image, at least 1 (median reported)")
    args = parser.parse_args()
    if args.repeats < 1:
        parser.error(f"--repeats must be at least 1, got {args.repeats}")

    ref_dir, dist_dir = write_images(args.out)
    plot, maps = args.out / "scores.png", args.out / "maps"
    shutil.rmtree(maps, ignore_errors=True)
    command = [str(ref_dir), str(dist_dir), "--plot", str(plot), "--maps", str(maps)]
    if args.threads is not None:
        command += ["--threads", str(args.threads)]
    print(f"$ vorlane-ssim {' '.join(command)}", flush=True)
    status = vorlane_ssim(command, prog="vorlane-ssim")
    sys.stdout.flush()
    if status != 0:
        return status
    print(f"plot: {plot.resolve()}")
    print(f"maps: {maps.resolve()}")

    threads = args.threads or os.process_cpu_count() or 1
    pixels, kernel_s, ssim_s = throughputs(ref_dir, dist_dir, threads, args.repeats)
    for kind, seconds in (("kernel", kernel_s), ("ssim", ssim_s)):
        print(
            f"{kind}: {seconds * 1e3:.2f} ms for {pixels / 1e6:.2f} Mpixel pairs "
            f"({pixels / 1e6 / seconds:.1f} Mpix/s, {threads} threads, median of {args.repeats})"
        )
    return 0


if __name__ == "__main__":
    sys.exit(main())
