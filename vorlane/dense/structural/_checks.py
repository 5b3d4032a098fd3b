"""The checks that ``ssim`` and ``ms_ssim`` (and ``vorlane.dense.fidelity.psnr``) begin with,
in the order the metrics make them, and the record of a checked call that the plane runs
take: each check returns the value it checked, as the metric goes on with it, or raises with
the caller's name for it."""

from typing import NamedTuple

import numpy as np

from . import _arguments as arguments
from ._windows import ms_ssim_min_side, ssim_constants, window_args, windows_of

_NEGATIVE_POLICIES = ("relu", "raw")


class Call(NamedTuple):
    """A metric's call, checked: its inputs as (..., H, W) batches of planes (the channels, if
    any, their innermost batch axis) and the shape of the planes, the data range L and the
    constants, the window's taps and its (float32, float64) arrays, the thread count and the
    precision asked for (None: each pair's values decide)."""

    x: np.ndarray
    y: np.ndarray
    plane_shape: tuple
    L: float
    c1: float
    c2: float
    taps: int
    windows: tuple
    threads: int
    precision: str | None


def ssim_call(x, y, *, data_range, window, win_size, sigma, k1, k2, channel_axis, num_threads, precision):
    """The arguments of ``ssim`` checked: a :class:`Call` whose planes hold one window each."""
    x, y, L, c1, c2, window_choice = _inputs(x, y, data_range, k1, k2, window, win_size, sigma)
    threads = arguments.thread_count(num_threads)
    precision = arguments.precision_choice(precision)
    taps = window_choice[1]
    hint = _channels_hint(x.shape, channel_axis, taps)
    x, y, plane_shape = _batch(x, y, channel_axis)
    _window_check(x.shape, taps, hint)
    return Call(x, y, plane_shape, L, c1, c2, taps, windows_of(*window_choice), threads, precision)


def ms_ssim_call(x, y, *, data_range, weights, win_size, sigma, k1, k2, negative, channel_axis, num_threads,
                 precision):
    """The arguments of ``ms_ssim`` checked: a :class:`Call` whose planes hold one window at
    every scale, and the weights as a float64 array, one per scale."""
    x, y, L, c1, c2, window_choice = _inputs(x, y, data_range, k1, k2, "gaussian", win_size, sigma)
    taps = window_choice[1]
    w = _weights(weights)
    arguments.one_of(negative, "negative", _NEGATIVE_POLICIES)
    threads = arguments.thread_count(num_threads)
    precision = arguments.precision_choice(precision)
    hint = _channels_hint(x.shape, channel_axis, taps)
    x, y, plane_shape = _batch(x, y, channel_axis)
    _min_side_check(x.shape, taps, w.size, hint)
    return Call(x, y, plane_shape, L, c1, c2, taps, windows_of(*window_choice), threads, precision), w


def planes_call(x, y, *, data_range, channel_axis):
    """The arguments of a metric without a window (PSNR) checked as the structural metrics
    check them: x and y as (..., H, W) batches of planes, the shape of the planes (the
    channels last) and the data range L."""
    x = arguments.real_array(x, "x")
    y = arguments.real_array(y, "y")
    L = arguments.dynamic_range(x, y, data_range)
    x, y, plane_shape = _batch(x, y, channel_axis)
    return x, y, plane_shape, L


def _inputs(x, y, data_range, k1, k2, window, win_size, sigma):
    """The checks the two metrics begin with, in their order: x and y as real arrays, their
    data range L, the constants c1 and c2, and the window's arguments (``window_args``)."""
    x = arguments.real_array(x, "x")
    y = arguments.real_array(y, "y")
    L = arguments.dynamic_range(x, y, data_range)
    c1, c2 = ssim_constants(L, k1, k2)
    return x, y, L, c1, c2, window_args(window, win_size, sigma)


def _weights(weights):
    """MS-SSIM's weights as a float64 array: a non-empty sequence of finite, non-negative
    numbers."""
    w = arguments.real_array(weights, "weights").astype(np.float64)
    if w.ndim != 1 or w.size == 0:
        raise ValueError(f"weights must be a non-empty sequence of numbers, got {weights!r}.")
    if not (np.isfinite(w).all() and (w >= 0).all()):
        raise ValueError(f"weights must be finite and non-negative, got {weights!r}.")
    return w


