"""SSIM of real images against distorted copies, computed from the compiled kernel's sums.

Loads scikit-image's bundled sample images, makes three distorted copies of each (Gaussian
noise, Gaussian blur, JPEG-like 8x8 DCT quantisation), reduces every pair with one call of
``ssim_plane_sums`` and prints the mean SSIM per pair, then the kernel's time and throughput.
"""

import argparse
import os
import time

import numpy as np
from skimage import color, data

from vorlane.dense.structural._kernel._ssim_kernels import ssim_plane_sums

WIN_SIZE = 11
SIGMA = 1.5
K1, K2 = 0.01, 0.03
DATA_RANGE = 1.0


def gaussian_window(size=WIN_SIZE, sigma=SIGMA):
    x = np.arange(size, dtype=np.float64) - (size - 1) / 2
    w = np.exp(-0.5 * (x / sigma) ** 2)
    return (w / w.sum()).astype(np.float32)


def sample_images():
    """Grey-level float32 images in [0, 1], by name."""
    picks = {
        "camera": data.camera(),
        "astronaut": color.rgb2gray(data.astronaut()),
        "coffee": color.rgb2gray(data.coffee()),
        "moon": data.moon(),
        "brick": data.brick(),
    }
    out = {}
    for name, img in picks.items():
        img = np.asarray(img)
        if img.dtype.kind in "ui":
            img = img / np.iinfo(img.dtype).max
        out[name] = np.ascontiguousarray(img, dtype=np.float32)
    return out


def blur(img, sigma=2.0):
    radius = int(3 * sigma)
    w = gaussian_window(2 * radius + 1, sigma).astype(np.float64)
    padded = np.pad(img.astype(np.float64), radius, mode="reflect")
    rows = sum(w[j] * padded[:, j : j + img.shape[1]] for j in range(w.size))
    return sum(w[j] * rows[j : j + img.shape[0], :] for j in range(w.size)).astype(np.float32)


def dct_matrix(n=8):
    k = np.arange(n)
    m = np.cos(np.pi * (2 * k[None, :] + 1) * k[:, None] / (2 * n)) * np.sqrt(2 / n)
    m[0] /= np.sqrt(2)
    return m


def jpeg_like(img, step=0.08):
    """Quantise the 8x8 block DCT coefficients with a step that grows with frequency."""
    h, w = (s - s % 8 for s in img.shape)
    d = dct_matrix()
    blocks = img[:h, :w].astype(np.float64).reshape(h // 8, 8, w // 8, 8).transpose(0, 2, 1, 3)
    coef = d @ blocks @ d.T
    q = step * (1 + np.add.outer(np.arange(8), np.arange(8)))
    coef = np.round(coef / q) * q
    out = img.astype(np.float64).copy()
    out[:h, :w] = (d.T @ coef @ d).transpose(0, 2, 1, 3).reshape(h, w)
    return np.clip(out, 0, 1).astype(np.float32)


def distortions(img, rng):
    return {
        "noise sd 0.05": np.clip(img + rng.normal(0, 0.05, img.shape), 0, 1).astype(np.float32),
        "blur sigma 2": blur(img),
        "jpeg-like q 0.08": jpeg_like(img),
    }


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--threads", type=int, default=os.cpu_count(), help="kernel threads (default: all cores)")
    parser.add_argument("--repeats", type=int, default=5, help="timed kernel calls per image (median reported)")
    args = parser.parse_args()

    rng = np.random.default_rng(2026)
    kernel = gaussian_window()
    c1 = (K1 * DATA_RANGE) ** 2
    c2 = (K2 * DATA_RANGE) ** 2

    print(f"{'image':<10} {'size':>9}  {'distortion':<18} {'SSIM':>8}")
    total_pixels = 0
    total_seconds = 0.0
    for name, img in sample_images().items():
        dist = distortions(img, rng)
        planes1 = np.ascontiguousarray(np.broadcast_to(img, (len(dist), *img.shape)))
        planes2 = np.stack(list(dist.values()))
        times = []
        for _ in range(args.repeats):
            start = time.perf_counter()
            sum_l_cs, _sum_cs = ssim_plane_sums(planes1, planes2, kernel, c1, c2, args.threads)
            times.append(time.perf_counter() - start)
        out_pixels = (img.shape[0] - WIN_SIZE + 1) * (img.shape[1] - WIN_SIZE + 1)
        for label, s in zip(dist, sum_l_cs / out_pixels):
            print(f"{name:<10} {img.shape[0]:>4}x{img.shape[1]:<4}  {label:<18} {s:8.5f}")
        total_pixels += planes1.size
        total_seconds += float(np.median(times))

    print()
    print(
        f"kernel: {total_seconds * 1e3:.2f} ms for {total_pixels / 1e6:.2f} Mpixel pairs "
        f"({total_pixels / 1e6 / total_seconds:.1f} Mpix/s, {args.threads} threads, median of {args.repeats})"
    )


if __name__ == "__main__":
    main()
