"""SSIM and MS-SSIM: the metrics formed from the plane sums of the compiled kernel.

The kernel's variants (``_kernel._ssim_variants.plane_sums``) take aligned C-contiguous
float32, native integer or float64 batches of shape (N, H, W), a window and the two
constants, and return per plane the sums of ``lum * cs`` and of ``cs`` over the valid
(H - k + 1) x (W - k + 1) map (the bits of ``_kernel._ssim_kernels.ssim_plane_sums``), with
the maps and the samples' range check where asked; they run on the process's one pool of
worker threads and decide themselves how a batch is shared out over them. This module
checks the user's arrays, turns them into such batches (a bounded run of planes at a time
when they need a copy), picks the window and the constants, divides the sums into means and
forms SSIM and MS-SSIM from them.
"""

import functools
import math
import operator
import os
import threading
from concurrent.futures import ThreadPoolExecutor
from typing import NamedTuple

import numpy as np

from ._kernel._ssim_variants import plane_sums as variant_plane_sums
from . import _arguments as arguments

__all__ = [
    "K1", "K2", "MSSSIMComponents", "MS_SSIM_WEIGHTS", "SIGMA", "SSIMComponents", "WIN_SIZE",
    "gaussian_window", "ms_ssim", "ms_ssim_min_side", "ssim", "ssim_constants",
]

# The metrics' defaults: Wang et al.'s window (11 taps, sigma 1.5), stabilisation factors and
# MS-SSIM weights, finest scale first.
WIN_SIZE = 11
SIGMA = 1.5
K1, K2 = 0.01, 0.03
MS_SSIM_WEIGHTS = (0.0448, 0.2856, 0.3001, 0.2363, 0.1333)
_WINDOWS = ("gaussian", "uniform")
# Integer samples that the compiled passes read as they are (each converts to float32 exactly).
_NATIVE_INTEGERS = (np.dtype(np.uint8), np.dtype(np.uint16), np.dtype(np.int16))
_NEGATIVE_POLICIES = ("relu", "raw")

# Conversions to float32 of at least this many elements per thread are shared out over the
# pool.
_COPY_MIN_ELEMENTS = 1 << 18

# Input that needs a float32 copy (integer input, say) is converted and scored in runs of
# whole planes whose copies of both inputs take at most about this many bytes, so that the
# memory a call needs beyond its input does not grow with the batch. Each plane's sums are the
# same bits in any run.
_RUN_BYTES = 64 << 20


class SSIMComponents(NamedTuple):
    """The result of ``ssim(..., return_components=True)``.

    ``mean_l_cs`` and ``mean_cs`` are per plane (per channel, when there is a channel axis):
    the means of ``lum * cs`` and of ``cs`` over the valid map. ``ssim`` is ``mean_l_cs``
    averaged over the channels. Each field is a Python float when its shape is ``()`` and a
    float64 array otherwise.
    """

    ssim: float | np.ndarray
    mean_l_cs: float | np.ndarray
    mean_cs: float | np.ndarray


class MSSSIMComponents(NamedTuple):
    """The result of ``ms_ssim(..., return_components=True)``.

    ``mean_l_cs`` and ``mean_cs`` hold, per plane (per channel, when there is a channel
    axis) and per scale along their last axis, the means of ``lum * cs`` and of ``cs`` over
    the valid map of that scale, finest scale first. ``ms_ssim`` is the metric, as returned
    without components.
    """

    ms_ssim: float | np.ndarray
    mean_l_cs: np.ndarray
    mean_cs: np.ndarray


# ---------------------------------------------------------------------------------------------
# The window, the constants and the sizes the metrics ask for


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


def _window_args(window, win_size, sigma):
    """The window's arguments checked, as ``_windows_of`` takes them: (window, taps, sigma,
    None for the uniform window). Nothing is built yet: the planes' size is checked against
    the taps first, so that a huge ``win_size`` is refused before its window is made."""
    taps = arguments.positive_int(win_size, "win_size")
    if window == "gaussian":
        return window, taps, arguments.finite(sigma, "sigma", positive=True)
    if window != "uniform":
        raise ValueError(f"window must be one of {_WINDOWS}, got {window!r}.")
    return window, taps, None


@functools.lru_cache(maxsize=32)
def _windows_of(window, taps, sigma):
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


def _inputs(x, y, data_range, k1, k2, window, win_size, sigma):
    """The checks the two metrics begin with, in their order: x and y as real arrays, their
    data range L, the constants c1 and c2, and the window's arguments (``_window_args``)."""
    x = arguments.real_array(x, "x")
    y = arguments.real_array(y, "y")
    L = arguments.dynamic_range(x, y, data_range)
    c1, c2 = ssim_constants(L, k1, k2)
    return x, y, L, c1, c2, _window_args(window, win_size, sigma)


def _window_check(shape, taps, hint):
    """Planes of (..., H, W) must hold one whole window of ``taps`` taps."""
    height, width = shape[-2:]
    if min(height, width) < taps:
        raise ValueError(f"Planes of size {height}x{width} are smaller than the {taps}x{taps} window.{hint}")


