"""Calls of every compiled entry, valid and failing: ssim_plane_sums, and plane_sums,
volume_sums, plane_gradients and masked_plane_sums of the variants' module, luma and
squared_errors of the batches' module. Shared by the stress test (tests/kernel/test_stress.py)
and the short run of every kind of call (tools/call_run.py).

VALID maps a name to the arguments of a valid call; FAILING maps a name to the arguments of a
failing call, its exception type and a pattern of its message; FUNCTION names the function of
every call that is not ssim_plane_sums. An argument `Out(shape, dtype)` stands for an array
that the call writes into: each call gets new zeros of its own, so that calls made at once
never share one. `check(name)` makes one call and returns what was wrong with it, or None.
"""

import re
from dataclasses import dataclass

import _testbuffer
import numpy as np

from support.raw_exporter import RawExporter, ReleasingExporter
from support.refusals import BIG_ENDIAN, different_shapes, indirect, mismatch, rank, too_small
from vorlane.dense.structural._kernel._ssim_kernels import ssim_plane_sums
from vorlane.dense.structural._kernel._ssim_batches import luma, squared_errors
from vorlane.dense.structural._kernel._ssim_variants import masked_plane_sums, plane_gradients, plane_sums, volume_sums

C1, C2 = 1e-4, 9e-4


def planes(seed, shape):
    return np.random.default_rng(seed).random(shape, dtype=np.float32)


def window(taps):
    w = np.hanning(taps + 2)[1:-1].astype(np.float32)
    return w / w.sum()


def raw_planes(array):
    """The same planes through an exporter that reports exactly their record."""
    return RawExporter(format=b"<f", shape=array.shape, strides=array.strides, data=array.tobytes())


def read_only(array):
    array = array.copy()
    array.flags.writeable = False
    return array


P1, P2 = planes(1, (2, 48, 40)), planes(2, (2, 48, 40))
Q1, Q2 = planes(3, (1, 33, 64)), planes(4, (1, 33, 64))
R1, R2 = planes(5, (3, 20, 20)), planes(6, (3, 20, 20))
K7, K5, K11 = window(7), window(5), window(11)
RAW_Q2 = raw_planes(Q2)
RAW_K5 = RawExporter(format=b"T{f:w:}", shape=K5.shape, strides=None, data=K5.tobytes())
BIG_ENDIAN_PLANES = RawExporter(format=b">f", shape=P1.shape, data=P1.tobytes())
INDIRECT_PLANES = RawExporter(format=b"f", shape=P1.shape, strides=P1.strides, suboffsets=(0, -1, -1),
                              data=P1.tobytes())
FAILING_EXPORT = _testbuffer.ndarray([0.5] * 16, shape=[1, 4, 4], format="f", flags=_testbuffer.ND_GETBUF_FAIL)
TESTBUFFER_R2 = _testbuffer.ndarray(R2.ravel().tolist(), shape=list(R2.shape), format="f")
STRIDED = planes(7, (2, 48, 80))[:, :, ::2]
EXPORTERS = [RAW_Q2, RAW_K5, BIG_ENDIAN_PLANES, INDIRECT_PLANES]

# Valid calls: (arguments, keyword arguments).
VALID = {
    "7 taps, 1 thread": ((P1, P2, K7, C1, C2, 1), {}),
    "11 taps, 2 threads, planes2 from a raw exporter": ((Q1, RAW_Q2, K11, C1, C2, 2), {}),
    "5 taps from a raw exporter, 3 threads, keywords": ((R1, TESTBUFFER_R2), dict(kernel=RAW_K5, c1=C1, c2=C2,
                                                                                    num_threads=3)),
    "read-only planes, default threads": ((read_only(P1), read_only(P2), K7, C1, C2, 0), {}),
}

