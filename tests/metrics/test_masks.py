"""SSIM over the valid samples of a mask: the masked passes against a float64 NumPy model of
the normalised window written here (loops over the map positions of small images), the NaN
policies, the coverage rule at its edges, the unmasked bits where every sample is valid, and the
same bits for every thread count."""

import numpy as np
import pytest

from vorlane.dense.structural import ms_ssim, ssim
from vorlane.dense.structural._kernel._ssim_variants import masked_plane_sums
from vorlane.dense.structural._windows import ssim_constants, windows_of

H, W = 24, 30


def model(x, y, valid, *, data_range, taps=11, window="gaussian", min_coverage=0.5):
    """The normalised window in float64, position by position: the moments of the valid
    samples weighted by w m and divided by W = sum(w m); positions with W below min_coverage
    times the window's weight (or W = 0) are NaN. Returns (score, map)."""
    w1 = windows_of(window, taps, 1.5 if window == "gaussian" else None)[1]
    w2 = np.outer(w1, w1)
    c1, c2 = ssim_constants(data_range)
    x, y, m = (np.asarray(a, dtype=np.float64) for a in (x, y, valid))
    out = np.full((x.shape[0] - taps + 1, x.shape[1] - taps + 1), np.nan)
    for i in range(out.shape[0]):
        for j in range(out.shape[1]):
            wm = w2 * m[i:i + taps, j:j + taps]
            total = wm.sum()
            if total == 0 or total < min_coverage * w2.sum():
                continue
            # Masked samples may hold NaN: they are selected out, not weighted by 0.
            wx = np.where(wm > 0, x[i:i + taps, j:j + taps], 0.0)
            wy = np.where(wm > 0, y[i:i + taps, j:j + taps], 0.0)
            mx, my = (wm * wx).sum() / total, (wm * wy).sum() / total
            vx = (wm * wx * wx).sum() / total - mx * mx
            vy = (wm * wy * wy).sum() / total - my * my
            cxy = (wm * wx * wy).sum() / total - mx * my
            out[i, j] = ((2 * mx * my + c1) / (mx * mx + my * my + c1)) * ((2 * cxy + c2) / (vx + vy + c2))
    kept = ~np.isnan(out)
    return (out[kept].mean() if kept.any() else np.nan), out


def pair(seed=0, shape=(H, W)):
    """Two related float64 images in [0, 1]."""
    rng = np.random.default_rng(seed)
    x = rng.random(shape)
    return x, np.clip(0.7 * x + 0.3 * rng.random(shape), 0, 1)


def holes(seed=1, shape=(H, W), fraction=0.25):
    return np.random.default_rng(seed).random(shape) >= fraction


def band(shape=(H, W)):
    m = np.ones(shape, dtype=bool)
    m[:, 9:15] = False  # whole windows of no data, and windows that straddle it
    return m


def border(shape=(H, W)):
    m = np.zeros(shape, dtype=bool)
    m[3:-3, 4:-4] = True
    return m


MASKS = {"holes": holes(), "band": band(), "border": border()}


@pytest.mark.parametrize("name", MASKS)
@pytest.mark.parametrize("dtype, tol", [(np.float32, 2e-5), (np.float64, 1e-10), (np.uint8, 2e-5)])
def test_the_masked_map_and_score_are_the_normalised_window(name, dtype, tol):
    x, y = pair()
    if dtype == np.uint8:
        x, y = (np.round(a * 255).astype(np.uint8) for a in (x, y))
        data_range = 255.0
    else:
        x, y, data_range = x.astype(dtype), y.astype(dtype), 1.0
    valid = MASKS[name]
    want, want_map = model(x, y, valid, data_range=data_range)
    got, got_map = ssim(x, y, data_range=data_range, mask=valid, full=True)
    assert got_map.dtype == (np.float64 if dtype == np.float64 else np.float32)
    np.testing.assert_array_equal(np.isnan(got_map), np.isnan(want_map))
    np.testing.assert_allclose(got_map, want_map, atol=tol, rtol=0)
    assert got == pytest.approx(want, abs=tol)
    # The score is the mean of the map's kept positions.
    assert got == pytest.approx(np.nanmean(got_map.astype(np.float64)), abs=1e-12)


