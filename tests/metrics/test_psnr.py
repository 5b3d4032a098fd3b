"""vorlane.dense.fidelity.psnr against NumPy's float64 formula, and its argument rules, which
are ssim's."""

import doctest

import numpy as np
import pytest

from vorlane.dense import fidelity
from vorlane.dense.fidelity import mean_squared_errors, psnr
from vorlane.dense.structural import ssim


def numpy_psnr(x, y, L, axes=(-2, -1)):
    """10 log10(L^2 / MSE), the MSE NumPy's float64 mean of squared differences."""
    mse = np.mean((np.asarray(x, np.float64) - np.asarray(y, np.float64)) ** 2, axis=axes)
    with np.errstate(divide="ignore"):
        return 10 * np.log10(L * L / mse)


def pair(dtype, shape, top, seed=0):
    """Two arrays of this shape and dtype, the second the first plus noise, within [0, top]."""
    rng = np.random.default_rng(seed)
    x = rng.uniform(0, top, shape)
    y = np.clip(x + rng.normal(0, top / 20, shape), 0, top)
    if np.dtype(dtype).kind in "iu":
        x, y = np.rint(x), np.rint(y)
    return x.astype(dtype), y.astype(dtype)


@pytest.mark.parametrize("dtype, top, data_range", [
    (np.uint8, 255, None),  # the range from the dtype, read as it is by the compiled sum
    (np.uint16, 65535, None),
    (np.int16, 1000, None),  # converted to float64; the dtype's range, 65535
    (np.float32, 1.0, 1.0),
    (np.float64, 1.0, 1.0),
    (np.int32, 1023, 1023.0),  # wider than 16 bits: data_range required
])
@pytest.mark.parametrize("shape", [(37, 53), (3, 24, 17), (2, 2, 16, 16), (11, 1)])
def test_psnr_is_the_float64_formula(dtype, top, data_range, shape):
    """Per plane, scalar for one plane; integer samples give NumPy's bits (exact sums), the
    others agree to the rounding of the order of the sum."""
    x, y = pair(dtype, shape, top)
    got = psnr(x, y, data_range=data_range)
    L = data_range or {np.uint8: 255, np.uint16: 65535, np.int16: 65535}[dtype]
    want = numpy_psnr(x, y, L)
    if len(shape) == 2:
        assert isinstance(got, float)
    else:
        assert got.shape == shape[:-2] and got.dtype == np.float64
    if np.dtype(dtype).kind in "iu":
        np.testing.assert_array_equal(got, want)
    else:
        np.testing.assert_allclose(got, want, rtol=1e-13)


def test_identical_planes_are_infinite():
    x, y = pair(np.uint8, (3, 20, 20), 255)
    y[1] = x[1]
    got = psnr(x, y)
    assert got[1] == np.inf and np.isfinite(got[[0, 2]]).all()
    assert psnr(x[0], x[0]) == np.inf


def test_data_ranges_whose_square_leaves_float64():
    # L**2 overflows past about 1.3e154; the ratio is the same in logarithms.
    x = np.zeros((8, 8))
    y = np.full((8, 8), 1e150)
    assert psnr(x, y, data_range=1e200) == pytest.approx(20 * 50, rel=1e-12)
    assert psnr(x, x, data_range=1e200) == np.inf


@pytest.mark.parametrize("axis", [0, -1, 1])
def test_channels_average_their_squared_errors(axis):
    """With a channel axis, the PSNR of the channels' mean MSE (ffmpeg's "All" for planes of
    one size), per image of a batch."""
    x, y = pair(np.uint8, (2, 3, 30, 30), 255)
    x, y = np.moveaxis(x, 1, axis), np.moveaxis(y, 1, axis)  # the channels at this axis
    got = psnr(x, y, channel_axis=axis)
    planes = np.moveaxis(x, axis, -3), np.moveaxis(y, axis, -3)
    mse = np.mean((planes[0].astype(np.float64) - planes[1]) ** 2, axis=(-2, -1))
    want = 10 * np.log10(255.0 ** 2 / mse.mean(axis=-1))
    np.testing.assert_allclose(got, want, rtol=1e-14)


def test_sums_of_large_planes_stay_exact():
    """16-bit samples 65535 apart in every pixel of a plane whose sum passes 2**32: the sum of
    squares is exact in float64, and so is the MSE."""
    x = np.zeros((1, 300, 300), np.uint16)
    y = np.full_like(x, 65535)
    assert mean_squared_errors(x, y)[0] == 65535.0 ** 2
    assert psnr(x, y) == 0.0