# Failing calls: (arguments, keyword arguments, exception type, message pattern).
FAILING = {
    "too few arguments": ((P1, P2, K7, C1, C2), {}, TypeError,
                          r"ssim_plane_sums\(\) takes exactly 6 positional arguments \(5 given\)"),
    "unexpected keyword": ((P1, P2, K7, C1, C2), dict(threads=1), TypeError,
                           r"ssim_plane_sums\(\) got an unexpected keyword argument 'threads'"),
    "keyword given twice": ((P1, P2, K7, C1, C2, 1), dict(planes1=P1), TypeError,
                            r"ssim_plane_sums\(\) got multiple values for keyword argument 'planes1'"),
    "no buffer": ((P1, P2, [0.25, 0.5, 0.25], C1, C2, 1), {}, TypeError, r".*"),
    "wrong rank": ((P1[0], P2, K7, C1, C2, 1), {}, ValueError,
                   re.escape(rank(3, 2))),
    "wrong element type": ((P1, P2.astype(np.float64), K7, C1, C2, 1), {}, ValueError,
                           re.escape(mismatch("'double'"))),
    "big-endian format": ((P1, BIG_ENDIAN_PLANES, K7, C1, C2, 1), {}, ValueError,
                          re.escape(BIG_ENDIAN)),
    "indirect buffer": ((INDIRECT_PLANES, P2, K7, C1, C2, 1), {}, ValueError,
                        re.escape(indirect(0))),
    "export fails": ((P1, P2, FAILING_EXPORT, C1, C2, 1), {}, BufferError, r"ND_GETBUF_FAIL.*"),
    "not contiguous": ((STRIDED, P2, K7, C1, C2, 1), {}, ValueError, r"ndarray is not C-contiguous"),
    "shapes differ": ((P1, Q1, K7, C1, C2, 1), {}, ValueError,
                      re.escape(different_shapes((2, 48, 40), (1, 33, 64)))),
    "window too large": ((Q1, RAW_Q2, window(34), C1, C2, 1), {}, ValueError,
                         re.escape(too_small(33, 64, 34))),
    "None planes": ((None, P2, K7, C1, C2, 1), {}, ValueError,
                    re.escape(different_shapes((0, 0, 0), (2, 48, 40)))),
    "constant not a number": ((P1, P2, K7, "0.01", C2, 1), {}, TypeError, r".*"),
    "thread count not an integer": ((P1, P2, K7, C1, C2, "2"), {}, TypeError, r"an integer is required"),
    "thread count too large": ((P1, P2, K7, C1, C2, 2**31), {}, OverflowError,
                               r"value too large to convert to int"),
    "negative thread count": ((R1, R2, K5, C1, C2, -2), {}, ValueError, r"negative dimensions.*"),
}


U1, U2 = (planes(8, (2, 30, 41)) * 255).astype(np.uint8), (planes(9, (2, 30, 41)) * 255).astype(np.uint8)
D1, D2 = planes(10, (1, 25, 30)).astype(np.float64), planes(11, (1, 25, 30)).astype(np.float64)
RAW_U2 = RawExporter(format=b"B", itemsize=1, shape=U2.shape, strides=U2.strides, data=U2.tobytes())
EXPORTERS.append(RAW_U2)

# Calls of the variants, valid and failing, among the tables below.
VARIANT_VALID = {
    "variants: uint8 planes from a raw exporter, maps and range check, 2 threads":
        ((U1, RAW_U2, K7, C1, C2, 2), dict(maps=3, check_range=(0.0, 200.0))),
    "variants: float64 planes, 3 threads": ((D1, D2, K5.astype(np.float64), C1, C2, 3), dict(maps=3)),
}
VARIANT_FAILING = {
    "variants: planes of two types": ((U1, P2, K7, C1, C2, 1), {}, ValueError,
                                      re.escape(mismatch("'float'", "'const unsigned char'"))),
    "variants: float64 planes, float32 window": ((D1, D2, K5, C1, C2, 1), {}, ValueError,
                                                 re.escape(mismatch("'float'", "'const double'"))),
    "variants: bad range": ((U1, U2, K7, C1, C2, 1), dict(check_range=(1.0,)), TypeError,
                            r"check_range must be None or \(low, high\)"),
    "variants: pooled arrays of another shape": (
        (U1, U2, K7, C1, C2, 1), dict(pooled=(np.zeros((2, 15, 20), np.float32), np.zeros((2, 15, 19), np.float32))),
        ValueError, re.escape("pooled2 must be an array of shape (2, 15, 20)")),
}
VALID.update(VARIANT_VALID)
FAILING.update(VARIANT_FAILING)
FUNCTION = {name: plane_sums for name in list(VARIANT_VALID) + list(VARIANT_FAILING)}


