"""The values of ssim_plane_sums: the NumPy model's bits, and SSIM as float64 computes it."""

import functools

import numpy as np
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st
from hypothesis.extra import numpy as hnp

from support import kernel_reference as ref
from support.kernel_reference import bits
from vorlane.dense.structural._kernel._ssim_kernels import ssim_plane_sums

# The SSIM constants for a data range of 1: c1 = (0.01 * 1)**2, c2 = (0.03 * 1)**2.
C1 = 0.01**2
C2 = 0.03**2


def gaussian_window(taps=11, sigma=1.5):
    """The normalised Gaussian window in float32: scikit-image's and SciPy's window for
    sigma 1.5 (they truncate at 3.5 sigma, a radius of 5, so 11 taps)."""
    x = np.arange(taps) - (taps - 1) / 2
    w = np.exp(-0.5 * (x / sigma) ** 2)
    return (w / w.sum()).astype(np.float32)


GAUSS = gaussian_window()


def random_planes(rng, n, height, width):
    return (
        rng.random((n, height, width), dtype=np.float32),
        rng.random((n, height, width), dtype=np.float32),
    )


def random_kernel(rng, taps):
    """Positive, normalised and deliberately not symmetric, so a reversed filter shows."""
    w = rng.random(taps) + 0.1
    return (w / w.sum()).astype(np.float32)


def assert_same_bits(got, want):
    for g, w, name in zip(got, want, ("sum_l_cs", "sum_cs")):
        assert bits(g).tolist() == bits(w).tolist(), f"{name}: {g!r} != {w!r}"


def assert_matches_model(p1, p2, kernel, c1=C1, c2=C2, num_threads=2):
    got = ssim_plane_sums(p1, p2, kernel, c1, c2, num_threads)
    assert_same_bits(got, ref.plane_sums(p1, p2, kernel, c1, c2))
    return got


# Every (height, width, taps) with width 1 .. 9: taps of 1, 2, 3 and the whole plane.
SMALL_SHAPES = [
    (h, w, taps)
    for w in range(1, 10)
    for h in (1, 2, 3, 5, 9)
    for taps in sorted({1, 2, 3, min(h, w)})
    if taps <= min(h, w)
]

WIDE_SHAPES = [
    (2, 3, 1031, 1),
    (2, 4, 1031, 3),
    (1, 12, 1500, 11),
    (2, 40, 1033, 11),
    (1, 1000, 3, 3),
]


@pytest.mark.parametrize(("height", "width", "taps"), SMALL_SHAPES)
def test_small_planes_match_model(height, width, taps):
    rng = np.random.default_rng([height, width, taps])
    assert_matches_model(*random_planes(rng, 2, height, width), random_kernel(rng, taps))


@pytest.mark.parametrize(("n", "height", "width", "taps"), WIDE_SHAPES)
def test_large_planes_match_model(n, height, width, taps):
    rng = np.random.default_rng([n, height, width, taps])
    assert_matches_model(*random_planes(rng, n, height, width), random_kernel(rng, taps))


def _random(seed, n=2, height=23, width=31, taps=7):
    rng = np.random.default_rng(seed)
    return (*random_planes(rng, n, height, width), random_kernel(rng, taps), C1, C2)


def _wide_range(seed):
    """Magnitudes from 1e-22 to 1e18: products underflow into subnormals (a flush-to-zero
    build would differ) and some sums overflow."""
    rng = np.random.default_rng(seed)

    def plane():
        scale = 10.0 ** rng.uniform(-22, 18, (2, 17, 19))
        return (rng.standard_normal((2, 17, 19)) * scale).astype(np.float32)

    return plane(), plane(), random_kernel(rng, 5), C1, C2


def _one_hot(kernel):
    rng = np.random.default_rng(7)
    return (*random_planes(rng, 2, 6, 7), np.array(kernel, np.float32), C1, C2)


def _inf_beside_zero_weights():
    # Kernel [0, 0, 1]: the infinite sample at (0, 0) meets a zero weight, and inf * 0 is NaN.
    rng = np.random.default_rng(8)
    p1, p2 = random_planes(rng, 1, 5, 7)
    p1[0, 0, 0] = np.inf
    return p1, p2, np.array([0, 0, 1], np.float32), C1, C2


