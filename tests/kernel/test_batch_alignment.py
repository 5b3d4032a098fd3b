"""The batches' helpers read samples through pointers of their type: luma and squared_errors
refuse a buffer whose start is not aligned to its item size (an exporter may hand one out with
a plain format letter), and image.luma takes an unaligned NumPy array through NumPy instead,
with the same bits as an aligned copy."""

import numpy as np
import pytest

from support.refusals import exact
from vorlane.dense.structural import image
from vorlane.dense.structural._kernel._ssim_batches import luma, squared_errors

SAMPLES = (np.random.default_rng(1).random((5, 7, 3)) * 65535).astype(np.uint16)


def unaligned(array):
    """A memoryview of `array`'s bytes one byte past an aligned start, in its format and shape."""
    store = bytearray(array.nbytes + 1)
    view = memoryview(store)[1:]
    view[:] = array.tobytes()
    return view.cast(array.dtype.char, shape=list(array.shape))


ROWS = np.random.default_rng(2).random((2, 9))


@pytest.mark.parametrize("call, message", [
    (lambda: luma(unaligned(SAMPLES), np.zeros((5, 7), np.float32), image.LUMA_WEIGHTS),
     "samples must be an aligned C-contiguous (H, W, 3) array of uint8 or uint16"),
    (lambda: squared_errors(unaligned(ROWS), ROWS, np.zeros(2)),
     "x must be an aligned C-contiguous (planes, pixels) array of uint8, uint16, float32 or float64"),
    (lambda: squared_errors(ROWS, unaligned(ROWS), np.zeros(2)), "y must be aligned to its item size of 8 bytes"),
    (lambda: squared_errors(ROWS, ROWS, unaligned(np.zeros(2))), "out must be aligned to its item size of 8 bytes"),
], ids=["luma samples", "squared_errors x", "squared_errors y", "squared_errors out"])
def test_unaligned_buffer_refused(call, message):
    with pytest.raises(ValueError, match=exact(message)):
        call()


def test_image_luma_of_an_unaligned_array():
    store = np.zeros(SAMPLES.size + 1, np.uint16).view(np.uint8)[1:1 + SAMPLES.nbytes]
    samples = store.view(np.uint16).reshape(SAMPLES.shape)
    samples[...] = SAMPLES
    assert not samples.flags.aligned
    assert np.array_equal(image.luma(samples).view(np.uint32), image.luma(SAMPLES).view(np.uint32))
