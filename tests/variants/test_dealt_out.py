"""Plane sums of a batch dealt out over threads (_ssim_batches.plane_sums_dealt_out): the bits
of one ssim_plane_sums call on the whole batch, for every plane size, batch size and thread
count, and its refusals."""

import re

import numpy as np
import pytest

from support.kernel_reference import bits
from support.refusals import too_small
from vorlane.dense.structural._kernel._ssim_batches import plane_sums_dealt_out
from vorlane.dense.structural._kernel._ssim_kernels import ssim_plane_sums

WINDOW = (np.array([1, 2, 3, 4, 3, 2, 1]) / 16).astype(np.float32)


def batch(n, height, width, seed):
    rng = np.random.default_rng(seed)
    p1 = rng.random((n, height, width), dtype=np.float32)
    p2 = np.clip(p1 + rng.normal(0, 0.2, p1.shape).astype(np.float32), 0, 1)
    return p1, p2


# (planes, height, width): planes of one output pixel, rows narrower and wider than a vector,
# and more planes than threads; thread counts above the number of planes.
@pytest.mark.parametrize("n, height, width", [(1, 7, 7), (3, 7, 40), (5, 40, 9), (17, 64, 64), (40, 23, 71)])
def test_bits_of_one_call_on_the_whole_batch(n, height, width):
    p1, p2 = batch(n, height, width, seed=n + height)
    p2[0, 0, :3] = np.nan  # a NaN stays in its plane
    want = ssim_plane_sums(p1, p2, WINDOW, 1e-4, 9e-4, 1)
    for threads in (1, 2, 3, 8, 64):
        got = np.full(n, -1.0), np.full(n, -1.0)
        assert plane_sums_dealt_out(p1, p2, WINDOW, 1e-4, 9e-4, threads, *got) is None
        assert [bits(g).tolist() for g in got] == [bits(w).tolist() for w in want], threads


def test_an_empty_batch_writes_nothing():
    # The empty sums are views into the middle of filled arrays: a write of any sum would
    # land in a neighbour, which must stay as it was.
    p1 = np.empty((0, 9, 9), np.float32)
    filled = np.full(3, -1.0), np.full(3, -1.0)
    assert plane_sums_dealt_out(p1, p1, WINDOW, 1e-4, 9e-4, 4, filled[0][1:1], filled[1][1:1]) is None
    assert [f.tolist() for f in filled] == [[-1.0] * 3] * 2


P = np.ones((2, 9, 9), np.float32)
S = np.zeros(2)


@pytest.mark.parametrize("args, exc, match", [
    ((P, np.ones((2, 8, 9), np.float32), WINDOW, 1e-4, 9e-4, 2, S, S), ValueError,
     r"planes2 must have the shape of planes1 \(2, 9, 9\) and the sums 2 elements, got \(2, 8, 9\), 2 and 2"),
    ((P, P, WINDOW, 1e-4, 9e-4, 2, S, np.empty(3)), ValueError, r"got \(2, 9, 9\), 2 and 3"),
    ((np.ones((2, 6, 9), np.float32), np.ones((2, 6, 9), np.float32), WINDOW, 1e-4, 9e-4, 2, S, S), ValueError,
     re.escape(too_small(6, 9, 7))),
    ((P, P, WINDOW.astype(np.float64), 1e-4, 9e-4, 2, S, S), ValueError,
     "kernel must be a 1-d array of format 'f'"),
    ((P, P, WINDOW, 1e-4, 9e-4, 2, np.zeros(2, np.float32), S), ValueError,
     "sum_l_cs must be a 1-d array of format 'd'"),
    ((P, P, WINDOW, 1e-4, 9e-4, 0, S, S), ValueError, "num_threads must be from 1 to"),
    ((P, P, WINDOW, "c1", 9e-4, 2, S, S), TypeError, "must be real number"),
    ((P, P, WINDOW, 1e-4, 9e-4, 2, S), TypeError, r"takes exactly 8 positional arguments \(7 given\)"),
])
def test_refusals(args, exc, match):
    with pytest.raises(exc, match=match):
        plane_sums_dealt_out(*args)


def test_sums_must_be_writable():
    sums = np.empty(2)
    sums.flags.writeable = False
    with pytest.raises(ValueError, match="read-only"):
        plane_sums_dealt_out(P, P, WINDOW, 1e-4, 9e-4, 2, sums, np.empty(2))
