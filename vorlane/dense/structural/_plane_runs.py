"""The plane runs of the metrics: a checked call's planes (``_checks.Call``) turned into the
batches that the compiled kernel takes, run through it, and the pairs that float32 cannot
carry run again in float64.

The kernel's one entry for the package (``_kernel._ssim_variants.plane_sums``) takes aligned
C-contiguous float32, native integer or float64 batches of shape (N, H, W), a window and the
two constants, and returns per plane the sums of ``lum * cs`` and of ``cs`` over the valid
(H - k + 1) x (W - k + 1) map (the bits of ``_kernel._ssim_kernels.ssim_plane_sums``), with
the maps, the samples' range check and the next scale's pooling where asked; it runs on the
process's one pool of worker threads and decides itself how a batch is shared out over them.
Input that needs a copy is converted a bounded run of planes at a time.
"""

import math
import operator
import os
import threading
from concurrent.futures import ThreadPoolExecutor
from typing import NamedTuple

import numpy as np

from ._kernel._ssim_variants import plane_sums
from . import _arguments as arguments

# Integer samples that the compiled passes read as they are (each converts to float32 exactly).
_NATIVE_INTEGERS = (np.dtype(np.uint8), np.dtype(np.uint16), np.dtype(np.int16))

# Conversions to float32 (and the float64 pooling) of at least this many elements per thread
# are shared out over the pool.
_COPY_MIN_ELEMENTS = 1 << 18

# Input that needs a float32 copy (integer input, say) is converted and scored in runs of
# whole planes whose copies of both inputs take at most about this many bytes, so that the
# memory a call needs beyond its input does not grow with the batch. Each plane's sums are the
# same bits in any run.
_RUN_BYTES = 64 << 20

# The maps pair_sums may be asked for: a mask, as the kernel's entry takes it.
MAP_OF_L_CS, MAP_OF_CS = 1, 2


# ---------------------------------------------------------------------------------------------
# The pool of Python threads that converts and pools beside the kernel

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


def run_parts(work, parts):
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


