"""Argument intake of volume_sums: depth, sum_l_cs and sum_cs are keyword-only and required,
which its argument format cannot say; leaving one out is refused before anything is read."""

import numpy as np
import pytest

from support.refusals import exact
from vorlane.dense.structural._kernel._ssim_variants import volume_sums

VOLUMES = np.random.default_rng(1).random((6, 8, 9), dtype=np.float32)
WINDOW = np.full(3, 1 / 3, np.float32)
NEEDED = "volume_sums() needs the keyword arguments depth, sum_l_cs and sum_cs"


def keywords():
    return dict(depth=3, sum_l_cs=np.zeros(2), sum_cs=np.zeros(2))


def test_all_given_fills_the_sums():
    given = keywords()
    assert volume_sums(VOLUMES, VOLUMES, WINDOW, 1e-4, 9e-4, 1, **given) is None
    # Identical volumes: every lum and cs is 1, over 1 x 6 x 7 positions per volume.
    assert given["sum_l_cs"].tolist() == given["sum_cs"].tolist() == [42.0, 42.0]


@pytest.mark.parametrize("left_out", ["depth", "sum_l_cs", "sum_cs"])
def test_each_required_keyword_left_out(left_out):
    given = keywords()
    del given[left_out]
    with pytest.raises(TypeError, match=exact(NEEDED)):
        volume_sums(VOLUMES, VOLUMES, WINDOW, 1e-4, 9e-4, 1, **given)
    assert all(not a.any() for k, a in given.items() if k != "depth")


@pytest.mark.parametrize("depth, error, message", [
    (3.0, TypeError, "'float' object cannot be interpreted as an integer"),
    (2**64, OverflowError, "cannot fit 'int' into an index-sized integer"),
    (0, ValueError, "Volumes of depth 0 are smaller than the 3-tap window, or do not divide 6 planes."),
])
def test_depth_that_is_no_volume_depth(depth, error, message):
    with pytest.raises(error) as raised:
        volume_sums(VOLUMES, VOLUMES, WINDOW, 1e-4, 9e-4, 1, **keywords() | dict(depth=depth))
    assert str(raised.value) == message
