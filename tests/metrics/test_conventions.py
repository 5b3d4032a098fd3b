"""The other tools' conventions that ssim and ms_ssim reproduce: scikit-image's sample
covariance, Wang's automatic downsampling, MS-SSIM on fewer scales, and NumPy dtype-likes
and 0-d arrays where a precision or a number is asked for."""

import math
import os
import re

import numpy as np
import pytest
from skimage import data
from skimage.metrics import structural_similarity

from vorlane.dense.structural import MS_SSIM_WEIGHTS, ms_ssim, ssim
from vorlane.dense.structural import _downsampling, _plane_runs

from support import msssim_reference as ref
from support.kernel_reference import bits
from support.refusals import MS_SSIM_DOWNSAMPLE, SCALES_AND_WEIGHTS, exact, fewer_scales, too_small

CPUS = os.process_cpu_count() or 1
CAMERA = data.camera().astype(np.float64)  # 512 x 512
NOISY = np.clip(CAMERA + np.random.default_rng(0).normal(0, 20, CAMERA.shape), 0, 255)

# The float32 path's moments bound its agreement with a float64 computation (a few times 1e-6
# on the mean, up to about 2e-4 at a pixel); the float64 path agrees to rounding.
TOLERANCE = {"float32": 1e-5, "float64": 1e-9}
MAP_TOLERANCE = {"float32": 5e-4, "float64": 1e-9}


def _pair(shape, seed=1):
    """A smooth random image in [0, 255] of the given shape and a noisy copy, float64."""
    rng = np.random.default_rng(seed)
    rows, cols = np.indices(shape[-2:])
    x = 127 + 100 * np.sin(rows / 17 + seed) * np.cos(cols / 29) + rng.normal(0, 10, shape)
    x = np.clip(x, 0, 255)
    return x, np.clip(x + rng.normal(0, 15, shape), 0, 255)


# ---------------------------------------------------------------------------------------------
# Sample covariance, against scikit-image as a black box

# (vorlane's window arguments, scikit-image's window arguments, half the window)
SKIMAGE_WINDOWS = [
    ({}, {"gaussian_weights": True, "sigma": 1.5}, 5),
    ({"window": "uniform", "win_size": 7}, {}, 3),  # scikit-image's defaults
    ({"window": "uniform", "win_size": 3}, {"win_size": 3}, 1),
]


@pytest.mark.parametrize("precision", ["float32", "float64"])
@pytest.mark.parametrize("ours, theirs, half", SKIMAGE_WINDOWS)
def test_sample_covariance_is_scikit_images_on_the_valid_region(ours, theirs, half, precision):
    x, y = CAMERA[:300, :420], NOISY[:300, :420]
    _, their_map = structural_similarity(x, y, data_range=255, use_sample_covariance=True, full=True, **theirs)
    their_map = their_map[half:-half, half:-half]
    got, our_map = ssim(x, y, data_range=255, use_sample_covariance=True, precision=precision, full=True, **ours)
    assert our_map.shape == their_map.shape
    assert np.abs(our_map - their_map).max() < MAP_TOLERANCE[precision]
    assert got == pytest.approx(their_map.mean(), abs=TOLERANCE[precision])
    # The factor changes the result: without it the two differ by more than the tolerance.
    assert abs(ssim(x, y, data_range=255, precision=precision, **ours) - got) > 10 * TOLERANCE[precision]


@pytest.mark.parametrize("precision", ["float32", "float64"])
def test_ms_ssim_sample_covariance_against_the_reference(precision):
    x, y = CAMERA[:200, :260] / 255, NOISY[:200, :260] / 255
    got = ms_ssim(x, y, data_range=1.0, use_sample_covariance=True, precision=precision, return_components=True)
    value, l_cs, cs = ref.ms_ssim(x, y, 1.0, sample_covariance=True)
    assert got.ms_ssim == pytest.approx(value, abs=TOLERANCE[precision])
    np.testing.assert_allclose(got.mean_cs, cs, atol=TOLERANCE[precision], rtol=0)
    np.testing.assert_allclose(got.mean_l_cs, l_cs, atol=TOLERANCE[precision], rtol=0)


# ---------------------------------------------------------------------------------------------
# Wang's automatic downsampling, against a NumPy model of his MATLAB code


def _matlab_factor(height, width):
    """F = max(1, round(min(H, W) / 256)) with MATLAB's round, halves away from zero."""
    return max(1, math.floor(min(height, width) / 256 + 0.5))