def parts_of(threads, rows, elements):
    """The parts a conversion or pooling of ``elements`` elements in ``rows`` rows is shared
    out in: up to ``threads``, each of at least _COPY_MIN_ELEMENTS elements."""
    return min(threads, rows, elements // _COPY_MIN_ELEMENTS)


# ---------------------------------------------------------------------------------------------
# The precision of a call and of each pair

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


def precision_of(call):
    """The precision a call takes: the caller's, or float64 where float32 cannot carry L."""
    if call.precision is None and not _float32_carries(call.L, call.c1, call.c2):
        return "float64"
    return call.precision


def float32_range(L):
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


# ---------------------------------------------------------------------------------------------
# Runs of planes


def runs(x, y, threads, dtype=np.float32):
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
        blocks = plane_blocks(lead, n_planes)
    else:
        blocks = plane_blocks(lead, max(1, _RUN_BYTES // max(1, 2 * itemsize * height * width)))
    for first, index in blocks:
        p1, p2 = x[index], y[index]
        if not _is_ready(p1, p2, dtype):
            p1, p2 = _converted(p1, threads, dtype), _converted(p2, threads, dtype)
        shape = (math.prod(p1.shape[:-2]), height, width)
        yield first, p1.reshape(shape), p2.reshape(shape)


def run_dtype(precision):
    """The dtype of the runs of a call of ``precision`` (``precision_of``)."""
    return np.float64 if precision == "float64" else np.float32


def plane_blocks(lead, per_run):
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


def _is_ready(a, b, dtype):
    """Whether a and b go to the passes as they are, as planes of ``dtype``: float32 ones, or
    native integer ones of the same dtype, C-contiguous and aligned."""
    def ready(c):
        return c.dtype == dtype and c.flags.c_contiguous and c.flags.aligned

    if dtype == np.float32 and a.dtype in _NATIVE_INTEGERS:
        dtype = a.dtype
    return ready(a) and ready(b)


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
    parts = parts_of(threads, rows, a.size)
    if parts < 2:
        np.copyto(out, a, casting="unsafe")
        return out
    bounds = [rows * i // parts for i in range(parts + 1)]

    def copy(i):
        rs = slice(bounds[i], bounds[i + 1])
        np.copyto(out[..., rs, :], a[..., rs, :], casting="unsafe")

    run_parts(copy, parts)
    return out


def float64_pairs(call):
    """The function that gives plane pair i of the call's batches as C-contiguous float64
    (1, H, W) batches (volume pair i as (1, D, H, W) ones, for volumes), whatever the
    inputs' layout."""
    lead = call.plane_shape

    def pair(i):
        index = np.unravel_index(i, lead) if lead else ()
        return (np.ascontiguousarray(call.x[index], dtype=np.float64)[None],
                np.ascontiguousarray(call.y[index], dtype=np.float64)[None])

    return pair


# ---------------------------------------------------------------------------------------------
# The sums of a run


class RunSums(NamedTuple):
    """The sums of a run of plane pairs: per pair, the sums of lum * cs and of cs over the
    valid map; the maps asked for (each (n, H - k + 1, W - k + 1)); the pairs computed in
    float64."""

    l_cs: np.ndarray
    cs: np.ndarray
    maps: list
    wide: tuple | np.ndarray


def pair_sums(p1, p2, call, *, check, maps, float64_pair, wide=(), pooled_into=None):
    """The :class:`RunSums` of a run of planes p1 and p2: float32, native integer or (on the
    float64 path) float64 planes. ``maps``, a mask of MAP_OF_L_CS and MAP_OF_CS, asks for the
    maps of lum * cs and of cs, in that order.

    With ``check`` (the float32 range of the data range), a pair with a sample outside it, or
    NaN, is computed again in float64 from ``float64_pair(i)``, the float64 planes of pair i
    of the run, and so are the pairs listed in ``wide``: each pair's path depends on its own
    values only, never on the rest of the batch. ``pooled_into``, a pair of float32
    (n, H // 2, W // 2) arrays, takes the 2x2 pooling of p1 and p2 (float32 and integer
    planes only), made as the passes read them.
    """
    window32, window64 = call.windows
    if p1.dtype == np.float64:
        out = plane_sums(p1, p2, window64, call.c1, call.c2, call.threads, maps=maps)
        return RunSums(out[0], out[1], list(out[2:]), ())
    if check is not None and not _needs_check(p1.dtype, check):
        check = None
    out = list(plane_sums(p1, p2, window32, call.c1, call.c2, call.threads, maps=maps, check_range=check,
                          pooled=pooled_into))
    if check is not None:
        wide = np.flatnonzero(out.pop())
    sum_l_cs, sum_cs, run_maps = out[0], out[1], out[2:]
    if len(wide):
        run_maps = [m.astype(np.float64) for m in run_maps]
    for i in wide:
        q1, q2 = float64_pair(i)
        exact = plane_sums(q1, q2, window64, call.c1, call.c2, call.threads, maps=maps)
        sum_l_cs[i], sum_cs[i] = exact[0][0], exact[1][0]
        for m, e in zip(run_maps, exact[2:]):
            m[i] = e[0]
    return RunSums(sum_l_cs, sum_cs, run_maps, wide)


def ssim_means(call, *, full):
    """SSIM's one scale: per plane pair, the means of lum * cs and of cs over the valid map,
    flat in the order of the planes, and with ``full`` the lum * cs map of each run."""
    precision = precision_of(call)
    check = float32_range(call.L) if precision is None else None
    n_planes = math.prod(call.plane_shape)
    sum_l_cs, sum_cs = np.empty(n_planes), np.empty(n_planes)
    maps = []
    original = float64_pairs(call)
    for first, p1, p2 in runs(call.x, call.y, call.threads, run_dtype(precision)):
        run = slice(first, first + p1.shape[0])
        sums = pair_sums(p1, p2, call, check=check, maps=MAP_OF_L_CS if full else 0,
                         float64_pair=lambda i, first=first: original(first + i))
        sum_l_cs[run], sum_cs[run] = sums.l_cs, sums.cs
        if full:
            maps.append(sums.maps[0])
    area = (call.x.shape[-2] - call.taps + 1) * (call.x.shape[-1] - call.taps + 1)
    return sum_l_cs / area, sum_cs / area, maps


def map_batch(maps, plane_shape, channel_axis):
    """The maps of the runs as one array of shape (..., H - k + 1, W - k + 1), with the
    channel axis, if any, back where the caller had it (a view where there was one run)."""
    whole = maps[0] if len(maps) == 1 else np.concatenate(maps)
    whole = whole.reshape(*plane_shape, *whole.shape[-2:])
    if channel_axis is not None:
        whole = np.moveaxis(whole, -3, operator.index(channel_axis))
    return whole
