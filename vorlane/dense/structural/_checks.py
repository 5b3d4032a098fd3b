"""The checks that ``ssim`` and ``ms_ssim`` (and ``vorlane.dense.fidelity.psnr``) begin with,
in the order the metrics make them, and the record of a checked call that the plane runs
take: each check returns the value it checked, as the metric goes on with it, or raises with
the caller's name for it."""

from typing import NamedTuple

import numpy as np

from . import _arguments as arguments
from . import _downsampling as downsampling
from ._windows import MS_SSIM_WEIGHTS, ms_ssim_min_side, ssim_constants, window_args, windows_of

_NEGATIVE_POLICIES = ("relu", "raw")


class Call(NamedTuple):
    """A metric's call, checked: its inputs as (..., H, W) batches of planes (the channels, if
    any, their innermost batch axis) and the shape of the planes, the data range L and the
    constants (c2 as the cs term takes it, scaled for sample covariance), the window's taps
    and its (float32, float64) arrays, the thread count, the precision asked for (None: each
    pair's values decide) and the spatial axes: 2 for planes, 3 for volumes, whose x and y
    are then (..., D, H, W) batches and the plane shape the shape of the volumes."""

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
    spatial_axes: int = 2


def ssim_call(x, y, *, data_range, window, win_size, sigma, k1, k2, channel_axis, num_threads, precision,
              use_sample_covariance=False, downsample=None, spatial_axes=2):
    """The arguments of ``ssim`` checked: a :class:`Call` whose planes (or volumes) hold one
    window each, planes downsampled first where ``downsample`` asks for it."""
    x, y, L, c1, c2, window_choice = _inputs(x, y, data_range, k1, k2, window, win_size, sigma)
    threads = arguments.thread_count(num_threads)
    precision = arguments.precision_choice(precision)
    spatial = _spatial_axes(spatial_axes)
    taps = window_choice[1]
    c2 = _covariance_c2(c2, taps ** spatial, use_sample_covariance)
    if spatial == 3:
        _no_downsample(downsample, volumes=True)
        x, y, plane_shape = _volume_batch(x, y, channel_axis)
        _volume_check(x.shape, taps)
    else:
        hint = _channels_hint(x.shape, channel_axis, taps)
        x, y, plane_shape = _batch(x, y, channel_axis)
        factor = _downsample_factor(downsample, x.shape)
        _window_check(_kept_shape(x.shape, factor), taps, hint + _downsampled_hint(x.shape, factor))
        x, y = downsampling.downsampled(x, factor, threads), downsampling.downsampled(y, factor, threads)
    return Call(x, y, plane_shape, L, c1, c2, taps, windows_of(*window_choice), threads, precision, spatial)


def ms_ssim_call(x, y, *, data_range, weights, win_size, sigma, k1, k2, negative, channel_axis, num_threads,
                 precision, use_sample_covariance=False, downsample=None, scales=None, spatial_axes=2):
    """The arguments of ``ms_ssim`` checked: a :class:`Call` whose planes hold one window at
    every scale, and the weights as a float64 array, one per scale."""
    x, y, L, c1, c2, window_choice = _inputs(x, y, data_range, k1, k2, "gaussian", win_size, sigma)
    taps = window_choice[1]
    w = _scale_weights(weights, scales)
    arguments.one_of(negative, "negative", _NEGATIVE_POLICIES)
    threads = arguments.thread_count(num_threads)
    precision = arguments.precision_choice(precision)
    spatial = _spatial_axes(spatial_axes)
    c2 = _covariance_c2(c2, taps ** spatial, use_sample_covariance)
    _no_downsample(downsample)
    if spatial == 3:
        x, y, plane_shape = _volume_batch(x, y, channel_axis)
        _volume_check(x.shape, taps, w.size)
    else:
        hint = _channels_hint(x.shape, channel_axis, taps)
        x, y, plane_shape = _batch(x, y, channel_axis)
        _min_side_check(x.shape, taps, w.size, _fewer_scales_hint(x.shape, taps, w.size, weights is None) + hint)
    return Call(x, y, plane_shape, L, c1, c2, taps, windows_of(*window_choice), threads, precision, spatial), w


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


