"""``ssim(..., gradient=True)``: the gradient of the score with respect to ``y``, against
central differences and scikit-image, its precision, its bits on every thread count, and the
refusals."""

import numpy as np
import pytest
import skimage.data
from skimage.metrics import structural_similarity

from vorlane.dense.structural import _plane_runs as plane_runs
from vorlane.dense.structural import gaussian_window, ms_ssim, ssim
from vorlane.dense.structural._kernel._ssim_variants import plane_gradients

CAMERA = skimage.data.camera()[100:196:2, 60:188:2].astype(np.float64) / 255  # 48 x 64


def pair(shape, seed=0):
    """A float64 image in [0, 1) of `shape` and a noisy, slightly darker copy."""
    rng = np.random.default_rng(seed)
    x = rng.random(shape)
    return x, np.clip(0.8 * x + 0.2 * rng.random(shape), 0, 1)


def central_differences(x, y, step, **options):
    """The gradient of the sum of the scores (each plane's own, so the sum's gradient is each
    plane's) with respect to every sample of y, by central differences on the float64 path."""
    def total(z):
        return float(np.sum(ssim(x, z, data_range=1.0, precision="float64", **options)))

    grad = np.empty_like(y)
    for i in np.ndindex(*y.shape):
        up, down = y.copy(), y.copy()
        up[i] += step
        down[i] -= step
        grad[i] = (total(up) - total(down)) / (2 * step)
    return grad


# (name, shape, options): a plane whose rows are no multiple of a vector, the default window,
# a uniform one, a batch (each plane's own score), channels (the score their mean), an image
# as small as the window (one valid position).
DIFFERENCE_CASES = [
    ("plane", (19, 23), {"win_size": 7}),
    ("default window", (24, 21), {}),
    ("uniform window", (14, 15), {"window": "uniform", "win_size": 5}),
    ("batch", (2, 13, 17), {"win_size": 7}),
    ("channels", (12, 14, 3), {"win_size": 5, "channel_axis": -1}),
    ("one position", (7, 7), {"win_size": 7}),
]


@pytest.mark.parametrize("name, shape, options", DIFFERENCE_CASES, ids=[c[0] for c in DIFFERENCE_CASES])
def test_gradient_matches_central_differences(name, shape, options):
    x, y = pair(shape)
    score, grad = ssim(x, y, data_range=1.0, gradient=True, **options)
    assert grad.shape == y.shape and grad.dtype == np.float64
    want = central_differences(x, y, 1e-5, **options)
    np.testing.assert_allclose(grad, want, rtol=1e-6, atol=1e-6 * np.abs(want).max())


def test_gradient_agrees_with_scikit_image_in_the_interior():
    """scikit-image differentiates the mean of its whole padded map: the two agree, scaled by
    the ratio of the areas, at least two windows from every edge."""
    x = CAMERA
    y = np.clip(x + np.random.default_rng(3).normal(0, 0.05, x.shape), 0, 1)
    score, grad = ssim(x, y, data_range=1.0, gradient=True)
    want_score, want_grad, want_map = structural_similarity(
        x, y, gradient=True, gaussian_weights=True, sigma=1.5, use_sample_covariance=False, data_range=1.0,
        full=True)
    area = (x.shape[0] - 10) * (x.shape[1] - 10)
    inner = (slice(22, -22), slice(22, -22))
    np.testing.assert_allclose(grad[inner], want_grad[inner] * (want_map.size / area), rtol=1e-6,
                               atol=1e-9 * np.abs(grad).max())
    assert score == pytest.approx(want_score, abs=1e-12)


# (input dtype, precision, gradient dtype): float64 input takes the float64 path unless told
# otherwise; every other input the float32 one, unless told otherwise.
DTYPE_CASES = [
    (np.float64, None, np.float64),
    (np.float32, None, np.float32),
    (np.uint8, None, np.float32),
    (np.float64, "float32", np.float32),
    (np.float32, "float64", np.float64),
]


@pytest.mark.parametrize("dtype, precision, want", DTYPE_CASES)
def test_gradient_dtype(dtype, precision, want):
    x, y = ((a * 255).astype(dtype) for a in pair((30, 40)))
    score, grad, the_map = ssim(x, y, data_range=255, gradient=True, full=True, precision=precision)
    assert grad.dtype == want and the_map.dtype == want


def test_float32_gradient_is_near_the_float64_one():
    x, y = pair((40, 52))
    grad64 = ssim(x, y, data_range=1.0, gradient=True)[1]
    grad32 = ssim(x.astype(np.float32), y.astype(np.float32), data_range=1.0, gradient=True)[1]
    np.testing.assert_allclose(grad32, grad64, rtol=0, atol=1e-4 * np.abs(grad64).max())


def test_integer_input_gives_the_bits_of_its_float32_copy(monkeypatch):
    """Also where the integer batch is converted in runs of a few planes."""
    x, y = ((a * 255).astype(np.uint8) for a in pair((5, 30, 41)))
    want = ssim(x.astype(np.float32), y.astype(np.float32), data_range=255, gradient=True)
    for run_bytes in (1 << 26, 2 * 30 * 41 * 4 * 2):
        monkeypatch.setattr(plane_runs, "_RUN_BYTES", run_bytes)
        got = ssim(x, y, gradient=True)
        assert np.array_equal(got[0], want[0]) and np.array_equal(got[1], want[1])