def _matlab_downsample(img, f):
    """imfilter(img, ones(f, f) / f^2, 'symmetric', 'same') then img(1:f:end, 1:f:end), on the
    last two axes, in float64: imfilter correlates, the filter's centre element (1-based) being
    floor((f + 1) / 2), so output i sums the padded samples i - (centre - 1) .. i + f - centre,
    here by cumulative sums over the symmetrically padded image."""
    if f == 1:
        return img
    centre = (f + 1) // 2
    pad = [(0, 0)] * (img.ndim - 2) + [(centre - 1, f - centre)] * 2
    padded = np.pad(img.astype(np.float64), pad, mode="symmetric")
    for axis in (-2, -1):
        sums = np.cumsum(padded, axis=axis)
        sums = np.concatenate([np.zeros_like(np.take(sums, [0], axis=axis)), sums], axis=axis)
        n = sums.shape[axis] - f
        padded = np.take(sums, np.arange(f, f + n), axis=axis) - np.take(sums, np.arange(n), axis=axis)
    return padded[..., ::f, ::f] / (f * f)


# (shape, Wang's F): 1.5 and 2.5 are halfway cases, where round-half-to-even would differ.
AUTO_SIZES = [
    ((200, 300), 1),
    ((383, 500), 1),
    ((384, 500), 2),
    ((517, 401), 2),
    ((640, 700), 3),
    ((771, 1001), 3),
]


@pytest.mark.parametrize("shape, factor", AUTO_SIZES)
def test_auto_factor_is_matlabs(shape, factor):
    assert _downsampling.auto_factor(*shape) == _matlab_factor(*shape) == factor


@pytest.mark.parametrize("factor", [2, 3, 4, 5])
@pytest.mark.parametrize("shape", [(2, 13, 17), (12, 10), (1, 3, 7)])
def test_box_subsampling_is_matlabs(shape, factor, monkeypatch):
    # Small odd planes, where the symmetric padding and the alignment of the box decide most
    # samples; a box wider than the plane reflects more than once. Split into bands of rows
    # down to one row each, the result is the same bits.
    planes = np.random.default_rng(3).integers(0, 256, shape).astype(np.uint8)
    got = _downsampling.downsampled(planes, factor)
    monkeypatch.setattr(_plane_runs, "_COPY_MIN_ELEMENTS", 1)
    assert np.array_equal(_downsampling.downsampled(planes, factor, CPUS), got)
    expected = _matlab_downsample(planes, factor)
    assert got.dtype == np.float64 and got.shape == expected.shape
    np.testing.assert_allclose(got, expected, rtol=1e-13, atol=1e-12)


def test_an_even_box_covers_the_sample_and_the_next():
    # One bright sample at (2, 3): F = 2 keeps output (1, 1) = samples (2..3, 2..3), which sees
    # it, and output (1, 2) = samples (2..3, 4..5), which does not.
    img = np.zeros((6, 8))
    img[2, 3] = 4.0
    out = _downsampling.downsampled(img, 2)
    assert out[1, 1] == 1.0 and out.sum() == 1.0


@pytest.mark.parametrize("precision", ["float32", "float64"])
@pytest.mark.parametrize("shape, factor", AUTO_SIZES)
def test_ssim_downsample_auto_is_ssim_of_matlabs_downsampling(shape, factor, precision):
    x, y = _pair(shape)
    got, the_map = ssim(x, y, data_range=255, downsample="auto", precision=precision, full=True)
    mx, my = _matlab_downsample(x, factor), _matlab_downsample(y, factor)
    assert the_map.shape == (mx.shape[0] - 10, mx.shape[1] - 10)
    assert got == pytest.approx(ssim(mx, my, data_range=255, precision=precision), abs=1e-12)
    assert ssim(x, y, data_range=255, downsample=factor, precision=precision) == got


def test_downsampling_is_float64_for_every_dtype():
    # uint8 and float32 input downsample to the same float64 planes, so the same bits; F = 1
    # leaves the input as it is, so uint8 input keeps its exact float32 path.
    x, y = (np.rint(a).astype(np.uint8) for a in _pair((2, 512, 520)))
    as_uint8 = ssim(x, y, downsample="auto", precision="float64")
    as_float32 = ssim(x.astype(np.float32), y.astype(np.float32), data_range=255, downsample="auto",
                      precision="float64")
    assert np.array_equal(bits(as_uint8), bits(as_float32))
    small = x[:, :300], y[:, :300]
    assert np.array_equal(bits(ssim(*small, downsample="auto")), bits(ssim(*small)))