def _batch(x, y, channel_axis):
    """Both inputs as (..., H, W) batches of planes, and the shape of the planes.

    The plane shape is the batch shape, followed by the number of channels when there is a
    channel axis: the channels become the innermost batch axis (a view, no copy).
    """
    arguments.same_shape(x, y)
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


def _window_check(shape, taps, hint):
    """Planes of (..., H, W) must hold one whole window of ``taps`` taps."""
    height, width = shape[-2:]
    if min(height, width) < taps:
        raise ValueError(f"Planes of size {height}x{width} are smaller than the {taps}x{taps} window.{hint}")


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


_NAN_POLICIES = ("propagate", "omit", "raise")


def valid_planes(call, mask, nan_policy, min_coverage, channel_axis):
    """The valid samples of ``ssim``'s masked call, checked: a uint8 (n, H, W) array of the
    planes' valid indicators (1 valid, 0 masked: the mask, ANDed with "not NaN" in either
    image for ``nan_policy="omit"``), or (1, H, W) where every plane has the same; and
    ``min_coverage`` as a float. None in place of the array where every sample is valid: the
    call then takes the unmasked path, whose bits it gives."""
    arguments.one_of(nan_policy, "nan_policy", _NAN_POLICIES)
    min_coverage = arguments.finite(min_coverage, "min_coverage", positive=False)
    if min_coverage > 1.0:
        raise ValueError(f"min_coverage must lie in [0, 1], got {min_coverage!r}.")
    valid = None if mask is None else _mask_planes(mask, call.x.shape, channel_axis)
    if nan_policy != "propagate":
        valid = _nan_omitted(call.x, call.y, valid, nan_policy)
    if valid is None or valid.all():
        return None, min_coverage
    lead = valid.shape[:-2]
    if all(s == 0 for s in valid.strides[:-2]):  # one mask for every plane of the batch
        valid = valid[(0,) * len(lead)][None]
    else:
        valid = valid.reshape(-1, *valid.shape[-2:])
    return np.ascontiguousarray(valid).view(np.uint8), min_coverage


def _mask_planes(mask, shape, channel_axis):
    """``mask`` as a boolean array broadcast to the images' shape, its channel axis moved as
    ``_batch`` moves the images' (``shape`` is that of the moved images); a view."""
    m = np.asarray(mask)
    if m.dtype != np.bool_:
        raise TypeError(f"mask must be a boolean array (True: a valid sample), got dtype {m.dtype}.")
    caller_shape = shape
    if channel_axis is not None:
        axis = arguments.channel_axis_index(channel_axis, len(shape)) % len(shape)
        caller_shape = list(shape)
        caller_shape.insert(axis, caller_shape.pop(-3))
        caller_shape = tuple(caller_shape)
    try:
        m = np.broadcast_to(m, caller_shape)
    except ValueError:
        raise ValueError(f"mask of shape {m.shape} does not broadcast to the images' shape {caller_shape}.") from None
    return m if channel_axis is None else np.moveaxis(m, axis, -3)


def _nan_omitted(x, y, valid, nan_policy):
    """The valid samples with the NaN samples of either image left out ("omit"), or refused
    with their count where they are valid samples ("raise")."""
    nans = [np.isnan(a) for a in (x, y) if a.dtype.kind == "f"]
    if not nans:
        return valid
    if nan_policy == "raise":
        count = sum(int(np.count_nonzero(n if valid is None else n & valid)) for n in nans)
        if count:
            raise ValueError(f"x and y hold {count} NaN samples among the valid ones (nan_policy='raise').")
        return valid
    nan = nans[0] if len(nans) == 1 else nans[0] | nans[1]
    return ~nan if valid is None else valid & ~nan


def no_mask(mask, metric):
    """A metric that takes no mask yet refuses one, naming the one that does."""
    if mask is not None:
        raise ValueError(f"{metric} takes no mask yet; ssim(..., mask=...) computes SSIM over the valid samples.")
