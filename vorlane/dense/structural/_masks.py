"""SSIM over the valid samples of a mask: the plane runs of a masked call through the compiled
masked passes (``_kernel._ssim_variants.masked_plane_sums``), which weigh each window over its
valid samples only (normalised convolution) and leave out the positions whose windows hold too
little valid weight (``min_coverage``). As for unmasked pairs, a float32 pair whose valid
samples leave the float32 range of the data range (or hold NaN) is computed again in float64."""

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


def _pair_sums(p1, p2, mask, window, call, min_coverage, run_map, check=None):
    """The sums (lum * cs, cs, kept) of a run of pairs over their valid samples, the map into
    ``run_map`` where given; with ``check``, a range, also each pair's note of a valid sample
    outside it or NaN (int8, 1 for such a pair)."""
    n = p1.shape[0]
    sums = (np.empty(n), np.empty(n), np.empty(n, dtype=np.int64))
    notes = {} if check is None else {"check_range": check, "outside": np.empty(n, dtype=np.int8)}
    masked_plane_sums(p1, p2, mask, window, call.c1, call.c2, min_coverage, call.threads, sums, map=run_map,
                      **notes)
    return (*sums, notes.get("outside"))


def masked_means(call, valid, min_coverage, *, full):
    """Per plane pair, the means of lum * cs and of cs over the kept positions of the map
    (NaN for a pair with none kept), flat in the order of the planes, and with ``full`` the
    lum * cs map of each run (NaN at the positions left out). ``valid`` is the uint8 (n, H, W)
    or (1, H, W) array of valid samples (``_checks.valid_planes``).

    With the default precision, a pair of a float32 run whose valid samples leave [-L, 2L] or
    hold NaN is computed again in float64 from its original samples (the run's map then is
    float64), as the unmasked plane runs do; each pair's path depends on its own values only."""
    dtype = masked_dtype(call)
    window32, window64 = call.windows
    window = window64 if dtype == np.float64 else window32
    rule = dtype == np.float32 and plane_runs.precision_of(call) is None
    check = plane_runs.float32_range(call.L) if rule else None
    height, width = call.x.shape[-2:]
    out_shape = (height - call.taps + 1, width - call.taps + 1)
    n_planes = int(np.prod(call.plane_shape))
    sum_l_cs, sum_cs, kept = np.empty(n_planes), np.empty(n_planes), np.empty(n_planes, dtype=np.int64)
    maps = []
    original = plane_runs.float64_pairs(call)

    def mask_of(first, n):
        return valid if valid.shape[0] == 1 else valid[first:first + n]

    for first, p1, p2 in plane_runs.runs(call.x, call.y, call.threads, dtype):
        n = p1.shape[0]
        run = slice(first, first + n)
        run_check = check if check is not None and plane_runs._needs_check(p1.dtype, check) else None
        run_map = np.empty((n, *out_shape), dtype=dtype) if full else None
        sum_l_cs[run], sum_cs[run], kept[run], outside = _pair_sums(
            p1, p2, mask_of(first, n), window, call, min_coverage, run_map, run_check)
        wide = np.flatnonzero(outside) if outside is not None else ()
        if full and len(wide):
            run_map = run_map.astype(np.float64)
        for i in wide:
            q1, q2 = original(first + i)
            pair_map = run_map[i:i + 1] if full else None
            exact = _pair_sums(q1, q2, mask_of(first + i, 1), window64, call, min_coverage, pair_map)
            sum_l_cs[first + i], sum_cs[first + i], kept[first + i] = (s[0] for s in exact[:3])
        if full:
            maps.append(run_map)
    with np.errstate(invalid="ignore", divide="ignore"):
        return sum_l_cs / kept, sum_cs / kept, maps
