"""Plane sums of a batch dealt out over threads (_ssim_variants.plane_sums with dealt_out=True):
the bits of one ssim_plane_sums call on the whole batch, for every plane size, batch size and
thread count, and its refusals."""

import re

import numpy as np
import pytest

from support.kernel_reference import bits
from support.refusals import too_small
from vorlane.dense.structural._kernel._ssim_kernels import ssim_plane_sums
from vorlane.dense.structural._kernel._ssim_variants import plane_sums

WINDOW = (np.array([1, 2, 3, 4, 3, 2, 1]) / 16).astype(np.float32)


def batch(n, height, width, seed):
    rng = np.random.default_rng(seed)
    p1 = rng.random((n, height, width), dtype=np.float32)
    p2 = np.clip(p1 + rng.normal(0, 0.2, p1.shape).astype(np.float32), 0, 1)
    return p1, p2


# (planes, height, width): planes of one output pixel, rows narrower and wider than a vector,
# more planes than threads, and planes whose threads' hsum holds only the fused passes' rings
# and row sums; thread counts above the number of planes.
@pytest.mark.parametrize("n, height, width", [(1, 7, 7), (3, 7, 40), (5, 40, 9), (17, 64, 64), (40, 23, 71),
                                              (6, 160, 300)])
def test_bits_of_one_call_on_the_whole_batch(n, height, width):
    p1, p2 = batch(n, height, width, seed=n + height)
    p2[0, 0, :3] = np.nan  # a NaN stays in its plane
    want = ssim_plane_sums(p1, p2, WINDOW, 1e-4, 9e-4, 1)
    for threads in (1, 2, 3, 8, 64):
        got = plane_sums(p1, p2, WINDOW, 1e-4, 9e-4, threads, dealt_out=True)
        assert [bits(g).tolist() for g in got] == [bits(w).tolist() for w in want], threads


def test_an_empty_batch_gives_empty_sums():
    p1 = np.empty((0, 9, 9), np.float32)
    got = plane_sums(p1, p1, WINDOW, 1e-4, 9e-4, 4, dealt_out=True)
    assert [g.shape for g in got] == [(0,), (0,)]


P = np.ones((2, 9, 9), np.float32)


@pytest.mark.parametrize("args, exc, match", [
    ((P, np.ones((2, 8, 9), np.float32), WINDOW, 1e-4, 9e-4, 2), ValueError,
     r"planes1 and planes2 must have the same shape, got \(2, 9, 9\) vs \(2, 8, 9\)\."),
    ((np.ones((2, 6, 9), np.float32), np.ones((2, 6, 9), np.float32), WINDOW, 1e-4, 9e-4, 2), ValueError,
     re.escape(too_small(6, 9, 7))),
    ((P, P, WINDOW.astype(np.float64), 1e-4, 9e-4, 2), ValueError,
     "Buffer dtype mismatch, expected 'const float' but got 'double'"),
    ((P, P, WINDOW, 1e-4, 9e-4, -1), ValueError, "num_threads must be at least 0"),
    ((P, P, WINDOW, "c1", 9e-4, 2), TypeError, "must be real number"),
    ((P, P, WINDOW, 1e-4, 9e-4), TypeError, "num_threads"),
])
def test_refusals(args, exc, match):
    with pytest.raises(exc, match=match):
        plane_sums(*args, dealt_out=True)