def test_downsampling_with_channels_is_per_channel():
    x, y = (np.moveaxis(a, 0, -1) for a in _pair((3, 400, 450)))
    got = ssim(x, y, data_range=255, downsample="auto", channel_axis=-1, return_components=True)
    for c in range(3):
        plane = ssim(_matlab_downsample(x[..., c], 2), _matlab_downsample(y[..., c], 2), data_range=255)
        assert got.mean_l_cs[c] == pytest.approx(plane, abs=1e-12)


# ---------------------------------------------------------------------------------------------
# MS-SSIM on fewer scales


@pytest.mark.parametrize("scales", [1, 2, 3, 4, 5])
def test_scales_take_the_first_default_weights_renormalised(scales):
    x, y = CAMERA[:200, :230] / 255, NOISY[:200, :230] / 255
    weights = np.array(MS_SSIM_WEIGHTS[:scales]) / sum(MS_SSIM_WEIGHTS[:scales])
    got = ms_ssim(x, y, data_range=1.0, scales=scales, return_components=True)
    assert got.mean_cs.shape == (scales,)
    assert got.ms_ssim == ms_ssim(x, y, data_range=1.0, weights=weights)
    assert got.ms_ssim == pytest.approx(ref.ms_ssim(x, y, 1.0, weights=tuple(weights))[0], abs=1e-5)
    if scales == 1:
        assert got.ms_ssim == ssim(x, y, data_range=1.0)


@pytest.mark.parametrize("side, scales", [(11, 1), (22, 2), (87, 3), (88, 4), (175, 4)])
def test_images_under_the_default_size_take_the_scales_they_hold(side, scales):
    x, y = _pair((side, side + 3))
    assert 0 < ms_ssim(x, y, data_range=255, scales=scales) < 1
    if scales < 5:
        with pytest.raises(ValueError, match=re.escape(fewer_scales(scales)) + "$"):
            ms_ssim(x, y, data_range=255, scales=scales + 1)


# ---------------------------------------------------------------------------------------------
# Every new option: both paths, same bits for every thread count

OPTIONS = [
    (ssim, {"use_sample_covariance": True}),
    (ssim, {"downsample": "auto"}),
    (ssim, {"downsample": 3, "use_sample_covariance": True, "window": "uniform", "win_size": 7}),
    (ms_ssim, {"use_sample_covariance": True}),
    (ms_ssim, {"scales": 3}),
]


@pytest.mark.parametrize("precision", ["float32", "float64"])
@pytest.mark.parametrize("fn, options", OPTIONS)
@pytest.mark.parametrize("shape", [(2, 420, 460), (40, 180, 190)], ids=["large planes", "many planes"])
def test_new_options_give_the_same_bits_for_every_thread_count(fn, options, shape, precision, monkeypatch):
    # Conversions and the downsampling's bands shared out over the threads however small.
    monkeypatch.setattr(_plane_runs, "_COPY_MIN_ELEMENTS", 1)
    x, y = (a.astype(np.float32) for a in _pair(shape))
    results = [fn(x, y, data_range=255, precision=precision, num_threads=n, full=True, **options)
               for n in sorted({1, min(3, CPUS), CPUS})]
    first_value, first_maps = results[0]
    first_maps = first_maps if isinstance(first_maps, list) else [first_maps]
    for value, maps in results[1:]:
        maps = maps if isinstance(maps, list) else [maps]
        assert np.array_equal(bits(value), bits(first_value))
        assert all(np.array_equal(a, b) for a, b in zip(maps, first_maps, strict=True))
    assert first_maps[0].dtype == (np.float32 if precision == "float32" else np.float64)


# ---------------------------------------------------------------------------------------------
# NumPy dtype-likes and scalars


@pytest.mark.parametrize("given, name", [
    (np.float32, "float32"), (np.dtype("f4"), "float32"), ("f4", "float32"), ("single", "float32"),
    (np.float64, "float64"), (np.dtype("f8"), "float64"), ("f8", "float64"), (float, "float64"),
    (np.dtype(">f8"), "float64"),
])
def test_precision_takes_dtype_likes(given, name):
    x, y = CAMERA[:100, :120], NOISY[:100, :120]
    assert ssim(x, y, data_range=255, precision=given) == ssim(x, y, data_range=255, precision=name)
    assert ms_ssim(x, y, data_range=255, precision=given, scales=2) == ms_ssim(x, y, data_range=255,
                                                                              precision=name, scales=2)


