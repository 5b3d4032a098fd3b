"""The volume runs of the metrics: a checked call's volumes (``_checks.Call`` with
``spatial_axes=3``, x and y as (..., D, H, W) batches) run through the compiled volume loop
(``_kernel._ssim_variants.volume_sums``), the pairs that float32 cannot carry run again in
float64, and MS-SSIM's scales of volumes.

The volume loop filters the same 1-D window along depth, height and width over the valid
(D - k + 1) x (H - k + 1) x (W - k + 1) region, and gives per volume the sums of ``lum * cs``
and of ``cs``, with the maps and the samples' range check where asked. Precision follows the
plane runs: float32 for every pair whose samples lie in the float32 range, float64 for the
others and for calls that ask for it.
"""

import math
import operator

import numpy as np

from ._kernel._ssim_variants import volume_sums
from . import _plane_runs as plane_runs


def volume_runs(x, y, threads, dtype):
    """The volumes of two (..., D, H, W) batches as C-contiguous (n, D, H, W) runs of
    ``dtype`` (or of their native integer type on the float32 path): (first volume, volumes1,
    volumes2), in order, each run's copies taking about plane_runs._RUN_BYTES at most."""
    lead, volume = x.shape[:-3], x.shape[-3:]
    per_run = max(1, plane_runs._RUN_BYTES // max(1, 2 * np.dtype(dtype).itemsize * math.prod(volume)))
    if math.prod(lead) == 0:
        blocks = [(0, (slice(0, 0),))]  # one empty run, whose maps still have their shape
    else:
        ready = plane_runs._is_ready(x, y, dtype)
        blocks = plane_runs.plane_blocks(lead, math.prod(lead) if ready else per_run)
    for first, index in blocks:
        v1, v2 = x[index], y[index]
        if not plane_runs._is_ready(v1, v2, dtype):
            v1, v2 = plane_runs._converted(v1, threads, dtype), plane_runs._converted(v2, threads, dtype)
        shape = (math.prod(v1.shape[:-3]), *volume)
        yield first, v1.reshape(shape), v2.reshape(shape)


def _run_sums(v1, v2, call, *, maps, check):
    """volume_sums of a run of (n, D, H, W) volumes: (sum_l_cs, sum_cs, maps asked for (each
    (n, D - k + 1, H - k + 1, W - k + 1)), the pairs outside ``check``, or None)."""
    n, depth, height, width = v1.shape
    wide = v1.dtype == np.float64
    window = call.windows[1] if wide else call.windows[0]
    out = tuple(s - call.taps + 1 for s in (depth, height, width))
    real = np.float64 if wide else np.float32
    map_arrays = [np.empty((n, *out), dtype=real) if maps & m else None
                  for m in (plane_runs.MAP_OF_L_CS, plane_runs.MAP_OF_CS)]
    flat = [None if m is None else m.reshape(n * out[0], *out[1:]) for m in map_arrays]
    sum_l_cs, sum_cs = np.empty(n), np.empty(n)
    outside = None if check is None else np.empty(n, dtype=np.int8)
    volume_sums(v1.reshape(n * depth, height, width), v2.reshape(n * depth, height, width), window, call.c1,
                call.c2, call.threads, depth=depth, sum_l_cs=sum_l_cs, sum_cs=sum_cs, map_l_cs=flat[0],
                map_cs=flat[1], check_range=check, outside=outside)
    return sum_l_cs, sum_cs, [m for m in map_arrays if m is not None], outside


def pair_sums(v1, v2, call, *, check, maps, float64_pair, wide=()):
    """The :class:`plane_runs.RunSums` of a run of volumes, as plane_runs.pair_sums gives them
    for planes: with ``check``, a pair with a sample outside it, or NaN, is computed again in
    float64 from ``float64_pair(i)`` (its (1, D, H, W) float64 volumes), and so are the pairs
    listed in ``wide``."""
    if check is not None and (v1.dtype == np.float64 or not plane_runs._needs_check(v1.dtype, check)):
        check = None
    sum_l_cs, sum_cs, run_maps, outside = _run_sums(v1, v2, call, maps=maps, check=check)
    if outside is not None:
        wide = np.flatnonzero(outside)
    if len(wide):
        run_maps = [m.astype(np.float64) for m in run_maps]
    for i in wide:
        q1, q2 = float64_pair(i)
        exact = _run_sums(q1, q2, call, maps=maps, check=None)
        sum_l_cs[i], sum_cs[i] = exact[0][0], exact[1][0]
        for m, e in zip(run_maps, exact[2]):
            m[i] = e[0]
    return plane_runs.RunSums(sum_l_cs, sum_cs, run_maps, wide)


def _valid_size(volumes, taps):
    """The voxels of the valid map of a (n, D, H, W) run."""
    return math.prod(s - taps + 1 for s in volumes.shape[-3:])


def ssim_means(call, *, full):
    """3-D SSIM: per volume pair, the means of lum * cs and of cs over the valid map, flat in
    the order of the volumes, and with ``full`` the lum * cs map of each run."""
    precision = plane_runs.precision_of(call)
    check = plane_runs.float32_range(call.L) if precision is None else None
    n = math.prod(call.plane_shape)
    mean_l_cs, mean_cs = np.empty(n), np.empty(n)
    maps = []
    original = plane_runs.float64_pairs(call)
    for first, v1, v2 in volume_runs(call.x, call.y, call.threads, plane_runs.run_dtype(precision)):
        run = slice(first, first + v1.shape[0])
        sums = pair_sums(v1, v2, call, check=check, maps=plane_runs.MAP_OF_L_CS if full else 0,
                         float64_pair=lambda i, first=first: original(first + i))
        size = _valid_size(v1, call.taps)
        mean_l_cs[run], mean_cs[run] = sums.l_cs / size, sums.cs / size
        if full:
            maps.append(sums.maps[0])
    return mean_l_cs, mean_cs, maps


def pooled(volumes):
    """2x2x2 average pooling of a (n, D, H, W) batch, to (n, D // 2, H // 2, W // 2), in float32
    (float64 for float64 volumes): each voxel ``(((a + b) + (c + d)) + ((e + f) + (g + h))) *
    0.125``, a, b, c, d the top left, top right, bottom left and bottom right samples of its
    block in the front slice, e, f, g, h those of the back slice. An odd last slice, row or
    column belongs to no block and is dropped, as the 2-D pooling drops them."""
    real = np.float64 if volumes.dtype == np.float64 else np.float32
    d, h, w = (s // 2 * 2 for s in volumes.shape[1:])
    v = volumes[:, :d, :h, :w]

    def face(z):
        top = np.add(v[:, z::2, 0::2, 0::2], v[:, z::2, 0::2, 1::2], dtype=real)
        return np.add(top, np.add(v[:, z::2, 1::2, 0::2], v[:, z::2, 1::2, 1::2], dtype=real), out=top)

    out = face(0)
    out += face(1)
    out *= real(0.125)
    return out


def ms_ssim_means(call, *, scales, full):
    """MS-SSIM of volumes: per volume pair and scale (finest first), the means of lum * cs and
    of cs over the valid map of that scale, as (volumes, scales) arrays, and with ``full`` the
    maps of the terms the metric multiplies, per scale a list of the runs' maps. Each scale is
    the 2x2x2 pooling of the one before (:func:`pooled`); the pairs that the finest scale finds
    outside the float32 range go through every scale in float64, pooled in float64."""
    precision = plane_runs.precision_of(call)
    check = plane_runs.float32_range(call.L) if precision is None else None
    n = math.prod(call.plane_shape)
    mean_l_cs, mean_cs = np.empty((n, scales)), np.empty((n, scales))
    maps = [[] for _ in range(scales)]
    original = plane_runs.float64_pairs(call)
    for first, v1, v2 in volume_runs(call.x, call.y, call.threads, plane_runs.run_dtype(precision)):
        run = slice(first, first + v1.shape[0])
        wide = ()
        for j in range(scales):
            def scale_pair(i, first=first, j=j):
                # Pair i of the run at scale j, pooled in float64 from its float64 volumes.
                q1, q2 = original(first + i)
                for _ in range(j):
                    q1, q2 = pooled(q1), pooled(q2)
                return q1, q2

            term = plane_runs.MAP_OF_L_CS if j == scales - 1 else plane_runs.MAP_OF_CS
            sums = pair_sums(v1, v2, call, check=check if j == 0 else None, maps=term if full else 0,
                             float64_pair=scale_pair, wide=wide)
            wide = sums.wide
            size = _valid_size(v1, call.taps)
            mean_l_cs[run, j], mean_cs[run, j] = sums.l_cs / size, sums.cs / size
            if full:
                maps[j].append(sums.maps[0])
            if j + 1 < scales:
                v1, v2 = pooled(v1), pooled(v2)
    return mean_l_cs, mean_cs, maps


def map_batch(maps, plane_shape, channel_axis):
    """The maps of the runs as one array of shape (..., D - k + 1, H - k + 1, W - k + 1), with
    the channel axis, if any, back where the caller had it."""
    whole = maps[0] if len(maps) == 1 else np.concatenate(maps)
    whole = whole.reshape(*plane_shape, *whole.shape[-3:])
    if channel_axis is not None:
        whole = np.moveaxis(whole, -4, operator.index(channel_axis))
    return whole
