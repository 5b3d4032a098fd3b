"""The SSIM implementations that the benchmark times: vorlane's kernel and its peers.

Every implementation maps the same pair of float32 plane batches (N, H, W) in [0, 1] to the mean
SSIM of each plane pair over the valid-mode map, with the same float32 Gaussian window and the
constants c1 = (0.01)^2, c2 = (0.03)^2 (data range 1). A run is given a thread count: 1, or all
cores. Libraries without threads of their own run at all cores as a pool of Python threads over
the planes, which helps only where the library releases the interpreter lock.

The peers' packages come from Debian; `install_missing` puts them into the development
environment the first time the benchmark runs there.
"""

import importlib
import importlib.util
import os
import shutil
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import numpy as np

from vorlane.dense.structural import SIGMA

# name: (Python module, Debian package)
PEER_PACKAGES = {
    "scipy": ("scipy", "python3-scipy"),
    "opencv": ("cv2", "python3-opencv"),
    "torch": ("torch", "python3-torch"),
}


def in_env_root():
    """True inside the Debian root that tools/env.sh builds (it marks the root it completed)."""
    return os.geteuid() == 0 and Path("/.vorlane-complete").exists() and shutil.which("apt-get") is not None


def _apt_candidate(package):
    out = subprocess.run(["apt-cache", "policy", package], capture_output=True, text=True).stdout
    for line in out.splitlines():
        key, _, value = line.strip().partition(":")
        if key == "Candidate":
            value = value.strip()
            return None if value in ("", "(none)") else value
    return None


def _apt(command, env):
    """Runs an apt-get command quietly; shows the end of its output if it fails."""
    print(f"bench: {' '.join(command)}", file=sys.stderr, flush=True)
    done = subprocess.run(command, env=env, capture_output=True, text=True, check=False)
    if done.returncode != 0:
        tail = (done.stdout + done.stderr).splitlines()[-20:]
        print("\n".join(tail), file=sys.stderr)
    return done.returncode


def install_missing(names, allow_install):
    """Makes the peers `names` importable where it can; returns {name: note} for those it cannot."""
    missing = [n for n in names if n in PEER_PACKAGES and importlib.util.find_spec(PEER_PACKAGES[n][0]) is None]
    if not missing:
        return {}
    packages = {n: PEER_PACKAGES[n][1] for n in missing}
    if not allow_install:
        return {n: f"not installed ({p}); not installing because of --no-install" for n, p in packages.items()}
    if not in_env_root():
        return {
            n: f"not installed; outside the environment's Debian root the benchmark installs nothing: install {p}"
            for n, p in packages.items()
        }
    env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
    updated = 0
    if any(_apt_candidate(p) is None for p in packages.values()):
        updated = _apt(["apt-get", "update", "-qq"], env)
    notes = {}
    for n, p in list(packages.items()):
        if _apt_candidate(p) is None:
            notes[n] = (f"Debian package {p} does not exist in this release; peer skipped" if updated == 0 else
                        f"{p} is not in apt's package lists and apt-get update failed (exit {updated}); peer skipped")
            del packages[n]
    if packages:
        print(f"bench: installing the peers' packages (first run only): {' '.join(packages.values())}", file=sys.stderr)
        rc = _apt(["apt-get", "install", "-y", "-q", "--no-install-recommends", *packages.values()], env)
        importlib.invalidate_caches()
        for n, p in packages.items():
            if importlib.util.find_spec(PEER_PACKAGES[n][0]) is None:
                notes[n] = f"apt-get install {p} failed (exit {rc}); peer skipped"
    return notes


def mean_ssim_from_moments(mu1, mu2, e11, e22, e12, c1, c2):
    """Mean of the SSIM map from the five local moments (NumPy float32 arrays, one plane)."""
    mu11 = mu1 * mu1
    mu22 = mu2 * mu2
    mu12 = mu1 * mu2
    lum = (2 * mu12 + c1) / ((mu11 + mu22) + c1)
    cs = (2 * (e12 - mu12) + c2) / (((e11 - mu11) + (e22 - mu22)) + c2)
    return float((lum * cs).mean(dtype=np.float64))


class PlanePool:
    """Runs a per-plane function over the planes: serially at one thread, else on a pool of
    min(N, threads) Python threads (kept for the whole benchmark)."""

    def __init__(self):
        self.pools = {}

    def map(self, per_plane, n, threads):
        workers = min(n, threads)
        if workers <= 1:
            return np.array([per_plane(i) for i in range(n)])
        if workers not in self.pools:
            self.pools[workers] = ThreadPoolExecutor(max_workers=workers)
        return np.fromiter(self.pools[workers].map(per_plane, range(n)), np.float64, n)

    def close(self):
        for pool in self.pools.values():
            pool.shutdown()
        self.pools.clear()


class Kernel:
    name = "kernel"
    label = "vorlane kernel (float32)"
    how = "ssim_plane_sums with num_threads = the thread count"

    def __init__(self):
        from vorlane.dense.structural._kernel._ssim_kernels import ssim_plane_sums

        self.ssim_plane_sums = ssim_plane_sums
        self.version = "this checkout"

    def prepare(self, p1, p2, g, c1, c2, pool):
        self.args = (p1, p2, g, float(c1), float(c2))
        taps = g.shape[0]
        self.out_pixels = (p1.shape[1] - taps + 1) * (p1.shape[2] - taps + 1)

    def run(self, threads):
        sum_l_cs, _ = self.ssim_plane_sums(*self.args, threads)
        return sum_l_cs / self.out_pixels

    def release(self):
        self.args = None


