"""Wang's automatic downsampling before SSIM, as his MATLAB ``ssim.m`` does it: the images
filtered by an F x F box (``imfilter(img, ones(F, F) / F^2, 'symmetric', 'same')``) and
every F-th row and column kept, starting with the first (``img(1:F:end, 1:F:end)``), where
F = max(1, round(min(H, W) / 256)). It is done in float64, as MATLAB's code does it in
double."""

import numpy as np

# The side that Wang's code brings the shorter side of an image close to.
_AUTO_SIDE = 256


def auto_factor(height, width):
    """F = max(1, round(min(H, W) / 256)), rounded as MATLAB rounds (halves away from zero):
    floor(m / 256 + 1/2) = floor((2 m + 256) / 512) in integers, so no halfway case is lost
    to floating point."""
    return max(1, (2 * min(height, width) + _AUTO_SIDE) // (2 * _AUTO_SIDE))


def kept_size(size, factor):
    """The length of an axis of ``size`` samples after keeping every ``factor``-th one, the
    first included: ceil(size / factor)."""
    return -(-size // factor)


def _box_offsets(factor):
    """The offsets from a sample of the F taps that MATLAB's imfilter lays over it: a
    correlation whose centre tap is the (F + 1) // 2-th (1-based), so an odd box is centred
    and an even one reaches one sample further after the sample than before it (F = 2: the
    sample and the next one)."""
    before = (factor + 1) // 2 - 1
    return range(-before, factor - before)


def _reflected(index, size):
    """Indices into an axis of ``size`` samples extended symmetrically (mirrored with the edge
    sample repeated, MATLAB's 'symmetric'): that extension repeats every 2 * size samples."""
    index = np.mod(index, 2 * size)
    return np.where(index < size, index, 2 * size - 1 - index)


def _box_sums(planes, factor, axis):
    """The sums, in float64, of the F taps of the box at every F-th sample along ``axis``."""
    size = planes.shape[axis]
    kept = np.arange(0, size, factor)
    shape = list(planes.shape)
    shape[axis] = kept.size
    out = np.zeros(shape)
    for offset in _box_offsets(factor):
        out += np.take(planes, _reflected(kept + offset, size), axis=axis)
    return out


def downsampled(planes, factor):
    """A (..., H, W) batch of planes filtered by the F x F box and subsampled to
    (..., ceil(H / F), ceil(W / F)), in float64; the planes themselves where F is 1 (Wang's
    code leaves such images as they are)."""
    if factor == 1:
        return planes
    sums = _box_sums(_box_sums(planes, factor, -2), factor, -1)
    return sums / (factor * factor)
