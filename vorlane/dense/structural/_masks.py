"""SSIM over the valid samples of a mask: the plane runs of a masked call through the compiled
masked passes (``_kernel._ssim_variants.masked_plane_sums``), which weigh each window over its
valid samples only (normalised convolution) and leave out the positions whose windows hold too
little valid weight (``min_coverage``)."""

import numpy as np

from ._kernel._ssim_variants import masked_plane_sums
from . import _plane_runs as plane_runs


def masked_dtype(call):
    """The reals of a masked call: float64 where the caller asks for it, or by default where
    either input is float64; float32 otherwise (float32 and integer input)."""
    precision = plane_runs.precision_of(call)
    if precision is None:
        return np.float64 if np.float64 in (call.x.dtype, call.y.dtype) else np.float32
    return plane_runs.run_dtype(precision)


def masked_means(call, valid, min_coverage, *, full):
    """Per plane pair, the means of lum * cs and of cs over the kept positions of the map
    (NaN for a pair with none kept), flat in the order of the planes, and with ``full`` the
    lum * cs map of each run (NaN at the positions left out). ``valid`` is the uint8 (n, H, W)
    or (1, H, W) array of valid samples (``_checks.valid_planes``)."""
    dtype = masked_dtype(call)
    window = call.windows[1] if dtype == np.float64 else call.windows[0]
    height, width = call.x.shape[-2:]
    out_shape = (height - call.taps + 1, width - call.taps + 1)
    n_planes = int(np.prod(call.plane_shape))
    sum_l_cs, sum_cs, kept = np.empty(n_planes), np.empty(n_planes), np.empty(n_planes, dtype=np.int64)
    maps = []
    for first, p1, p2 in plane_runs.runs(call.x, call.y, call.threads, dtype):
        n = p1.shape[0]
        run = slice(first, first + n)
        mask = valid if valid.shape[0] == 1 else valid[run]
        run_map = np.empty((n, *out_shape), dtype=dtype) if full else None
        masked_plane_sums(p1, p2, mask, window, call.c1, call.c2, min_coverage, call.threads,
                          (sum_l_cs[run], sum_cs[run], kept[run]), map=run_map)
        if full:
            maps.append(run_map)
    with np.errstate(invalid="ignore", divide="ignore"):
        return sum_l_cs / kept, sum_cs / kept, maps
