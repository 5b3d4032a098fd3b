"""The 2x2 pooling between MS-SSIM's scales: made beside the passes (plane_sums' ``pooled``),
the bits of the definition in NumPy (kernel_reference.pooled) for values whose sums round
differently in another order, every size and thread count; and the float64 pooling of the
float64 path."""

import numpy as np
import pytest

from support.kernel_reference import pooled
from vorlane.dense.structural._kernel._ssim_variants import plane_sums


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


def pooled_by_the_passes(planes, taps=1, threads=1, dealt_out=False, out=None):
    """The pooling of planes (as planes1 and as planes2: both must agree), made beside the
    passes of a window of ``taps`` taps; into ``out``, a pair of arrays, where given."""
    n, height, width = planes.shape
    if out is None:
        out = tuple(np.full((n, height // 2, width // 2), 7.0, np.float32) for _ in "12")
    window = np.full(taps, 1.0 / taps, np.float32)
    with np.errstate(all="ignore"):
        plane_sums(planes, planes, window, 1.0, 1.0, threads, dealt_out=dealt_out, pooled=out)
    assert same_bits(out[0], out[1])
    return out[0]


@pytest.mark.parametrize("shape", SHAPES)
def test_bits_of_the_definition_for_every_size_and_thread_count(shape):
    # A window of one tap takes planes of any size; one of eleven takes the larger planes
    # through several chunks of rows and strips of columns.
    planes = wide_values(shape, seed=sum(shape))
    want = pooled(planes)
    for taps in (1, 11) if min(shape[1:]) >= 11 else (1,):
        for threads, dealt_out in ((1, False), (2, False), (3, False), (16, False), (3, True)):
            got = pooled_by_the_passes(planes, taps, threads, dealt_out)
            assert same_bits(got, want), (taps, threads, dealt_out)


def test_cancellation_follows_the_order_of_the_sums():
    # Left to right, (3e38 + 1) - 3e38 would lose the 1; a + c first would give 0, not the
    # NaN of inf + -inf.
    planes = np.array([[[3e38, -3e38], [1.0, 3e-8]], [[3e38, 3e38], [-3e38, -3e38]]], np.float32)
    out = pooled_by_the_passes(planes)
    assert out[0, 0, 0] == 0.25 and np.isnan(out[1, 0, 0])


def test_only_the_blocks_are_read_and_only_the_pooled_planes_are_written():
    # The odd last row and column of the planes hold NaN; the pooled planes are the first
    # planes of larger arrays.
    planes = np.full((2, 19, 23), np.nan, np.float32)
    planes[:, :18, :22] = np.random.default_rng(4).random((2, 18, 22), dtype=np.float32)
    arrays = [np.full((3, 9, 11), -1.0, np.float32) for _ in "12"]
    for threads in (1, 2):
        got = pooled_by_the_passes(planes, 3, threads, out=tuple(a[:2] for a in arrays))
        assert same_bits(got, pooled(planes[:, :18, :22]))
        assert not np.isnan(got).any() and all((a[2] == -1.0).all() for a in arrays)


def test_the_float64_pooling_gives_the_same_bits_in_bands_of_rows():
    from vorlane.dense.structural._pyramid import _downsample

    planes = np.random.default_rng(7).normal(300.0, 5.0, (2, 1025, 1031))
    whole, banded = _downsample(planes, 1), _downsample(planes, 4)
    h, w = 512, 515
    a, b, c, d = planes[:, 0:2 * h:2, 0:2 * w:2], planes[:, 0:2 * h:2, 1:2 * w:2], planes[:, 1:2 * h:2, 0:2 * w:2], \
        planes[:, 1:2 * h:2, 1:2 * w:2]
    assert banded.dtype == np.float64 and same_bits(banded, whole)
    assert same_bits(whole, ((a + b) + (c + d)) * 0.25)
