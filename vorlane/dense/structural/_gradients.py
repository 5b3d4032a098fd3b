"""SSIM's gradient with respect to the second image: a checked call's planes (``_checks.Call``)
run through the compiled gradient kernel (``_kernel._ssim_variants.plane_gradients``), which
gives each pair's sums over the valid map, the bits ``plane_sums`` gives, beside the gradient of
the pair's mean SSIM with respect to its plane of ``y``.

The precision follows the plane runs' rule (``_plane_runs``), with one difference: float64
input, which the score alone takes in float32 where its values allow, takes the float64 path,
so that its gradient is a float64 one. A pair the float32 path cannot carry (a sample outside
[-L, 2L], or NaN) is computed again in float64, and the gradient and map of the call are then
float64, as the map alone is.
"""

import math

import numpy as np

from ._kernel._ssim_variants import plane_gradients
from . import _plane_runs as plane_runs


def gradient_precision(call):
    """The precision of a gradient call: the plane runs' (``precision_of``), but float64 for
    float64 input where the caller did not choose."""
    precision = plane_runs.precision_of(call)
    if precision is None and np.float64 in (call.x.dtype, call.y.dtype):
        return "float64"
    return precision


def _run_gradient(p1, p2, call, *, full, check=None):
    """The sums of lum * cs and of cs, the gradient, the map (with ``full``, else None) of a
    run of float32 or float64 planes p1 and p2, in the planes' precision, and with ``check``
    (a range) the indices of the pairs with a sample outside it, or NaN (else None)."""
    n, height, width = p1.shape
    window = call.windows[1] if p1.dtype == np.float64 else call.windows[0]
    grad = np.empty(p1.shape, p1.dtype)
    sum_l_cs, sum_cs = np.empty(n), np.empty(n)
    taps = window.size
    the_map = np.empty((n, height - taps + 1, width - taps + 1), p1.dtype) if full else None
    outside = np.empty(n, np.int8) if check is not None else None
    plane_gradients(p1, p2, window, call.c1, call.c2, call.threads, grad, sum_l_cs, sum_cs, map=the_map,
                    check_range=check, outside=outside)
    return sum_l_cs, sum_cs, grad, the_map, None if outside is None else np.flatnonzero(outside)


def _real_runs(call, dtype):
    """The plane runs of the call (``runs``) as planes of ``dtype``: (first plane, planes1,
    planes2, whether their samples may leave the float32 range). Integer runs, which the plane
    runs pass on as they are, are converted about ``_RUN_BYTES`` of copies at a time."""
    check = plane_runs.float32_range(call.L)
    for first, p1, p2 in plane_runs.runs(call.x, call.y, call.threads, dtype):
        may_leave = plane_runs._needs_check(p1.dtype, check)
        if p1.dtype == dtype:
            yield first, p1, p2, may_leave
            continue
        step = max(1, plane_runs._RUN_BYTES // (2 * np.dtype(dtype).itemsize * p1.shape[-2] * p1.shape[-1]))
        for i in range(0, max(1, p1.shape[0]), step):  # an empty run too, whose planes are still checked
            part = slice(i, i + step)
            yield (first + i, plane_runs._converted(p1[part], call.threads, dtype),
                   plane_runs._converted(p2[part], call.threads, dtype), may_leave)


def ssim_gradient(call, *, full):
    """Per plane pair, the means of lum * cs and of cs over the valid map (flat, in the order
    of the planes), the gradient of the pair's mean SSIM with respect to its plane of y, an
    (n, H, W) array, and with ``full`` the (n, H - k + 1, W - k + 1) lum * cs map, else None."""
    precision = gradient_precision(call)
    dtype = plane_runs.run_dtype(precision)
    check = plane_runs.float32_range(call.L) if precision is None else None
    n_planes = math.prod(call.plane_shape)
    sum_l_cs, sum_cs = np.empty(n_planes), np.empty(n_planes)
    grads, maps, wide = [], [], []
    for first, p1, p2, may_leave in _real_runs(call, dtype):
        run_check = check if may_leave else None
        run = slice(first, first + p1.shape[0])
        sum_l_cs[run], sum_cs[run], grad, the_map, outside = _run_gradient(p1, p2, call, full=full,
                                                                           check=run_check)
        if outside is not None:
            wide.extend(first + outside)
        grads.append(grad)
        maps.append(the_map)
    grad = grads[0] if len(grads) == 1 else np.concatenate(grads)
    the_map = (maps[0] if len(maps) == 1 else np.concatenate(maps)) if full else None
    if wide:
        grad = grad.astype(np.float64)
        the_map = the_map.astype(np.float64) if full else None
        original = plane_runs.float64_pairs(call)
        for i in wide:
            sums = _run_gradient(*original(i), call, full=full)
            sum_l_cs[i], sum_cs[i], grad[i] = sums[0][0], sums[1][0], sums[2][0]
            if full:
                the_map[i] = sums[3][0]
    area = (call.x.shape[-2] - call.taps + 1) * (call.x.shape[-1] - call.taps + 1)
    return sum_l_cs / area, sum_cs / area, grad, the_map
