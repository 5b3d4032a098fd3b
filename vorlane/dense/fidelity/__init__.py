"""Fidelity metrics: how far the samples of one image lie from another's, sample by sample.

``psnr`` gives the peak signal-to-noise ratio of two images or two batches of images, with
the argument rules of ``vorlane.dense.structural.ssim``; ``mean_squared_errors`` the mean of
squared differences of each plane pair, from which it is formed, and ``psnr_of_mse`` the
ratio of a mean squared error, for code that merges planes' errors before taking it (as
ffmpeg's ``psnr`` filter does for its "All" figure).
"""

import math

import numpy as np

__all__ = ["mean_squared_errors", "psnr", "psnr_of_mse"]

# The sample types the compiled sum reads as they are; others are converted to float64.
_NATIVE = (np.uint8, np.uint16, np.float32, np.float64)


def mean_squared_errors(x, y):
    """The mean of squared differences of each plane pair of two (..., H, W) arrays of one
    shape, a float64 array of the batch shape: each difference, square and sum taken in
    float64 (exact for integer samples while the sum stays below 2**53), without the
    interpreter lock."""
    from ..structural._kernel import _ssim_batches

    x, y = _samples(x, y)
    planes = x.reshape(-1, x.shape[-2] * x.shape[-1])
    out = np.empty(planes.shape[0], np.float64)
    _ssim_batches.squared_errors(planes, y.reshape(planes.shape), out)
    return (out / planes.shape[1]).reshape(x.shape[:-2])


def _samples(x, y):
    """x and y C-contiguous, both of a type the compiled sum reads (float64 where they differ
    or are of another type)."""
    dtype = x.dtype if x.dtype == y.dtype and x.dtype.type in _NATIVE else np.float64
    return (np.ascontiguousarray(a, dtype=dtype) for a in (x, y))


def psnr_of_mse(mse, data_range):
    """10 log10(L**2 / MSE) of a mean squared error or an array of them, in dB: ``inf`` for
    an error of 0 (identical planes)."""
    mse = np.asarray(mse, np.float64)
    with np.errstate(divide="ignore"):
        if math.isfinite(data_range * data_range):
            return 10.0 * np.log10(data_range * data_range / mse)
        # L**2 leaves float64 for L above about 1.3e154: the same ratio taken in logarithms.
        return 20.0 * np.log10(data_range) - 10.0 * np.log10(mse)


def psnr(x, y, *, data_range=None, channel_axis=None):
    r"""Peak signal-to-noise ratio (PSNR) of two images or two batches of images, in dB.

    .. math::

        \mathrm{PSNR} = 10 \log_{10} \frac{L^2}{\mathrm{MSE}}, \qquad
        \mathrm{MSE} = \frac{1}{HW} \sum (x - y)^2

    per plane, the differences, squares and sum in float64; ``inf`` for identical planes.
    With a channel axis, the MSE is averaged over the channels before the ratio is taken
    (the "All" figure of ffmpeg's ``psnr`` filter for planes of one size).

    Parameters
    ----------
    x, y : array_like
        Images of the same shape and any real dtype, as for ``ssim``: the last two axes
        (besides the channel axis) are height and width, leading axes a batch. uint8,
        uint16, float32 and float64 input of one dtype is read as it is; any other is
        converted to float64.
    data_range : float, optional
        The peak *L* (maximum minus minimum possible value): required for floating-point
        input and integers wider than 16 bits, the dtype's range by default for 8-bit and
        16-bit integers (255, 65535), with the same rules and messages as ``ssim``.
    channel_axis : int, optional
        The axis of the channels.

    Returns
    -------
    float or numpy.ndarray
        A Python float for a single image (two axes, or three with a channel axis);
        otherwise a float64 array of the batch shape.

    Raises
    ------
    ValueError, TypeError
        As ``ssim`` does for the same arguments (the planes need no least size).

    Examples
    --------
    >>> import numpy as np
    >>> from vorlane.dense.fidelity import psnr
    >>> x = (np.add.outer(np.arange(64), np.arange(64)) % 32 * 8).astype(np.uint8)
    >>> psnr(x, x)
    inf
    >>> round(psnr(x, x // 2 + 64), 4)
    16.7699
    """
    from ..structural import _checks as checks

    x, y, plane_shape, L = checks.planes_call(x, y, data_range=data_range,
                                              channel_axis=channel_axis)
    mse = mean_squared_errors(x, y).reshape(plane_shape)
    if channel_axis is not None:
        mse = mse.mean(axis=-1)
    value = psnr_of_mse(mse, L)
    return float(value) if value.ndim == 0 else value
