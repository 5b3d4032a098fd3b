"""Calls of ssim_plane_sums of every kind, valid and failing, and of the plane variants'
plane_sums, shared by the stress test (tests/kernel/test_stress.py) and the short run of every
kind of call (tools/call_run.py).

VALID maps a name to the arguments of a valid call; FAILING maps a name to the arguments of a
failing call, its exception type and a pattern of its message; FUNCTION names the calls of
the variants (the others call ssim_plane_sums). `check(name)` makes one call and returns what
was wrong with it, or None.
"""

import re

import _testbuffer
import numpy as np

from support.raw_exporter import RawExporter
from support.refusals import BIG_ENDIAN, different_shapes, indirect, mismatch, rank, too_small
from vorlane.dense.structural._kernel._ssim_kernels import ssim_plane_sums
from vorlane.dense.structural._kernel._ssim_variants import plane_sums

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


def bits(result):
    return [a.view(np.uint8).tolist() for a in result]


def serial_results():
    """The bits of every valid call made alone."""
    return {name: bits(FUNCTION.get(name, ssim_plane_sums)(*args, **kwargs))
            for name, (args, kwargs) in VALID.items()}


def check(name, serial):
    """Makes the call `name` once; returns None, or what was wrong with its outcome."""
    if name in VALID:
        args, kwargs = VALID[name]
        try:
            got = bits(FUNCTION.get(name, ssim_plane_sums)(*args, **kwargs))
        except Exception as error:
            return f"{name}: {error!r}"
        return None if got == serial[name] else f"{name}: other bits than alone"
    args, kwargs, kind, pattern = FAILING[name]
    try:
        FUNCTION.get(name, ssim_plane_sums)(*args, **kwargs)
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