@dataclass(frozen=True)
class Out:
    """An array that a call writes into, made anew (zeros) for every call."""
    shape: tuple
    dtype: type


def samples(seed, shape, dtype):
    """Planes of `dtype`: reals in [0, 1), or integers spread over the type's whole range."""
    x = planes(seed, shape)
    if np.issubdtype(dtype, np.integer):
        info = np.iinfo(dtype)
        return (info.min + x.astype(np.float64) * (info.max - info.min)).astype(dtype)
    return x.astype(dtype)


def raw_samples(array, format, kind=RawExporter):
    """The samples of `array` through an exporter that reports exactly their record (a
    ReleasingExporter for `kind` counts releases in its type's own release slot)."""
    return kind(format=format, itemsize=array.itemsize, shape=array.shape, strides=array.strides,
                       data=array.tobytes())


def kernel_for(dtype, taps):
    """The window that samples of `dtype` are filtered with: float64 for float64, else float32."""
    return window(taps).astype(np.float64 if dtype == np.float64 else np.float32)


def real(dtype):
    return np.float64 if dtype == np.float64 else np.float32


SAMPLE_TYPES = (np.float32, np.uint8, np.uint16, np.int16, np.float64)

# volume_sums: 2 volumes of depth 6 of 14 x 15 planes under a 5-tap window, a 2 x 10 x 11 map each.
VOLUMES = {t: (samples(20, (12, 14, 15), t), samples(21, (12, 14, 15), t)) for t in SAMPLE_TYPES}
RAW_VOLUMES2 = raw_samples(VOLUMES[np.uint16][1], b"H")
EXPORTERS.append(RAW_VOLUMES2)


def swap(call, index, value):
    """The call (arguments, keyword arguments) with positional argument `index` replaced."""
    args, kwargs = call
    return (*args[:index], value, *args[index + 1:]), kwargs


def volume_args(t, threads, maps=False, check_range=None, **replaced):
    """A call of volume_sums on VOLUMES[t] with the window of their type: the sums, and with
    `maps` the maps, and with a range its check; keywords in `replaced` replace those."""
    v1, v2 = VOLUMES[t]
    kwargs = dict(depth=6, sum_l_cs=Out((2,), np.float64), sum_cs=Out((2,), np.float64))
    if maps:
        kwargs.update(map_l_cs=Out((4, 10, 11), real(t)), map_cs=Out((4, 10, 11), real(t)))
    if check_range:
        kwargs.update(check_range=check_range, outside=Out((2,), np.int8))
    return (v1, v2, kernel_for(t, 5), C1, C2, threads), kwargs | replaced