def test_masked_samples_leave_no_trace():
    """Whatever a masked sample holds (NaN, inf, a huge value), the result is the same bits."""
    x, y = pair()
    valid = holes()
    got = []
    for junk in (0.0, np.nan, np.inf, -1e30):
        xj, yj = x.copy(), y.copy()
        xj[~valid] = junk
        yj[~valid[::-1, ::-1]] = junk  # masked in y only: the pair's valid indicator is the AND
        both = valid & valid[::-1, ::-1]
        got.append(ssim(xj, yj, data_range=1.0, mask=both, full=True))
    for score, smap in got[1:]:
        assert score == got[0][0]
        np.testing.assert_array_equal(smap, got[0][1])
    assert np.isfinite(got[0][0])


@pytest.mark.parametrize("dtype", [np.float32, np.float64, np.uint8])
@pytest.mark.parametrize("kwargs", [
    {"mask": np.ones((H, W), dtype=bool)},
    {"mask": np.ones(W, dtype=bool)},  # broadcast over the rows
    {"mask": True, "min_coverage": 1.0},
    {"nan_policy": "omit"},
    {"nan_policy": "raise", "mask": np.ones((1, H, W), dtype=bool)},
])
def test_every_sample_valid_gives_the_unmasked_bits(dtype, kwargs):
    x, y = pair(2, (2, H, W))
    x, y = (np.round(a * 255).astype(dtype) for a in (x, y)) if dtype == np.uint8 else (x.astype(dtype),
                                                                                        y.astype(dtype))
    plain = ssim(x, y, data_range=255.0, full=True, return_components=True)
    masked = ssim(x, y, data_range=255.0, full=True, return_components=True, **kwargs)
    for a, b in zip(plain[0], masked[0]):
        assert np.array_equal(a, b)
    assert plain[1].dtype == masked[1].dtype
    assert np.array_equal(plain[1], masked[1])


def test_nan_policies():
    x, y = pair(3)
    x[5, 7] = y[12, 20] = y[5, 7] = np.nan
    nan = np.isnan(x) | np.isnan(y)
    assert np.isnan(ssim(x, y, data_range=1.0))
    omitted = ssim(x, y, data_range=1.0, nan_policy="omit", full=True)
    # "omit" is the mask of the samples that are not NaN in either image, combined with the mask.
    as_mask = ssim(x, y, data_range=1.0, mask=~nan, full=True)
    assert omitted[0] == as_mask[0] and np.array_equal(omitted[1], as_mask[1], equal_nan=True)
    want, _ = model(x, y, ~nan, data_range=1.0)
    assert omitted[0] == pytest.approx(want, abs=2e-5)
    band_and_nan = ssim(x, y, data_range=1.0, mask=band(), nan_policy="omit")
    assert band_and_nan == ssim(x, y, data_range=1.0, mask=band() & ~nan)
    # "propagate" with the NaN masked out: the mask alone keeps them away.
    assert ssim(x, y, data_range=1.0, mask=~nan) == as_mask[0]
    with pytest.raises(ValueError, match=r"^x and y hold 3 NaN samples among the valid ones"):
        ssim(x, y, data_range=1.0, nan_policy="raise")
    # Only the valid samples count: (5, 7) masked leaves y's NaN at (12, 20).
    with pytest.raises(ValueError, match=r"^x and y hold 1 NaN samples among the valid ones"):
        ssim(x, y, data_range=1.0, nan_policy="raise", mask=~np.isnan(x))
    assert np.isfinite(ssim(x, y, data_range=1.0, nan_policy="raise", mask=~nan))


def _far_valid(x, y, valid):
    """Every sample 1e4 above [-L, 2L] for L = 1."""
    return x + 1e4, y + 1e4


def _far_masked(x, y, valid):
    """Only the masked samples far out: the valid ones stay in range."""
    return np.where(valid, x, 1e4), np.where(valid, y, -1e4)


def _nan_valid(x, y, valid):
    """One NaN among the valid samples (kept by "propagate")."""
    x = x.copy()
    x[np.argwhere(valid)[0][0], np.argwhere(valid)[0][1]] = np.nan
    return x, y


# (changes to pair 1 of a float32 batch, whether it takes the float64 path): pair 0 is in range.
PRECISION_CASES = [(_far_valid, True), (_nan_valid, True), (_far_masked, False)]


