"""MS-SSIM's scales: the pyramid of each run of planes, finest scale first, and the means of
each scale's plane pairs. On the float32 path each scale's passes write the next scale's
2x2 pooling as they read its planes; on the float64 path the pooling is done here, in
float64."""

import math
import threading

import numpy as np

from . import _plane_runs as plane_runs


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
    parts = max(1, plane_runs.parts_of(threads, h, out.size))
    bounds = [h * i // parts for i in range(parts + 1)]

    def pool(i):
        rows = planes[:, 2 * bounds[i]:2 * bounds[i + 1], :2 * w]
        top = np.add(rows[:, 0::2, 0::2], rows[:, 0::2, 1::2], dtype=real)
        top += np.add(rows[:, 1::2, 0::2], rows[:, 1::2, 1::2], dtype=real)
        np.multiply(top, real(0.25), out=out[:, bounds[i]:bounds[i + 1]])

    plane_runs.run_parts(pool, parts)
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
# on every call, and the first writes into them fault in page after page (benchmark-record.md,
# "MS-SSIM's scales"). A run takes its arrays out, so that simultaneous calls never share them.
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


def ms_ssim_means(call, *, scales, full):
    """MS-SSIM's scales: per plane pair and scale (finest first), the means of lum * cs and of
    cs over the valid map of that scale, as (planes, scales) arrays, and with ``full`` the
    maps of the terms the metric multiplies, per scale a list of the runs' maps.

    The pairs that the finest scale finds outside the float32 range go through every scale
    in float64: pooling keeps every sample within the range of the four it averages.
    """
    precision = plane_runs.precision_of(call)
    check = plane_runs.float32_range(call.L) if precision is None else None
    mean_l_cs = np.empty((math.prod(call.plane_shape), scales))
    mean_cs = np.empty_like(mean_l_cs)
    maps = [[] for _ in range(scales)]
    original = plane_runs.float64_pairs(call)
    for first, p1, p2 in plane_runs.runs(call.x, call.y, call.threads, plane_runs.run_dtype(precision)):
        run = slice(first, first + p1.shape[0])
        narrow = p1.dtype != np.float64
        if narrow:
            pyramid1, pyramid2 = _pyramid(p1, scales), _pyramid(p2, scales)
        else:
            pyramid1, pyramid2 = _pyramid_wide(p1, scales, call.threads), _pyramid_wide(p2, scales, call.threads)
        wide = ()
        for j, (q1, q2) in enumerate(zip(pyramid1, pyramid2)):
            def scale_pair(i, first=first, j=j):
                # Pair i of the run at scale j, pooled in float64 from its float64 planes.
                f1, f2 = original(first + i)
                return _pyramid_wide(f1, j + 1)[j], _pyramid_wide(f2, j + 1)[j]

            # The terms MS-SSIM multiplies: cs at the finer scales, lum * cs at the coarsest.
            term = plane_runs.MAP_OF_L_CS if j == scales - 1 else plane_runs.MAP_OF_CS
            next_scale = (pyramid1[j + 1], pyramid2[j + 1]) if narrow and j + 1 < scales else None
            sums = plane_runs.pair_sums(q1, q2, call, check=check if j == 0 else None, maps=term if full else 0,
                                        float64_pair=scale_pair, wide=wide, pooled_into=next_scale)
            wide = sums.wide
            area = (q1.shape[1] - call.taps + 1) * (q1.shape[2] - call.taps + 1)
            mean_l_cs[run, j] = sums.l_cs / area
            mean_cs[run, j] = sums.cs / area
            if full:
                maps[j].append(sums.maps[0])
        if narrow:
            _keep_scales(pyramid1[1:])
            _keep_scales(pyramid2[1:])
    return mean_l_cs, mean_cs, maps