VOLUME_VALID = {
    f"volume_sums: {np.dtype(t).name}, {n} thread{'s' * (n != 1)}{', maps' * m}{', range check' * bool(r)}{note}":
        volume_args(t, n, m, r) if second is None else swap(volume_args(t, n, m, r), 1, second)
    for t, n, m, r, second, note in [
        (np.float32, 1, False, None, None, ""),
        (np.uint8, 2, True, (0.0, 200.0), None, ""),
        (np.uint16, 3, False, (0.0, 60000.0), RAW_VOLUMES2, ", volumes2 from a raw exporter"),
        (np.int16, 0, True, None, None, ""),
        (np.float64, 2, True, (0.0, 1.0), None, ""),
    ]
}
F32 = np.float32
VOLUME_FAILING = {
    "volume_sums: no depth or sums": (volume_args(F32, 1)[0], {}, TypeError,
                                      re.escape("volume_sums() needs the keyword arguments depth, sum_l_cs and sum_cs")),
    "volume_sums: depth not an integer": (*volume_args(F32, 1, depth=6.0), TypeError,
                                          r"'float' object cannot be interpreted as an integer"),
    "volume_sums: depth that divides no volumes": (*volume_args(F32, 1, depth=5), ValueError, re.escape(
        "Volumes of depth 5 are smaller than the 5-tap window, or do not divide 12 planes.")),
    "volume_sums: float32 sums": (*volume_args(F32, 1, sum_cs=Out((2,), np.float32)), ValueError,
                                  re.escape(mismatch("'float'", "'double'"))),
    "volume_sums: sums of another length": (*volume_args(F32, 1, sum_cs=Out((3,), np.float64)), ValueError,
                                            re.escape("sum_cs must be an array of 2 elements")),
    "volume_sums: map of another shape": (*volume_args(F32, 2, maps=True, map_cs=Out((4, 10, 12), F32)), ValueError,
                                          re.escape("map_cs must be an array of shape (4, 10, 11)")),
    "volume_sums: read-only sums": (*volume_args(F32, 1, sum_l_cs=read_only(np.zeros(2))), ValueError,
                                    r"buffer source array is read-only"),
    "volume_sums: float64 window for float32 volumes": (*swap(volume_args(F32, 1), 2, kernel_for(np.float64, 5)),
                                                        ValueError, re.escape(mismatch("'double'"))),
    "volume_sums: None volumes": (*swap(volume_args(F32, 1), 0, None), TypeError,
                                  r"a bytes-like object is required, not 'NoneType'"),
    "volume_sums: range without outside": (volume_args(F32, 1)[0], volume_args(F32, 1)[1] | dict(check_range=(0.0, 1.0)),
                                           ValueError,
                                           r"check_range and outside go together"),
    "volume_sums: export fails": (*swap(volume_args(F32, 1), 2, FAILING_EXPORT), BufferError, r"ND_GETBUF_FAIL.*"),
}

# plane_gradients: 2 pairs of 17 x 19 float32 or float64 planes under a 5-tap window.
GRADIENT_PLANES = {t: (samples(22, (2, 17, 19), t), samples(23, (2, 17, 19), t)) for t in (np.float32, np.float64)}
RAW_GRADIENT2 = raw_samples(GRADIENT_PLANES[np.float64][1], b"<d")
EXPORTERS.append(RAW_GRADIENT2)


def gradient_args(t, threads, with_map=False, check_range=None):
    """A call of plane_gradients on GRADIENT_PLANES[t] with the window of their type, into new
    grad and sums, and with `with_map` the map, and with a range its check."""
    p1, p2 = GRADIENT_PLANES[t]
    args = (p1, p2, kernel_for(t, 5), C1, C2, threads, Out((2, 17, 19), t), Out((2,), np.float64),
            Out((2,), np.float64))
    kwargs = dict(map=Out((2, 13, 15), t)) if with_map else {}
    if check_range:
        kwargs.update(check_range=check_range, outside=Out((2,), np.int8))
    return args, kwargs


