"""SSIM and MS-SSIM over Dask arrays of frames (vorlane.dense.structural.dask_frames), computed
on a dask.distributed cluster of two worker processes: the scores are the bits of the
in-process metrics, whatever the chunks of the input."""

import doctest
import re

import numpy as np
import pytest
from skimage import data

da = pytest.importorskip("dask.array")
distributed = pytest.importorskip("distributed")

from support.refusals import WIDE_INTEGERS, different_inputs  # noqa: E402
from vorlane.dense.structural import ms_ssim, ssim  # noqa: E402
from vorlane.dense.structural.dask_frames import map_frames  # noqa: E402

TIMEOUT = 120  # seconds, for each result


def frames(colour):
    """Eight shifted crops of a sample image and noisy copies of them, as uint8."""
    image = data.astronaut() if colour else data.camera()
    x = np.stack([image[8 * i : 8 * i + 192, 4 * i : 4 * i + 200] for i in range(8)])
    noise = np.random.default_rng(11).normal(0, 15, x.shape)
    return x, np.clip(x + noise, 0, 255).astype(np.uint8)


# (frames in colour, how the frames are laid out and chunked, options of the metric). Every
# chunking splits the frames themselves as well as the batch: the blocks that the metric sees
# must nevertheless hold whole frames.
LAYOUTS = {
    "grey": (False, lambda a: a, (3, 96, 200), {}),
    "grey float": (False, lambda a: (a / 255).astype(np.float32), (5, 192, 64),
                   {"data_range": 1.0}),
    "channels last": (True, lambda a: a, (2, 192, 100, 2), {"channel_axis": -1}),
    "channels first": (True, lambda a: np.moveaxis(a, -1, 1), (4, 1, 192, 200),
                       {"channel_axis": 1}),
    "two batch axes": (False, lambda a: a.reshape(2, 4, 192, 200), (1, 3, 192, 50), {}),
}


@pytest.mark.parametrize("metric", [ssim, ms_ssim], ids=["ssim", "ms_ssim"])
@pytest.mark.parametrize("layout", LAYOUTS)
def test_cluster_gives_the_in_process_bits(dask_client, metric, layout):
    colour, arrange, chunks, options = LAYOUTS[layout]
    x, y = (arrange(a) for a in frames(colour))
    want = metric(x, y, **options)

    # y comes in other chunks, whole frames by twos; it is rechunked to those of x.
    y_chunks = (2, *y.shape[1:])
    lazy = map_frames(metric, da.from_array(x, chunks=chunks), da.from_array(y, chunks=y_chunks),
                      **options, num_threads=1)
    batch_ndim = want.ndim
    assert lazy.shape == want.shape and lazy.dtype == np.float64
    assert lazy.chunks == da.from_array(x, chunks=chunks).chunks[:batch_ndim]
    with distributed.get_task_stream(dask_client) as tasks:
        got = dask_client.compute(lazy).result(timeout=TIMEOUT)
    assert got.dtype == np.float64
    assert np.array_equal(got.view(np.uint64), want.view(np.uint64))
    # Computed by the cluster's workers, one task per block of frames.
    workers = {t["worker"] for t in tasks.data if t["key"][0].startswith("frame_scores-")}
    assert workers and workers <= set(dask_client.scheduler_info()["workers"])


@pytest.mark.parametrize("x_shape, y_shape, options, error", [
    ((4, 32, 32), (4, 32, 32), {"return_components": True},
     "map_frames does not support return_components=True"),
    ((4, 32, 32), (4, 32, 32), {"full": True}, "map_frames does not support full=True"),
    ((4, 32, 32), (4, 32, 31), {}, re.escape(different_inputs((4, 32, 32), (4, 32, 31)))),
    ((32, 32), (32, 32), {}, "map_frames needs at least one batch axis"),
    ((32, 32, 3), (32, 32, 3), {"channel_axis": -1}, "map_frames needs at least one batch axis"),
    ((4, 32, 32), (4, 32, 32), {"channel_axis": 3}, "channel_axis=3 is out of range"),
])
def test_refused_arguments(x_shape, y_shape, options, error):
    with pytest.raises(ValueError, match=error):
        map_frames(ssim, np.zeros(x_shape, np.uint8), np.zeros(y_shape, np.uint8), **options)


def test_metric_errors_surface_at_compute():
    # int64 frames (those of Python lists, say) have no range the metric would take.
    x, y = (a.astype(np.int64) for a in frames(False))
    lazy = map_frames(ssim, da.from_array(x, chunks=(4, 192, 200)), y, num_threads=1)
    with pytest.raises(ValueError, match=WIDE_INTEGERS + r" \(x is int64, y is int64;"):
        lazy.compute()
    got = map_frames(ssim, x, y, data_range=255, num_threads=1).compute()
    assert np.array_equal(got, ssim(*frames(False)))


def test_docstring_example():
    from vorlane.dense.structural import dask_frames

    result = doctest.testmod(dask_frames)
    assert result.attempted > 0 and result.failed == 0


def test_each_frame_takes_its_precision_from_its_own_values_whatever_the_chunks():
    # Frames 1 and 2 are offset far outside the float32 range of data_range 255.
    rng = np.random.default_rng(5)
    x = rng.random((4, 40, 40)) * 255
    y = x + rng.normal(0, 5, x.shape)
    x[1:3] += 1e4
    y[1:3] += 1e4
    want = ssim(x, y, data_range=255)
    for chunks in ((1, 40, 40), (3, 40, 40)):
        got = map_frames(ssim, da.from_array(x, chunks=chunks), y, data_range=255, num_threads=1).compute()
        assert np.array_equal(got.view(np.uint64), want.view(np.uint64))
    assert want[1] == ssim(x[1], y[1], data_range=255, precision="float64")
