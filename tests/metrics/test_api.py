"""The public SSIM and MS-SSIM functions: values against independent float64 implementations
(scikit-image for SSIM, tests/support/msssim_reference.py for MS-SSIM), identical bits for every
thread count and batch split, the per-plane components, and the argument errors."""

import doctest
import os
import re
from concurrent.futures import ThreadPoolExecutor

import numpy as np
import pytest
from skimage import data
from skimage.metrics import structural_similarity

import vorlane.dense.structural as structural
from vorlane.dense.structural import ms_ssim, ssim
from vorlane.dense.structural import _metrics, _plane_runs, _pyramid, _windows
from vorlane.dense.structural._kernel._ssim_kernels import ssim_plane_sums

from support import kernel_reference as kernel_ref
from support import msssim_reference as ref
from support.refusals import WIDE_INTEGERS, different_inputs, exact, fewer_scales, fewer_weights, too_small

# The kernel's per-pixel arithmetic is float32, the references are float64. On these images
# the two agree to better than 6e-6; 1e-5 is the bound the package promises for such images.
ATOL = 1e-5


def _unit(name):
    """A scikit-image sample image as float64 in [0, 1]."""
    return getattr(data, name)() / 255.0


def _box3(v):
    out = v.copy()
    h, w = v.shape[:2]
    out[1:-1, 1:-1] = sum(
        v[1 + i : h - 1 + i, 1 + j : w - 1 + j] for i in (-1, 0, 1) for j in (-1, 0, 1)
    ) / 9
    return out