GRADIENT_VALID = {
    "plane_gradients: float32, 1 thread": gradient_args(np.float32, 1),
    "plane_gradients: float32, 2 threads, map and range check": gradient_args(np.float32, 2, True, (0.0, 0.9)),
    "plane_gradients: float64 planes2 from a raw exporter, 3 threads, map":
        swap(gradient_args(np.float64, 3, True), 1, RAW_GRADIENT2),
    "plane_gradients: read-only float64 planes, default threads, range check":
        swap(gradient_args(np.float64, 0, check_range=(0.0, 1.0)), 0, read_only(GRADIENT_PLANES[np.float64][0])),
}
GRADIENT_FAILING = {
    "plane_gradients: uint8 planes": (*swap(gradient_args(F32, 1), 0, samples(22, (2, 17, 19), np.uint8)), ValueError,
                                      re.escape(mismatch("'unsigned char'"))),
    "plane_gradients: float64 grad of float32 planes": (*swap(gradient_args(F32, 1), 6, Out((2, 17, 19), np.float64)),
                                                        ValueError, re.escape(mismatch("'double'", "'float'"))),
    "plane_gradients: read-only grad": (*swap(gradient_args(F32, 1), 6, read_only(np.zeros((2, 17, 19), F32))),
                                        ValueError, r"buffer source array is read-only"),
    "plane_gradients: grad of another shape": (
        *swap(gradient_args(F32, 2), 6, Out((2, 17, 18), F32)), ValueError,
        re.escape("grad must be of shape (2, 17, 19), sum_l_cs, sum_cs and outside of (2,), map of (2, 13, 15)")),
    "plane_gradients: float64 window for float32 planes": (*swap(gradient_args(F32, 1), 2, kernel_for(np.float64, 5)),
                                                           ValueError, re.escape(mismatch("'float'", "'const double'"))),
    "plane_gradients: None sums": (*swap(gradient_args(F32, 1), 8, None), TypeError,
                                   re.escape("planes1, planes2, grad, sum_l_cs and sum_cs must be arrays, not None")),
    "plane_gradients: None window": (*swap(gradient_args(F32, 1), 2, None), TypeError,
                                     r"a bytes-like object is required, not 'NoneType'"),
    "plane_gradients: range without outside": (
        gradient_args(F32, 1)[0], dict(check_range=(0.0, 1.0)), TypeError,
        re.escape("check_range must be None or (low, high), and given with outside")),
    "plane_gradients: export fails": (*swap(gradient_args(F32, 1), 1, FAILING_EXPORT), BufferError, r"ND_GETBUF_FAIL.*"),
}

# masked_plane_sums: 2 pairs of 17 x 19 planes under a 5-tap window. The masks have scattered
# holes and a 7 x 8 hole, larger than the window, where no position is kept.
MASKED_PLANES = {t: (samples(24, (2, 17, 19), t), samples(25, (2, 17, 19), t)) for t in SAMPLE_TYPES}
MASKS = (np.random.default_rng(26).random((2, 17, 19)) > 0.2).astype(np.uint8)
MASKS[:, 4:11, 6:14] = 0
RAW_MASK = RawExporter(format=b"B", itemsize=1, shape=(1, 17, 19), strides=(323, 19, 1), data=MASKS[:1].tobytes())
EXPORTERS.append(RAW_MASK)


def masked_args(t, threads, mask=MASKS, min_coverage=0.5, with_map=False):
    """A call of masked_plane_sums on MASKED_PLANES[t] with the window of their type, into new
    sums, and with `with_map` the map."""
    p1, p2 = MASKED_PLANES[t]
    sums = (Out((2,), np.float64), Out((2,), np.float64), Out((2,), np.int64))
    return (p1, p2, mask, kernel_for(t, 5), C1, C2, min_coverage, threads, sums), (
        dict(map=Out((2, 13, 15), real(t))) if with_map else {})