def _zeros(c1, c2):
    return np.zeros((2, 12, 15), np.float32), np.zeros((2, 12, 15), np.float32), GAUSS, c1, c2


def _identical():
    p1, _ = random_planes(np.random.default_rng(9), 2, 20, 23)
    return p1, p1.copy(), GAUSS, C1, C2


def _identical_subnormal():
    # Columns alternate 2**-65 and 3 * 2**-65: every square and every variance is subnormal
    # (below 2**-126), yet nonzero, so with c1 = c2 = 0 each lum and cs is exactly 1. Flushing
    # subnormals to zero makes them 0 / 0 instead, whatever mode the rest of the process runs in.
    row = np.tile(np.array([1, 3], np.float32) * np.float32(2.0**-65), 3)
    p1 = np.tile(row, (1, 4, 1))
    return p1, p1.copy(), np.array([0.5, 0.5], np.float32), 0.0, 0.0


def _anticorrelated():
    p1, _ = random_planes(np.random.default_rng(10), 2, 20, 23)
    return p1, (1 - p1).astype(np.float32), GAUSS, C1, C2


def _signed_kernel():
    rng = np.random.default_rng(11)
    return (*random_planes(rng, 2, 13, 14), rng.standard_normal(5).astype(np.float32), 0.5, 0.25)


NAN = float("nan")

# id: (arguments, the exact (sum_l_cs, sum_cs) of every pair where the case fixes it)
CASES = {
    "random-0": (_random(0), None),
    "random-1": (_random(1, n=3, height=11, width=64, taps=11), None),
    "random-2-large-constants": (_random(2)[:3] + (0.5, 3.0), None),
    "wide-range-0": (_wide_range(0), None),
    "wide-range-1": (_wide_range(1), None),
    "wide-range-2": (_wide_range(2), None),
    "kernel-1-0": (_one_hot([1, 0]), None),
    "kernel-0-1": (_one_hot([0, 1]), None),
    "signed-kernel": (_signed_kernel(), None),
    "anticorrelated": (_anticorrelated(), None),
    "inf-beside-zero-weights": (_inf_beside_zero_weights(), (NAN, NAN)),
    # lum = (0 + c1) / (0 + c1) = 1 and cs = (0 + c2) / (0 + c2) = 1 exactly: each row adds up
    # to out_w = 5, each plane to 2 * 5.
    "zeros": (_zeros(C1, C2), (10.0, 10.0)),
    "zeros-zero-constants": (_zeros(0.0, 0.0), (NAN, NAN)),
    # Identical planes make every numerator equal its denominator: lum = cs = 1, 10 x 13 pixels.
    "identical": (_identical(), (130.0, 130.0)),
    "identical-subnormal": (_identical_subnormal(), (15.0, 15.0)),
}


@pytest.mark.parametrize("case", CASES.values(), ids=list(CASES))
def test_cases_match_model(case):
    (p1, p2, kernel, c1, c2), exact = case
    got = assert_matches_model(p1, p2, kernel, c1, c2)
    # Every product and sum that involves both planes is formed symmetrically.
    assert_same_bits(ssim_plane_sums(p2, p1, kernel, c1, c2, 1), got)
    if exact is not None:
        for values, value in zip(got, exact):
            if np.isnan(value):
                assert np.isnan(values).all(), values
            else:
                assert values.tolist() == [value] * len(values)


@pytest.mark.parametrize(
    ("kernel", "window"),
    [([1, 0], np.s_[:, :-1, :-1]), ([0, 1], np.s_[:, 1:, 1:])],
    ids=["1-0", "0-1"],
)
def test_one_hot_kernel_selects_sample(kernel, window):
    # The filter is a correlation: tap j weights the sample j to the right (and below), so a
    # one-hot kernel equals the one-tap kernel [1] on the shifted planes, bit for bit.
    p1, p2, kernel, c1, c2 = _one_hot(kernel)
    got = ssim_plane_sums(p1, p2, kernel, c1, c2, 1)
    one_tap = np.ones(1, np.float32)
    assert_same_bits(got, ssim_plane_sums(p1[window].copy(), p2[window].copy(), one_tap, c1, c2, 1))