def _batch(x, y, channel_axis):
    """Both inputs as (..., H, W) batches of planes, and the shape of the planes.

    The plane shape is the batch shape, followed by the number of channels when there is a
    channel axis: the channels become the innermost batch axis (a view, no copy).
    """
    if x.shape != y.shape:
        raise ValueError(f"x and y must have the same shape, got {x.shape} vs {y.shape}.")
    if channel_axis is None:
        if x.ndim < 2:
            raise ValueError(f"x and y must have at least 2 dimensions, got shape {x.shape}.")
    else:
        if x.ndim < 3:
            raise ValueError(
                "with a channel_axis, x and y must have at least 3 dimensions (height, width "
                f"and channels), got shape {x.shape}."
            )
        axis = arguments.channel_axis_index(channel_axis, x.ndim, x.shape)
        if x.shape[axis] == 0:
            raise ValueError(f"the channel axis {axis} of shape {x.shape} has no channels.")
        x = np.moveaxis(x, axis, -3)
        y = np.moveaxis(y, axis, -3)
    return x, y, x.shape[:-2]


def _channels_hint(shape, channel_axis, taps):
    """A hint for planes too small for the window: a short last axis is likely colour."""
    if channel_axis is None and len(shape) >= 3 and shape[-1] <= 4 and shape[-1] < taps:
        return (f" The last axis, of length {shape[-1]}, looks like channels: pass "
                "channel_axis=-1.")
    return ""


def _is_ready(a, b, dtype):
    """Whether a and b go to the passes as they are, as planes of ``dtype``: float32 ones, or
    native integer ones of the same dtype, C-contiguous and aligned."""
    def ready(c):
        return c.dtype == dtype and c.flags.c_contiguous and c.flags.aligned

    if dtype == np.float32 and a.dtype in _NATIVE_INTEGERS:
        dtype = a.dtype
    return ready(a) and ready(b)