MASKED_VALID = {
    f"masked_plane_sums: {np.dtype(t).name}, {n} thread{'s' * (n != 1)}, {what}": masked_args(t, n, mask, cover, m)
    for t, n, mask, cover, m, what in [
        (np.float32, 1, MASKS, 0.5, True, "a mask per pair, map"),
        (np.uint8, 2, MASKS[:1], 0.0, False, "one mask for both pairs"),
        (np.uint16, 3, RAW_MASK, 0.75, True, "one mask from a raw exporter, map"),
        (np.int16, 0, MASKS, 0.25, False, "a mask per pair"),
        (np.float64, 2, MASKS, 0.5, True, "a mask per pair, map"),
    ]
}
MASKED_SUMS = masked_args(F32, 1)[0][8]
MASKED_FAILING = {
    "masked_plane_sums: bool mask": (*swap(masked_args(F32, 1), 2, MASKS.astype(bool)), ValueError,
                                     re.escape(mismatch("'bool'", "'const unsigned char'"))),
    "masked_plane_sums: float64 counts": (
        *swap(masked_args(F32, 1), 8, (*MASKED_SUMS[:2], Out((2,), np.float64))), ValueError,
        re.escape(mismatch("'double'", "'int64_t'"))),
    "masked_plane_sums: two sums": (*swap(masked_args(F32, 1), 8, MASKED_SUMS[:2]), TypeError,
                                    re.escape("sums must be (sum_l_cs, sum_cs, kept), three arrays")),
    "masked_plane_sums: read-only sums": (
        *swap(masked_args(F32, 1), 8, (MASKED_SUMS[0], read_only(np.zeros(2)), MASKED_SUMS[2])), ValueError,
        r"buffer source array is read-only"),
    "masked_plane_sums: mask of another shape": (
        *swap(masked_args(F32, 1), 2, MASKS[:, :, 1:].copy()), ValueError,
        re.escape("mask must have the shape (1, 17, 19) or (2, 17, 19), got (2, 17, 18)")),
    "masked_plane_sums: map of another shape": (
        masked_args(F32, 2)[0], dict(map=Out((2, 13, 14), F32)), ValueError,
        re.escape("map must have the shape (2, 13, 15), got (2, 13, 14)")),
    "masked_plane_sums: float64 window for float32 planes": (*swap(masked_args(F32, 1), 3, kernel_for(np.float64, 5)),
                                                             ValueError, re.escape(mismatch("'double'"))),
    "masked_plane_sums: None mask": (*swap(masked_args(F32, 1), 2, None), TypeError,
                                     r"mask must be an array, not None"),
    "masked_plane_sums: coverage above 1": (*swap(masked_args(F32, 1), 6, 1.5), ValueError,
                                            re.escape("min_coverage must lie in [0, 1]")),
    "masked_plane_sums: export fails": (*swap(masked_args(F32, 1), 2, FAILING_EXPORT), BufferError,
                                        r"ND_GETBUF_FAIL.*"),
}

# luma of 9 x 11 colour images, and squared_errors of 3 planes of 50 samples (6 vectors and a tail).
WEIGHTS = (0.299, 0.587, 0.114)
IMAGES = {t: samples(27, (9, 11, 3), t) for t in (np.uint8, np.uint16)}
RAW_IMAGE = raw_samples(IMAGES[np.uint16], b"H")
ROWS = {t: (samples(28, (3, 50), t), samples(29, (3, 50), t)) for t in (np.uint8, np.uint16, np.float32, np.float64)}
RAW_ROWS = raw_samples(ROWS[np.float32][1], b"f")
# Given back on a failure path, while the call's exception is pending.
RELEASING_IMAGE = raw_samples(IMAGES[np.uint8], b"B", ReleasingExporter)
RELEASING_ROWS = raw_samples(ROWS[np.float32][1], b"f", ReleasingExporter)
EXPORTERS += [RAW_IMAGE, RAW_ROWS, RELEASING_IMAGE, RELEASING_ROWS]
LUMA = (IMAGES[np.uint8], Out((9, 11), F32), WEIGHTS)
SQUARES = (*ROWS[np.float64], Out((3,), np.float64))
BATCH_VALID = {
    "luma: uint8": (LUMA, {}),
    "luma: uint16 from a raw exporter": ((RAW_IMAGE, *LUMA[1:]), {}),
    **{f"squared_errors: {np.dtype(t).name}": ((*ROWS[t], SQUARES[2]), {}) for t in ROWS},
    "squared_errors: float32, y from a raw exporter": ((ROWS[np.float32][0], RAW_ROWS, SQUARES[2]), {}),
}
BATCH_FAILING = {
    "luma: float32 samples": (*swap((LUMA, {}), 0, IMAGES[np.uint8].astype(F32)), ValueError,
                              re.escape("samples must be an aligned C-contiguous (H, W, 3) array of uint8 or uint16")),
    "luma: out of another shape, samples with a release slot": (
        (RELEASING_IMAGE, Out((9, 10), F32), WEIGHTS), {}, ValueError,
        re.escape("out must have the shape (9, 11), got (9, 10)")),
    "luma: read-only out": (*swap((LUMA, {}), 1, read_only(np.zeros((9, 11), F32))), ValueError,
                            r"buffer source array is read-only"),
    "luma: two weights": (*swap((LUMA, {}), 2, WEIGHTS[:2]), TypeError,
                          re.escape("weights must be a tuple (wr, wg, wb) of numbers")),
    "luma: None samples": (*swap((LUMA, {}), 0, None), TypeError, r"a bytes-like object is required, not 'NoneType'"),
    "luma: export fails": (*swap((LUMA, {}), 1, FAILING_EXPORT), BufferError, r"ND_GETBUF_FAIL.*"),
    "squared_errors: y of another type": (
        *swap((SQUARES, {}), 1, ROWS[np.float32][1]), ValueError,
        re.escape("y must be a 2-d array of format 'd', got 2 dimensions of format 'f'")),
    "squared_errors: y of another type with a release slot": (
        *swap((SQUARES, {}), 1, RELEASING_ROWS), ValueError,
        re.escape("y must be a 2-d array of format 'd', got 2 dimensions of format 'f'")),
    "squared_errors: out of another length": (*swap((SQUARES, {}), 2, Out((2,), np.float64)), ValueError,
                                              re.escape("out must have 3 items, got 2")),
    "squared_errors: read-only out": (*swap((SQUARES, {}), 2, read_only(np.zeros(3))), ValueError,
                                      r"buffer source array is read-only"),
    "squared_errors: two arguments": (SQUARES[:2], {}, TypeError,
                                      re.escape("squared_errors() takes exactly 3 positional arguments (2 given)")),
    "squared_errors: export fails": (*swap((SQUARES, {}), 0, FAILING_EXPORT), BufferError, r"ND_GETBUF_FAIL.*"),
}