def _coarse_flip(v, block=32):
    """Keep the fine detail of v and turn its coarse structure (block means) upside down."""
    h, w = v.shape[0] // block * block, v.shape[1] // block * block
    coarse = v.copy()
    means = v[:h, :w].reshape(h // block, block, w // block, block, *v.shape[2:]).mean(axis=(1, 3))
    coarse[:h, :w] = np.repeat(np.repeat(means, block, 0), block, 1)
    return v - 2 * (coarse - coarse.mean())


# Distortions of an image in [0, 1]; results are clipped back to [0, 1].
DISTORTIONS = {
    "noise": lambda v: v + np.random.default_rng(6).normal(0, 0.08, v.shape),
    "blur": _box3,
    "contrast": lambda v: 0.6 * v + 0.16,
    "invert": lambda v: 1 - v,
}

# How a [0, 1] image is stored: dtype, data_range passed to vorlane (None: the dtype's
# default), and the range the stored values span.
STORAGE = {
    "uint8": (lambda v: np.round(v * 255).astype(np.uint8), None, 255.0),
    "uint16": (lambda v: np.round(v * 65535).astype(np.uint16), None, 65535.0),
    "int16": (lambda v: np.round(v * 65535 - 32768).astype(np.int16), None, 65535.0),
    "float32": (lambda v: v.astype(np.float32), 1.0, 1.0),
    "float64": (lambda v: v, 1.0, 1.0),
}


def _skimage_ssim(x, y, data_range, channel_axis):
    return structural_similarity(
        x.astype(np.float64), y.astype(np.float64), gaussian_weights=True, sigma=1.5,
        use_sample_covariance=False, data_range=data_range, channel_axis=channel_axis,
    )


@pytest.mark.parametrize("dtype", STORAGE)
@pytest.mark.parametrize("image", ["camera", "astronaut", "coffee"])
def test_ssim_matches_skimage(image, dtype):
    # Every distortion as one image (2-D, or height x width x channels), then all of them
    # at once as a batch of shape (2, 2): the batch gives the same bits as the single calls.
    store, data_range, span = STORAGE[dtype]
    clean = _unit(image)
    channel_axis = -1 if clean.ndim == 3 else None
    x = store(clean)
    ys = [store(np.clip(f(clean), 0, 1)) for f in DISTORTIONS.values()]
    singles = []
    for y in ys:
        got = ssim(x, y, data_range=data_range, channel_axis=channel_axis)
        assert type(got) is float
        assert got == pytest.approx(_skimage_ssim(x, y, span, channel_axis), abs=ATOL, rel=0)
        singles.append(got)
    batch = ssim(np.stack([x] * 4).reshape(2, 2, *x.shape), np.stack(ys).reshape(2, 2, *x.shape),
                 data_range=data_range, channel_axis=channel_axis)
    assert batch.shape == (2, 2) and batch.dtype == np.float64
    assert batch.ravel().tolist() == singles


def _ms_case(image, distortion):
    clean = _unit(image)
    return clean, DISTORTIONS.get(distortion, _coarse_flip)(clean)


# (image, distortion, storage, negative term expected). coffee (400 x 600) has odd sides at
# its coarse scales; "invert" and "coarse_flip" drive coarse-scale terms negative while
# "coarse_flip" keeps the fine ones positive.
MS_CASES = [
    ("camera", "noise", "uint8", False),
    ("camera", "blur", "float32", False),
    ("astronaut", "contrast", "uint16", False),
    ("coffee", "noise", "float64", False),
    ("camera", "invert", "float64", True),
    ("camera", "coarse_flip", "float64", True),
    ("coins", "invert", "uint8", True),
    ("moon", "blur", "int16", False),
]


@pytest.mark.parametrize("image, distortion, dtype, negative_term", MS_CASES)
def test_ms_ssim_matches_reference(image, distortion, dtype, negative_term):
    store, data_range, span = STORAGE[dtype]
    clean, dirty = _ms_case(image, distortion)
    x = store(clean)
    y = store(np.clip(dirty, 0, 1)) if "int" in dtype else store(dirty)
    channel_axis = -1 if x.ndim == 3 else None
    # The reference works per plane: channels first.
    planes = (np.moveaxis(x, -1, 0), np.moveaxis(y, -1, 0)) if channel_axis else (x, y)
    results = {}
    for negative in ("relu", "raw"):
        got = ms_ssim(x, y, data_range=data_range, negative=negative, channel_axis=channel_axis,
                      return_components=True)
        value, l_cs, cs = ref.ms_ssim(*planes, span, negative=negative)
        np.testing.assert_allclose(got.mean_l_cs, l_cs, atol=ATOL, rtol=0)
        np.testing.assert_allclose(got.mean_cs, cs, atol=ATOL, rtol=0)
        np.testing.assert_allclose(got.ms_ssim, np.mean(value), atol=ATOL, rtol=0)
        results[negative] = got
    terms = np.concatenate([cs[..., :-1], l_cs[..., -1:]], axis=-1)
    assert (terms < 0).any() == negative_term
    if negative_term:
        assert results["relu"].ms_ssim == 0.0 and np.isnan(results["raw"].ms_ssim)
        if distortion == "coarse_flip":
            assert (cs[0] > 0.5) and (terms[-1] < 0)
    else:
        assert results["relu"].ms_ssim == results["raw"].ms_ssim


def test_raw_keeps_the_sign_for_integer_weights():
    # Inverted camera at three scales: cs > 0 at the first two, mean SSIM < 0 at the third.
    x, y = _ms_case("camera", "invert")
    got = ms_ssim(x, y, data_range=1.0, weights=(1, 1, 1), negative="raw", return_components=True)
    terms = [*got.mean_cs[:2], got.mean_l_cs[2]]
    assert terms[0] > 0 and terms[1] > 0 and terms[2] < 0
    assert got.ms_ssim == pytest.approx(np.prod(terms), rel=1e-12)
    assert ms_ssim(x, y, data_range=1.0, weights=(1, 1, 1)) == 0.0


CPUS = os.process_cpu_count() or 1


def _run_all(fn, x, y, **kwargs):
    """fn's components for several thread counts (up to every CPU): with the conversion to
    float32, for input that needs one, split over Python threads or not, and converted whole
    or in runs of three planes."""
    out = []
    three_planes = 3 * 8 * x.shape[-2] * x.shape[-1]  # both inputs' float32 copies
    for split, run_bytes in ((False, 10**18), (True, 10**18), (True, three_planes)):
        with pytest.MonkeyPatch.context() as mp:
            mp.setattr(_plane_runs, "_COPY_MIN_ELEMENTS", 1 if split else 10**18)
            mp.setattr(_plane_runs, "_RUN_BYTES", run_bytes)
            for threads in sorted({1, min(3, CPUS), CPUS}) + [None]:
                out.append(fn(x, y, num_threads=threads, return_components=True, **kwargs))
    return out


def _noisy_floats(planes):
    """uint8 planes as float32 in [0, 1], and a noisy copy."""
    x = planes.astype(np.float32) / 255
    return x, np.clip(x + np.random.default_rng(2).normal(0, 0.1, x.shape).astype(np.float32), 0, 1)


def _many_small():
    """camera cut into 64 tiles of 64 x 64."""
    return _noisy_floats(data.camera().reshape(8, 64, 8, 64).swapaxes(1, 2).reshape(64, 64, 64))


def _few_large():
    """Two whole 512 x 512 images."""
    return _noisy_floats(np.stack([data.camera(), data.moon()]))


def _camera_quarters_half_inverted():
    """camera cut into four planes of 256 x 256, which shrink to 16 x 16 at MS-SSIM's coarsest
    scale (where the split over Python threads applies); the first two compared with noisy
    copies, the last two with their negatives, whose MS-SSIM is NaN with negative="raw"."""
    camera = data.camera().reshape(2, 256, 2, 256).swapaxes(1, 2).reshape(4, 256, 256)
    y = 255 - camera
    y[:2] = np.clip(camera[:2] + np.random.default_rng(3).normal(0, 20, (2, 256, 256)), 0, 255)
    return camera, y


# The batches whose components must be the same bits for every thread count and split: (the
# metric, the two batches, their dtype, the options). float64 input holding the same values
# as float32 input is converted to the same float32 planes.
SAME_BITS_CASES = {
    "ssim-many-small": (ssim, _many_small, np.float32, {"data_range": 1.0}),
    "ssim-few-large": (ssim, _few_large, np.float32, {"data_range": 1.0}),
    "ssim-many-small-float64": (ssim, _many_small, np.float64, {"data_range": 1.0}),
    "ssim-few-large-float64": (ssim, _few_large, np.float64, {"data_range": 1.0}),
    "ms_ssim-nan-planes": (ms_ssim, _camera_quarters_half_inverted, np.uint8, {"negative": "raw"}),
}


@pytest.mark.parametrize("case", SAME_BITS_CASES)
def test_same_bits_for_every_thread_count_and_split(case):
    fn, batches, dtype, options = SAME_BITS_CASES[case]
    x, y = (a.astype(dtype) for a in batches())
    runs = _run_all(fn, x, y, **options)
    for r in runs[1:]:
        assert all(np.array_equal(a, b, equal_nan=True) for a, b in zip(r, runs[0]))
    # One plane on its own gives the same bits as inside the batch.
    assert np.array_equal(fn(x[-1], y[-1], **options), runs[0][0][-1], equal_nan=True)


def test_the_nan_planes_case_holds_nan_and_positive_scores():
    # The MS-SSIM case above compares planes whose scores are NaN beside positive ones.
    x, y = _camera_quarters_half_inverted()
    scores = ms_ssim(x, y, negative="raw")
    assert np.isnan(scores[2:]).all() and (scores[:2] > 0).all()


@pytest.mark.parametrize("batches", [_many_small, _few_large])
def test_ssim_is_the_kernel_sums_over_the_map_area(batches):
    # The same bits as the bare kernel's sums divided by the map area, from float32 input and
    # from float64 input holding the same values.
    x, y = batches()
    sum_l_cs, sum_cs = ssim_plane_sums(x, y, structural.gaussian_window(), 1e-4, 9e-4, 1)
    area = (x.shape[1] - 10) * (x.shape[2] - 10)
    for a, b in ((x, y), (x.astype(np.float64), y.astype(np.float64))):
        got = ssim(a, b, data_range=1.0, return_components=True)
        assert np.array_equal(got.mean_l_cs, sum_l_cs / area)
        assert np.array_equal(got.mean_cs, sum_cs / area)


# Batches of float32 and of uint8 planes whose scales have odd sides (for MS-SSIM, with 5
# scales the coarsest is 11 x 12) and whose coarse planes are shared out over Python threads.
PYRAMID_BATCHES = {
    "float32": lambda: (data.camera()[:185, :197] / np.float32(255))[None].repeat(6, axis=0)
    * np.linspace(0.4, 1.0, 6, dtype=np.float32)[:, None, None],
    "uint8": lambda: np.stack([np.roll(data.camera(), 37 * i, axis=1)[:185, :197] for i in range(6)]),
}


@pytest.mark.parametrize("batch", PYRAMID_BATCHES)
def test_ms_ssim_is_the_kernel_on_the_numpy_pyramid(batch):
    # The means at every scale are those of one kernel call on the whole batch, scale after
    # scale pooled by the NumPy expression: for every thread count and split.
    x = PYRAMID_BATCHES[batch]()
    y = np.clip(x + np.random.default_rng(5).normal(0, 0.05 * x.max(), x.shape), 0, x.max())
    y = y.astype(x.dtype)
    data_range = 1.0 if x.dtype == np.float32 else 255.0
    c1, c2 = (0.01 * data_range) ** 2, (0.03 * data_range) ** 2
    p1, p2 = x.astype(np.float32), y.astype(np.float32)
    want_l_cs, want_cs = [], []
    for j in range(5):
        if j:
            p1, p2 = kernel_ref.pooled(p1), kernel_ref.pooled(p2)
        sum_l_cs, sum_cs = ssim_plane_sums(p1, p2, structural.gaussian_window(), c1, c2, 1)
        area = (p1.shape[1] - 10) * (p1.shape[2] - 10)
        want_l_cs.append(sum_l_cs / area)
        want_cs.append(sum_cs / area)
    for got in _run_all(ms_ssim, x, y, data_range=data_range):
        assert np.array_equal(got.mean_l_cs, np.stack(want_l_cs, axis=-1))
        assert np.array_equal(got.mean_cs, np.stack(want_cs, axis=-1))


def test_ms_ssim_of_one_scale_is_ssim_and_keeps_nothing():
    rng = np.random.default_rng(9)
    x = rng.random((2, 40, 50), dtype=np.float32)
    y = np.clip(x + rng.normal(0, 0.1, x.shape).astype(np.float32), 0, 1)
    kept = len(_pyramid._kept_scales)
    for _ in range(3):
        assert np.array_equal(ms_ssim(x, y, data_range=1.0, weights=(1.0,)), ssim(x, y, data_range=1.0))
    assert len(_pyramid._kept_scales) == kept


def test_ms_ssim_calls_side_by_side_keep_their_own_scales():
    # The arrays of the coarser scales are kept from call to call: calls of the same shape
    # from several Python threads at once, each on its own planes, must each get their own
    # scores, as they do one after the other.
    rng = np.random.default_rng(8)
    pairs = [(rng.random((3, 200, 210), dtype=np.float32), rng.random((3, 200, 210), dtype=np.float32))
             for _ in range(6)]
    alone = [ms_ssim(a, b, data_range=1.0, num_threads=1) for a, b in pairs]
    with ThreadPoolExecutor(max_workers=6) as pool:
        for _ in range(5):
            together = list(pool.map(lambda p: ms_ssim(*p, data_range=1.0, num_threads=1), pairs))
            assert all(np.array_equal(t, a) for t, a in zip(together, alone))


@pytest.mark.parametrize("lead, per_run", [
    ((), 1), ((7,), 1), ((7,), 3), ((7,), 7), ((7,), 50), ((2, 3, 4), 5), ((2, 3, 4), 13),
    ((2, 3, 4), 24), ((3, 1, 5), 2), ((4, 6), 6),
])
def test_runs_cover_the_planes_in_order(lead, per_run):
    # Each block of the batch holds the planes first, first + 1, ... of the flat order: no
    # plane is left out, taken twice or put in another plane's place.
    ids = np.arange(np.prod(lead, dtype=int)).reshape(*lead, 1, 1)
    covered = []
    for first, index in _plane_runs.plane_blocks(lead, per_run):
        block = ids[index].ravel()
        assert 1 <= block.size <= per_run
        assert block.tolist() == list(range(first, first + block.size))
        covered += block.tolist()
    assert covered == list(range(ids.size))


@pytest.mark.parametrize("fn", [ssim, ms_ssim])
def test_runs_with_a_channel_axis_give_the_same_bits(fn, monkeypatch):
    # A (2, 3 channels in the middle, 2) batch of uint8 images, converted in runs of 2, 4
    # and 5 planes: runs that end inside a channel and a batch axis.
    x = data.astronaut()[:176, :192]
    x = np.stack([np.roll(x, 7 * i, axis=(0, 1)) for i in range(4)]).reshape(2, 2, 176, 192, 3)
    x = np.moveaxis(x, -1, 1)
    y = np.clip(x + np.random.default_rng(8).normal(0, 10, x.shape), 0, 255).astype(np.uint8)
    want = fn(x, y, channel_axis=1, return_components=True)
    for planes in (2, 4, 5):
        monkeypatch.setattr(_plane_runs, "_RUN_BYTES", planes * 8 * 176 * 192)
        got = fn(x, y, channel_axis=1, return_components=True)
        assert all(np.array_equal(g, w) for g, w in zip(got, want))
    assert want[0].shape == (2, 2)


@pytest.mark.parametrize("fn", [ssim, ms_ssim])
def test_input_layouts_give_the_same_bits(fn):
    # astronaut crop, channel last, compared with: channels first, channels in the middle,
    # non-native byte order, Fortran order, a memoryview and a nested list.
    x = data.astronaut()[:200, :180]
    y = np.clip(x.astype(np.int16) + 30, 0, 255).astype(np.uint8)
    want = fn(x, y, channel_axis=-1, return_components=True)
    variants = [
        (np.moveaxis(x, -1, 0), np.moveaxis(y, -1, 0), 0),
        (np.moveaxis(x, -1, 1), np.moveaxis(y, -1, 1), 1),
        (x.astype(">u2"), y.astype(">u2"), 2),
        (np.asfortranarray(x), np.asfortranarray(y), -1),
        (memoryview(x), memoryview(y), 2),
        (x.tolist(), y.tolist(), -1),
    ]
    for a, b, axis in variants:
        # uint16 and the int64 of a list need the range of the uint8 values said.
        kwargs = {} if np.asarray(a).dtype == np.uint8 else {"data_range": 255}
        got = fn(a, b, channel_axis=axis, return_components=True, **kwargs)
        assert got.__class__ is want.__class__
        assert all(np.array_equal(g, w) for g, w in zip(got, want))
    # A 2-D float32 C-contiguous image reaches the kernel without a copy.
    plane = np.ascontiguousarray(x[..., 0], dtype=np.float32)
    [(_, planes1, _)] = _plane_runs.runs(plane, plane, 1)
    assert np.shares_memory(planes1, plane)


def test_components():
    x = data.astronaut()
    y = np.clip(x.astype(np.float64) * 0.7 + 20, 0, 255).astype(np.uint8)
    got = ssim(x, y, channel_axis=-1, return_components=True)
    assert isinstance(got, structural.SSIMComponents)
    assert got.mean_l_cs.shape == got.mean_cs.shape == (3,)
    assert got.ssim == np.mean(got.mean_l_cs)
    # mean cs per channel, against the float64 reference.
    planes = np.moveaxis(x, -1, 0).astype(np.float64), np.moveaxis(y, -1, 0).astype(np.float64)
    l_cs, cs = ref.ssim_means(*planes, ref.gaussian_window(), 2.55**2, 7.65**2)
    np.testing.assert_allclose(got.mean_cs, cs, atol=ATOL, rtol=0)
    np.testing.assert_allclose(got.mean_l_cs, l_cs, atol=ATOL, rtol=0)
    # A single 2-D image gives floats; identical images give exactly 1 everywhere.
    cam = data.camera()
    one = ssim(cam, cam, return_components=True)
    assert one == (1.0, 1.0, 1.0) and all(type(v) is float for v in one)
    many = ms_ssim(cam, cam, return_components=True)
    assert isinstance(many, structural.MSSSIMComponents) and many.ms_ssim == 1.0
    assert many.mean_l_cs.shape == many.mean_cs.shape == (5,)
    assert (many.mean_l_cs == 1).all() and (many.mean_cs == 1).all()


@pytest.mark.parametrize("win_size, sigma, k1, k2", [(11, 1.5, 0.01, 0.03), (7, 0.8, 0.05, 0.0)])
def test_the_kernel_on_the_public_window_and_constants_gives_ssim(win_size, sigma, k1, k2):
    # gaussian_window and ssim_constants are what ssim hands the kernel on its float32 path,
    # for any parameters: the example and the benchmark rely on it.
    x = data.camera()[:90, :120]
    y = np.clip(x + np.random.default_rng(4).normal(0, 20, x.shape), 0, 255).astype(np.uint8)
    c1, c2 = structural.ssim_constants(255, k1, k2)
    window = structural.gaussian_window(win_size, sigma)
    sums = ssim_plane_sums(x[None].astype(np.float32), y[None].astype(np.float32), window, c1, c2, 1)
    got = ssim(x, y, win_size=win_size, sigma=sigma, k1=k1, k2=k2, return_components=True)
    area = (90 - win_size + 1) * (120 - win_size + 1)
    assert (got.mean_l_cs, got.mean_cs) == (sums[0][0] / area, sums[1][0] / area)


@pytest.mark.parametrize("win_size, scales", [(11, 5), (7, 3), (3, 1)])
def test_ms_ssim_min_side_is_where_ms_ssim_starts_to_take_images(win_size, scales):
    side = structural.ms_ssim_min_side(win_size, scales)
    weights = np.full(scales, 1 / scales)
    x = np.arange(side * side, dtype=np.uint8).reshape(side, side)
    assert ms_ssim(x, x, win_size=win_size, weights=weights) == 1.0
    with pytest.raises(ValueError, match=f"at least {side}x{side} pixels"):
        ms_ssim(x[1:], x[1:], win_size=win_size, weights=weights)


def test_uniform_window():
    # Against the float64 reference's formulas with a uniform 7 x 7 window.
    x, y = data.camera().astype(np.float64), np.clip(_box3(data.camera() / 255.0) * 255, 0, 255)
    got = ssim(x, y, data_range=255, window="uniform", win_size=7, return_components=True)
    l_cs, cs = ref.ssim_means(x, y, np.full(7, 1 / 7), 2.55**2, 7.65**2)
    assert got.mean_l_cs == pytest.approx(l_cs, abs=ATOL) and got.mean_cs == pytest.approx(cs, abs=ATOL)


U8 = np.zeros((32, 32), np.uint8)
F64 = np.zeros((32, 32))
BIG = np.zeros((200, 200), np.uint8)
RGB = np.zeros((200, 200, 3), np.uint8)
CHANNELS = r" The last axis, of length 3, looks like channels: pass channel_axis=-1\.$"

ERRORS = [
    (ssim, F64, F64, {}, ValueError, "data_range is required for floating-point input"),
    (ssim, U8, F64, {}, ValueError, "data_range is required for floating-point input"),
    (ssim, U8, U8.astype(np.uint16), {}, ValueError, r"integer dtypes of different ranges \(uint8 and uint16\)"),
    # The range of integers wider than 16 bits would make c1 and c2 swamp any image.
    (ssim, U8.astype(np.int64), U8.astype(np.int64), {}, ValueError,
     WIDE_INTEGERS + r" \(x is int64, y is int64; Python sequences of integers become int64\): the "
     r"range of int64, 2\*\*64 - 1, is no image's"),
    (ssim, U8.tolist(), U8.tolist(), {}, ValueError, WIDE_INTEGERS + r" \(x is int64, y is int64;"),
    (ssim, U8, U8.astype(np.uint32), {}, ValueError,
     WIDE_INTEGERS + r" \(x is uint8, y is uint32; .* the range of uint32, 2\*\*32 - 1,"),
    (ms_ssim, BIG.astype(np.int32), BIG.astype(np.int32), {}, ValueError, WIDE_INTEGERS),
    (ssim, U8, U8, {"data_range": "1"}, TypeError, r"^data_range must be a real number, got '1'\.$"),
    (ssim, U8, U8, {"k1": b"0"}, TypeError, "k1 must be a real number"),
    (ssim, U8, U8, {"data_range": True}, TypeError, "data_range must be a real number"),
    (ssim, U8, U8, {"data_range": 0}, ValueError, "data_range must be a finite positive number"),
    (ssim, F64, F64, {"data_range": np.nan}, ValueError, "data_range must be a finite positive"),
    (ssim, U8, U8[:, :20], {}, ValueError,
     exact(different_inputs((32, 32), (32, 20)))),
    (ssim, U8[0], U8[0], {}, ValueError, r"at least 2 dimensions, got shape \(32,\)"),
    (ssim, U8[:6, :10], U8[:6, :10], {}, ValueError,
     exact(too_small(6, 10, 11))),
    (ssim, np.zeros((3, 8, 20), np.uint8), np.zeros((3, 8, 20), np.uint8), {"channel_axis": 0},
     ValueError, exact(too_small(8, 20, 11))),
    (ssim, U8[None, :0], U8[None, :0], {}, ValueError,
     exact(too_small(0, 32, 11))),
    (ssim, U8[:0, None], U8[:0, None], {}, ValueError,
     exact(too_small(1, 32, 11))),
    (ssim, U8, U8, {"win_size": 40, "window": "uniform"}, ValueError,
     exact(too_small(32, 32, 40))),
    (ssim, RGB, RGB, {}, ValueError,
     "^" + re.escape(too_small(200, 3, 11)) + CHANNELS),
    (ms_ssim, RGB, RGB, {}, ValueError, r"^ms_ssim needs planes .* got 200x3\." + CHANNELS),
    (ssim, U8, U8, {"channel_axis": -1}, ValueError, "with a channel_axis, x and y must have at least 3"),
    (ssim, U8[None], U8[None], {"channel_axis": 3}, ValueError,
     r"channel_axis=3 is out of range for inputs of shape \(1, 32, 32\)"),
    (ssim, U8[None], U8[None], {"channel_axis": 1.0}, TypeError, "channel_axis must be an integer"),
    (ssim, U8[:0, None], U8[:0, None], {"channel_axis": 0}, ValueError, "has no channels"),
    (ssim, U8, U8, {"window": "box"}, ValueError, r"window must be one of \('gaussian', 'uniform'\)"),
    (ssim, U8, U8, {"win_size": 0}, ValueError, "win_size must be at least 1, got 0"),
    (ssim, U8, U8, {"win_size": 7.0}, TypeError, "win_size must be an integer"),
    # Refused before a window of that many taps is made.
    (ssim, U8, U8, {"win_size": 2**31}, ValueError,
     exact(too_small(32, 32, 2147483648))),
    (ssim, U8[None], U8[None], {"win_size": 2**63}, ValueError,
     exact(too_small(32, 32, 9223372036854775808))),
    (ms_ssim, BIG, BIG, {"win_size": 2**40}, ValueError, r"^ms_ssim needs planes of at least 17592186044416x"),
    (ssim, U8, U8, {"data_range": 1e308, "k1": 1e200}, ValueError,
     r"^\(k1 \* data_range\) \*\* 2 overflows float64 with k1=1e\+200 and data_range=1e\+308: the "
     r"stabilisation constant must be a finite number\.$"),
    (ssim, U8, U8, {"data_range": 1e200}, ValueError, r"^\(k1 \* data_range\) \*\* 2 overflows float64"),
    (ssim, U8, U8, {"sigma": 0}, ValueError, "sigma must be a finite positive number"),
    (ssim, U8, U8, {"k2": -0.03}, ValueError, "k2 must be a finite non-negative number"),
    (ssim, U8, U8, {"num_threads": 0}, ValueError, r"^num_threads must be a positive integer, got 0\.$"),
    (ms_ssim, BIG, BIG, {"num_threads": -99999999999}, ValueError,
     r"^num_threads must be a positive integer, got -99999999999\.$"),
    (ssim, U8, U8, {"num_threads": True}, TypeError, "num_threads must be an integer"),
    (ssim, U8 + 0j, U8 + 0j, {"data_range": 1}, TypeError, "x must hold real numbers"),
    (ms_ssim, BIG[:100], BIG[:100], {}, ValueError,
     r"^ms_ssim needs planes of at least 176x176 pixels for 5 scales with a window of 11x11 "
     r"\(.*\), got 100x200\." + re.escape(fewer_scales(4)) + "$"),
    (ms_ssim, U8[:27], U8[:27], {"weights": (0.3, 0.3, 0.4), "win_size": 7}, ValueError,
     r"at least 28x28 pixels for 3 scales with a window of 7x7 .* got 27x32\." + re.escape(fewer_weights(2)) + "$"),
    (ms_ssim, BIG, BIG, {"weights": ()}, ValueError, "weights must be a non-empty sequence"),
    (ms_ssim, BIG, BIG, {"weights": ("0.5", "0.5")}, TypeError, "weights must hold real numbers"),
    (ms_ssim, BIG, BIG, {"weights": (0.5, -0.5)}, ValueError, "weights must be finite and non-negative"),
    (ms_ssim, BIG, BIG, {"negative": "clip"}, ValueError, r"negative must be one of \('relu', 'raw'\)"),
    (ms_ssim, F64, F64, {}, ValueError, "data_range is required for floating-point input"),
]


@pytest.mark.parametrize("fn, x, y, kwargs, exc, match", ERRORS)
def test_errors(fn, x, y, kwargs, exc, match):
    with pytest.raises(exc, match=match):
        fn(x, y, **kwargs)


def test_docstring_examples():
    results = [doctest.testmod(m, optionflags=doctest.NORMALIZE_WHITESPACE) for m in (_metrics, _windows)]
    assert sum(r.attempted for r in results) >= 10 and all(r.failed == 0 for r in results)
