"""SSIM and MS-SSIM of volumes (``spatial_axes=3``): the 3-D window along depth, height and
width over the valid region, against scikit-image's 3-D SSIM and NumPy models of the same
formula; the same bits for every thread count and every split of a batch; the float64 rerun
of pairs outside the float32 range; the maps; the refusals."""

import math

import numpy as np
import pytest
from numpy.lib.stride_tricks import sliding_window_view
from skimage.metrics import structural_similarity

from support.kernel_reference import F32, F64, _correlate, _sequential_sum, bits, map_sums
from support.refusals import exact
from vorlane.dense.structural import gaussian_window, ms_ssim, ssim, ssim_constants

SHAPE = (3, 16, 20, 24)  # a batch of three volumes (depth, height, width)


def volumes(shape=SHAPE, seed=0, noise=30):
    """A smooth uint8 batch of volumes and a noisy copy of it."""
    rng = np.random.default_rng(seed)
    grid = np.indices(shape[-3:], dtype=np.float64)
    base = 128 + 60 * np.sin(grid[0] / 3 + grid[1] / 5) * np.cos(grid[2] / 4)
    x = np.clip(base + rng.normal(0, 20, shape), 0, 255).round().astype(np.uint8)
    y = np.clip(x + rng.normal(0, noise, shape), 0, 255).round().astype(np.uint8)
    return x, y


def filtered(v, kernel):
    """Valid-mode float64 correlation of v with the 1-D kernel along its last three axes."""
    for axis in (-3, -2, -1):
        v = np.moveaxis(sliding_window_view(np.moveaxis(v, axis, -1), kernel.size, axis=-1) @ kernel, -1, axis)
    return v


def model_maps(x, y, c1, c2, win_size=11):
    """The float64 maps of lum * cs and of cs of volumes x and y (..., D, H, W), from the
    population moments under the float64 Gaussian window of ``win_size`` taps."""
    k = gaussian_window(win_size, dtype=np.float64)
    x, y = np.asarray(x, dtype=np.float64), np.asarray(y, dtype=np.float64)
    mu1, mu2 = filtered(x, k), filtered(y, k)
    e11, e22, e12 = filtered(x * x, k), filtered(y * y, k), filtered(x * y, k)
    lum = (2 * mu1 * mu2 + c1) / (mu1 * mu1 + mu2 * mu2 + c1)
    cs = (2 * (e12 - mu1 * mu2) + c2) / ((e11 - mu1 * mu1) + (e22 - mu2 * mu2) + c2)
    return lum * cs, cs


