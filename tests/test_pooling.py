"""The 2x2 pooling between the scales of MS-SSIM (_ssim_batches.downsample): the bits of its
definition in NumPy (kernel_reference.pooled) for every size and thread count, and its
refusals."""

import numpy as np
import pytest

from kernel_reference import pooled
from vorlane.dense.structural._kernel._ssim_batches import downsample


def wide_values(shape, seed):
    """float32 values whose sums round differently in another order: magnitudes from 1e-40
    (subnormal) to 1e38 (the sum of two overflows), both signs, and some inf and NaN."""
    rng = np.random.default_rng(seed)
    v = rng.choice([-1.0, 1.0], shape) * 10.0 ** rng.uniform(-40, 38.3, shape)
    ordinary = rng.random(shape) < 0.3
    v[ordinary] = rng.random(np.count_nonzero(ordinary))
    v[rng.random(shape) < 0.01] = np.inf
    v[rng.random(shape) < 0.01] = np.nan
    return v.astype(np.float32)


def same_bits(got, want):
    """Equal bit for bit, NaN for NaN (whose payload the two need not share)."""
    nan = np.isnan(want)
    return (np.array_equal(np.isnan(got), nan)
            and np.array_equal(got[~nan].view(np.uint32), want[~nan].view(np.uint32)))


# (planes, height, width): odd and even sides, sides of 1 (no block), row lengths around the
# vector widths, and batches large enough to be shared out over several threads.
SHAPES = [(1, 1, 1), (2, 1, 7), (2, 7, 1), (1, 2, 2), (1, 3, 5), (3, 5, 7), (2, 7, 63),
          (1, 65, 130), (1, 64, 129), (3, 261, 517), (2, 600, 301)]


@pytest.mark.parametrize("shape", SHAPES)
def test_bits_of_the_definition_for_every_size_and_thread_count(shape):
    planes = wide_values(shape, seed=sum(shape))
    want = pooled(planes)
    for threads in (1, 2, 3, 16):
        out = np.full(want.shape, 7.0, np.float32)
        assert downsample(planes, out, threads) is None
        assert same_bits(out, want), threads


def test_cancellation_follows_the_order_of_the_sums():
    # Left to right, (3e38 + 1) - 3e38 would lose the 1; a + c first would give 0, not the
    # NaN of inf + -inf.
    planes = np.array([[[3e38, -3e38], [1.0, 3e-8]], [[3e38, 3e38], [-3e38, -3e38]]], np.float32)
    out = np.empty((2, 1, 1), np.float32)
    downsample(planes, out, 1)
    assert out[0, 0, 0] == 0.25 and np.isnan(out[1, 0, 0])


def test_only_the_blocks_are_read_and_only_out_is_written():
    # The odd last row and column hold NaN; out is the first two planes of a larger array.
    planes = np.full((2, 9, 11), np.nan, np.float32)
    planes[:, :8, :10] = wide_values((2, 8, 10), seed=4)
    out = np.full((3, 4, 5), -1.0, np.float32)
    downsample(planes, out[:2], 2)
    assert same_bits(out[:2], pooled(planes[:, :8, :10]))
    assert (out[2] == -1.0).all()


@pytest.mark.parametrize("planes, out, threads, exc, match", [
    (np.ones((1, 4, 4)), np.empty((1, 2, 2), np.float32), 1, ValueError, "planes must be a 3-d array of format 'f'"),
    (np.ones((4, 4), np.float32), np.empty((2, 2), np.float32), 1, ValueError, "got 2 dimensions"),
    (np.ones((1, 4, 4), np.float32), np.empty((1, 2, 3), np.float32), 1, ValueError,
     r"out must have the shape \(1, 2, 2\) for planes of shape \(1, 4, 4\), got \(1, 2, 3\)"),
    (np.ones((1, 4, 4), np.float32), np.empty((1, 2, 4), np.float32)[:, :, ::2], 1, ValueError, "contiguous"),
    (np.ones((1, 4, 4), np.float32), np.empty((1, 2, 2), np.float32), 0, ValueError,
     "num_threads must be from 1 to"),
    (np.ones((1, 4, 4), np.float32), np.empty((1, 2, 2), np.float32), 1.0, TypeError, "integer"),
])
def test_refusals(planes, out, threads, exc, match):
    with pytest.raises(exc, match=match):
        downsample(planes, out, threads)


def test_out_must_be_writable_and_the_call_complete():
    planes = np.ones((1, 4, 4), np.float32)
    out = np.empty((1, 2, 2), np.float32)
    out.flags.writeable = False
    with pytest.raises(ValueError, match="read-only"):
        downsample(planes, out, 1)
    with pytest.raises(TypeError, match=r"takes exactly 3 positional arguments \(2 given\)"):
        downsample(planes, out)
