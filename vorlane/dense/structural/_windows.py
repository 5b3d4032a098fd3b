"""The window, the constants and the least image side that the metrics use, with their
defaults: public (``vorlane.dense.structural`` exports them) for code that calls the compiled
kernel itself, and checked as the metrics check them."""

import functools
import math

import numpy as np

from . import _arguments as arguments

# The metrics' defaults: Wang et al.'s window (11 taps, sigma 1.5), stabilisation factors and
# MS-SSIM weights, finest scale first.
WIN_SIZE = 11
SIGMA = 1.5
K1, K2 = 0.01, 0.03
MS_SSIM_WEIGHTS = (0.0448, 0.2856, 0.3001, 0.2363, 0.1333)
_WINDOWS = ("gaussian", "uniform")


def gaussian_window(win_size=WIN_SIZE, sigma=SIGMA, dtype=np.float32):
    """The normalised 1-D Gaussian window of the metrics, of ``win_size`` taps.

    Tap i is ``exp(-((i - (win_size - 1) / 2) / sigma) ** 2 / 2)``, computed and normalised to
    sum 1 in float64, then rounded to ``dtype``: the float32 window is the one that
    :func:`ssim` and :func:`ms_ssim` use on their float32 path (the window of
    ``ssim_plane_sums`` calls that give their bits), the float64 one that of their float64
    path.

    >>> gaussian_window().shape, gaussian_window().dtype
    ((11,), dtype('float32'))
    >>> float(gaussian_window(3, 1.0, np.float64).sum())
    1.0
    """
    taps = arguments.positive_int(win_size, "win_size")
    sigma = arguments.finite(sigma, "sigma", positive=True)
    offset = np.arange(taps, dtype=np.float64) - (taps - 1) / 2
    w = np.exp(-0.5 * (offset / sigma) ** 2)
    return (w / w.sum()).astype(dtype)


def window_args(window, win_size, sigma):
    """The window's arguments checked, as ``windows_of`` takes them: (window, taps, sigma,
    None for the uniform window). Nothing is built yet: the planes' size is checked against
    the taps first, so that a huge ``win_size`` is refused before its window is made."""
    taps = arguments.positive_int(win_size, "win_size")
    if arguments.one_of(window, "window", _WINDOWS) == "gaussian":
        return window, taps, arguments.finite(sigma, "sigma", positive=True)
    return window, taps, None


@functools.lru_cache(maxsize=32)
def windows_of(window, taps, sigma):
    """The (float32, float64) windows of the metrics' call: the float64 window normalised,
    and it rounded to float32 (read-only arrays, made once per set of arguments)."""
    if window == "gaussian":
        window64 = gaussian_window(taps, sigma, np.float64)
    else:
        window64 = np.ones(taps)
        window64 = window64 / window64.sum()
    pair = (window64.astype(np.float32), window64)
    for w in pair:
        w.flags.writeable = False
    return pair


def ssim_constants(data_range, k1=K1, k2=K2):
    """The stabilisation constants ``(c1, c2) = ((k1 L) ** 2, (k2 L) ** 2)`` of data range L,
    as the metrics form them (Python floats; the float32 path rounds them to float32).

    >>> ssim_constants(1.0)
    (0.0001, 0.0009)
    """
    L = arguments.finite(data_range, "data_range", positive=True)
    return tuple(_constant(name, arguments.finite(k, name, positive=False), L)
                 for name, k in (("k1", k1), ("k2", k2)))


def _constant(name, k, L):
    """(k L) ** 2, refused where float64 cannot hold it."""
    try:
        c = (k * L) ** 2
    except OverflowError:
        c = math.inf
    if not math.isfinite(c):
        raise ValueError(
            f"({name} * data_range) ** 2 overflows float64 with {name}={k!r} and "
            f"data_range={L!r}: the stabilisation constant must be a finite number.")
    return c


def ms_ssim_min_side(win_size=WIN_SIZE, scales=len(MS_SSIM_WEIGHTS)):
    """The side, in pixels, that both axes of an image need for :func:`ms_ssim` with a window
    of ``win_size`` taps and ``scales`` scales: the coarsest scale, the image halved
    ``scales - 1`` times, must hold one whole window.

    >>> ms_ssim_min_side()
    176
    """
    taps = arguments.positive_int(win_size, "win_size")
    return taps * 2 ** (arguments.positive_int(scales, "scales") - 1)