@pytest.mark.parametrize("given, plain", [
    *(({"data_range": v}, {"data_range": 255.0}) for v in (
        np.array(255.0), np.array(255), np.float32(255), np.int64(255), np.uint8(255),
        np.array(255.0, dtype=np.float16))),
    ({"data_range": 255, "sigma": np.array(1.5), "k2": np.float32(0.0625)}, {"data_range": 255, "k2": 0.0625}),
])
def test_real_numbers_may_be_numpy_scalars_and_0d_arrays(given, plain):
    x, y = CAMERA[:100, :120], NOISY[:100, :120]
    assert ssim(x, y, **given) == ssim(x, y, **plain)


PRECISION_REFUSED = r"^precision must be one of \(None, 'float32', 'float64'\), got "
BIG = np.zeros((200, 200), np.uint8)
U8 = BIG[:32, :32]

REFUSALS = [
    (ssim, U8, {"precision": np.float16}, ValueError, PRECISION_REFUSED + r"<class 'numpy.float16'>\.$"),
    (ssim, U8, {"precision": "int32"}, ValueError, PRECISION_REFUSED + r"'int32'\.$"),
    (ssim, U8, {"precision": "f4 "}, ValueError, PRECISION_REFUSED + r"'f4 '\.$"),
    (ssim, U8, {"precision": 32}, ValueError, PRECISION_REFUSED + r"32\.$"),
    (ssim, U8, {"precision": np.zeros(2, np.float32)}, ValueError, PRECISION_REFUSED),
    (ssim, U8, {"data_range": np.array([255.0])}, TypeError,
     exact("data_range must be a real number, got array([255.]).")),
    (ssim, U8, {"data_range": np.array(True)}, TypeError, exact("data_range must be a real number, got array(True).")),
    (ssim, U8, {"data_range": np.bool_(True)}, TypeError, "^data_range must be a real number"),
    (ssim, U8, {"data_range": np.array(1 + 0j)}, TypeError, "^data_range must be a real number"),
    (ssim, U8, {"data_range": np.array(0.0)}, ValueError, exact("data_range must be a finite positive number, got 0.0.")),
    (ssim, U8, {"use_sample_covariance": 1}, TypeError, exact("use_sample_covariance must be True or False, got 1.")),
    (ssim, U8, {"use_sample_covariance": True, "win_size": 1}, ValueError,
     "^use_sample_covariance=True needs a window of at least 2 taps"),
    (ms_ssim, BIG, {"use_sample_covariance": "yes"}, TypeError, "^use_sample_covariance must be True or False"),
    (ssim, U8, {"downsample": "Auto"}, ValueError, exact("downsample must be one of ('auto',), got 'Auto'.")),
    (ssim, U8, {"downsample": 0}, ValueError, exact("downsample must be at least 1, got 0.")),
    (ssim, U8, {"downsample": 2.0}, TypeError, exact("downsample must be an integer, got 2.0.")),
    (ssim, U8, {"downsample": True}, TypeError, exact("downsample must be an integer, got True.")),
    (ssim, U8, {"downsample": 4}, ValueError,
     "^" + re.escape(too_small(8, 8, 11)) + re.escape(" They are the 32x32 planes downsampled by 4.") + "$"),
    (ms_ssim, BIG, {"downsample": "auto"}, ValueError, "^" + MS_SSIM_DOWNSAMPLE + r" \(got downsample='auto'\)"),
    (ms_ssim, BIG, {"downsample": 1}, ValueError, "^" + MS_SSIM_DOWNSAMPLE),
    (ms_ssim, BIG, {"scales": 3, "weights": (0.5, 0.5, 0.5)}, ValueError,
     "^" + SCALES_AND_WEIGHTS + r" \(got weights=\(0.5, 0.5, 0.5\) and scales=3\)\.$"),
    (ms_ssim, BIG, {"scales": 0}, ValueError, exact("scales must be from 1 to 5, got 0.")),
    (ms_ssim, BIG, {"scales": 6}, ValueError, exact("scales must be from 1 to 5, got 6.")),
    (ms_ssim, BIG, {"scales": 2.0}, TypeError, exact("scales must be an integer, got 2.0.")),
    (ms_ssim, BIG[:100], {"scales": 5}, ValueError,
     r"^ms_ssim needs planes of at least 176x176 pixels for 5 scales .* got 100x200\." + re.escape(fewer_scales(4)) + "$"),
]


@pytest.mark.parametrize("fn, x, kwargs, exc, match", REFUSALS)
def test_refusals(fn, x, kwargs, exc, match):
    with pytest.raises(exc, match=match):
        fn(x, x, **kwargs)