class Skimage:
    name = "skimage"
    label = "scikit-image structural_similarity (float64)"
    how = "pool of threads over planes at all cores"

    def __init__(self):
        import skimage
        from skimage.metrics import structural_similarity

        self.structural_similarity = structural_similarity
        self.version = skimage.__version__

    def prepare(self, p1, p2, g, c1, c2, pool):
        # Converted once, outside the timing: this peer works in float64.
        self.x1 = p1.astype(np.float64)
        self.x2 = p2.astype(np.float64)
        self.pool = pool

    def per_plane(self, i):
        return self.structural_similarity(
            self.x1[i], self.x2[i], gaussian_weights=True, sigma=SIGMA, use_sample_covariance=False, data_range=1.0
        )

    def run(self, threads):
        return self.pool.map(self.per_plane, self.x1.shape[0], threads)

    def release(self):
        self.x1 = self.x2 = None


class Scipy:
    name = "scipy"
    label = "SciPy float32 separable filters (ndimage.correlate1d)"
    how = "pool of threads over planes at all cores"

    def __init__(self):
        import scipy
        from scipy.ndimage import correlate1d

        self.correlate1d = correlate1d
        self.version = scipy.__version__

    def prepare(self, p1, p2, g, c1, c2, pool):
        self.p1, self.p2, self.g = p1, p2, g
        self.c1, self.c2 = np.float32(c1), np.float32(c2)
        self.pool = pool

    def per_plane(self, i):
        x1, x2, g = self.p1[i], self.p2[i], self.g
        height, width = x1.shape
        r = (g.shape[0] - 1) // 2
        moments = []
        for x in (x1, x2, x1 * x1, x2 * x2, x1 * x2):
            # Valid mode by cropping: filter rows, keep the valid columns, filter columns, keep
            # the valid rows.
            h = self.correlate1d(x, g, axis=1, output=np.float32)[:, r : width - r]
            moments.append(self.correlate1d(h, g, axis=0, output=np.float32)[r : height - r])
        return mean_ssim_from_moments(*moments, self.c1, self.c2)

    def run(self, threads):
        return self.pool.map(self.per_plane, self.p1.shape[0], threads)

    def release(self):
        self.p1 = self.p2 = None


class Opencv:
    name = "opencv"
    label = "OpenCV float32 filters (cv2.sepFilter2D)"
    how = "pool of min(N, cores) threads over planes at all cores, each OpenCV call given cores // pool threads"

    def __init__(self):
        import cv2

        self.cv2 = cv2
        self.version = cv2.__version__

    def prepare(self, p1, p2, g, c1, c2, pool):
        self.p1, self.p2, self.g = p1, p2, g
        self.c1, self.c2 = np.float32(c1), np.float32(c2)
        self.pool = pool

    def per_plane(self, i):
        cv2 = self.cv2
        x1, x2, g = self.p1[i], self.p2[i], self.g
        height, width = x1.shape
        r = (g.shape[0] - 1) // 2
        moments = [
            cv2.sepFilter2D(x, cv2.CV_32F, g, g, borderType=cv2.BORDER_REFLECT)[r : height - r, r : width - r]
            for x in (x1, x2, x1 * x1, x2 * x2, x1 * x2)
        ]
        return mean_ssim_from_moments(*moments, self.c1, self.c2)

    def run(self, threads):
        n = self.p1.shape[0]
        self.cv2.setNumThreads(max(1, threads // max(1, min(n, threads))))
        return self.pool.map(self.per_plane, n, threads)

    def release(self):
        self.p1 = self.p2 = None


class Torch:
    name = "torch"
    label = "PyTorch float32 grouped convolutions"
    how = "one batched call, torch.set_num_threads(thread count)"

    def __init__(self):
        import torch
        import torch.nn.functional

        self.torch = torch
        self.conv2d = torch.nn.functional.conv2d
        self.version = torch.__version__

    def prepare(self, p1, p2, g, c1, c2, pool):
        torch = self.torch
        taps = g.shape[0]
        self.x1 = torch.from_numpy(p1)[:, None]
        self.x2 = torch.from_numpy(p2)[:, None]
        kernel = torch.from_numpy(g)
        # One group per moment: a row filter (1 x taps) and a column filter (taps x 1).
        self.w_row = kernel.reshape(1, 1, 1, taps).repeat(5, 1, 1, 1)
        self.w_col = kernel.reshape(1, 1, taps, 1).repeat(5, 1, 1, 1)
        self.c1, self.c2 = float(np.float32(c1)), float(np.float32(c2))

    def run(self, threads):
        torch = self.torch
        torch.set_num_threads(threads)
        with torch.inference_mode():
            x1, x2 = self.x1, self.x2
            x = torch.cat([x1, x2, x1 * x1, x2 * x2, x1 * x2], dim=1)
            m = self.conv2d(self.conv2d(x, self.w_row, groups=5), self.w_col, groups=5)
            mu1, mu2, e11, e22, e12 = m.unbind(1)
            mu11, mu22, mu12 = mu1 * mu1, mu2 * mu2, mu1 * mu2
            lum = (2 * mu12 + self.c1) / ((mu11 + mu22) + self.c1)
            cs = (2 * (e12 - mu12) + self.c2) / (((e11 - mu11) + (e22 - mu22)) + self.c2)
            return (lum * cs).mean(dim=(1, 2), dtype=torch.float64).numpy()

    def release(self):
        self.x1 = self.x2 = None


PEERS = {"skimage": Skimage, "scipy": Scipy, "opencv": Opencv, "torch": Torch}


def load(names):
    """The kernel and those peers among `names` that import; returns (implementations, notes)."""
    impls, notes = [Kernel()], {}
    for name in names:
        try:
            impls.append(PEERS[name]())
        except ImportError as e:
            notes[name] = f"cannot be imported ({e}); peer skipped"
    return impls, notes
