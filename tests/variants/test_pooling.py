"""The coarser scales of MS-SSIM (_ssim_batches.downsample), each the 2x2 pooling of the one
before: the bits of the definition in NumPy (kernel_reference.pooled) for every size, number
of scales and thread count, and the refusals."""

import numpy as np
import pytest

from support.kernel_reference import pooled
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


def coarser_of(planes, levels):
    n, height, width = planes.shape
    return [np.full((n, height >> j, width >> j), 7.0, np.float32) for j in range(1, levels + 1)]


@pytest.mark.parametrize("shape", SHAPES)
def test_bits_of_the_definition_for_every_size_and_thread_count(shape):
    planes = wide_values(shape, seed=sum(shape))
    for levels in (1, 2, 4):
        want = [pooled(planes)]
        for _ in range(levels - 1):
            want.append(pooled(want[-1]))
        for threads in (1, 2, 3, 16):
            got = coarser_of(planes, levels)
            assert downsample(planes, got, threads) is None
            assert all(same_bits(g, w) for g, w in zip(got, want)), (levels, threads)


def test_cancellation_follows_the_order_of_the_sums():
    # Left to right, (3e38 + 1) - 3e38 would lose the 1; a + c first would give 0, not the
    # NaN of inf + -inf.
    planes = np.array([[[3e38, -3e38], [1.0, 3e-8]], [[3e38, 3e38], [-3e38, -3e38]]], np.float32)
    out = np.empty((2, 1, 1), np.float32)
    downsample(planes, (out,), 1)
    assert out[0, 0, 0] == 0.25 and np.isnan(out[1, 0, 0])


def test_only_the_blocks_are_read_and_only_the_scales_are_written():
    # The odd last rows and columns of every scale hold NaN; the scales are views of larger
    # arrays.
    planes = np.full((2, 19, 23), np.nan, np.float32)
    planes[:, :18, :22] = np.random.default_rng(4).random((2, 18, 22), dtype=np.float32)
    first = np.full((3, 9, 11), -1.0, np.float32)
    second = np.full((3, 4, 5), -1.0, np.float32)
    downsample(planes, [first[:2], second[:2]], 2)
    assert same_bits(first[:2], pooled(planes[:, :18, :22]))
    assert same_bits(second[:2], pooled(first[:2, :8, :10]))
    assert not np.isnan(second[:2]).any() and (first[2] == -1.0).all() and (second[2] == -1.0).all()


PLANES = np.ones((1, 8, 8), np.float32)


@pytest.mark.parametrize("planes, coarser, threads, exc, match", [
    (np.ones((1, 8, 8)), [np.empty((1, 4, 4), np.float32)], 1, ValueError,
     "planes must be a 3-d array of format 'f'"),
    (np.ones((8, 8), np.float32), [np.empty((4, 4), np.float32)], 1, ValueError, "got 2 dimensions"),
    (PLANES, [np.empty((1, 4, 5), np.float32)], 1, ValueError,
     r"coarser\[0\] must have the shape \(1, 4, 4\), half the one before, got \(1, 4, 5\)"),
    (PLANES, [np.empty((1, 4, 4), np.float32), np.empty((2, 2, 2), np.float32)], 1, ValueError,
     r"coarser\[1\] must have the shape \(1, 2, 2\), half the one before, got \(2, 2, 2\)"),
    (PLANES, [np.empty((1, 4, 8), np.float32)[:, :, ::2]], 1, ValueError, "contiguous"),
    (PLANES, [np.empty((1, 4, 4), np.float64)], 1, ValueError,
     "every array of coarser must be a 3-d array of format 'f'"),
    (PLANES, [], 1, ValueError, "coarser must hold from 1 to 31 arrays, got 0"),
    (PLANES, np.empty((1, 4, 4), np.float32), 1, ValueError, "every array of coarser must be a 3-d array"),
    (PLANES, 4, 1, TypeError, "coarser must be a sequence of arrays"),
    (PLANES, [np.empty((1, 4, 4), np.float32)], 0, ValueError, "num_threads must be from 1 to"),
    (PLANES, [np.empty((1, 4, 4), np.float32)], 1.0, TypeError, "integer"),
])
def test_refusals(planes, coarser, threads, exc, match):
    with pytest.raises(exc, match=match):
        downsample(planes, coarser, threads)


def test_scales_must_be_writable_and_the_call_complete():
    out = np.empty((1, 4, 4), np.float32)
    out.flags.writeable = False
    with pytest.raises(ValueError, match="read-only"):
        downsample(PLANES, [out], 1)
    with pytest.raises(TypeError, match=r"takes exactly 3 positional arguments \(2 given\)"):
        downsample(PLANES, [out])


@pytest.mark.parametrize("dtype", [np.uint8, np.uint16, np.int16])
def test_integer_planes_are_pooled_as_their_float32_copies(dtype):
    info = np.iinfo(dtype)
    planes = np.random.default_rng(6).integers(info.min, info.max, (3, 37, 50), endpoint=True, dtype=dtype)
    for threads in (1, 3):
        got, want = coarser_of(planes, 3), coarser_of(planes, 3)
        downsample(planes, got, threads)
        downsample(planes.astype(np.float32), want, threads)
        assert all(same_bits(g, w) for g, w in zip(got, want))


def test_the_float64_pooling_gives_the_same_bits_in_bands_of_rows():
    from vorlane.dense.structural._metrics import _downsample

    planes = np.random.default_rng(7).normal(300.0, 5.0, (2, 1025, 1031))
    whole, banded = _downsample(planes, 1), _downsample(planes, 4)
    h, w = 512, 515
    a, b, c, d = planes[:, 0:2 * h:2, 0:2 * w:2], planes[:, 0:2 * h:2, 1:2 * w:2], planes[:, 1:2 * h:2, 0:2 * w:2], \
        planes[:, 1:2 * h:2, 1:2 * w:2]
    assert banded.dtype == np.float64 and same_bits(banded, whole)
    assert same_bits(whole, ((a + b) + (c + d)) * 0.25)
