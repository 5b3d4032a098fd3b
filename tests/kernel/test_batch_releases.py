"""The batches' helpers (luma, squared_errors) give every buffer back with the call's exception,
if any, set aside: an exporter whose release runs code gets its buffer back on a failure path
and the call keeps its own exception; a release that leaves an exception set goes to
sys.unraisablehook and a successful call still succeeds."""

import sys

import numpy as np
import pytest

from support.raw_exporter import FailingReleaseExporter, ReleasingExporter
from vorlane.dense.structural._kernel._ssim_batches import luma, squared_errors

OUR_RELEASE = ("Exception ignored while vorlane.dense.structural._kernel._ssim_batches gave a buffer back "
               "to its exporter")
IMAGE = (np.arange(5 * 7 * 3) % 251).astype(np.uint8).reshape(5, 7, 3)
ROWS = np.random.default_rng(1).random((3, 10)).astype(np.float32)
WEIGHTS = (0.299, 0.587, 0.114)


def exporter(kind, array, format):
    """`array`'s record and contents through a ReleasingExporter or a FailingReleaseExporter."""
    return kind(format=format, itemsize=array.itemsize, shape=array.shape, strides=array.strides,
                data=array.tobytes())


# (call with the exporter `e`, the exporter's kind, the outcome: None or the error's type and text,
# and the unraisable messages).
CASES = {
    "luma fails at out": (lambda e: luma(e, np.zeros((5, 6), np.float32), WEIGHTS), ReleasingExporter, IMAGE, b"B",
                          (ValueError, "out must have the shape (5, 7), got (5, 6)"), []),
    "luma succeeds, release raises": (lambda e: luma(e, np.zeros((5, 7), np.float32), WEIGHTS),
                                      FailingReleaseExporter, IMAGE, b"B", None, [OUR_RELEASE]),
    "squared_errors fails at out": (lambda e: squared_errors(e, ROWS, np.zeros(2)), ReleasingExporter, ROWS, b"f",
                                    (ValueError, "out must have 3 items, got 2"), []),
    "squared_errors refuses y's format": (
        lambda e: squared_errors(ROWS.astype(np.float64), e, np.zeros(3)), ReleasingExporter, ROWS, b"f",
        (ValueError, "y must be a 2-d array of format 'd', got 2 dimensions of format 'f'"), []),
    "squared_errors fails at out, release raises": (
        lambda e: squared_errors(e, ROWS, np.zeros(2)), FailingReleaseExporter, ROWS, b"f",
        (ValueError, "out must have 3 items, got 2"), [OUR_RELEASE]),
    "squared_errors succeeds, release raises": (lambda e: squared_errors(ROWS, e, np.zeros(3)),
                                                FailingReleaseExporter, ROWS, b"f", None, [OUR_RELEASE]),
}


@pytest.mark.parametrize("name", list(CASES))
def test_buffer_given_back_with_the_calls_outcome(name, monkeypatch):
    call, kind, array, format, outcome, unraisable = CASES[name]
    e = exporter(kind, array, format)
    seen = []
    monkeypatch.setattr(sys, "unraisablehook", lambda u: seen.append(u.err_msg))
    if outcome is None:
        assert call(e) is None
    else:
        with pytest.raises(outcome[0]) as raised:
            call(e)
        assert str(raised.value) == outcome[1]
    assert (e.exports, e.releases) == (1, 1)
    assert seen == unraisable
