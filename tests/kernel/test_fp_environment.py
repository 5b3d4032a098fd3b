"""The sums do not depend on the calling thread's floating-point mode.

A library loaded into the process may switch a thread to flush subnormal results to zero
(and to treat subnormal inputs as zero). The kernel computes in the default IEEE mode on
every thread, so such a caller gets the same bits as everyone else.
"""

import contextlib
import ctypes
import pathlib
import platform
import shutil
import subprocess

import numpy as np
import pytest

from support.kernel_reference import bits, plane_sums
from vorlane.dense.structural._kernel._ssim_kernels import ssim_plane_sums

pytestmark = pytest.mark.skipif(
    platform.machine() != "x86_64" or not shutil.which("cc") and not shutil.which("gcc"),
    reason="needs an x86-64 C compiler to switch the thread's MXCSR",
)

MXCSR_SOURCE = r"""
#include <immintrin.h>
unsigned get_mxcsr(void) { return _mm_getcsr(); }
void set_mxcsr(unsigned value) { _mm_setcsr(value); }
"""
FLUSH_TO_ZERO = 0x8000
SUBNORMALS_ARE_ZERO = 0x0040


@pytest.fixture(scope="module")
def mxcsr(tmp_path_factory):
    folder = tmp_path_factory.mktemp("mxcsr")
    source = folder / "mxcsr.c"
    source.write_text(MXCSR_SOURCE)
    library = folder / "libmxcsr.so"
    compiler = shutil.which("cc") or shutil.which("gcc")
    subprocess.run([compiler, "-shared", "-fPIC", "-O1", source, "-o", library], check=True)
    lib = ctypes.CDLL(str(pathlib.Path(library)))
    lib.get_mxcsr.restype = ctypes.c_uint
    lib.set_mxcsr.argtypes = [ctypes.c_uint]
    return lib


@contextlib.contextmanager
def flushing_subnormals(mxcsr):
    """The calling thread in flush-to-zero and subnormals-are-zero mode inside the block, its
    own mode back after it; the mode must still be on at the block's end (the calls in it gave
    the caller's mode back)."""
    saved = mxcsr.get_mxcsr()
    mxcsr.set_mxcsr(saved | FLUSH_TO_ZERO | SUBNORMALS_ARE_ZERO)
    try:
        yield
        mode_after = mxcsr.get_mxcsr()
    finally:
        mxcsr.set_mxcsr(saved)
    assert mode_after & (FLUSH_TO_ZERO | SUBNORMALS_ARE_ZERO), "the caller's mode is restored"


def planes_with_subnormal_moments():
    """Normal samples whose products are subnormal: x1·x2 is about 5e-39, and c1, c2 are
    normal but small enough that flushing those products to zero changes lum and cs."""
    rng = np.random.default_rng(7)
    p1 = (5e-20 + 5e-20 * rng.random((2, 12, 20))).astype(np.float32)
    p2 = (5e-20 + 5e-20 * rng.random((2, 12, 20))).astype(np.float32)
    return p1, p2, 2e-38, 3e-38


def test_flush_to_zero_in_the_caller_changes_no_bit(mxcsr):
    p1, p2, c1, c2 = planes_with_subnormal_moments()
    kernel = np.array([0.25, 0.5, 0.25], dtype=np.float32)
    want = ssim_plane_sums(p1, p2, kernel, c1, c2, 1)
    assert [bits(w).tolist() for w in want] == [bits(r).tolist() for r in plane_sums(p1, p2, kernel, c1, c2)]

    with flushing_subnormals(mxcsr):
        # The mode is really on: the same arithmetic in NumPy on this thread now gives
        # other sums.
        flushed = plane_sums(p1, p2, kernel, c1, c2)
        got = [ssim_plane_sums(p1, p2, kernel, c1, c2, threads) for threads in (1, 3)]

    assert [bits(f).tolist() for f in flushed] != [bits(w).tolist() for w in want]
    for sums in got:
        assert [bits(g).tolist() for g in sums] == [bits(w).tolist() for w in want]


def test_flush_to_zero_in_the_caller_changes_no_bit_of_the_pooling(mxcsr):
    # Subnormal samples, and blocks whose sums are subnormal; batches large enough for one
    # and for several threads. The pooling is made beside the passes, here of a 1-tap window.
    from vorlane.dense.structural._kernel._ssim_variants import plane_sums as variant_plane_sums

    kernel = np.ones(1, np.float32)

    def pool(planes, threads):
        out = [np.empty((planes.shape[0], planes.shape[1] // 2, planes.shape[2] // 2), np.float32) for _ in "12"]
        variant_plane_sums(planes, planes, kernel, 1.0, 1.0, threads, pooled=tuple(out))
        assert np.array_equal(out[0].view(np.uint32), out[1].view(np.uint32))
        return out[0]

    for shape in ((2, 6, 10), (2, 400, 400)):
        planes = (np.random.default_rng(3).random(shape) * 1e-38).astype(np.float32)
        want = pool(planes, 1)
        assert np.count_nonzero(want < np.finfo(np.float32).tiny) > want.size // 2

        with flushing_subnormals(mxcsr):
            flushed = planes[:, ::2, ::2] + np.float32(0)  # NumPy on this thread flushes them
            got = [pool(planes, threads) for threads in (1, 4)]

        assert not flushed.any()
        for g in got:
            assert np.array_equal(g.view(np.uint32), want.view(np.uint32))
