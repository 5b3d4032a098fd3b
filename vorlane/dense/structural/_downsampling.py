"""Wang's automatic downsampling before SSIM, as his MATLAB ``ssim.m`` does it: the images
filtered by an F x F box (``imfilter(img, ones(F, F) / F^2, 'symmetric', 'same')``) and
every F-th row and column kept, starting with the first (``img(1:F:end, 1:F:end)``), where
F = max(1, round(min(H, W) / 256)). It is done in float64, as MATLAB's code does it in
double."""

import numpy as np

from . import _plane_runs as plane_runs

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


def _box_sums(planes, kept, factor, axis):
    """The sums, in float64, of the F taps of the box at the ``kept`` samples along ``axis``."""
    size = planes.shape[axis]
    shape = list(planes.shape)
    shape[axis] = kept.size
    out = np.zeros(shape)
    for offset in _box_offsets(factor):
        out += np.take(planes, _reflected(kept + offset, size), axis=axis)
    return out


def downsampled(planes, factor, threads=1):
    """A (..., H, W) batch of planes filtered by the F x F box and subsampled to
    (..., ceil(H / F), ceil(W / F)), in float64; the planes themselves where F is 1 (Wang's
    code leaves such images as they are).

    Large batches are done by bands of output rows on up to ``threads`` threads of the pool
    (NumPy releases the interpreter lock); every output sample is its own, summed in the same
    order in any band, so the split changes no bit.
    """
    if factor == 1:
        return planes
    height, width = planes.shape[-2:]
    rows, columns = np.arange(0, height, factor), np.arange(0, width, factor)
    out = np.empty((*planes.shape[:-2], rows.size, columns.size))
    parts = max(1, plane_runs.parts_of(threads, rows.size, planes.size))
    bounds = [rows.size * i // parts for i in range(parts + 1)]

    def band(i):
        sums = _box_sums(planes, rows[bounds[i]:bounds[i + 1]], factor, -2)
        np.divide(_box_sums(sums, columns, factor, -1), factor * factor, out=out[..., bounds[i]:bounds[i + 1], :])

    plane_runs.run_parts(band, parts)
    return out