def model_pooled(v):
    """2x2x2 average pooling in float64, odd last samples dropped."""
    d, h, w = (s // 2 * 2 for s in v.shape[-3:])
    v = np.asarray(v, dtype=np.float64)[..., :d, :h, :w]
    return sum(v[..., i::2, j::2, k::2] for i in (0, 1) for j in (0, 1) for k in (0, 1)) / 8


def model_ms_ssim(x, y, c1, c2, weights, win_size):
    """MS-SSIM of volumes in float64: cs at the finer scales, lum * cs at the coarsest."""
    terms = []
    for j in range(len(weights)):
        l_cs, cs = model_maps(x, y, c1, c2, win_size)
        terms.append((l_cs if j == len(weights) - 1 else cs).mean(axis=(-3, -2, -1)))
        x, y = model_pooled(x), model_pooled(y)
    return np.prod([np.maximum(t, 0) ** w for t, w in zip(terms, weights)], axis=0)


def skimage_3d(x, y, data_range, taps=11, sample_covariance=False):
    """scikit-image's 3-D SSIM of one volume pair on the valid region: its full map cropped by
    (taps - 1) // 2 on each side of each axis, averaged."""
    _, full = structural_similarity(x, y, gaussian_weights=True, sigma=1.5,
                                    use_sample_covariance=sample_covariance, data_range=data_range,
                                    full=True)
    r = (taps - 1) // 2
    return full[r:-r, r:-r, r:-r].mean()


def exact_sums(x, y, c1, c2, win_size, real):
    """The volume loop's (sum_l_cs, sum_cs, map of lum * cs) as it forms them, in ``real``
    arithmetic: along depth, the weighted samples u = x·k and v = y·k of each tap and the five
    moments u, v, u·x, v·y, u·y added tap after tap; then along width, then along height, tap
    by tap; each row summed left to right in float64, the rows in order, the slices in order."""
    kernel = list(gaussian_window(win_size, dtype=real))
    x, y = np.asarray(x, dtype=real), np.asarray(y, dtype=real)
    c1, c2, two = real(c1), real(c2), real(2)
    out_d = x.shape[-3] - win_size + 1
    moments = None
    for j, k in enumerate(kernel):
        xj, yj = x[..., j:j + out_d, :, :], y[..., j:j + out_d, :, :]
        u, v = xj * k, yj * k
        terms = [u, v, u * xj, v * yj, u * yj]
        moments = terms if moments is None else [t + m for t, m in zip(terms, moments)]
    for axis in (-1, -2):
        moments = [_correlate(m, kernel, axis, False, real) for m in moments]
    mu1, mu2, e11, e22, e12 = moments
    mu11, mu22, mu12 = mu1 * mu1, mu2 * mu2, mu1 * mu2
    lum = (two * mu12 + c1) / ((mu11 + mu22) + c1)
    cs = (two * (e12 - mu12) + c2) / (((e11 - mu11) + (e22 - mu22)) + c2)
    l_cs = lum * cs
    assert l_cs.dtype == real
    n, out = l_cs.shape[0], l_cs.shape[1:]
    slices = [map_sums(m.reshape(n * out[0], *out[1:])).reshape(n, out[0]) for m in (l_cs, cs)]
    return _sequential_sum(slices[0]), _sequential_sum(slices[1]), l_cs


C1, C2 = ssim_constants(255.0)


@pytest.mark.parametrize("name, make, data_range, tolerance", [
    ("uint8", lambda: volumes(), None, 1e-4),
    ("float in [0, 1]", lambda: tuple(v / 255.0 for v in volumes(seed=1)), 1.0, 1e-4),
    ("offset by 1e4 (float64 rerun)", lambda: tuple(v + 1e4 for v in volumes(seed=2)), 255.0, 1e-6),
    ("nearly equal", lambda: volumes(seed=3, noise=2), None, 1e-4),
])
@pytest.mark.parametrize("sample_covariance", [False, True])
def test_agrees_with_scikit_image_on_the_valid_region(name, make, data_range, tolerance, sample_covariance):
    # Sample covariance counts the window's taps**3 samples of a volume.
    x, y = make()
    got = ssim(x, y, data_range=data_range, spatial_axes=3, use_sample_covariance=sample_covariance)
    want = [skimage_3d(a, b, 255.0 if data_range is None else data_range,
                       sample_covariance=sample_covariance) for a, b in zip(x, y)]
    np.testing.assert_allclose(got, want, rtol=0, atol=tolerance)


@pytest.mark.parametrize("precision, tolerance", [(None, 1e-4), ("float32", 1e-4), ("float64", 1e-12)])
def test_map_and_components_follow_the_float64_model(precision, tolerance):
    x, y = volumes(seed=4)
    value, got = ssim(x, y, spatial_axes=3, full=True, return_components=True, precision=precision)
    l_cs, cs = model_maps(x, y, C1, C2)
    assert got.shape == (3, 6, 10, 14) and got.dtype == (F64 if precision == "float64" else F32)
    np.testing.assert_allclose(got, l_cs, rtol=0, atol=tolerance)
    np.testing.assert_allclose(value.mean_l_cs, l_cs.mean(axis=(1, 2, 3)), rtol=0, atol=tolerance)
    np.testing.assert_allclose(value.mean_cs, cs.mean(axis=(1, 2, 3)), rtol=0, atol=tolerance)


@pytest.mark.parametrize("dtype, precision, real", [
    (np.uint8, None, F32), (np.float32, "float32", F32), (np.float64, "float64", F64), (np.uint16, None, F32),
])
@pytest.mark.parametrize("win_size", [3, 11])
def test_sums_and_map_are_the_bits_of_the_fixed_order(dtype, precision, real, win_size):
    """The sums of lum * cs and cs, and the map, are the bits of the moments filtered along
    depth, width, then height in the fixed order (exact_sums), and of the map's rows, rows and
    slices summed in order; their means are the score's bits."""
    x, y = (v.astype(dtype) for v in volumes(seed=5))
    value, got = ssim(x, y, data_range=255.0, win_size=win_size, spatial_axes=3, full=True,
                      return_components=True, precision=precision)
    sum_l_cs, sum_cs, l_cs = exact_sums(x, y, C1, C2, win_size, real)
    size = math.prod(l_cs.shape[1:])
    assert np.array_equal(bits(got.astype(F64)), bits(l_cs.astype(F64)))
    assert np.array_equal(bits(value.mean_l_cs), bits(sum_l_cs / size))
    assert np.array_equal(bits(value.mean_cs), bits(sum_cs / size))


@pytest.mark.parametrize("shape, win_size", [((3, 16, 20, 24), 3), ((2, 40, 16, 13), 11), ((1, 64, 12, 12), 5)])
@pytest.mark.parametrize("precision", [None, "float64"])
def test_every_thread_count_gives_the_same_bits(shape, win_size, precision):
    """1, 2 and 7 threads (chunks of output slices that start and end at other slices, some
    across two volumes), and each volume alone, give the same bits."""
    x, y = volumes(shape, seed=6)
    runs = [ssim(x, y, win_size=win_size, spatial_axes=3, num_threads=t, precision=precision, full=True)
            for t in (1, 2, 7)]
    for value, full in runs[1:]:
        assert np.array_equal(bits(value), bits(runs[0][0]))
        assert np.array_equal(full, runs[0][1])
    alone = [ssim(a, b, win_size=win_size, spatial_axes=3, num_threads=3, precision=precision) for a, b in zip(x, y)]
    assert np.array_equal(bits(np.array(alone)), bits(runs[0][0]))


def test_each_pair_takes_its_own_precision():
    """A pair outside the float32 range is scored in float64, and the pairs beside it keep
    their float32 bits; strided and non-native input gives the bits of its contiguous copy."""
    x, y = (v.astype(np.float64) for v in volumes(seed=7))
    solo = ssim(x[1], y[1], data_range=255.0, spatial_axes=3)
    x[0] += 1e4
    y[0] += 1e4
    got = ssim(x, y, data_range=255.0, spatial_axes=3)
    assert abs(got[0] - skimage_3d(x[0], y[0], 255.0)) < 1e-6
    assert abs(ssim(x[0], y[0], data_range=255.0, spatial_axes=3, precision="float32") - got[0]) > 1e-4
    assert np.array_equal(bits(got[1:2]), bits(np.array([solo])))
    reversed_y = y[..., ::-1].copy()[..., ::-1]  # negative strides
    strided = ssim(np.asfortranarray(x), reversed_y, data_range=255.0, spatial_axes=3)
    assert np.array_equal(bits(strided), bits(got))


def test_channel_axis_is_a_batch_axis_of_volumes():
    x, y = volumes((16, 20, 24, 3), seed=8)
    value, full = ssim(x, y, spatial_axes=3, channel_axis=-1, full=True, return_components=True)
    per_channel = [ssim(x[..., c], y[..., c], spatial_axes=3, full=True) for c in range(3)]
    assert np.array_equal(value.mean_l_cs, [v for v, _ in per_channel])
    assert value.ssim == np.mean([v for v, _ in per_channel])
    assert full.shape == (6, 10, 14, 3)
    assert np.array_equal(full, np.stack([m for _, m in per_channel], axis=-1))


@pytest.mark.parametrize("shape, weights, win_size", [
    ((2, 16, 20, 24), (0.3, 0.3, 0.4), 3),
    ((1, 23, 25, 27), (0.2, 0.8), 5),  # odd sides: the last slice, row and column dropped
])
@pytest.mark.parametrize("precision, tolerance", [(None, 1e-4), ("float64", 1e-9)])
def test_ms_ssim_of_volumes_follows_the_float64_model(shape, weights, win_size, precision, tolerance):
    x, y = volumes(shape, seed=9)
    got, maps = ms_ssim(x, y, weights=weights, win_size=win_size, spatial_axes=3, precision=precision,
                        full=True)
    np.testing.assert_allclose(got, model_ms_ssim(x, y, C1, C2, weights, win_size), rtol=0, atol=tolerance)
    sides = [np.array(shape[1:])]
    for _ in weights[1:]:
        sides.append(sides[-1] // 2)
    assert [m.shape for m in maps] == [(shape[0], *(s - win_size + 1)) for s in sides]
    assert ms_ssim(x[:1], x[:1], weights=weights, win_size=win_size, spatial_axes=3, precision=precision) == 1.0


def test_ms_ssim_of_offset_volumes_is_computed_in_float64():
    x, y = (v.astype(np.float64) + 1e4 for v in volumes((1, 16, 20, 24), seed=10))
    kw = dict(data_range=255.0, weights=(0.5, 0.5), win_size=3, spatial_axes=3)
    got = ms_ssim(x, y, **kw)
    # The variances are small differences of moments near 1e8: float64 rounding leaves 1e-9.
    assert abs(got - model_ms_ssim(x, y, C1, C2, (0.5, 0.5), 3)[0]) < 1e-8
    assert got == ms_ssim(x, y, precision="float64", **kw)


VOLUME_TOO_SMALL = "Volumes of size {}x{}x{} are smaller than the 11x11x11 window."


@pytest.mark.parametrize("call, error, message", [
    (lambda x: ssim(x, x, spatial_axes=4), ValueError, "spatial_axes must be 2 (planes) or 3 (volumes), got 4."),
    (lambda x: ssim(x, x, spatial_axes=1), ValueError, "spatial_axes must be 2 (planes) or 3 (volumes), got 1."),
    (lambda x: ssim(x, x, spatial_axes=3.0), TypeError, "spatial_axes must be the integer 2 or 3, got 3.0."),
    (lambda x: ssim(x, x, spatial_axes=True), TypeError, "spatial_axes must be the integer 2 or 3, got True."),
    (lambda x: ms_ssim(x, x, spatial_axes="3"), TypeError, "spatial_axes must be the integer 2 or 3, got '3'."),
    (lambda x: ssim(x[:, :10], x[:, :10], spatial_axes=3), ValueError, VOLUME_TOO_SMALL.format(10, 20, 24)),
    (lambda x: ssim(x[..., :10, :], x[..., :10, :], spatial_axes=3), ValueError, VOLUME_TOO_SMALL.format(16, 10, 24)),
    (lambda x: ssim(x[..., :10], x[..., :10], spatial_axes=3), ValueError, VOLUME_TOO_SMALL.format(16, 20, 10)),
    (lambda x: ssim(x[0, 0], x[0, 0], spatial_axes=3), ValueError,
     "with spatial_axes=3, x and y must have at least 3 dimensions (depth, height, width), got shape (20, 24)."),
    (lambda x: ssim(x[0], x[0], spatial_axes=3, channel_axis=0), ValueError,
     "with spatial_axes=3, x and y must have at least 4 dimensions (depth, height, width and channels), "
     "got shape (16, 20, 24)."),
    (lambda x: ms_ssim(x, x, spatial_axes=3), ValueError,
     "ms_ssim needs volumes of at least 176x176x176 samples for 5 scales with a window of 11x11x11 (the "
     "coarsest scale, the volume halved 4 times, must hold one window), got 16x20x24."),
    (lambda x: ssim(x, x, spatial_axes=3, mask=x > 0), ValueError,
     "mask and nan_policy are for planes scored as they are, not with volumes (spatial_axes=3)."),
    (lambda x: ssim(x, x, spatial_axes=3, gradient=True), ValueError,
     "gradient=True is for planes: volumes (spatial_axes=3) give no gradient."),
    (lambda x: ssim(x, x, spatial_axes=3, downsample="auto"), ValueError,
     "downsample is for planes, not volumes (got downsample='auto')."),
    (lambda x: ms_ssim(x, x, weights=(0.5, 0.5), win_size=9, spatial_axes=3), ValueError,
     "ms_ssim needs volumes of at least 18x18x18 samples for 2 scales with a window of 9x9x9 (the "
     "coarsest scale, the volume halved 1 times, must hold one window), got 16x20x24."),
])
def test_refusals(call, error, message):
    x, _ = volumes()
    with pytest.raises(error, match=exact(message)):
        call(x)


def test_empty_batch_of_volumes():
    x = np.zeros((0, 16, 20, 24), dtype=np.uint8)
    value, full = ssim(x, x, spatial_axes=3, full=True)
    assert value.shape == (0,) and full.shape == (0, 6, 10, 14)
