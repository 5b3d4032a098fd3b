"""The metrics' choice of float32 or float64 per plane pair, integer input read as it is,
and the SSIM maps of ``full=True``."""

import numpy as np
import pytest
import skimage.data
from skimage.metrics import structural_similarity

from support.kernel_reference import bits, map_sums
from vorlane.dense.structural import ms_ssim, ssim

CAMERA = skimage.data.camera().astype(np.float64)[::2, ::2].copy()  # 256 x 256
NOISY = CAMERA + np.random.default_rng(0).normal(0, 8, CAMERA.shape)


def skimage_map(x, y, data_range):
    """scikit-image's float64 map (Gaussian weights, sigma 1.5, population moments) on the
    valid region."""
    _, full = structural_similarity(x, y, data_range=data_range, gaussian_weights=True, sigma=1.5,
                                    use_sample_covariance=False, full=True)
    return full[5:-5, 5:-5]


def thermal():
    """A smooth scene near 295 K with data_range 10 against a copy with sensor noise."""
    rng = np.random.default_rng(1)
    rows, cols = np.mgrid[0:200, 0:200]
    t = 295 + 4 * np.sin(rows / 23) * np.cos(cols / 31) + rng.normal(0, 0.05, rows.shape)
    return t, t + rng.normal(0, 0.1, t.shape), 10.0


def flat_bright():
    rng = np.random.default_rng(2)
    a = np.clip(np.rint(250 + rng.normal(0, 1, (200, 200))), 0, 255)
    return a, np.clip(np.rint(250 + rng.normal(0, 1, a.shape)), 0, 255), 255.0


# (name, pair, tolerance of the default path against float64): offset data and thermal images
# leave the float32 range and take the float64 path; flat bright 8-bit images stay on float32.
CASES = [
    ("camera + 1e4", lambda: (CAMERA + 1e4, NOISY + 1e4, 255.0), 1e-6),
    ("thermal", thermal, 1e-6),
    ("flat bright", flat_bright, 1e-4),
    ("camera", lambda: (CAMERA, NOISY, 255.0), 1e-4),
]


@pytest.mark.parametrize("name, make, tolerance", CASES, ids=[c[0] for c in CASES])
def test_every_score_is_near_the_float64_value(name, make, tolerance):
    x, y, L = make()
    want = skimage_map(x, y, L).mean()
    assert abs(ssim(x, y, data_range=L) - want) < tolerance
    assert abs(ssim(x, y, data_range=L, precision="float64") - want) < 1e-9
    if tolerance < 1e-4:  # the float32 path itself is off there: the rule is what saves it
        assert abs(ssim(x, y, data_range=L, precision="float32") - want) > 1e-4


def test_ms_ssim_of_offset_data_is_not_above_one():
    x, y, L = thermal()
    wide = ms_ssim(x, y, data_range=L, precision="float64")
    assert ms_ssim(x, y, data_range=L) == wide
    assert wide <= 1.0 and ms_ssim(x, x, data_range=L) == 1.0


def test_each_pair_takes_its_path_from_its_own_values():
    near = np.stack([CAMERA, CAMERA + 1e4])
    far = np.stack([NOISY, NOISY + 1e4])
    batch = ssim(near, far, data_range=255)
    alone = [ssim(near[i], far[i], data_range=255) for i in range(2)]
    assert list(batch) == alone
    assert alone[1] == ssim(near[1], far[1], data_range=255, precision="float64")
    assert alone[0] == ssim(near[0], far[0], data_range=255, precision="float32")


@pytest.mark.parametrize("dtype, scale", [(np.uint8, 1), (np.uint16, 257), (np.int16, 100)])
def test_integer_input_gives_the_bits_of_its_float32_copy(dtype, scale):
    a = (CAMERA * scale).astype(dtype)
    b = (np.clip(NOISY, 0, 255) * scale).astype(dtype)
    L = 255.0 * scale
    for metric in (ssim, ms_ssim):
        assert metric(a, b, data_range=L) == metric(a.astype(np.float32), b.astype(np.float32), data_range=L)


def test_precision_must_be_one_of_the_three():
    with pytest.raises(ValueError, match="precision must be one of"):
        ssim(CAMERA, NOISY, data_range=255, precision="half")


@pytest.mark.parametrize("precision, tolerance", [(None, 5e-4), ("float64", 1e-9)])
def test_the_map_is_scikit_images_and_adds_up_to_the_score(precision, tolerance):
    score, map_ = ssim(CAMERA, NOISY, data_range=255, precision=precision, full=True)
    assert map_.shape == (246, 246)
    assert map_.dtype == (np.float64 if precision else np.float32)
    assert np.abs(map_ - skimage_map(CAMERA, NOISY, 255)).max() < tolerance
    assert score == map_sums(map_[None])[0] / map_.size