def test_batch_pairs_equal_single_calls():
    # No value is carried from one pair to the next: each pair of a batch gives the bits of
    # the same pair computed alone, including pairs around a NaN and an infinite one.
    rng = np.random.default_rng(12)
    p1, p2 = random_planes(rng, 5, 16, 18)
    p1[1] = 0
    p2[1] = 0
    p1[2, 3, 4] = np.nan
    p2[3, 0, 0] = np.inf
    wide, _, _, _, _ = _wide_range(3)
    p1[4], p2[4] = wide[0, :16, :18], wide[1, :16, :18]
    kernel = random_kernel(rng, 5)
    batch = ssim_plane_sums(p1, p2, kernel, C1, C2, 3)
    for n in range(len(p1)):
        alone = ssim_plane_sums(p1[n : n + 1], p2[n : n + 1], kernel, C1, C2, 1)
        assert_same_bits([batch[0][n : n + 1], batch[1][n : n + 1]], alone)
    assert np.isnan(batch[0][2:4]).all() and np.isnan(batch[1][2:4]).all()
    assert np.isfinite(batch[0][:2]).all() and np.isfinite(batch[1][:2]).all()
    assert_same_bits(batch, ref.plane_sums(p1, p2, kernel, C1, C2))


@pytest.mark.parametrize("taps", [1, 3])
def test_row_sums_start_from_positive_zero(taps):
    # With planes1 = 0, planes2 = -1 and c1 = -0.0, every pixel has
    # lum = (2 * (0 * -1) + -0.0) / (1 + -0.0) = -0.0 and cs = c2 / c2 = 1, so lum * cs = -0.0.
    # The row sum starts from +0.0 and +0.0 + -0.0 = +0.0, so sum_l_cs is +0.0. Were the row
    # sums and the plane total (here of the one output row) seeded with their first terms,
    # it would be -0.0. Either +0.0 start alone is enough: a row sum is never -0.0, and the
    # plane total of out_h = 1 rows is +0.0 + row_l_cs[0].
    p1 = np.zeros((1, taps, 6), np.float32)
    p2 = np.full((1, taps, 6), -1, np.float32)
    kernel = np.array([1] if taps == 1 else [0.25, 0.5, 0.25], np.float32)
    sum_l_cs, sum_cs = assert_matches_model(p1, p2, kernel, -0.0, C2)
    assert bits(sum_l_cs).tolist() == bits(np.zeros(1)).tolist()
    assert sum_cs.tolist() == [6.0 - taps + 1]


def test_multiply_add_is_not_fused():
    # Filtering with fused multiply-adds (what a contracting build would compile
    # x[wo + j] * kj + acc to) changes these sums; the kernel gives the unfused bits.
    # Samples in [0.5, 1) keep the product and the accumulator within a few binades, so the
    # model's emulated fused multiply-add is exact (it checks that itself).
    rng = np.random.default_rng(13)
    p1, p2 = (0.5 + p / 2 for p in random_planes(rng, 1, 6, 6))
    kernel = np.array([0.3, 0.4, 0.3], np.float32)
    unfused = ref.plane_sums(p1, p2, kernel, C1, C2)
    fused = ref.plane_sums(p1, p2, kernel, C1, C2, fused=True)
    assert bits(fused[0]).tolist() != bits(unfused[0]).tolist()
    assert bits(fused[1]).tolist() != bits(unfused[1]).tolist()
    assert_same_bits(ssim_plane_sums(p1, p2, kernel, C1, C2, 1), unfused)


ANY_FLOAT32 = st.floats(width=32, allow_nan=False)
UNIT_FLOAT32 = st.floats(0, 1, width=32)