@pytest.mark.parametrize("x, y, kwargs", [
    (np.zeros((8, 8), np.float32), np.zeros((8, 8), np.float32), {}),  # no data_range
    (np.zeros((8, 8), np.int32), np.zeros((8, 8), np.int32), {}),
    (np.zeros((8, 8), np.uint8), np.zeros((8, 8), np.uint16), {}),  # ranges differ
    (np.zeros((8, 8)), np.zeros((8, 9)), {"data_range": 1.0}),
    (np.zeros(8), np.zeros(8), {"data_range": 1.0}),
    (np.zeros((8, 8), complex), np.zeros((8, 8)), {"data_range": 1.0}),
    (np.zeros((8, 8)), np.zeros((8, 8)), {"data_range": -1.0}),
    (np.zeros((8, 8)), np.zeros((8, 8)), {"data_range": float("nan")}),
    (np.zeros((8, 8)), np.zeros((8, 8)), {"data_range": "1"}),
    (np.zeros((8, 8, 3)), np.zeros((8, 8, 3)), {"data_range": 1.0, "channel_axis": 3}),
    (np.zeros((8, 8, 3)), np.zeros((8, 8, 3)), {"data_range": 1.0, "channel_axis": 1.5}),
    (np.zeros((8, 8)), np.zeros((8, 8)), {"data_range": 1.0, "channel_axis": 0}),
    (np.zeros((8, 8, 0)), np.zeros((8, 8, 0)), {"data_range": 1.0, "channel_axis": -1}),
], ids=lambda v: "" if isinstance(v, np.ndarray) else str(v))
def test_refusals_are_ssims(x, y, kwargs):
    """The same exception and message as ssim for the same arguments (the checks are
    shared); planes smaller than ssim's window are no refusal of psnr's."""
    with pytest.raises((TypeError, ValueError)) as by_ssim:
        ssim(x, y, **kwargs)
    with pytest.raises(by_ssim.type) as by_psnr:
        psnr(x, y, **kwargs)
    assert str(by_psnr.value) == str(by_ssim.value)


def test_docstring_examples():
    result = doctest.testmod(fidelity)
    assert result.attempted >= 3 and result.failed == 0


F32 = np.zeros((2, 8), np.float32)


@pytest.mark.parametrize("x, y, out, error, message", [
    (F32, F32, np.zeros(3), ValueError, "out must have 2 items, got 3"),
    (F32, F32, np.zeros(2, np.float32), ValueError,
     "out must be a 1-d array of format 'd', got 1 dimensions of format 'f'"),
    (F32, F32.astype(np.float64), np.zeros(2), ValueError,
     "y must be a 2-d array of format 'f', got 2 dimensions of format 'd'"),
    (F32, F32[:, :4].copy(), np.zeros(2), ValueError, "y must have the shape (2, 8), got (2, 4)"),
    (F32.astype(np.int32), F32.astype(np.int32), np.zeros(2), ValueError,
     "x must be an aligned C-contiguous (planes, pixels) array of uint8, uint16, float32 or "
     "float64"),
    (F32[None], F32[None], np.zeros(2), ValueError, "x must be an aligned C-contiguous"),
    (F32[:, ::2], F32[:, ::2], np.zeros(2), ValueError, "ndarray is not C-contiguous"),
    (F32, F32, np.zeros(2)[::-1], ValueError, "ndarray is not C-contiguous"),
    (F32, F32, b"\0" * 16, BufferError, "Object is not writable."),
])
def test_squared_errors_refusals(x, y, out, error, message):
    """The compiled sum takes only the layout it reads, and says what it wanted."""
    from vorlane.dense.structural._kernel import _ssim_batches

    with pytest.raises(error) as e:
        _ssim_batches.squared_errors(x, y, out)
    assert str(e.value).startswith(message)


def test_squared_errors_of_rows_past_the_partial_sums():
    """Rows of fewer and more pixels than the eight partial sums, the remainder included."""
    from vorlane.dense.structural._kernel import _ssim_batches

    for pixels in (1, 7, 8, 9, 23):
        x = np.arange(3 * pixels, dtype=np.float64).reshape(3, pixels)
        y = x[::-1] * 0.5
        out = np.empty(3)
        _ssim_batches.squared_errors(x, y.copy(), out)
        np.testing.assert_array_equal(out, ((x - y) ** 2).sum(axis=1))
