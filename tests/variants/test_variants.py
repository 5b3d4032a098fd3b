"""The plane variants module: other sample types, float64, maps, the range check and the
pooling made beside the passes.

Its passes are the kernel's, so integer planes must give the bits of their float32 copies,
the maps must add up to the sums bit for bit, and float64 planes must give the model's
float64 values, for every thread count."""

import numpy as np
import pytest

from support.kernel_reference import bits, map_sums, plane_maps, pooled
from support.refusals import different_shapes, mismatch, too_small
from vorlane.dense.structural._kernel._ssim_kernels import ssim_plane_sums
from vorlane.dense.structural._kernel._ssim_variants import plane_sums

C1, C2 = 6.5025, 58.5225

# (planes, height, width, taps): widths around the vector widths of every path, a window of
# one tap and one as large as the plane.
SHAPES = [(2, 20, 15, 5), (1, 12, 16, 7), (3, 19, 17, 3), (1, 40, 33, 11), (2, 9, 9, 9),
          (1, 6, 70, 1), (1, 11, 530, 11)]


def window(taps, dtype=np.float32):
    w = np.exp(-0.5 * ((np.arange(taps) - (taps - 1) / 2) / 1.5) ** 2)
    return (w / w.sum()).astype(dtype)


def pair(shape, dtype, seed=0):
    rng = np.random.default_rng(seed)
    n, h, w, _ = shape
    if np.dtype(dtype).kind == "f":
        return (rng.random((n, h, w)) * 255).astype(dtype), (rng.random((n, h, w)) * 255).astype(dtype)
    info = np.iinfo(dtype)
    return (rng.integers(info.min, info.max, (n, h, w), endpoint=True, dtype=dtype),
            rng.integers(info.min, info.max, (n, h, w), endpoint=True, dtype=dtype))


@pytest.mark.parametrize("shape", SHAPES)
@pytest.mark.parametrize("dtype", [np.uint8, np.uint16, np.int16])
@pytest.mark.parametrize("threads", [1, 3])
def test_integer_planes_give_the_bits_of_their_float32_copies(shape, dtype, threads):
    a, b = pair(shape, dtype)
    k = window(shape[3])
    want = ssim_plane_sums(a.astype(np.float32), b.astype(np.float32), k, C1, C2, threads)
    got = plane_sums(a, b, k, C1, C2, threads)
    for g, w in zip(got, want):
        assert (bits(g) == bits(w)).all()


@pytest.mark.parametrize("shape", SHAPES)
@pytest.mark.parametrize("dtype", [np.float32, np.uint8, np.float64])
def test_maps_are_the_model_maps_and_add_up_to_the_sums(shape, dtype):
    a, b = pair(shape, dtype, seed=1)
    real = np.float64 if dtype == np.float64 else np.float32
    k = window(shape[3], real)
    sums = [plane_sums(a, b, k, C1, C2, t, maps=3) for t in (1, 4)]
    want = plane_maps(a.astype(real), b.astype(real), k, C1, C2, real=real)
    for sum_l_cs, sum_cs, map_l_cs, map_cs in sums:
        assert map_l_cs.dtype == real and map_l_cs.shape == want[0].shape
        for m, w, s in ((map_l_cs, want[0], sum_l_cs), (map_cs, want[1], sum_cs)):
            assert (m.view(np.uint8) == w.view(np.uint8)).all()
            assert (bits(map_sums(m)) == bits(s)).all()
    assert all((bits(s) == bits(t)).all() for s, t in zip(sums[0][:2], sums[1][:2]))


def test_a_non_finite_sample_spoils_only_the_windows_over_it():
    a, b = pair((1, 30, 40, 5), np.float32, seed=2)
    a[0, 12, 20] = np.nan
    b[0, 3, 3] = np.inf
    _, _, map_l_cs, _ = plane_sums(a, b, window(5), C1, C2, 2, maps=3)
    bad = ~np.isfinite(map_l_cs[0])
    covered = np.zeros_like(bad)
    covered[8:13, 16:21] = True  # windows holding the NaN
    covered[0:4, 0:4] = True  # windows holding the infinity
    assert (bad <= covered).all() and bad[8:13, 16:21].all()