@pytest.mark.parametrize("change, wide", PRECISION_CASES, ids=[c[0].__name__ for c in PRECISION_CASES])
def test_a_pair_whose_valid_samples_leave_the_float32_range_is_computed_in_float64(change, wide):
    """Per pair, by its valid samples only: the pair that leaves [-L, 2L] (or holds NaN) has the
    bits of its float64 call, the other pair keeps its float32 bits, and the map is float64 where
    a pair took the float64 path."""
    valid = holes(4)
    x, y = (np.stack(a) for a in zip(pair(5), change(*pair(6), valid)))
    x, y = x.astype(np.float32), y.astype(np.float32)
    score, the_map = ssim(x, y, data_range=1.0, mask=valid, full=True)
    assert the_map.dtype == (np.float64 if wide else np.float32)
    for i, precision in [(0, "float32"), (1, "float64" if wide else "float32")]:
        alone = ssim(x[i], y[i], data_range=1.0, mask=valid, full=True, precision=precision)
        assert np.array_equal(score[i], alone[0], equal_nan=True)
        assert np.array_equal(the_map[i], alone[1], equal_nan=True)
    if change is _far_valid:  # the float32 path itself is far off there: the rule is what saves it
        want, _ = model(x[1], y[1], valid, data_range=1.0)
        assert score[1] == pytest.approx(want, abs=1e-6)
        assert abs(ssim(x[1], y[1], data_range=1.0, mask=valid, precision="float32") - want) > 1e-3


def coverage_case():
    """A uniform 4-tap window (taps of 0.25, weights of 1/16: every coverage is exact) over a
    mask whose windows hold every count of valid samples from 0 to 16."""
    x, y = pair(4, (20, 22))
    valid = np.ones((20, 22), dtype=bool)
    valid[:, 6:10] = False
    valid[8:12, :] = False
    valid[14, 15] = valid[2, 18] = False
    counts = np.lib.stride_tricks.sliding_window_view(valid, (4, 4)).sum(axis=(-1, -2))
    assert {0, 3, 4, 8, 9, 15, 16} <= set(counts.ravel())  # at and around each fraction tested
    return x, y, valid, counts


@pytest.mark.parametrize("dtype", [np.float32, np.float64])
@pytest.mark.parametrize("min_coverage, least", [(0.5, 8), (1.0, 16), (0.0, 1), (0.25, 4), (0.5625, 9)])
def test_positions_at_exactly_the_coverage_are_kept(dtype, min_coverage, least):
    x, y, valid, counts = coverage_case()
    got, got_map = ssim(x.astype(dtype), y.astype(dtype), data_range=1.0, window="uniform", win_size=4,
                        mask=valid, min_coverage=min_coverage, full=True)
    np.testing.assert_array_equal(~np.isnan(got_map), counts >= least)
    want, want_map = model(x, y, valid, data_range=1.0, taps=4, window="uniform", min_coverage=min_coverage)
    np.testing.assert_allclose(got_map, want_map, atol=2e-5 if dtype == np.float32 else 1e-10)
    assert got == pytest.approx(want, abs=2e-5)


def test_a_plane_with_no_position_kept_scores_nan():
    x, y = pair(5, (3, H, W))
    valid = np.ones((3, H, W), dtype=bool)
    valid[1] = False
    valid[2, :, 5:] = False  # no window is half valid
    score, smap = ssim(x, y, data_range=1.0, mask=valid, full=True, return_components=False)
    assert np.isfinite(score[0]) and np.isnan(score[1:]).all()
    assert np.isnan(smap[1:]).all()
    # Plane 0, wholly valid, is its unmasked score (float64 input: the float64 path).
    assert score[0] == pytest.approx(ssim(x[0], y[0], data_range=1.0, precision="float64"), abs=1e-12)


@pytest.mark.parametrize("dtype", [np.float32, np.float64, np.uint16])
def test_same_bits_for_every_thread_count_and_batch_split(dtype):
    rng = np.random.default_rng(6)
    x = (rng.random((3, 150, 211)) * 1000).astype(dtype)
    y = (x * 0.8 + rng.random(x.shape) * 200).astype(dtype)
    valid = rng.random(x.shape) > 0.3
    valid[1, 40:90] = False
    results = [ssim(x, y, data_range=1000.0, mask=valid, num_threads=n, full=True, return_components=True)
               for n in (1, 2, 7)]
    for comps, smap in results[1:]:
        for a, b in zip(comps, results[0][0]):
            assert np.array_equal(a, b)
        assert np.array_equal(smap, results[0][1], equal_nan=True)
    one = ssim(x[2], y[2], data_range=1000.0, mask=valid[2], num_threads=3)
    assert one == results[0][0].ssim[2]