def _runs(x, y, threads, dtype=np.float32):
    """The planes of two (..., H, W) batches as C-contiguous (n, H, W) runs of ``dtype``
    (float32 or float64): (first plane, planes1, planes2) in the order of the planes.

    For float32, inputs that already are C-contiguous float32, or native integers (uint8,
    uint16, int16) of one dtype, are one run, used without a copy. Any other is converted a
    run of planes at a time, up to about ``_RUN_BYTES`` of copies per run, with up to
    ``threads`` threads. An empty batch is one empty run, so that the kernel still checks the
    plane size.
    """
    lead, (height, width) = x.shape[:-2], x.shape[-2:]
    n_planes = math.prod(lead)
    itemsize = np.dtype(dtype).itemsize
    if n_planes == 0:
        blocks = [(0, (slice(0, 0),))]
    elif _is_ready(x, y, dtype):
        blocks = _plane_blocks(lead, n_planes)
    else:
        blocks = _plane_blocks(lead, max(1, _RUN_BYTES // max(1, 2 * itemsize * height * width)))
    for first, index in blocks:
        p1, p2 = x[index], y[index]
        if not _is_ready(p1, p2, dtype):
            p1, p2 = _converted(p1, threads, dtype), _converted(p2, threads, dtype)
        shape = (math.prod(p1.shape[:-2]), height, width)
        yield first, p1.reshape(shape), p2.reshape(shape)


def _plane_blocks(lead, per_run):
    """Blocks of whole planes of a batch of shape ``lead`` (the axes before height and
    width), each at most ``per_run`` planes (or one), that cover it in order: (first plane,
    index of the block in the batch).

    The outermost axis one index of which holds at most ``per_run`` planes is cut into
    slices; the axes before it are walked one index at a time, so that every block is a
    contiguous range of planes.
    """
    if not lead:
        yield 0, ()
        return
    axis = next(a for a in range(len(lead)) if math.prod(lead[a + 1:]) <= per_run)
    unit = math.prod(lead[axis + 1:])
    step = per_run // unit
    first = 0
    for outer in np.ndindex(*lead[:axis]):
        for i in range(0, lead[axis], step):
            yield first, (*outer, slice(i, i + step))
            first += unit * (min(i + step, lead[axis]) - i)


def _converted(a, threads, dtype):
    """a as a C-contiguous array of ``dtype``: a itself if it already is one, else a new copy.

    Large copies are shared out over the thread pool by image rows (NumPy releases the
    interpreter lock while it casts); every element is converted on its own, so the bits do
    not depend on the split.
    """
    if a.dtype == dtype and a.flags.c_contiguous and a.flags.aligned:
        return a
    out = np.empty(a.shape, dtype=dtype)
    rows = a.shape[-2]
    parts = min(threads, rows, a.size // _COPY_MIN_ELEMENTS)
    if parts < 2:
        np.copyto(out, a, casting="unsafe")
        return out
    bounds = [rows * i // parts for i in range(parts + 1)]

    def copy(i):
        rs = slice(bounds[i], bounds[i + 1])
        np.copyto(out[..., rs, :], a[..., rs, :], casting="unsafe")

    _run_parts(copy, parts)
    return out


def _min_side_check(shape, taps, scales, hint):
    """Every scale of MS-SSIM must hold one whole window (:func:`ms_ssim_min_side`)."""
    need = ms_ssim_min_side(taps, scales)
    height, width = shape[-2:]
    if min(height, width) < need:
        raise ValueError(
            f"ms_ssim needs planes of at least {need}x{need} pixels for {scales} scales with "
            f"a window of {taps}x{taps} (the coarsest scale, the plane halved {scales - 1} "
            f"times, must hold one window), got {height}x{width}.{hint}"
        )


# ---------------------------------------------------------------------------------------------
# Running the kernel

_pool = None
_pool_lock = threading.Lock()


def _forget_pool():
    # A forked child inherits the pool object but none of its threads.
    global _pool
    _pool = None


os.register_at_fork(after_in_child=_forget_pool)


def _thread_pool():
    global _pool
    with _pool_lock:
        if _pool is None:
            _pool = ThreadPoolExecutor(max_workers=arguments.cpus(), thread_name_prefix="vorlane-ssim")
        return _pool


# The data ranges and constants the float32 path carries: the moments of samples in [-L, 2L]
# and the constants c1 and c2 (each may be 0) within [2**-100, 2**120]: normal float32
# numbers, whose products with the window's taps stay normal, and with room below the largest
# float32 for the sums the passes form (16 L**2 at most). That is L from about 1e-13 to 2.9e17
# with the default k1 and k2; a call with a data range or constants outside goes to float64
# whole.
_FLOAT32_LEAST = 2.0**-100
_FLOAT32_MOST = 2.0**120


def _float32_carries(L, c1, c2):
    """Whether the float32 path can carry data range L and constants c1, c2."""
    return _FLOAT32_LEAST <= 4.0 * L * L and 16.0 * L * L <= _FLOAT32_MOST and all(
        c == 0.0 or _FLOAT32_LEAST <= c <= _FLOAT32_MOST for c in (c1, c2))


def _precision_of(precision, L, c1, c2):
    """The precision a call takes: the caller's, or float64 where float32 cannot carry L."""
    if precision is None and not _float32_carries(L, c1, c2):
        return "float64"
    return precision


def _float32_range(L):
    """The samples the float32 path takes for data range L: those in [-L, 2L].

    There every local moment is at most 4 L**2, and its float32 rounding errors stay small
    beside ``c2 = (k2 L)**2``; data far from the range, such as an offset image
    (``camera + 1e4`` with L = 255) or temperatures near 300 K with L = 10, leave the
    variances as small differences of large numbers, which float32 cannot resolve."""
    return (-L, 2.0 * L)


def _needs_check(dtype, bounds):
    """Whether samples of ``dtype`` may lie outside ``bounds``: floats always may, integers
    whose whole range lies inside never do."""
    if dtype.kind in "ui":
        info = np.iinfo(dtype)
        return not (bounds[0] <= info.min and info.max <= bounds[1])
    return True


# The maps _pair_sums may be asked for: a mask, as the variants take it.
_MAP_OF_L_CS, _MAP_OF_CS = 1, 2


def _pair_sums(p1, p2, windows, c1, c2, threads, check, maps, original, wide=(), pooled=None):
    """(sum_l_cs, sum_cs, maps, wide) of a run of planes: ``maps``, a mask of _MAP_OF_L_CS and
    _MAP_OF_CS, asks for the maps of lum * cs and of cs, each (n, H - k + 1, W - k + 1),
    returned in that order (an empty list for none); wide lists the pairs of the run
    computed in float64.

    p1 and p2 are float32, native integer or (on the forced float64 path) float64 planes;
    windows is (float32 window, float64 window). With ``check`` (the float32 range of the
    data range), a pair with a sample outside it, or NaN, is computed again in float64 from
    ``original(i)``, the float64 planes of pair i of the run, and so are the pairs listed in
    ``wide``: each pair's path depends on its own values only, never on the rest of the
    batch. ``pooled``, a pair of float32 (n, H // 2, W // 2) arrays, takes the 2x2 pooling of
    p1 and p2 (float32 and integer planes only), made as the passes read them.
    """
    if p1.dtype == np.float64:
        out = variant_plane_sums(p1, p2, windows[1], c1, c2, threads, maps=maps)
        return out[0], out[1], list(out[2:]), ()
    if check is not None and not _needs_check(p1.dtype, check):
        check = None
    out = list(variant_plane_sums(p1, p2, windows[0], c1, c2, threads, maps=maps, check_range=check,
                                  pooled=pooled))
    if check is not None:
        wide = np.flatnonzero(out.pop())
    sum_l_cs, sum_cs, run_maps = out[0], out[1], out[2:]
    if len(wide):
        run_maps = [m.astype(np.float64) for m in run_maps]
    for i in wide:
        q1, q2 = original(i)
        exact = variant_plane_sums(q1, q2, windows[1], c1, c2, threads, maps=maps)
        sum_l_cs[i], sum_cs[i] = exact[0][0], exact[1][0]
        for m, e in zip(run_maps, exact[2:]):
            m[i] = e[0]
    return sum_l_cs, sum_cs, run_maps, wide


def _original_pair(x, y, lead):
    """Plane pair i of two (..., H, W) batches of leading shape ``lead``, as C-contiguous
    float64 (1, H, W) batches."""
    def pair(i):
        index = np.unravel_index(i, lead) if lead else ()
        return (np.array(x[index], dtype=np.float64)[None],
                np.array(y[index], dtype=np.float64)[None])

    return pair


def _map_batch(maps, plane_shape, channel_axis):
    """The maps of the runs as one array of shape (..., H - k + 1, W - k + 1), with the
    channel axis, if any, back where the caller had it (a view where there was one run)."""
    whole = maps[0] if len(maps) == 1 else np.concatenate(maps)
    whole = whole.reshape(*plane_shape, *whole.shape[-2:])
    if channel_axis is not None:
        whole = np.moveaxis(whole, -3, operator.index(channel_axis))
    return whole


def _run_parts(work, parts):
    """work(0), ..., work(parts - 1), each once, on this thread and up to parts - 1 of the
    pool's, each thread taking the next part not yet taken; returns when every part is done,
    raising the first failure.

    A pool thread that is busy elsewhere, or that the system does not schedule in time, finds
    no part left when it comes and holds up nothing: the call ends when its work is done, not
    when every thread it asked for has turned up.
    """
    lock = threading.Condition()
    state = {"next": 0, "done": 0, "error": None}

    def take():
        while True:
            with lock:
                i = state["next"]
                if i >= parts:
                    return
                state["next"] = i + 1
            error = None
            try:
                work(i)
            except BaseException as e:  # noqa: BLE001 - handed to the caller below
                error = e
            with lock:
                state["error"] = state["error"] or error
                state["done"] += 1
                lock.notify_all()

    pool = _thread_pool()
    for _ in range(parts - 1):
        pool.submit(take)
    take()
    with lock:
        lock.wait_for(lambda: state["done"] == parts)
    if state["error"] is not None:
        raise state["error"]


def _scalar_or_array(a):
    return float(a) if a.ndim == 0 else a


# ---------------------------------------------------------------------------------------------
# The metrics


def ssim(
    x,
    y,
    *,
    data_range=None,
    window="gaussian",
    win_size=WIN_SIZE,
    sigma=SIGMA,
    k1=K1,
    k2=K2,
    channel_axis=None,
    num_threads=None,
    return_components=False,
    precision=None,
    full=False,
):
    r"""Structural similarity index (SSIM) of two images or two batches of images.

    For every pixel of the valid map, SSIM multiplies a luminance term and a
    contrast-structure term formed from local moments under the separable window
    ``w x w``:

    .. math::

        \mathrm{lum} = \frac{2\mu_x\mu_y + c_1}{\mu_x^2 + \mu_y^2 + c_1}, \qquad
        \mathrm{cs} = \frac{2\sigma_{xy} + c_2}{\sigma_x^2 + \sigma_y^2 + c_2},

    with :math:`\mu_x = \sum w\,x`, :math:`\sigma_x^2 = \sum w\,x^2 - \mu_x^2` and
    :math:`\sigma_{xy} = \sum w\,xy - \mu_x\mu_y` (population moments, as in scikit-image
    with ``use_sample_covariance=False``), :math:`c_1 = (k_1 L)^2` and
    :math:`c_2 = (k_2 L)^2`, where *L* is ``data_range``. The result is the mean of
    ``lum * cs`` over the map.

    The map is always computed in "valid" mode: only the (H - k + 1) x (W - k + 1)
    positions where the k x k window lies wholly inside the image count; no border is
    padded, reflected or cropped afterwards. With the defaults (Gaussian window of 11 taps,
    sigma 1.5) this is the region that scikit-image's ``structural_similarity(...,
    gaussian_weights=True, sigma=1.5, use_sample_covariance=False)`` averages over, and the
    two agree to about 1e-5 (the difference comes from the float32 local moments; see
    Notes).

    Parameters
    ----------
    x, y : array_like
        Images of the same shape and any real dtype (bool, integer or floating point);
        NumPy arrays or anything ``numpy.asarray`` accepts. The last two axes (besides the
        channel axis) are height and width; any axes before them are a batch. Unlike
        scikit-image, an input with more than two such axes is a batch of 2-D images, not a
        volume. C-contiguous float32 input, and uint8, uint16 or int16 input of one dtype,
        is read as it is (integer samples convert to float32 exactly, so the result is the
        bits of the float32 copy); any other is converted, a bounded run of planes at a
        time, so that a large batch needs no copy of the whole batch.
    data_range : float, optional
        The dynamic range *L* of the values (maximum minus minimum possible value), a real
        number. Required when either input is floating point: it cannot be told from the
        dtype, and a guess would silently change the result. Required as well for integer
        dtypes wider than 16 bits (int32, int64, and the int64 that Python sequences of
        integers become): their range is no image's. For 8-bit and 16-bit integer input it
        defaults to the dtype's range (255 for uint8 and int8, 65535 for uint16 and int16;
        1 for bool); both inputs must then have dtypes of the same range.
    window : {"gaussian", "uniform"}, default "gaussian"
        The 1-D window *w*: a Gaussian of standard deviation ``sigma`` sampled at the
        offsets ``i - (win_size - 1) / 2``, or ``win_size`` equal taps. It is normalised to
        sum 1 in float64 and then rounded to float32.
    win_size : int, default 11
        Number of taps *k* of the window. Each image axis must be at least this long.
    sigma : float, default 1.5
        Standard deviation of the Gaussian window, in pixels.
    k1, k2 : float, default 0.01 and 0.03
        The stabilisation factors of :math:`c_1` and :math:`c_2`.
    channel_axis : int, optional
        The axis of the channels. SSIM is computed per channel and averaged over the
        channels, as scikit-image does.
    num_threads : int, optional
        Number of threads, from 1 to the number of CPUs available to the process
        (``os.process_cpu_count()``). The default, None, uses every one of them. Large planes
        are computed one after the other, each by all threads; a batch of at least half as
        many smaller planes as threads is instead dealt out over the threads, a plane at a
        time. The result is the same bits for every thread count and either way.
    return_components : bool, default False
        Return an :class:`SSIMComponents` with the per-plane (per-channel) means of
        ``lum * cs`` and of ``cs`` as well.
    precision : {None, "float32", "float64"}, default None
        The arithmetic of the local moments. None chooses per plane pair, by that pair's
        values only: float32 when every sample of both planes lies within [-L, 2L] (and is
        not NaN), float64 otherwise (offset data such as temperatures near 300 K with
        ``data_range=10``, where float32 variances are small differences of large
        numbers). A data range or constants that float32 cannot carry (4 L**2 below
        2**-100 or 16 L**2 above 2**120, or c1 or c2 outside [2**-100, 2**120] but not 0:
        L outside about 1e-13 to 2.9e17 with the default k1 and k2) take float64 for every
        pair. "float32" and "float64" force one path for every pair.
    full : bool, default False
        Also return the SSIM map, ``lum * cs`` at every position of the valid map: an array
        of shape (..., H - k + 1, W - k + 1) (the map is smaller than the image by k - 1 on
        each axis; position (i, j) is the window whose top left sample is (i, j)), with the
        channel axis where the input had it. It is float32 where every pair took the
        float32 path, float64 otherwise. Its rows summed left to right in float64, then the
        rows in order, and divided by the map's size give the score's bits.

    Returns
    -------
    float or numpy.ndarray or SSIMComponents
        A Python float for a single image (two axes, or three with a channel axis);
        otherwise a float64 array of the batch shape. With ``full``, a tuple of it and the
        map.

    Raises
    ------
    ValueError
        If ``data_range`` is missing for floating-point input or integers wider than 16
        bits, the shapes differ, an image is smaller than the window ("Planes of size HxW
        are smaller than the kxk window.", with a hint when the last axis looks like
        channels), ``channel_axis`` is out of range, or a parameter is out of its range.
    TypeError
        If an input is not real-valued, an integer parameter is not an integer, or a real
        parameter is not a number.

    Notes
    -----
    The local moments and both terms are computed in IEEE single precision in a fixed
    order, and only the sums over the map in double precision, so the values are the same
    on every run, for every thread count and for every split of a batch. Values whose
    squares overflow float32 (magnitude above about 1.8e19) give non-finite results;
    integers above 2**24 lose precision in float32. NaN in the input propagates.

    The float32 moments bound the accuracy: in flat, bright regions the variance
    :math:`\sum w\,x^2 - \mu_x^2` is a small difference of two large float32 numbers. Against
    a float64 computation of the same formula the mean typically differs by a few times
    1e-6, and on flat bright images by up to about 5e-5; with the default ``precision``
    every score is within 1e-4 of the float64 value, and within 1e-9 on the float64 path
    (float64 moments, window and constants, in the same fixed order), whose sums are the
    same bits for every thread count too. The choice costs a check of the samples inside
    the float32 pass; the float64 path takes about twice the time of the float32 one on
    one thread.

    Examples
    --------
    >>> import numpy as np
    >>> from vorlane.dense.structural import ssim
    >>> x = (np.add.outer(np.arange(64), np.arange(64)) % 32 * 8).astype(np.uint8)
    >>> ssim(x, x)
    1.0
    >>> round(ssim(x, x // 2 + 64), 4)
    0.7771
    >>> batch = np.stack([x, x.T])
    >>> ssim(batch, batch // 2 + 64).round(4)
    array([0.7771, 0.7771])
    >>> ssim(x / 255, np.sqrt(x / 255), data_range=1.0, return_components=True)._fields
    ('ssim', 'mean_l_cs', 'mean_cs')
    """
    x, y, L, c1, c2, window_args = _inputs(x, y, data_range, k1, k2, window, win_size, sigma)
    threads = arguments.thread_count(num_threads)
    precision = _precision_of(arguments.precision_choice(precision), L, c1, c2)
    taps = window_args[1]
    hint = _channels_hint(x.shape, channel_axis, taps)
    x, y, plane_shape = _batch(x, y, channel_axis)
    _window_check(x.shape, taps, hint)
    windows = _windows_of(*window_args)

    sum_l_cs = np.empty(math.prod(plane_shape))
    sum_cs = np.empty_like(sum_l_cs)
    maps = []
    original = _original_pair(x, y, plane_shape)
    check = _float32_range(L) if precision is None else None
    for first, p1, p2 in _runs(x, y, threads, np.float64 if precision == "float64" else np.float32):
        run = slice(first, first + p1.shape[0])
        sum_l_cs[run], sum_cs[run], run_maps, _ = _pair_sums(
            p1, p2, windows, c1, c2, threads, check, _MAP_OF_L_CS if full else 0,
            lambda i, first=first: original(first + i))
        if full:
            maps.append(run_maps[0])
    area = (x.shape[-2] - taps + 1) * (x.shape[-1] - taps + 1)
    mean_l_cs = (sum_l_cs / area).reshape(plane_shape)
    value = mean_l_cs if channel_axis is None else mean_l_cs.mean(axis=-1)
    if not return_components:
        value = _scalar_or_array(value)
    else:
        mean_cs = (sum_cs / area).reshape(plane_shape)
        value = SSIMComponents(
            _scalar_or_array(value), _scalar_or_array(mean_l_cs), _scalar_or_array(mean_cs)
        )
    if not full:
        return value
    return value, _map_batch(maps, plane_shape, channel_axis)


def _downsample(planes, threads=1):
    """2x2 average pooling of a float64 (N, H, W) batch, to (N, H // 2, W // 2), in float64:
    the pooling of the pairs on the float64 path (the compiled cascade pools in float32).

    Each output pixel is ``((a + b) + (c + d)) * 0.25``, where a, b are the top left and right
    and c, d the bottom left and right pixels of its block. An odd last row or column belongs
    to no block and is dropped. Large batches are pooled by bands of rows on up to ``threads``
    threads of the pool (NumPy releases the interpreter lock); every pixel is its own, so the
    split changes no bit.
    """
    n, h, w = planes.shape[0], planes.shape[1] // 2, planes.shape[2] // 2
    real = np.float64
    out = np.empty((n, h, w), dtype=real)
    parts = max(1, min(threads, h, out.size // _COPY_MIN_ELEMENTS))
    bounds = [h * i // parts for i in range(parts + 1)]

    def pool(i):
        rows = planes[:, 2 * bounds[i]:2 * bounds[i + 1], :2 * w]
        top = np.add(rows[:, 0::2, 0::2], rows[:, 0::2, 1::2], dtype=real)
        top += np.add(rows[:, 1::2, 0::2], rows[:, 1::2, 1::2], dtype=real)
        np.multiply(top, real(0.25), out=out[:, bounds[i]:bounds[i + 1]])

    _run_parts(pool, parts)
    return out


def _pyramid_wide(planes, scales, threads=1):
    """The ``scales`` scales of a float64 batch, finest first, pooled in float64."""
    pyramid = [planes]
    for _ in range(scales - 1):
        pyramid.append(_downsample(pyramid[-1], threads))
    return pyramid


def _pyramid(planes, scales):
    """The ``scales`` scales of a float32 or native integer (N, H, W) batch, finest first: the
    planes, then float32 arrays of (N, H // 2, W // 2), (N, H // 4, W // 4), ..., not yet
    written. Each scale past the first is to be the 2x2 average pooling in float32 of the one
    before, each output pixel ``((a + b) + (c + d)) * 0.25``, where a, b are the top left and
    right and c, d the bottom left and right pixels of its block (an odd last row or column
    belongs to no block and is dropped): the passes of each scale write the next one as they
    read its planes, so no scale is read again to be pooled.
    """
    n, height, width = planes.shape
    return [planes, *_scale_arrays([(n, height >> j, width >> j) for j in range(1, scales)])]


# The float32 arrays of the coarser scales of the last MS-SSIM runs, up to _KEPT_SCALES_BYTES in
# all, kept for the next run of the same shape: fresh arrays that large come from the system
# on every call, and the first writes into them fault in page after page. On Zen 4 under KVM,
# ms_ssim on 8 x 1080p float32 (its coarser scales then pooled in a pass of their own)
# faulted 2500-4200 pages a call without them and 20-350 with them, and took 1.67-1.91 times
# as long as ssim on one thread without against 1.52-1.55 with, 2.2-2.4 against 1.9-2.1 on 15
# (calls in a process of their own, best of 12). A run takes its arrays out, so that
# simultaneous calls never share them.
_KEPT_SCALES_BYTES = 256 << 20
_kept_scales = []
_kept_scales_lock = threading.Lock()


def _scale_arrays(shapes):
    """float32 arrays of the given shapes: a kept set of them, or new ones."""
    with _kept_scales_lock:
        for i, arrays in enumerate(_kept_scales):
            if [a.shape for a in arrays] == shapes:
                return _kept_scales.pop(i)
    return [np.empty(shape, dtype=np.float32) for shape in shapes]


def _keep_scales(arrays):
    """Keeps a run's arrays of the coarser scales for a later run, the newest first, as long
    as all the kept ones take at most _KEPT_SCALES_BYTES."""
    if not arrays:  # one scale only: nothing to keep
        return
    with _kept_scales_lock:
        _kept_scales.insert(0, arrays)
        total = 0
        for i, kept in enumerate(_kept_scales):
            total += sum(a.nbytes for a in kept)
            if total > _KEPT_SCALES_BYTES:
                del _kept_scales[i:]
                break


def ms_ssim(
    x,
    y,
    *,
    data_range=None,
    weights=MS_SSIM_WEIGHTS,
    win_size=WIN_SIZE,
    sigma=SIGMA,
    k1=K1,
    k2=K2,
    negative="relu",
    channel_axis=None,
    num_threads=None,
    return_components=False,
    precision=None,
    full=False,
):
    r"""Multi-scale structural similarity (MS-SSIM) of Wang, Simoncelli and Bovik (2003).

    The images are compared at M = ``len(weights)`` scales: scale 1 is the image itself and
    each further scale is the previous one downsampled by 2x2 average pooling. At scales 1
    to M - 1 the term is the mean contrast-structure :math:`\overline{\mathrm{cs}}_j`, at
    scale M the mean SSIM :math:`\overline{\mathrm{lum \cdot cs}}_M` (see :func:`ssim` for
    ``lum`` and ``cs``; Gaussian window, "valid" mode at every scale):

    .. math::

        \mathrm{MS\text{-}SSIM} = \overline{\mathrm{lum \cdot cs}}_M^{\;w_M}
            \prod_{j=1}^{M-1} \overline{\mathrm{cs}}_j^{\;w_j}

    The product is formed in float64, finest scale first.

    Downsampling: every pixel of the next scale is ``((a + b) + (c + d)) * 0.25`` computed
    in float32, a and b being the top left and right, c and d the bottom left and right
    pixels of its 2x2 block. An odd last row or column is dropped (no padding), so a side
    of s pixels becomes ``s // 2``. It is done once per scale for the whole batch, so the
    result is deterministic.

    The float32 arrays of the coarser scales are kept for the next call of the same shape
    (at most 256 MiB of them in all), so that a run of calls does not ask the system for
    fresh memory each time.

    Parameters
    ----------
    x, y : array_like
        Images of the same shape and any real dtype; as for :func:`ssim`: the last two
        axes (besides the channel axis) are height and width, leading axes a batch. Both
        sides must be at least ``win_size * 2 ** (M - 1)`` pixels (176 for the defaults) so
        that the coarsest scale holds one window.
    data_range : float, optional
        The dynamic range *L*; required for floating-point input and integers wider than
        16 bits, the dtype's range by default for 8-bit and 16-bit integer input (see
        :func:`ssim`).
    weights : sequence of float, default (0.0448, 0.2856, 0.3001, 0.2363, 0.1333)
        The exponents :math:`w_1 \dots w_M`, finest scale first: one per scale, finite and
        non-negative, used as given (not renormalised). The default is the set of Wang et
        al.
    win_size : int, default 11
        Number of taps of the Gaussian window.
    sigma : float, default 1.5
        Standard deviation of the Gaussian window, in pixels.
    k1, k2 : float, default 0.01 and 0.03
        The stabilisation factors of :math:`c_1 = (k_1 L)^2` and :math:`c_2 = (k_2 L)^2`.
    negative : {"relu", "raw"}, default "relu"
        What a negative per-scale term (a mean contrast-structure, or the mean SSIM of the
        last scale, which anti-correlated images produce) does. "relu" clamps every term at
        0 before the powers are taken, as most libraries do: the result is then 0 (for a
        positive weight) instead of undefined. "raw" uses the terms as they are: a negative
        term raised to a non-integer weight gives NaN, and to an integer weight keeps its
        sign.
    channel_axis : int, optional
        The axis of the channels: MS-SSIM is computed per channel and averaged over them.
    num_threads : int, optional
        Number of threads, from 1 to the number of CPUs available to the process; None uses
        every one of them. The result is the same bits for every thread count.
    return_components : bool, default False
        Return an :class:`MSSSIMComponents` with the means of ``lum * cs`` and of ``cs``
        per plane (per channel) and per scale as well.
    precision : {None, "float32", "float64"}, default None
        As for :func:`ssim`; the finest scale's samples decide a pair's path, which it then
        keeps at every scale (pooling keeps every sample within the range of the four it
        averages).
    full : bool, default False
        Also return the maps of the terms multiplied, one per scale, finest first: the
        ``cs`` map at scales 1 to M - 1 and the ``lum * cs`` map at scale M, each in "valid"
        mode (see :func:`ssim`).

    Returns
    -------
    float or numpy.ndarray or MSSSIMComponents
        A Python float for a single image, otherwise a float64 array of the batch shape.
        With ``full``, a tuple of it and the list of maps.

    Raises
    ------
    ValueError
        If ``data_range`` is missing for floating-point input or integers wider than 16
        bits, the shapes differ, an image is too small for the window and the number of
        scales (the message names the minimum side), ``channel_axis`` is out of range, or a
        parameter is out of its range.
    TypeError
        If an input or ``weights`` is not real-valued, an integer parameter is not an
        integer, or a real parameter is not a number.

    Examples
    --------
    >>> import numpy as np
    >>> from vorlane.dense.structural import ms_ssim
    >>> x = (np.add.outer(np.arange(192), np.arange(192)) % 48 * 5).astype(np.uint8)
    >>> ms_ssim(x, x)
    1.0
    >>> round(ms_ssim(x, x // 2 + 64), 4)
    0.8085
    >>> ms_ssim(x, 255 - x)
    0.0
    >>> ms_ssim(x, 255 - x, negative="raw")
    nan
    >>> ms_ssim(x, x // 2 + 64, return_components=True).mean_cs.shape
    (5,)
    """
    x, y, L, c1, c2, window_args = _inputs(x, y, data_range, k1, k2, "gaussian", win_size, sigma)
    taps = window_args[1]
    w = arguments.real_array(weights, "weights").astype(np.float64)
    if w.ndim != 1 or w.size == 0:
        raise ValueError(f"weights must be a non-empty sequence of numbers, got {weights!r}.")
    if not (np.isfinite(w).all() and (w >= 0).all()):
        raise ValueError(f"weights must be finite and non-negative, got {weights!r}.")
    if negative not in _NEGATIVE_POLICIES:
        raise ValueError(f"negative must be one of {_NEGATIVE_POLICIES}, got {negative!r}.")
    threads = arguments.thread_count(num_threads)
    precision = _precision_of(arguments.precision_choice(precision), L, c1, c2)
    scales = w.size
    hint = _channels_hint(x.shape, channel_axis, taps)
    x, y, plane_shape = _batch(x, y, channel_axis)
    _min_side_check(x.shape, taps, scales, hint)
    windows = _windows_of(*window_args)

    mean_l_cs = np.empty((math.prod(plane_shape), scales))
    mean_cs = np.empty_like(mean_l_cs)
    maps = [[] for _ in range(scales)]
    original = _original_pair(x, y, plane_shape)
    check = _float32_range(L) if precision is None else None
    for first, p1, p2 in _runs(x, y, threads, np.float64 if precision == "float64" else np.float32):
        run = slice(first, first + p1.shape[0])
        # The pairs that the finest scale finds outside the float32 range go through every
        # scale in float64: pooling keeps every sample within the range of the four it averages.
        wide = ()
        narrow = p1.dtype != np.float64
        if narrow:
            pyramid1, pyramid2 = _pyramid(p1, scales), _pyramid(p2, scales)
        else:
            pyramid1, pyramid2 = _pyramid_wide(p1, scales, threads), _pyramid_wide(p2, scales, threads)
        for j, (p1, p2) in enumerate(zip(pyramid1, pyramid2)):
            def pooled(i, first=first, j=j):
                q1, q2 = original(first + i)
                return _pyramid_wide(q1, j + 1)[j], _pyramid_wide(q2, j + 1)[j]

            # The terms MS-SSIM multiplies: cs at the finer scales, lum * cs at the coarsest.
            term = _MAP_OF_L_CS if j == scales - 1 else _MAP_OF_CS
            sum_l_cs, sum_cs, run_maps, wide = _pair_sums(
                p1, p2, windows, c1, c2, threads, check if j == 0 else None, term if full else 0, pooled,
                wide, (pyramid1[j + 1], pyramid2[j + 1]) if narrow and j + 1 < scales else None)
            area = (p1.shape[1] - taps + 1) * (p1.shape[2] - taps + 1)
            mean_l_cs[run, j] = sum_l_cs / area
            mean_cs[run, j] = sum_cs / area
            if full:
                maps[j].append(run_maps[0])
        if narrow:
            _keep_scales(pyramid1[1:])
            _keep_scales(pyramid2[1:])

    terms = mean_cs.copy()
    terms[:, -1] = mean_l_cs[:, -1]
    if negative == "relu":
        terms = np.maximum(terms, 0.0)
    with np.errstate(invalid="ignore"):
        per_plane = np.prod(terms**w, axis=-1).reshape(plane_shape)
    value = per_plane if channel_axis is None else per_plane.mean(axis=-1)
    if not return_components:
        value = _scalar_or_array(value)
    else:
        shape = (*plane_shape, scales)
        value = MSSSIMComponents(
            _scalar_or_array(value), mean_l_cs.reshape(shape), mean_cs.reshape(shape)
        )
    if not full:
        return value
    return value, [_map_batch(m, plane_shape, channel_axis) for m in maps]