@pytest.mark.parametrize("precision", ["float32", "float64"])
def test_score_and_map_are_those_without_gradient(precision):
    """On one path, the score, the components and the map with the gradient are the bits of
    the call without it; full=True adds the map after the gradient."""
    x, y = pair((3, 37, 45))
    options = {"data_range": 1.0, "precision": precision, "return_components": True, "full": True}
    components, grad, the_map = ssim(x, y, gradient=True, **options)
    want_components, want_map = ssim(x, y, **options)
    assert grad.shape == y.shape
    for got, want in zip(components, want_components):
        assert np.array_equal(got, want)
    assert np.array_equal(the_map, want_map)


def test_a_pair_outside_the_float32_range_is_computed_in_float64():
    """Of a float32 batch, the pair with samples far outside [-L, 2L] takes the float64 path
    (its gradient the float64 one's bits), the other keeps the float32 one; the gradient is
    then float64, as the map is."""
    x, y = (a.astype(np.float32) for a in pair((2, 30, 33)))
    x[1] += 1e4
    y[1] += 1e4
    score, grad, the_map = ssim(x, y, data_range=1.0, gradient=True, full=True)
    assert grad.dtype == np.float64 and the_map.dtype == np.float64
    wide = ssim(x[1], y[1], data_range=1.0, gradient=True, precision="float64")
    narrow = ssim(x[0], y[0], data_range=1.0, gradient=True)
    assert score[1] == wide[0] and np.array_equal(grad[1], wide[1])
    assert score[0] == narrow[0] and np.array_equal(grad[0], narrow[1])


@pytest.mark.parametrize("dtype", [np.float32, np.float64])
def test_gradient_is_the_same_bits_on_every_thread_count(dtype):
    """A plane large enough to share its rows out, and a batch of smaller ones."""
    for shape in [(210, 160), (3, 90, 100)]:
        x, y = (a.astype(dtype) for a in pair(shape, seed=4))
        results = [ssim(x, y, data_range=1.0, gradient=True, full=True, num_threads=n) for n in (1, 2, 7)]
        for score, grad, the_map in results[1:]:
            assert np.array_equal(score, results[0][0])
            assert np.array_equal(grad, results[0][1])
            assert np.array_equal(the_map, results[0][2])


def test_nan_in_a_plane_gives_a_nan_gradient_there():
    x, y = pair((2, 20, 20))
    y = y.astype(np.float32)
    y[1, 10, 10] = np.nan
    score, grad = ssim(x.astype(np.float32), y, data_range=1.0, gradient=True)
    assert np.isfinite(score[0]) and np.isfinite(grad[0]).all()
    assert np.isnan(score[1]) and np.isnan(grad[1]).any()


def test_ms_ssim_refuses_a_gradient():
    x, y = pair((176, 176))
    with pytest.raises(ValueError, match=r"ms_ssim does not give a gradient .*ssim\(\.\.\., gradient=True\)"):
        ms_ssim(x, y, data_range=1.0, gradient=True)


def kernel_arguments(**changes):
    """The arguments of a plane_gradients call on two float32 (1, 20, 20) planes, with changes."""
    planes = np.zeros((1, 20, 20), np.float32)
    arguments = {"planes1": planes, "planes2": planes, "kernel": gaussian_window(), "c1": 1e-4, "c2": 9e-4,
                 "num_threads": 1, "grad": np.empty_like(planes), "sum_l_cs": np.empty(1),
                 "sum_cs": np.empty(1)}
    arguments.update(changes)
    return arguments


def read_only(shape):
    """A float32 array of `shape` that cannot be written."""
    a = np.zeros(shape, np.float32)
    a.flags.writeable = False
    return a


# (name, changes, exception, message) of plane_gradients calls it refuses.
REFUSALS = [
    ("grad shape", {"grad": np.empty((1, 20, 19), np.float32)}, ValueError, r"grad must be of shape \(1, 20, 20\)"),
    ("map shape", {"map": np.empty((1, 9, 9), np.float32)}, ValueError, r"map of \(1, 10, 10\)"),
    ("grad dtype", {"grad": np.empty((1, 20, 20))}, ValueError, "Buffer dtype mismatch"),
    ("range without notes", {"check_range": (0.0, 1.0)}, TypeError, "given with outside"),
    ("read-only grad", {"grad": read_only((1, 20, 20))}, ValueError, "read-only"),
    ("negative threads", {"num_threads": -1}, ValueError, "at least 0"),
    ("small planes", {"planes1": np.zeros((1, 8, 8), np.float32), "planes2": np.zeros((1, 8, 8), np.float32)},
     ValueError, "smaller than the 11x11 window"),
]


@pytest.mark.parametrize("name, changes, exception, message", REFUSALS, ids=[r[0] for r in REFUSALS])
def test_kernel_refusals(name, changes, exception, message):
    with pytest.raises(exception, match=message):
        plane_gradients(**kernel_arguments(**changes))


@pytest.mark.parametrize("dtype", [np.uint8, np.float32])
def test_an_empty_batch_gives_an_empty_gradient(dtype):
    x = np.zeros((0, 3, 20, 20), dtype)
    score, grad = ssim(x, x, data_range=255, gradient=True)
    assert score.shape == (0, 3) and grad.shape == x.shape
    with pytest.raises(ValueError, match="smaller than the 11x11 window"):
        ssim(x[..., :8], x[..., :8], data_range=255, gradient=True)