for function, valid, failing in [(volume_sums, VOLUME_VALID, VOLUME_FAILING),
                                  (plane_gradients, GRADIENT_VALID, GRADIENT_FAILING),
                                  (masked_plane_sums, MASKED_VALID, MASKED_FAILING)]:
    VALID.update(valid)
    FAILING.update(failing)
    FUNCTION.update(dict.fromkeys([*valid, *failing], function))
for name in [*BATCH_VALID, *BATCH_FAILING]:
    FUNCTION[name] = luma if name.startswith("luma") else squared_errors
VALID.update(BATCH_VALID)
FAILING.update(BATCH_FAILING)


def call(name):
    """Makes the call `name`, each Out a new array of zeros; returns the arrays of its result and
    the arrays it wrote into."""
    made = []

    def fresh(value):
        if isinstance(value, Out):
            made.append(np.zeros(value.shape, value.dtype))
            return made[-1]
        return tuple(map(fresh, value)) if type(value) is tuple else value

    args, kwargs = (VALID[name] if name in VALID else FAILING[name])[:2]
    result = FUNCTION.get(name, ssim_plane_sums)(*map(fresh, args), **{k: fresh(v) for k, v in kwargs.items()})
    return [*(() if result is None else result), *made]


def bits(result):
    return [a.view(np.uint8).tolist() for a in result]


def serial_results():
    """The bits of every valid call made alone."""
    return {name: bits(call(name)) for name in VALID}


def check(name, serial):
    """Makes the call `name` once; returns None, or what was wrong with its outcome."""
    if name in VALID:
        try:
            got = bits(call(name))
        except Exception as error:
            return f"{name}: {error!r}"
        return None if got == serial[name] else f"{name}: other bits than alone"
    kind, pattern = FAILING[name][2:]
    try:
        call(name)
    except Exception as error:
        if type(error) is kind and re.fullmatch(pattern, str(error)):
            return None
        return f"{name}: {error!r}"
    return f"{name}: no error"


def all_arguments():
    """Every argument object of the calls, once per use."""
    for args, kwargs, *_ in list(VALID.values()) + list(FAILING.values()):
        yield from args
        yield from kwargs.values()