def _covariance_c2(c2, samples, use_sample_covariance):
    """The constant of the cs term as the kernel takes it. scikit-image's sample covariance
    multiplies the variances and the covariance by k = N / (N - 1), N the window's samples
    (taps**2 of planes, taps**3 of volumes); as
    (2 k sxy + c2) / (k (sx2 + sy2) + c2) = (2 sxy + c2 / k) / (sx2 + sy2 + c2 / k), that is
    the population moments' cs with c2 * (N - 1) / N (the luminance term has no moments)."""
    if not isinstance(use_sample_covariance, (bool, np.bool_)):
        raise TypeError(f"use_sample_covariance must be True or False, got {use_sample_covariance!r}.")
    if not use_sample_covariance:
        return c2
    if samples < 2:
        raise ValueError("use_sample_covariance=True needs a window of at least 2 taps: one sample has "
                         "no sample variance.")
    return c2 * (samples - 1) / samples


def _downsample_factor(downsample, shape):
    """The downsampling factor F of planes of (..., H, W): 1 for None, Wang's for "auto", or
    the positive integer given."""
    if downsample is None:
        return 1
    if isinstance(downsample, str):
        arguments.one_of(downsample, "downsample", ("auto",))
        return downsampling.auto_factor(*shape[-2:])
    return arguments.positive_int(downsample, "downsample")


def _kept_shape(shape, factor):
    """The shape of planes of ``shape`` after downsampling by ``factor``."""
    return (*shape[:-2], *(downsampling.kept_size(n, factor) for n in shape[-2:]))


def _downsampled_hint(shape, factor):
    """Where planes are downsampled, what they were before, for the window check's message."""
    if factor == 1:
        return ""
    return f" They are the {shape[-2]}x{shape[-1]} planes downsampled by {factor}."


def _no_downsample(downsample, volumes=False):
    """ms_ssim takes no downsampling: its scales are the image downsampled already; nor do
    volumes, which Wang's procedure is not for."""
    if downsample is not None and volumes:
        raise ValueError(f"downsample is for planes, not volumes (got downsample={downsample!r}).")
    if downsample is not None:
        raise ValueError(f"ms_ssim does not downsample (got downsample={downsample!r}): its coarser scales "
                         "are the image downsampled; pass scales= to use fewer of them.")


def _scale_weights(weights, scales):
    """MS-SSIM's weights, one per scale: those given, used as they are; else the first
    ``scales`` of the default ones divided by their sum (all of them for None)."""
    if scales is None:
        return _weights(MS_SSIM_WEIGHTS if weights is None else weights)
    if weights is not None:
        raise ValueError(f"pass weights or scales, not both (got weights={weights!r} and scales={scales!r}).")
    n = arguments.integer(scales, "scales")
    if not 1 <= n <= len(MS_SSIM_WEIGHTS):
        raise ValueError(f"scales must be from 1 to {len(MS_SSIM_WEIGHTS)}, got {n}.")
    w = np.array(MS_SSIM_WEIGHTS[:n])
    return w / w.sum()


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
        x, y = _channels_to(x, y, channel_axis, -3)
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


def _fewer_scales_hint(shape, taps, scales, default_weights):
    """For planes too small for MS-SSIM's scales, how many scales they hold: what to pass
    (``scales=`` with the default weights, fewer weights otherwise) to score them."""
    side = min(shape[-2:])
    fit = 0
    while fit < scales and ms_ssim_min_side(taps, fit + 1) <= side:
        fit += 1
    if fit in (0, scales):
        return ""
    if default_weights:
        return f" Pass scales={fit} (or fewer) to score them on fewer scales."
    return f" Pass {fit} weights (or fewer) to score them on fewer scales."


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


