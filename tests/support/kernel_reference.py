"""A NumPy model of ``ssim_plane_sums`` that performs the kernel's float operations one for one.

The kernel defines its sums operation by operation, and this model repeats that sequence so
that its results are the kernel's bits, NaN and the sign of zero included. The order it
follows is the one the kernel's plane loop and its two passes use:

* Products: for every pixel, ``a * a``, ``b * b`` and ``a * b`` (``a`` from ``planes1``, ``b``
  from ``planes2``), giving the five moment rows x1, x2, x1*x1, x2*x2, x1*x2.
* Horizontal moment pass: a valid-mode correlation along each image row (tap j weights the
  sample j columns to the right of the output column; the kernel is not reversed). The
  accumulator starts with the first product ``x[wo] * k0`` (no zero is added to it), then
  ``acc = x[wo + j] * kj + acc`` for j = 1 .. taps - 1, in that order.
* Vertical moment pass: the same over the rows ``ho .. ho + taps - 1`` of ``hsum``.
* Per output pixel: ``mu11 = mu1 * mu1``, ``mu22 = mu2 * mu2``, ``mu12 = mu1 * mu2``;
  ``lum = (two * mu12 + c1) / ((mu11 + mu22) + c1)``;
  ``cs = (two * (e12 - mu12) + c2) / (((e11 - mu11) + (e22 - mu22)) + c2)``.
  Nothing is clamped; a zero denominator gives the IEEE infinity or NaN.
* Row sums: float64 accumulators starting from +0.0, adding ``cs`` and ``lum * cs`` (the
  product rounded to float32 first) strictly left to right over ``wo``.
* Plane totals: the row sums added from +0.0 in increasing row order.

Why NumPy reproduces it: a ufunc on float32 arrays and ``np.float32`` scalars computes in
float32 with one IEEE rounding per element and operation, and its SIMD loops neither fuse
nor reassociate. The order of the taps is the order of the Python loop below. Sums are the
exception: ``np.sum`` adds pairwise, so the model never uses it; ``np.add.accumulate``
(``np.cumsum``) is strictly sequential, and a leading +0.0 makes it start where the kernel's
accumulators start (``+0.0 + -0.0`` is ``+0.0``). Every stage checks that its result is
still float32, so no silent promotion to float64 can slip in.

The model is vectorised over plane pairs, rows and columns, which changes no result: no
operation mixes two elements except along the tap and summation orders kept above.
"""

import numpy as np

F32 = np.float32
F64 = np.float64


def bits(values):
    """The float64 values as uint64, so that comparisons see NaNs and the sign of zero."""
    values = np.ascontiguousarray(values)
    assert values.dtype == F64, values.dtype
    return values.view(np.uint64)


def _f32(values, real=F32):
    assert values.dtype == real, values.dtype
    return values


def _fused_multiply_add(x, k, acc):
    """x * k + acc with one rounding, as a contracting compiler's fused multiply-add gives.

    The float64 product of two float32 numbers is exact; the float64 addition is checked to
    be exact too (its two-sum error is zero), so the final rounding to float32 is the only
    one and the emulation cannot double-round.
    """
    p = x.astype(F64) * F64(k)
    c = acc.astype(F64)
    s = p + c
    back = s - p
    error = (p - (s - back)) + (c - back)
    assert np.all((error == 0) | ~np.isfinite(s)), "inexact float64 step: not a true fused multiply-add"
    return s.astype(F32)


def _correlate(x, kernel, axis, fused, real=F32):
    """Valid-mode correlation of x with kernel along axis, taps added left to right."""
    taps = len(kernel)
    out = x.shape[axis] - taps + 1

    def window(j):
        index = [slice(None)] * x.ndim
        index[axis] = slice(j, j + out)
        return x[tuple(index)]

    acc = _f32(window(0) * kernel[0], real)
    for j in range(1, taps):
        if fused:
            acc = _fused_multiply_add(window(j), kernel[j], acc)
        else:
            acc = _f32(window(j) * kernel[j] + acc, real)
    return acc


def _sequential_sum(values, axis=-1):
    """Left-to-right float64 sum along axis, starting from +0.0 as the kernel's do."""
    assert values.dtype == F64, values.dtype
    shape = list(values.shape)
    shape[axis] = 1
    padded = np.concatenate([np.zeros(shape, F64), values], axis=axis)
    return np.take(np.add.accumulate(padded, axis=axis), -1, axis=axis)


def plane_sums(planes1, planes2, kernel, c1, c2, *, fused=False):
    """(sum_l_cs, sum_cs) of every plane pair, as ``ssim_plane_sums`` computes them.

    ``fused=True`` computes every filter step ``x * kj + acc`` as one fused multiply-add
    instead, which is what a build that contracts multiplications and additions would give.
    """
    l_cs, cs = plane_maps(planes1, planes2, kernel, c1, c2, fused=fused)
    return map_sums(l_cs), map_sums(cs)


def map_sums(values):
    """The plane sums of (n, out_h, out_w) maps as the kernel adds them: each row left to
    right in float64, then the rows in order."""
    return _sequential_sum(_sequential_sum(values.astype(F64)))


def plane_maps(planes1, planes2, kernel, c1, c2, *, fused=False, real=F32):
    """The (n, out_h, out_w) maps of ``lum * cs`` and of ``cs``, in ``real`` arithmetic
    (float32, or float64 for the float64 path: planes, kernel and constants of that type)."""
    planes1 = _f32(np.asarray(planes1), real)
    planes2 = _f32(np.asarray(planes2), real)
    kernel = [real(k) for k in _f32(np.asarray(kernel), real)]
    c1, c2, two = real(c1), real(c2), real(2.0)
    with np.errstate(all="ignore"):
        moments = np.stack(
            [planes1, planes2, planes1 * planes1, planes2 * planes2, planes1 * planes2], axis=1
        )
        hsum = _correlate(_f32(moments, real), kernel, -1, fused, real)  # (n, 5, height, out_w)
        vsum = _correlate(hsum, kernel, -2, fused, real)  # (n, 5, out_h, out_w)
        mu1, mu2, e11, e22, e12 = (vsum[:, r] for r in range(5))
        mu11, mu22, mu12 = mu1 * mu1, mu2 * mu2, mu1 * mu2
        lum = _f32((two * mu12 + c1) / ((mu11 + mu22) + c1), real)
        cs = _f32((two * (e12 - mu12) + c2) / (((e11 - mu11) + (e22 - mu22)) + c2), real)
        return _f32(lum * cs, real), cs


def pooled(planes):
    """The 2x2 pooling between MS-SSIM's scales, ``((a + b) + (c + d)) * 0.25`` in float32
    (a, b the top left and right, c, d the bottom left and right pixels of each block; an odd
    last row or column dropped), as the NumPy expression that MS-SSIM first used."""
    planes = _f32(np.asarray(planes))
    h, w = planes.shape[-2] // 2 * 2, planes.shape[-1] // 2 * 2
    with np.errstate(all="ignore"):
        top = planes[..., 0:h:2, 0:w:2] + planes[..., 0:h:2, 1:w:2]
        bottom = planes[..., 1:h:2, 0:w:2] + planes[..., 1:h:2, 1:w:2]
        return _f32((top + bottom) * F32(0.25))