def test_channels_and_batches_take_the_mask_with_the_images():
    x, y = pair(7, (H, W, 3))
    valid = holes(8, (H, W, 3))
    got = ssim(x, y, data_range=1.0, channel_axis=-1, mask=valid, return_components=True)
    per_channel = [ssim(x[..., c], y[..., c], data_range=1.0, mask=valid[..., c]) for c in range(3)]
    assert list(got.mean_l_cs) == per_channel
    # A (H, W, 1) mask serves every channel, by NumPy's broadcasting.
    shared = ssim(x, y, data_range=1.0, channel_axis=-1, mask=valid[..., :1], return_components=True)
    assert shared.mean_l_cs[2] == ssim(x[..., 2], y[..., 2], data_range=1.0, mask=valid[..., 0])


@pytest.mark.parametrize("fn, kwargs, error, message", [
    (ssim, {"mask": np.ones((H, W), dtype=np.uint8)}, TypeError, r"^mask must be a boolean array .* got dtype uint8"),
    (ssim, {"mask": np.ones((H, W - 1), dtype=bool)}, ValueError,
     r"^mask of shape \(24, 29\) does not broadcast to the images' shape \(24, 30\)\.$"),
    (ssim, {"nan_policy": "ignore"}, ValueError, r"nan_policy"),
    (ssim, {"min_coverage": 1.5}, ValueError, r"^min_coverage must lie in \[0, 1\], got 1\.5\.$"),
    (ssim, {"min_coverage": -0.1}, ValueError, r"^min_coverage must be a finite non-negative number"),
    (ssim, {"min_coverage": float("nan")}, ValueError, r"^min_coverage must be a finite"),
    (ssim, {"min_coverage": "0.5"}, TypeError, r"^min_coverage must be a real number"),
    (ms_ssim, {"mask": np.ones((H, W), dtype=bool)}, ValueError, r"^ms_ssim takes no mask yet"),
    (ssim, {"mask": np.ones((H, W), dtype=bool), "downsample": 2}, ValueError,
     r"^mask and nan_policy are for planes scored as they are, not with downsample\.$"),
    (ssim, {"nan_policy": "omit", "gradient": True}, ValueError,
     r"^mask and nan_policy are for planes scored as they are, not with gradient=True\.$"),
])
def test_mask_arguments_are_checked(fn, kwargs, error, message):
    x, y = pair()
    with pytest.raises(error, match=message):
        fn(x, y, data_range=1.0, **kwargs)


def _entry_sums(n=3, kept=np.int64):
    return (np.empty(n), np.empty(n), np.empty(n, dtype=kept))


@pytest.mark.parametrize("change, error, message", [
    ({"mask": np.ones((2, H, W), np.uint8)}, ValueError,
     r"^mask must have the shape \(1, 24, 30\) or \(3, 24, 30\), got \(2, 24, 30\)$"),
    ({"mask": np.ones((3, H, W), bool)}, ValueError, r"expected 'const unsigned char' but got 'bool'"),
    ({"mask": None}, TypeError, r"^mask must be an array, not None$"),
    ({"sums": _entry_sums(2)}, ValueError, r"^each of sums and outside must have the shape \(3,\), got \(2,\)$"),
    ({"check_range": (-1.0, 2.0), "outside": np.empty(2, np.int8)}, ValueError,
     r"^each of sums and outside must have the shape \(3,\), got \(2,\)$"),
    ({"check_range": (-1.0, 2.0)}, TypeError, r"^check_range must be None or \(low, high\), and given with outside$"),
    ({"check_range": (0.5, 2.0), "outside": np.empty(3, np.int8)}, ValueError, r"^check_range must hold 0$"),
    ({"sums": _entry_sums(kept=np.float64)}, ValueError, r"expected 'int64_t' but got 'double'"),
    ({"map": np.empty((3, 14, 19), np.float32)}, ValueError,
     r"^map must have the shape \(3, 14, 20\), got \(3, 14, 19\)$"),
    ({"map": np.empty((3, 14, 20), np.float64)}, ValueError, r"expected 'float' but got 'double'"),
    ({"min_coverage": 1.5}, ValueError, r"^min_coverage must lie in \[0, 1\]$"),
])
def test_the_masked_entry_refuses_what_it_cannot_read_or_write(change, error, message):
    planes = np.zeros((3, H, W), np.float32)
    args = {"planes1": planes, "planes2": planes, "mask": np.ones((3, H, W), np.uint8),
            "kernel": windows_of("gaussian", 11, 1.5)[0], "c1": 1e-4, "c2": 9e-4, "min_coverage": 0.5,
            "num_threads": 1, "sums": _entry_sums(), **change}
    with pytest.raises(error, match=message):
        masked_plane_sums(**args)