def _spatial_axes(spatial_axes):
    """The spatial axes of a call: 2 (planes) or 3 (volumes)."""
    if isinstance(spatial_axes, bool) or not isinstance(spatial_axes, int):
        raise TypeError(f"spatial_axes must be the integer 2 or 3, got {spatial_axes!r}.")
    if spatial_axes not in (2, 3):
        raise ValueError(f"spatial_axes must be 2 (planes) or 3 (volumes), got {spatial_axes}.")
    return spatial_axes


def _volume_batch(x, y, channel_axis):
    """Both inputs as (..., D, H, W) batches of volumes, and the shape of the volumes: the
    batch shape, then the number of channels where there is a channel axis, which becomes the
    innermost batch axis (a view, no copy)."""
    arguments.same_shape(x, y)
    least = 3 if channel_axis is None else 4
    if x.ndim < least:
        raise ValueError(
            f"with spatial_axes=3, x and y must have at least {least} dimensions (depth, height, width"
            f"{'' if channel_axis is None else ' and channels'}), got shape {x.shape}."
        )
    if channel_axis is not None:
        x, y = _channels_to(x, y, channel_axis, -4)
    return x, y, x.shape[:-3]


def _channels_to(x, y, channel_axis, position):
    """x and y with their channel axis, which must hold channels, moved to ``position``, the
    innermost batch axis (views, no copies)."""
    axis = arguments.channel_axis_index(channel_axis, x.ndim, x.shape)
    if x.shape[axis] == 0:
        raise ValueError(f"the channel axis {axis} of shape {x.shape} has no channels.")
    return np.moveaxis(x, axis, position), np.moveaxis(y, axis, position)


def _volume_check(shape, taps, scales=1):
    """Volumes of (..., D, H, W) must hold one whole window of ``taps`` taps along each axis,
    at every one of MS-SSIM's ``scales`` (:func:`ms_ssim_min_side`)."""
    depth, height, width = shape[-3:]
    need = ms_ssim_min_side(taps, scales)
    if min(depth, height, width) >= need:
        return
    if scales == 1:
        raise ValueError(f"Volumes of size {depth}x{height}x{width} are smaller than the {taps}x{taps}x{taps} window.")
    raise ValueError(
        f"ms_ssim needs volumes of at least {need}x{need}x{need} samples for {scales} scales with a window of "
        f"{taps}x{taps}x{taps} (the coarsest scale, the volume halved {scales - 1} times, must hold one window), "
        f"got {depth}x{height}x{width}."
    )


def gradient_request(gradient, metric, spatial_axes=2, downsample=None):
    """Whether a call asks for the gradient: ``ssim`` of planes as they are gives it,
    ``ms_ssim``, volumes and downsampled planes refuse it."""
    gradient = bool(gradient)
    if gradient and metric != "ssim":
        raise ValueError(
            f"{metric} does not give a gradient (gradient=True); ssim(..., gradient=True) does.")
    if gradient and spatial_axes == 3:
        raise ValueError("gradient=True is for planes: volumes (spatial_axes=3) give no gradient.")
    if gradient and downsample is not None:
        raise ValueError("gradient=True is by the samples of y: not with downsample, which scores "
                         "other planes.")
    return gradient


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


def maskable(mask, nan_policy, spatial_axes, downsample, gradient):
    """A mask, and NaN policies but "propagate", are for planes scored as they are: volumes,
    downsampled planes and the gradient refuse them."""
    arguments.one_of(nan_policy, "nan_policy", _NAN_POLICIES)
    if mask is None and nan_policy == "propagate":
        return
    for refused, what in ((spatial_axes == 3, "volumes (spatial_axes=3)"),
                          (downsample is not None, "downsample"), (bool(gradient), "gradient=True")):
        if refused:
            raise ValueError(f"mask and nan_policy are for planes scored as they are, not with {what}.")


def no_mask(mask, metric):
    """A metric that takes no mask yet refuses one, naming the one that does."""
    if mask is not None:
        raise ValueError(f"{metric} takes no mask yet; ssim(..., mask=...) computes SSIM over the valid samples.")
