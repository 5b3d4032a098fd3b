"""Stress: many Python threads calling ssim_plane_sums at once, for a bounded number of rounds,
with a mix of valid calls and every kind of failing call.

Each valid call must give the bits of the same call made alone; each failing call must raise
its own exception, whatever the other threads are doing. When the threads are done, the
process holds what it held after the warm-up: the same resident memory and the same number
of interpreter memory blocks (within margins far below what one leaked object per call would
add), no buffer outstanding at any exporter, and the same references to every argument.

Under the sanitizer build (VORLANE_SANITIZE) the rounds are fewer and the memory figures are
not compared: AddressSanitizer keeps freed memory in quarantine and the interpreter then
allocates with malloc, so neither figure means anything there, and leaks are the leak
checker's job.
"""

import gc
import os
import random
import re
import sys
import threading

import numpy as np
import pytest

from raw_exporter import RawExporter
from vorlane.dense.structural._kernel._ssim_kernels import ssim_plane_sums

_testbuffer = pytest.importorskip("_testbuffer")

SANITIZE = bool(os.environ.get("VORLANE_SANITIZE"))
THREADS = 8
ROUNDS = 3 if SANITIZE else 100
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

# Valid calls: (arguments, keyword arguments). Each also runs once alone, before the threads.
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
                   re.escape("Buffer has wrong number of dimensions (expected 3, got 2)")),
    "wrong element type": ((P1, P2.astype(np.float64), K7, C1, C2, 1), {}, ValueError,
                           re.escape("Buffer dtype mismatch, expected 'const float' but got 'double'")),
    "big-endian format": ((P1, BIG_ENDIAN_PLANES, K7, C1, C2, 1), {}, ValueError,
                          re.escape("Big-endian buffer not supported on little-endian compiler")),
    "indirect buffer": ((INDIRECT_PLANES, P2, K7, C1, C2, 1), {}, ValueError,
                        re.escape("Buffer not compatible with direct access in dimension 0.")),
    "export fails": ((P1, P2, FAILING_EXPORT, C1, C2, 1), {}, BufferError, r"ND_GETBUF_FAIL.*"),
    "not contiguous": ((STRIDED, P2, K7, C1, C2, 1), {}, ValueError, r"ndarray is not C-contiguous"),
    "shapes differ": ((P1, Q1, K7, C1, C2, 1), {}, ValueError,
                      re.escape("planes1 and planes2 must have the same shape, got (2, 48, 40) vs (1, 33, 64).")),
    "window too large": ((Q1, RAW_Q2, window(34), C1, C2, 1), {}, ValueError,
                         re.escape("Planes of size 33x64 are smaller than the 34x34 window.")),
    "None planes": ((None, P2, K7, C1, C2, 1), {}, ValueError,
                    re.escape("planes1 and planes2 must have the same shape, got (0, 0, 0) vs (2, 48, 40).")),
    "constant not a number": ((P1, P2, K7, "0.01", C2, 1), {}, TypeError, r".*"),
    "thread count not an integer": ((P1, P2, K7, C1, C2, "2"), {}, TypeError, r"an integer is required"),
    "thread count too large": ((P1, P2, K7, C1, C2, 2**31), {}, OverflowError,
                               r"value too large to convert to int"),
    "negative thread count": ((R1, R2, K5, C1, C2, -2), {}, ValueError, r"negative dimensions.*"),
}


def bits(result):
    return [a.view(np.uint64).tolist() for a in result]


def all_arguments():
    for args, kwargs, *_ in list(VALID.values()) + list(FAILING.values()):
        yield from args
        yield from kwargs.values()


def resident_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def run_threads(rounds, serial):
    """Runs every case `rounds` times in each of THREADS threads, in a shuffled order per
    thread and round, and returns the descriptions of all wrong outcomes."""
    barrier = threading.Barrier(THREADS)
    wrong = []

    def worker(seed):
        order = list(VALID) + list(FAILING)
        rng = random.Random(seed)
        barrier.wait()
        for _ in range(rounds):
            rng.shuffle(order)
            for name in order:
                if name in VALID:
                    args, kwargs = VALID[name]
                    try:
                        got = bits(ssim_plane_sums(*args, **kwargs))
                    except Exception as error:
                        wrong.append(f"{name}: {error!r}")
                        continue
                    if got != serial[name]:
                        wrong.append(f"{name}: other bits than alone")
                else:
                    args, kwargs, kind, pattern = FAILING[name]
                    try:
                        ssim_plane_sums(*args, **kwargs)
                    except Exception as error:
                        if type(error) is not kind or not re.fullmatch(pattern, str(error)):
                            wrong.append(f"{name}: {error!r}")
                    else:
                        wrong.append(f"{name}: no error")

    threads = [threading.Thread(target=worker, args=(seed,)) for seed in range(THREADS)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    return wrong


def state():
    gc.collect()
    return dict(
        resident=resident_bytes(),
        blocks=sys.getallocatedblocks(),
        outstanding=[e.outstanding for e in EXPORTERS],
        references=[sys.getrefcount(a) for a in all_arguments()],
    )


def test_threads_calling_at_once_with_valid_and_failing_calls():
    serial = {name: bits(ssim_plane_sums(*args, **kwargs)) for name, (args, kwargs) in VALID.items()}
    # The warm-up fills the interpreter's and the allocator's caches and the OpenMP runtime's
    # thread pools of as many threads as the measured rounds use.
    assert run_threads(1, serial) == []
    before = state()
    wrong = run_threads(ROUNDS, serial)
    after = state()
    assert wrong == [], wrong[:20]

    assert after["outstanding"] == [0] * len(EXPORTERS)
    assert all(e.exports == e.releases > 0 for e in EXPORTERS)
    assert after["references"] == before["references"]
    if SANITIZE:
        return
    # The margins: a few hundred blocks and a few MB of noise were seen; one object leaked by
    # every tenth call adds calls / 10 blocks, and one hsum work array (6 to 36 kB) leaked by
    # every valid call adds 30 MB or more.
    calls = THREADS * ROUNDS * (len(VALID) + len(FAILING))
    assert after["blocks"] - before["blocks"] < calls // 10, (before["blocks"], after["blocks"])
    assert after["resident"] - before["resident"] < 16 << 20, (before["resident"], after["resident"])