@pytest.mark.parametrize("dtype", [np.float32, np.uint8, np.int16])
def test_the_range_check_flags_each_pair_on_its_own_samples(dtype):
    a, b = pair((4, 20, 24, 7), dtype, seed=3)
    a[:], b[:] = np.clip(a, 0, 100), np.clip(b, 0, 100)
    a[1, 19, 23] = 101  # just above, in the corner that the last strip and row read
    b[2, 0, 0] = 100  # on the bound: inside
    if dtype == np.float32:
        a[3, 10, 10] = np.nan
    flags = np.array([0, 1, 0, int(dtype == np.float32)], np.int8)
    for threads in (1, 3):
        *sums, outside = plane_sums(a, b, window(7), C1, C2, threads, check_range=(0, 100))
        assert outside.dtype == np.int8 and (outside == flags).all()
        plain = plane_sums(a, b, window(7), C1, C2, threads)
        assert all((bits(s) == bits(p)).all() for s, p in zip(sums, plain))


@pytest.mark.parametrize("row", [0, -1])
def test_the_range_check_keeps_what_any_chunk_of_a_pair_saw(row):
    # Tall enough that each of the threads takes several chunks of the one pair, and so runs
    # the pass on it more than once: a sample out of range in the first or the last row is
    # still noted.
    a, b = pair((1, 2000, 64, 7), np.float32, seed=5)
    a[:], b[:] = np.clip(a, 0, 100), np.clip(b, 0, 100)
    a[0, row, 7] = 101
    for threads in (2, 4):
        assert plane_sums(a, b, window(7), C1, C2, threads, check_range=(0, 100))[-1].tolist() == [1]


def test_float64_planes_are_filtered_in_float64():
    rng = np.random.default_rng(4)
    a = 1e4 + rng.random((2, 40, 50)) * 255
    b = a + rng.normal(0, 3, a.shape)
    k = window(11, np.float64)
    want = plane_maps(a, b, k, C1, C2, real=np.float64)
    for threads in (1, 5):
        sum_l_cs, sum_cs = plane_sums(a, b, k, C1, C2, threads)
        assert (bits(sum_l_cs) == bits(map_sums(want[0]))).all()
        assert (bits(sum_cs) == bits(map_sums(want[1]))).all()


@pytest.mark.parametrize("planes2, kernel, error, text", [
    (np.zeros((1, 8, 8), np.float32), window(3), ValueError, mismatch("'float'", "'const unsigned char'")),
    (np.zeros((1, 8, 8), np.uint8), window(3, np.float64), ValueError, mismatch("'double'")),
    (np.zeros((1, 8, 9), np.uint8), window(3), ValueError,
     different_shapes((1, 8, 8), (1, 8, 9))),
    (np.zeros((1, 8, 8), np.uint8), window(9), ValueError, too_small(8, 8, 9)),
    (None, window(3), TypeError, "planes1, planes2 and kernel must be arrays, not None"),
])
def test_refusals(planes2, kernel, error, text):
    with pytest.raises(error) as info:
        plane_sums(np.zeros((1, 8, 8), np.uint8), planes2, kernel, C1, C2, 1)
    assert str(info.value) == text


def test_other_sample_types_are_refused_in_the_float32_words():
    with pytest.raises(ValueError) as info:
        plane_sums(np.zeros((1, 8, 8), np.int32), np.zeros((1, 8, 8), np.int32), window(3), C1, C2, 1)
    assert str(info.value) == mismatch("'int'")
    with pytest.raises(ValueError, match="num_threads must be at least 0"):
        plane_sums(np.zeros((1, 8, 8), np.uint8), np.zeros((1, 8, 8), np.uint8), window(3), C1, C2, -1)


# Planes go to the threads in runs of several planes at first, then one at a time: one thread
# takes all 30 planes as one run, two threads runs of 7 down to 1.
@pytest.mark.parametrize("dtype", [np.float32, np.uint16, np.float64])
@pytest.mark.parametrize("threads", [1, 2, 5])
def test_planes_dealt_out_give_the_same_bits(dtype, threads):
    a, b = (p % 200 for p in pair((30, 24, 37, 5), dtype, seed=5))
    a[3, 2, 2] = 250  # outside the checked range in one plane only, inside a run
    k = window(5, np.float64 if dtype == np.float64 else np.float32)
    options = dict(maps=3) if dtype == np.float64 else dict(maps=3, check_range=(0.0, 200.0))
    want = plane_sums(a, b, k, C1, C2, threads, **options)
    got = plane_sums(a, b, k, C1, C2, threads, dealt_out=True, **options)
    if dtype != np.float64:
        assert np.flatnonzero(want[-1]).tolist() == [3]
    for g, w in zip(got, want):
        assert g.dtype == w.dtype and (g.view(np.uint8) == w.view(np.uint8)).all()


