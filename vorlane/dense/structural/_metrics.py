"""SSIM and MS-SSIM: the metrics formed from the plane sums of the compiled kernel.

Each metric is three steps: its arguments checked into a call record (``_checks``); the
means of ``lum * cs`` and of ``cs`` of every plane pair at each scale, from the plane runs
through the compiled kernel (``_plane_runs``, and ``_pyramid`` for MS-SSIM's scales); and the
metric formed from those means, here. The window, the constants and their defaults come from
``_windows``.
"""

from typing import NamedTuple

import numpy as np

from . import _checks as checks
from . import _gradients as gradients
from . import _masks as masks
from . import _plane_runs as plane_runs
from . import _pyramid as pyramid
from . import _volume_runs as volume_runs
from ._windows import K1, K2, MS_SSIM_WEIGHTS, SIGMA, WIN_SIZE, gaussian_window, ms_ssim_min_side, ssim_constants

__all__ = [
    "K1", "K2", "MSSSIMComponents", "MS_SSIM_WEIGHTS", "SIGMA", "SSIMComponents", "WIN_SIZE",
    "gaussian_window", "ms_ssim", "ms_ssim_min_side", "ssim", "ssim_constants",
]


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
    use_sample_covariance=False,
    downsample=None,
    spatial_axes=2,
    gradient=False,
    mask=None,
    nan_policy="propagate",
    min_coverage=0.5,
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
        volume, unless ``spatial_axes=3``. C-contiguous float32 input, and uint8, uint16 or int16 input of one dtype,
        is read as it is (integer samples convert to float32 exactly, so the result is the
        bits of the float32 copy); any other is converted, a bounded run of planes at a
        time, so that a large batch needs no copy of the whole batch.
    data_range : float, optional
        The dynamic range *L* of the values (maximum minus minimum possible value), a real
        number: a Python or NumPy scalar, or a 0-d array. Required when either input is floating point: it cannot be told from the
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
        The arithmetic of the local moments, by name or as a NumPy dtype-like that stands for
        float32 or float64 (``np.float64``, ``np.dtype("f4")``, ``"f8"``). None chooses per plane pair, by that pair's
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
    use_sample_covariance : bool, default False
        Multiply the variances and the covariance by N / (N - 1), N = ``win_size ** 2`` (``** 3`` of volumes; with
        either window, as scikit-image does with ``use_sample_covariance=True``). It is
        computed exactly as the population moments' ``cs`` with :math:`c_2 (N - 1) / N` in
        place of :math:`c_2`, since :math:`(2k\sigma_{xy} + c_2) / (k(\sigma_x^2 + \sigma_y^2)
        + c_2) = (2\sigma_{xy} + c_2/k) / (\sigma_x^2 + \sigma_y^2 + c_2/k)`; ``lum`` has no
        moments and is unchanged. Needs ``win_size`` of at least 2.
    downsample : {None, "auto"} or int, default None
        Downsample both images first, as Wang's MATLAB ``ssim.m`` does: each plane filtered
        by an F x F box (a correlation whose centre is tap ``(F + 1) // 2``, 1-based, over
        the plane extended symmetrically, the edge sample repeated) and every F-th row and
        column kept, from the first, giving ``ceil(H / F) x ceil(W / F)`` planes. "auto"
        takes Wang's F = max(1, round(min(H, W) / 256)) (halves rounded up) per call; an
        integer is F itself. The box is summed in float64 whatever the input's dtype (as
        MATLAB works in double), and the result is scored as float64 input is; where F is
        1 the planes are scored as they are. The map of ``full`` is that of the downsampled
        planes.
    spatial_axes : {2, 3}, default 2
        The image axes. 2: the last two axes (besides the channel axis) are height and width,
        and any before them a batch. 3: the last three are a volume (depth, height, width),
        filtered by the same 1-D window along each of them over the valid
        (D - k + 1) x (H - k + 1) x (W - k + 1) region, and any before them a batch; the
        score is the mean of ``lum * cs`` over that region, and with ``full`` the map is of
        shape (..., D - k + 1, H - k + 1, W - k + 1), its rows summed left to right in
        float64, the rows in order, then the slices in order giving the score's bits.
        scikit-image takes every non-channel axis as spatial, so its ``structural_similarity``
        of a 3-D array is ``spatial_axes=3`` here (on its valid region). The precision rule,
        the thread counts and the same bits for each of them are those of planes.
    gradient : bool, default False
        Also return the gradient of the score with respect to ``y``, an array of ``y``'s
        shape: for a batch, each plane's gradient is that of its own score; with a channel
        axis, that of the mean over the channels. It is float64 for float64 input (which
        then takes the float64 path unless ``precision`` says otherwise, so the score may
        differ from the one without ``gradient`` by the float32 path's error) and where a
        pair took the float64 path, float32 otherwise. See docs/api.md for its derivation.
    mask : array_like of bool, optional
        The valid samples (True) of both images, of their shape or broadcastable to it (a
        (H, W) mask serves every plane of a batch). A sample masked here, or (with
        ``nan_policy="omit"``) NaN in either image, carries no weight: each window's moments
        are taken over its valid samples only, normalised by their weight (normalised
        convolution; see "Masks and missing data" in docs/api.md). With every sample valid
        the result is the unmasked one, bit for bit.
    nan_policy : {"propagate", "omit", "raise"}, default "propagate"
        NaN samples: "propagate" leaves them in (a window over one gives NaN), "omit" masks
        them out of both images, "raise" refuses NaN among the valid samples with a
        ValueError that gives their count.
    min_coverage : float, default 0.5
        In [0, 1]: a masked call keeps the map positions whose window weight over the valid
        samples is at least this fraction of the whole window's (and above 0); the others
        are left out of the mean and are NaN in the ``full`` map. A plane with no position
        kept scores NaN.

    Returns
    -------
    float or numpy.ndarray or SSIMComponents
        A Python float for a single image (two axes, or three with a channel axis);
        otherwise a float64 array of the batch shape. With ``full``, a tuple of it and the
        map; with ``gradient``, a tuple of it and the gradient; with both, of it, the
        gradient and the map (scikit-image's order).

    Raises
    ------
    ValueError
        If ``data_range`` is missing for floating-point input or integers wider than 16
        bits, the shapes differ, an image (after downsampling) is smaller than the window
        ("Planes of size HxW are smaller than the kxk window.", with a hint when the last
        axis looks like channels; "Volumes of size DxHxW are smaller than the kxkxk window."
        with ``spatial_axes=3``), ``channel_axis`` is out of range, ``spatial_axes`` is not 2
        or 3, a parameter is out of its range, the mask does not broadcast to the images'
        shape, a mask or NaN policy is given with volumes, ``downsample`` or ``gradient``, or
        ``nan_policy="raise"`` meets NaN among the valid samples.
    TypeError
        If an input is not real-valued, an integer parameter is not an integer, a real
        parameter is not a number, or the mask is not boolean.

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
    call = checks.ssim_call(x, y, data_range=data_range, window=window, win_size=win_size, sigma=sigma, k1=k1,
                            k2=k2, channel_axis=channel_axis, num_threads=num_threads, precision=precision,
                            use_sample_covariance=use_sample_covariance, downsample=downsample,
                            spatial_axes=spatial_axes)
    checks.maskable(mask, nan_policy, call.spatial_axes, downsample, gradient)
    if checks.gradient_request(gradient, "ssim", call.spatial_axes, downsample):
        return _ssim_with_gradient(call, channel_axis=channel_axis, return_components=return_components,
                                   full=full)
    runs = volume_runs if call.spatial_axes == 3 else plane_runs
    valid, min_coverage = checks.valid_planes(call, mask, nan_policy, min_coverage, channel_axis)
    if valid is not None:
        mean_l_cs, mean_cs, maps = masks.masked_means(call, valid, min_coverage, full=full)
    else:
        mean_l_cs, mean_cs, maps = runs.ssim_means(call, full=full)
    value = _ssim_result(mean_l_cs, mean_cs, call.plane_shape, channel_axis=channel_axis,
                         return_components=return_components)
    if not full:
        return value
    return value, runs.map_batch(maps, call.plane_shape, channel_axis)


def _ssim_with_gradient(call, *, channel_axis, return_components, full):
    """SSIM of a checked call with its gradient with respect to y (and its map, with
    ``full``): the gradient of each plane's mean, divided by the channels where there are
    some, as the score is their mean."""
    mean_l_cs, mean_cs, grad, the_map = gradients.ssim_gradient(call, full=full)
    value = _ssim_result(mean_l_cs, mean_cs, call.plane_shape, channel_axis=channel_axis,
                         return_components=return_components)
    if channel_axis is not None:
        grad /= grad.dtype.type(call.plane_shape[-1])
    grad = plane_runs.map_batch([grad], call.plane_shape, channel_axis)
    if not full:
        return value, grad
    return value, grad, plane_runs.map_batch([the_map], call.plane_shape, channel_axis)


def _ssim_result(mean_l_cs, mean_cs, plane_shape, *, channel_axis, return_components):
    """SSIM from the planes' means: the mean of lum * cs of each plane, averaged over the
    channels where there are some, with the components where asked."""
    mean_l_cs = mean_l_cs.reshape(plane_shape)
    value = mean_l_cs if channel_axis is None else mean_l_cs.mean(axis=-1)
    if not return_components:
        return _scalar_or_array(value)
    mean_cs = mean_cs.reshape(plane_shape)
    return SSIMComponents(_scalar_or_array(value), _scalar_or_array(mean_l_cs), _scalar_or_array(mean_cs))


def ms_ssim(
    x,
    y,
    *,
    data_range=None,
    weights=None,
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
    use_sample_covariance=False,
    downsample=None,
    scales=None,
    spatial_axes=2,
    gradient=False,
    mask=None,
):
    r"""Multi-scale structural similarity (MS-SSIM) of Wang, Simoncelli and Bovik (2003).

    The images are compared at M = ``len(weights)`` (or ``scales``) scales: scale 1 is the image itself and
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
    weights : sequence of float, optional
        The exponents :math:`w_1 \dots w_M`, finest scale first: one per scale, finite and
        non-negative, used as given (not renormalised). The default is the set of Wang et
        al., ``MS_SSIM_WEIGHTS`` = (0.0448, 0.2856, 0.3001, 0.2363, 0.1333).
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
    use_sample_covariance : bool, default False
        As for :func:`ssim`: the variances and the covariance times N / (N - 1),
        N = ``win_size ** 2``, at every scale.
    downsample : None
        Refused unless None: the coarser scales are the images downsampled already, and
        ``scales`` sets how many there are.
    scales : int, optional
        The number of scales M, from 1 to 5: the first M default weights divided by their
        sum (``scales=1``: the mean SSIM, clamped at 0 under "relu"). Not with ``weights``. Images under
        176 pixels a side can be scored with fewer scales: the size refusal names how many
        they hold.
    spatial_axes : {2, 3}, default 2
        As for :func:`ssim`: 3 compares volumes (depth, height, width) with the window along
        each axis. Each scale is then the 2x2x2 average pooling of the one before, every
        voxel ``(((a + b) + (c + d)) + ((e + f) + (g + h))) * 0.125`` (a to d the block's
        front slice, e to h its back slice, each in the 2x2 order above) in float32 (float64
        for pairs on the float64 path); an odd last slice, row or column is dropped; each
        of the three sides must be at least ``win_size * 2 ** (M - 1)``.
    gradient : bool, default False
        Refused where true: ``ms_ssim`` gives no gradient (``ssim`` does).
    mask : None
        Not taken yet: a mask is refused with a ValueError (the pooling of the coarser
        scales would have to carry the valid weight along); :func:`ssim` takes one.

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
        scales (the message names the minimum side, and the scales the image holds),
        ``channel_axis`` is out of range, ``weights`` and ``scales`` are both given, a
        parameter is out of its range, or ``gradient`` is true.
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
    >>> ms_ssim(x, x // 2 + 64, scales=3, return_components=True).mean_cs.shape
    (3,)
    """
    checks.gradient_request(gradient, "ms_ssim")
    checks.no_mask(mask, "ms_ssim")
    call, weights = checks.ms_ssim_call(x, y, data_range=data_range, weights=weights, win_size=win_size,
                                        sigma=sigma, k1=k1, k2=k2, negative=negative, channel_axis=channel_axis,
                                        num_threads=num_threads, precision=precision,
                                        use_sample_covariance=use_sample_covariance, downsample=downsample,
                                        scales=scales, spatial_axes=spatial_axes)
    volumes = call.spatial_axes == 3
    runs = volume_runs if volumes else pyramid
    mean_l_cs, mean_cs, maps = runs.ms_ssim_means(call, scales=weights.size, full=full)
    value = _ms_ssim_result(mean_l_cs, mean_cs, call.plane_shape, weights=weights, negative=negative,
                            channel_axis=channel_axis, return_components=return_components)
    if not full:
        return value
    map_batch = volume_runs.map_batch if volumes else plane_runs.map_batch
    return value, [map_batch(m, call.plane_shape, channel_axis) for m in maps]


def _ms_ssim_result(mean_l_cs, mean_cs, plane_shape, *, weights, negative, channel_axis, return_components):
    """MS-SSIM from the (planes, scales) means: per plane the product, finest scale first, of
    the terms (cs at the finer scales, lum * cs at the coarsest) raised to their weights,
    averaged over the channels where there are some, with the components where asked."""
    terms = mean_cs.copy()
    terms[:, -1] = mean_l_cs[:, -1]
    if negative == "relu":
        terms = np.maximum(terms, 0.0)
    with np.errstate(invalid="ignore"):
        per_plane = np.prod(terms**weights, axis=-1).reshape(plane_shape)
    value = per_plane if channel_axis is None else per_plane.mean(axis=-1)
    if not return_components:
        return _scalar_or_array(value)
    shape = (*plane_shape, weights.size)
    return MSSSIMComponents(_scalar_or_array(value), mean_l_cs.reshape(shape), mean_cs.reshape(shape))


def _scalar_or_array(a):
    """A Python float for a result of shape (), else the float64 array."""
    return float(a) if a.ndim == 0 else a