@st.composite
def calls(draw):
    n, height, width = draw(st.integers(1, 3)), draw(st.integers(1, 10)), draw(st.integers(1, 12))
    taps = draw(st.integers(1, min(height, width)))
    elements = draw(st.sampled_from([UNIT_FLOAT32, ANY_FLOAT32]))
    planes = hnp.arrays(np.float32, (n, height, width), elements=elements)
    kernel = hnp.arrays(np.float32, taps, elements=st.floats(-2, 2, width=32))
    constant = st.sampled_from([0.0, -0.0, C1, C2]) | UNIT_FLOAT32
    return draw(planes), draw(planes), draw(kernel), draw(constant), draw(constant), draw(st.integers(1, 4))


@settings(max_examples=200, deadline=None)
@given(calls())
def test_property_matches_model(call):
    # The inputs hold no NaN: every NaN then comes from an invalid operation and is the one
    # default NaN, whereas which of two NaN operands an operation passes on is not fixed.
    p1, p2, kernel, c1, c2, num_threads = call
    assert_matches_model(p1, p2, kernel, c1, c2, num_threads)


@functools.cache
def ssim_pairs(name):
    """An image scaled to [0, 1] and three distortions of it, as float32 plane batches."""
    from skimage import color, data, filters

    image = {
        "camera": lambda: data.camera() / 255,
        "astronaut": lambda: color.rgb2gray(data.astronaut()),
        "moon": lambda: data.moon() / 255,
        "coins": lambda: data.coins() / 255,
    }[name]()
    noise = np.random.default_rng(14).standard_normal(image.shape)
    distorted = [
        np.clip(image + 0.05 * noise, 0, 1),
        filters.gaussian(image, sigma=2),
        0.7 * image + 0.2,
    ]
    p1 = np.stack([image] * len(distorted)).astype(np.float32)
    return p1, np.stack(distorted).astype(np.float32)


@functools.cache
def float64_means(name):
    """Mean SSIM by scikit-image and mean cs by SciPy, both in float64, of each pair.

    SSIM: structural_similarity with gaussian_weights=True, sigma=1.5,
    use_sample_covariance=False and data_range=1.0 (c1 = 0.01**2, c2 = 0.03**2); it filters
    in full and crops 5 pixels off every side, which leaves the valid-mode map. cs: the same
    window through scipy.ndimage.gaussian_filter (sigma 1.5, truncate 3.5), cropped alike.
    """
    from scipy import ndimage
    from skimage.metrics import structural_similarity

    ssim, cs = [], []
    for x, y in zip(*(p.astype(np.float64) for p in ssim_pairs(name))):
        ssim.append(
            structural_similarity(
                x, y, gaussian_weights=True, sigma=1.5, use_sample_covariance=False, data_range=1.0
            )
        )
        mx, my, exx, eyy, exy = (
            ndimage.gaussian_filter(m, sigma=1.5, truncate=3.5)[5:-5, 5:-5]
            for m in (x, y, x * x, y * y, x * y)
        )
        cs_map = (2 * (exy - mx * my) + C2) / ((exx - mx * mx) + (eyy - my * my) + C2)
        cs.append(cs_map.mean())
    return np.array(ssim), np.array(cs)


IMPLEMENTATIONS = {
    "model": lambda p1, p2: ref.plane_sums(p1, p2, GAUSS, C1, C2),
    "kernel": lambda p1, p2: ssim_plane_sums(p1, p2, GAUSS, C1, C2, 0),
}


@pytest.mark.parametrize("name", ["camera", "astronaut", "moon", "coins"])
@pytest.mark.parametrize("implementation", IMPLEMENTATIONS.values(), ids=list(IMPLEMENTATIONS))
def test_means_match_float64_ssim(implementation, name):
    p1, p2 = ssim_pairs(name)
    pixels = (p1.shape[1] - 10) * (p1.shape[2] - 10)
    sum_l_cs, sum_cs = implementation(p1, p2)
    ssim, cs = float64_means(name)
    np.testing.assert_allclose(sum_l_cs / pixels, ssim, rtol=0, atol=1e-5)
    np.testing.assert_allclose(sum_cs / pixels, cs, rtol=0, atol=1e-5)
    # The distortions are far apart in SSIM, so the check sees more than a constant.
    assert np.ptp(ssim) > 0.05