def pooled_pair(shape):
    n, h, w = shape[:3]
    return np.full((n, h // 2, w // 2), 7.0, np.float32), np.full((n, h // 2, w // 2), 7.0, np.float32)


# The shapes above, odd heights and widths, and planes tall and wide enough for several chunks
# of rows and strips of columns.
POOLED_SHAPES = SHAPES + [(2, 41, 37, 5), (1, 301, 1043, 11), (3, 161, 517, 7)]


@pytest.mark.parametrize("shape", POOLED_SHAPES)
@pytest.mark.parametrize("dtype", [np.float32, np.uint8, np.int16])
def test_the_pooling_beside_the_passes_is_the_pooling_and_leaves_the_sums(shape, dtype):
    a, b = pair(shape, dtype, seed=sum(shape))
    if dtype == np.float32:
        a[0, -1, 0], b[-1, 0, -1] = np.nan, np.inf
    k = window(shape[3])
    for threads, dealt_out in ((1, False), (3, False), (16, False), (3, True)):
        p1, p2 = pooled_pair(shape)
        got = plane_sums(a, b, k, C1, C2, threads, check_range=(0, 255), dealt_out=dealt_out, pooled=(p1, p2))
        want = plane_sums(a, b, k, C1, C2, threads, check_range=(0, 255), dealt_out=dealt_out)
        assert all((g.view(np.uint8) == w.view(np.uint8)).all() for g, w in zip(got, want))
        for got_pooled, planes in ((p1, a), (p2, b)):
            want_pooled = pooled(planes.astype(np.float32))
            nan = np.isnan(want_pooled)
            assert np.array_equal(np.isnan(got_pooled), nan)
            assert (got_pooled[~nan].view(np.uint32) == want_pooled[~nan].view(np.uint32)).all()


@pytest.mark.parametrize("planes, pooled_arrays, text", [
    (np.zeros((2, 9, 8), np.float32), (np.zeros((2, 4, 4), np.float32), np.zeros((2, 4, 3), np.float32)),
     "pooled2 must be an array of shape (2, 4, 4)"),
    (np.zeros((2, 9, 8), np.float32), (np.zeros((1, 4, 4), np.float32),) * 2,
     "pooled1 must be an array of shape (2, 4, 4)"),
    (np.zeros((2, 9, 8), np.float32), (None, None), "pooled1 must be an array of shape (2, 4, 4)"),
    (np.zeros((2, 9, 8), np.float32), (np.zeros((2, 4, 4)),) * 2, mismatch("'double'", "'float'")),
    (np.zeros((2, 9, 8), np.float32), np.zeros((2, 4, 4), np.float32), "pooled must be None or (pooled1, pooled2)"),
    (np.zeros((2, 9, 8)), (np.zeros((2, 4, 4), np.float32),) * 2,
     "pooled takes planes filtered in float32, not float64 ones"),
])
def test_pooled_refusals(planes, pooled_arrays, text):
    k = window(3, planes.dtype)
    with pytest.raises((ValueError, TypeError)) as info:
        plane_sums(planes, planes, k, C1, C2, 1, pooled=pooled_arrays)
    assert str(info.value) == text


@pytest.mark.parametrize("maps", [1, 2])
def test_one_map_alone_is_that_map_of_both(maps):
    a, b = pair((2, 30, 35, 7), np.uint8, seed=6)
    both = plane_sums(a, b, window(7), C1, C2, 3, maps=3)
    alone = plane_sums(a, b, window(7), C1, C2, 3, maps=maps)
    assert len(alone) == 3 and (alone[2].view(np.uint32) == both[1 + maps].view(np.uint32)).all()
    with pytest.raises(ValueError, match="maps must be 0"):
        plane_sums(a, b, window(7), C1, C2, 3, maps=4)