def test_maps_keep_the_channel_axis_where_it_was():
    rgb = skimage.data.astronaut()[:100, :120]
    noisy = np.clip(rgb + np.random.default_rng(3).normal(0, 10, rgb.shape), 0, 255).astype(np.uint8)
    for axis in (-1, 0):
        x, y = np.moveaxis(rgb, -1, axis), np.moveaxis(noisy, -1, axis)
        score, map_ = ssim(x, y, channel_axis=axis, full=True)
        assert np.moveaxis(map_, axis, -1).shape == (90, 110, 3)
        assert score == ssim(x, y, channel_axis=axis)
    batch, maps = ssim(np.stack([rgb, rgb]), np.stack([noisy, rgb]), channel_axis=-1, full=True)
    assert maps.shape == (2, 90, 110, 3) and (maps[1] == 1).all()


def test_ms_ssim_maps_are_its_terms_finest_first():
    value, maps = ms_ssim(CAMERA, NOISY, data_range=255, full=True, return_components=True)
    assert [m.shape for m in maps] == [(246, 246), (118, 118), (54, 54), (22, 22), (6, 6)]
    for j, m in enumerate(maps):
        component = value.mean_l_cs if j == len(maps) - 1 else value.mean_cs
        assert map_sums(m[None])[0] / m.size == component[j]
    # A map of a pair on the float64 path is float64 at every scale.
    _, wide = ms_ssim(CAMERA + 1e4, NOISY + 1e4, data_range=255, full=True)
    assert all(m.dtype == np.float64 for m in wide)


def test_a_region_made_different_is_where_the_map_is_lowest():
    damaged = CAMERA.copy()
    damaged[150:190, 30:70] = damaged[150:190, 30:70].mean()
    _, map_ = ssim(CAMERA, damaged, data_range=255, full=True)
    row, col = np.unravel_index(np.argmin(map_), map_.shape)
    assert 140 <= row < 190 and 20 <= col < 70
    assert bits(np.float64(map_[0, 0])) == bits(np.float64(1.0))


# Data ranges far from 1, and constants far from the defaults: the same pair scaled to each
# range (a 192 x 192 crop, so that MS-SSIM's five scales fit), scored with the default
# precision, against the float64 path on the same scaled pair.
SCALED = CAMERA[:192, :192] / 255, np.clip(NOISY[:192, :192], 0, 255) / 255


@pytest.mark.parametrize("fn", [ssim, ms_ssim])
@pytest.mark.parametrize("L", [1e-30, 1e-25, 1e-20, 1.3e-20, 1e-15, 1e-13, 1e-6, 1.0, 1e6, 1e15, 3e17, 1e20, 1e30])
def test_every_data_range_within_1e_4_of_float64(fn, L):
    x, y = SCALED[0] * L, SCALED[1] * L
    want = fn(x, y, data_range=L, precision="float64")
    got = fn(x, y, data_range=L)
    assert np.isfinite(got) and abs(got - want) <= 1e-4, (got, want)
    # and the float64 path is the same score, to rounding, whatever the scale
    assert want == pytest.approx(fn(*SCALED, data_range=1.0, precision="float64"), abs=1e-9)


@pytest.mark.parametrize("k1, k2", [(0.0, 0.0), (1e-150, 1e-150), (1e-9, 1e-9), (0.5, 0.9), (1e100, 1e100)])
def test_any_constants_float64_holds_within_1e_4_of_float64(k1, k2):
    for L in (1e-20, 1.0, 1e20):
        x, y = SCALED[0] * L, SCALED[1] * L
        want = ssim(x, y, data_range=L, k1=k1, k2=k2, precision="float64")
        got = ssim(x, y, data_range=L, k1=k1, k2=k2)
        assert abs(got - want) <= 1e-4, (L, got, want)


@pytest.mark.parametrize("fn", [ssim, ms_ssim])
def test_pairs_run_again_in_float64_from_any_input_layout(fn):
    """A pair outside the float32 range is taken again in float64 from the caller's arrays:
    Fortran-ordered or reversed input gives the bits of C-ordered input."""
    x = np.stack([CAMERA + 1e4, CAMERA])
    y = np.stack([NOISY + 1e4, NOISY])
    want = fn(x, y, data_range=255.0)
    for a, b in [(np.asfortranarray(x), np.asfortranarray(y)), (x[:, ::-1].copy()[:, ::-1], y)]:
        assert np.array_equal(bits(fn(a, b, data_range=255.0)), bits(want))
