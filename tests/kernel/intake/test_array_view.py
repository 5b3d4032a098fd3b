"""The typed array views of ssim_plane_sums, seen through its array arguments: which buffers
planes1, planes2 and kernel accept, and the exact refusal of every other rank, format, item
size and layout. Exporters that NumPy cannot imitate come from CPython's _testbuffer and from
a ctypes exporter that hands out any buffer record (RawExporter in support/buffers.py)."""

import struct
import sys

import numpy as np
import pytest

from support.refusals import (
    BIG_ENDIAN, UNEXPECTED_Z, EXPECTED_BRACE, REPEATED, UNTERMINATED, SAME_DIMENSION,
    NO_STRIDES, NOT_C, unknown, mismatch, excess, offset, rank, item_size, indirect, too_small,
    exact,
)
from vorlane.dense.structural._kernel._ssim_kernels import ssim_plane_sums

# The buffer request of the read-only kinds: PyBUF_C_CONTIGUOUS | PyBUF_FORMAT.
READONLY_REQUEST = 60


def planes(shape=(1, 8, 8), seed=0):
    return np.random.default_rng(seed).random(shape, dtype=np.float32)


KERNEL = np.array([0.25, 0.5, 0.25], np.float32)


def call(planes1=None, planes2=None, kernel=None):
    """A call with the given arguments and valid ones for the rest."""
    reference = planes()
    return ssim_plane_sums(reference if planes1 is None else planes1,
                           reference if planes2 is None else planes2,
                           KERNEL if kernel is None else kernel, 0.01, 0.03, 1)


def assert_same_result(got, expected):
    np.testing.assert_array_equal(got[0], expected[0])
    np.testing.assert_array_equal(got[1], expected[1])


# --- NumPy arrays ----------------------------------------------------------------------------


@pytest.mark.parametrize(
    "dtype, message",
    [
        ("<f4", None),
        (np.dtype([("a", "<f4")]), None),  # a struct of one float32 field
        (">f4", BIG_ENDIAN),
        (np.dtype({"names": ["a"], "formats": ["<f4"], "itemsize": 8}), item_size(8)),
        (np.dtype([("a", "<f4"), ("b", "<f4")]), excess("'float'")),
        (np.float16, unknown("e")),
        (np.complex64, mismatch("'complex float'")),
        (np.complex128, mismatch("'complex double'")),
        (np.clongdouble, mismatch("'complex long double'")),
        (np.longdouble, mismatch("'long double'")),
        (np.float64, mismatch("'double'")),
        (np.int32, mismatch("'int'")),
        (np.int64, mismatch("'long'")),
        (np.uint8, mismatch("'unsigned char'")),
        (np.bool_, mismatch("'bool'")),
        (object, mismatch("Python object")),
        ("S4", mismatch("a string")),
    ],
)
@pytest.mark.parametrize("argument", ["planes1", "planes2", "kernel"])
def test_numpy_dtypes(counting_exporter, argument, dtype, message):
    shape = (3,) if argument == "kernel" else (1, 8, 8)
    array = np.zeros(shape, dtype)
    for obj in (array, counting_exporter(array)):
        if message is None:
            call(**{argument: obj})
        else:
            with pytest.raises(ValueError, match=exact(message)):
                call(**{argument: obj})
    assert obj.acquired == obj.released == 1


def test_read_only_buffers_are_accepted():
    p1, p2, kernel = planes(seed=1), planes(seed=2), KERNEL.copy()
    expected = ssim_plane_sums(p1, p2, kernel, 0.01, 0.03, 1)
    for array in (p1, p2, kernel):
        array.flags.writeable = False
    assert_same_result(ssim_plane_sums(p1, p2, kernel, 0.01, 0.03, 1), expected)
    from_bytes = np.frombuffer(p1.tobytes(), np.float32).reshape(p1.shape)
    assert_same_result(ssim_plane_sums(from_bytes, p2, kernel, 0.01, 0.03, 1), expected)


@pytest.mark.parametrize(
    "argument, value, message",
    [
        ("planes1", np.zeros((8, 8), np.float32), rank(3, 2)),
        ("planes1", np.zeros((8, 8), np.float64), rank(3, 2)),  # rank is checked before the type
        ("planes2", np.zeros((1, 1, 8, 8), np.float32), rank(3, 4)),
        ("planes1", np.zeros((), np.float32), rank(3, 0)),
        ("planes1", b"\0" * 256, rank(3, 1)),
        ("kernel", np.ones((1, 7), np.float32), rank(1, 2)),
        ("kernel", np.ones((1, 1, 3), np.float64), rank(1, 3)),
        ("kernel", np.ones((), np.float32), rank(1, 0)),
        ("kernel", b"\0" * 12, mismatch("'unsigned char'")),
    ],
)
def test_rank(argument, value, message):
    with pytest.raises(ValueError, match=exact(message)):
        call(**{argument: value})


@pytest.mark.parametrize(
    "argument, value",
    [
        ("kernel", [0.25, 0.5, 0.25]),
        ("planes1", planes().tolist()),
        ("planes2", object()),
        ("kernel", planes()[0, 0, ::2]),  # NumPy refuses a non-contiguous request itself
        ("planes1", np.asfortranarray(planes((2, 8, 8)))),
        ("planes2", planes((1, 8, 16))[:, :, :8]),
    ],
)
def test_exporters_own_refusal_propagates(refusal_of, argument, value):
    expected = refusal_of(value, READONLY_REQUEST)
    assert expected is not None
    with pytest.raises(type(expected), match=exact(str(expected))):
        call(**{argument: value})


# --- formats ---------------------------------------------------------------------------------

FORMATS = [
    # accepted
    ("f", 4, None),
    ("@f", 4, None),
    ("=f", 4, None),
    ("<f", 4, None),
    ("^f", 4, None),
    ("=@<^f", 4, None),
    ("1f", 4, None),
    (" \r\nf\n ", 4, None),
    ("T{f}", 4, None),
    ("T{f:a:}", 4, None),
    ("T{T{=f:inner:}:outer:}", 4, None),
    (":a:f", 4, None),
    ("f:a:", 4, None),
    ("T{ f : a b : }", 4, None),
    ("fx", 4, None),  # trailing pad: the exporter's item size decides
    # item size
    ("T{f:a:xxxx}", 8, item_size(8)),
    ("T{f:a:4x}", 8, item_size(8)),
    ("fxxxx", 8, item_size(8)),
    ("f", 8, item_size(8)),
    ("f", 2, item_size(2)),
    ("f", 1, item_size(1)),
    # byte order
    (">f", 4, BIG_ENDIAN),
    ("!f", 4, BIG_ENDIAN),
    ("<>f", 4, BIG_ENDIAN),
    ("f>", 4, BIG_ENDIAN),
    (">e", 4, BIG_ENDIAN),
    ("e>", 2, unknown("e")),  # read left to right
    # characters the check does not know
    ("e", 2, unknown("e")),
    ("P", 8, unknown("P")),
    ("n", 8, unknown("n")),
    ("F", 8, unknown("F")),
    ("\tf", 4, unknown("\t")),
    ("f}", 4, unknown("}")),
    ("{f", 4, unknown("{")),
    ("Zf", 8, mismatch("'complex float'")),
    ("Zd", 16, mismatch("'complex double'")),
    ("Zg", 32, mismatch("'complex long double'")),
    ("Zx", 8, UNEXPECTED_Z),
    ("Z", 8, UNEXPECTED_Z),
    ("ZZf", 8, UNEXPECTED_Z),
    ("Tf", 4, EXPECTED_BRACE),
    ("T", 4, EXPECTED_BRACE),
    # one item of another type
    ("?", 1, mismatch("'bool'")),
    ("c", 1, mismatch("'char'")),
    ("b", 1, mismatch("'signed char'")),
    ("B", 1, mismatch("'unsigned char'")),
    ("h", 2, mismatch("'short'")),
    ("H", 2, mismatch("'unsigned short'")),
    ("i", 4, mismatch("'int'")),
    ("I", 4, mismatch("'unsigned int'")),
    ("l", 8, mismatch("'long'")),
    ("=l", 4, mismatch("'long'")),
    ("L", 8, mismatch("'unsigned long'")),
    ("q", 8, mismatch("'long long'")),
    ("Q", 8, mismatch("'unsigned long long'")),
    ("d", 8, mismatch("'double'")),
    ("T{d:x:}", 8, mismatch("'double'")),
    ("g", 16, mismatch("'long double'")),
    ("=g", 16, mismatch("'long double'")),  # long double has no standard size
    ("<g", 16, mismatch("'long double'")),
    ("O", 8, mismatch("Python object")),
    ("s", 1, mismatch("a string")),
    ("p", 1, mismatch("a string")),
    ("4s", 4, mismatch("a string")),
    (None, 4, mismatch("'unsigned char'")),  # no format: unsigned bytes
    # no item at all
    ("", 4, mismatch("end")),
    ("@", 4, mismatch("end")),
    ("  ", 4, mismatch("end")),
    ("=<", 4, mismatch("end")),
    (":a:", 4, mismatch("end")),
    ("T{}", 4, mismatch("end")),
    ("xxxx", 4, mismatch("end")),
    # more than one item
    ("2f", 8, excess("'float'")),
    ("ff", 8, excess("'float'")),
    ("T{f:a:f:b:}", 8, excess("'float'")),
    ("fd", 12, excess("'double'")),
    ("f T{i}", 8, excess("'int'")),
    ("2T{f}", 8, excess("'float'")),
    ("T{2f}", 8, excess("'float'")),
    ("df", 12, mismatch("'double'")),  # the first item is of another type
    # pad bytes before the item
    ("xf", 4, offset(4)),
    ("@xf", 4, offset(4)),
    ("=xf", 4, offset(1)),
    ("<xf", 4, offset(1)),
    ("^xf", 4, offset(1)),
    ("xxf", 4, offset(4)),
    ("=xxf", 4, offset(2)),
    ("3xf", 4, offset(4)),
    ("=3xf", 4, offset(3)),
    ("xxxxxf", 4, offset(8)),
    ("=xxxxxf", 4, offset(5)),
    ("=x@f", 4, offset(4)),  # the mark in force at the item decides
    ("@x=f", 4, offset(1)),
    ("T{x:pad:f}", 4, offset(4)),
    ("xd", 8, mismatch("'double'")),  # another type wins over the offset
    ("xxxxd", 8, mismatch("'double'")),
    # array dimensions
    ("(2)f", 8, "Expected 0 dimension(s), got 1"),
    ("1(2)f", 8, "Expected 0 dimension(s), got 1"),
    ("(2,3)f", 24, "Expected 0 dimension(s), got 2"),
    ("(2, 3, 4)f", 96, "Expected 0 dimension(s), got 3"),
    ("2(2)f", 16, REPEATED),
    # a field name without its closing colon: the check stops at the end of the string
    (":a", 4, UNTERMINATED),
    ("T{f:a", 4, UNTERMINATED),
]


@pytest.mark.parametrize("fmt, itemsize, message", FORMATS, ids=[repr(f[0]) for f in FORMATS])
@pytest.mark.parametrize("argument", ["planes1", "kernel"])
def test_format(raw_exporter, argument, fmt, itemsize, message):
    shape = (3,) if argument == "kernel" else (1, 8, 8)
    exporter = raw_exporter(shape, format=fmt, itemsize=itemsize)
    references = sys.getrefcount(exporter)
    if message is None:
        call(**{argument: exporter})
    else:
        with pytest.raises(ValueError, match=exact(message)):
            call(**{argument: exporter})
    assert exporter.requests == [READONLY_REQUEST]
    assert sys.getrefcount(exporter) == references  # the buffer was given back


@pytest.mark.parametrize(
    "fmt, message",
    [
        ("f", None), ("=f", None), ("<f", None), ("1f", None),
        (">f", BIG_ENDIAN), ("!f", BIG_ENDIAN), ("e", unknown("e")),
        ("l", mismatch("'long'")), ("2f", excess("'float'")), ("ff", excess("'float'")),
        ("xf", offset(4)), ("=xf", offset(1)), ("d", mismatch("'double'")), ("?", mismatch("'bool'")),
    ],
)
def test_format_from_testbuffer(fmt, message):
    _testbuffer = pytest.importorskip("_testbuffer")
    items = struct.unpack(fmt, bytes(struct.calcsize(fmt)))
    item = items[0] if len(items) == 1 else items
    exporter = _testbuffer.ndarray([item] * 64, shape=[1, 8, 8], format=fmt)
    if message is None:
        call(planes1=exporter)
    else:
        with pytest.raises(ValueError, match=exact(message)):
            call(planes1=exporter)


def test_checks_run_in_order_rank_format_item_size_layout(raw_exporter):
    cases = [
        (dict(shape=(8, 8), format="d", itemsize=8), rank(3, 2)),
        (dict(shape=(1, 8, 8), format="d", itemsize=4), mismatch("'double'")),
        (dict(shape=(1, 8, 8), strides=(512, 64, 16), itemsize=8), item_size(8)),
        (dict(shape=(1, 8, 8), strides=(256, 64, 8)), SAME_DIMENSION),
    ]
    for record, message in cases:
        with pytest.raises(ValueError, match=exact(message)):
            call(planes1=raw_exporter(**record))


# --- layout ----------------------------------------------------------------------------------

LAYOUTS = [
    # last dimension not contiguous, or an outer stride smaller than an item
    ((1, 8, 8), (256, 32, 8), None, SAME_DIMENSION),
    ((1, 8, 8), (256, 32, -4), None, SAME_DIMENSION),
    ((1, 8, 8), (256, 32, 0), None, SAME_DIMENSION),
    ((2, 8, 8), (2, 32, 4), None, SAME_DIMENSION),
    ((2, 8, 8), (-3, 32, 4), None, SAME_DIMENSION),
    ((2, 8, 8), (256, 4, 32), None, SAME_DIMENSION),  # transposed
    # every stride large enough, but not row-major
    ((2, 8, 8), (512, 32, 4), None, NOT_C),
    ((2, 8, 8), (256, 64, 4), None, NOT_C),
    ((2, 8, 8), (-256, 32, 4), None, NOT_C),
    ((2, 8, 8), (256, -32, 4), None, NOT_C),
    ((2, 8, 8), (4, 8, 4), None, NOT_C),
    # sub-offsets
    ((1, 8, 8), (256, 32, 4), (-1, 0, -1), indirect(1)),
    ((1, 8, 8), (256, 32, 4), (0, -1, -1), indirect(0)),
    ((1, 8, 8), (256, 32, 8), (0, -1, -1), indirect(0)),
    ((1, 8, 8), (256, 32, 8), (-1, -1, -1), SAME_DIMENSION),
    ((1, 8, 8), None, (-1, -1, -1), NO_STRIDES),
    ((1, 1, 1), None, (-1, -1, 5), indirect(2)),
    # a buffer without a byte: no layout check at all (the window check then refuses)
    ((2, 0, 8), (7, -1, 3), None, too_small(0, 8, 3)),
    ((2, 8, 0), (1, 2, 3), (0, 0, 0), too_small(8, 0, 3)),
]


@pytest.mark.parametrize("shape, strides, suboffsets, message", LAYOUTS)
def test_layout_refused(raw_exporter, shape, strides, suboffsets, message):
    exporter = raw_exporter(shape, strides=strides, suboffsets=suboffsets)
    references = sys.getrefcount(exporter)
    with pytest.raises(ValueError, match=exact(message)):
        call(planes1=exporter, planes2=np.zeros(shape, np.float32))
    assert exporter.acquired == 1
    assert sys.getrefcount(exporter) == references


@pytest.mark.parametrize(
    "shape, strides, suboffsets, taps",
    [
        ((1, 8, 8), (256, 32, 4), None, 3),
        ((1, 8, 8), None, None, 3),  # no strides: row-major is implied
        ((1, 8, 8), (12345, 32, 4), None, 3),  # extent 1 may carry any stride
        ((1, 8, 8), (-7, 32, 4), (-1, -1, -1), 3),
        ((3, 1, 8), (32, 999, 4), None, 1),
        ((2, 8, 1), (32, 4, -5), None, 1),
        ((0, 8, 8), (1, 3, 5), (0, 0, 0), 3),  # no byte: nothing is checked
    ],
)
def test_layout_accepted(raw_exporter, shape, strides, suboffsets, taps):
    array = planes(shape, seed=3)
    kernel = np.full(taps, 1 / taps, np.float32)
    exporter = raw_exporter(shape, strides=strides, suboffsets=suboffsets, array=array)
    references = sys.getrefcount(exporter)
    expected = ssim_plane_sums(array, array[::-1].copy(), kernel, 0.01, 0.03, 1)
    got = ssim_plane_sums(exporter, array[::-1].copy(), kernel, 0.01, 0.03, 1)
    assert_same_result(got, expected)
    assert got[0].shape == (shape[0],)
    assert exporter.acquired == 1
    assert sys.getrefcount(exporter) == references


def test_kernel_of_one_tap_with_any_stride(raw_exporter):
    kernel = np.ones(1, np.float32)
    exporter = raw_exporter((1,), strides=(1000,), array=kernel)
    assert_same_result(call(kernel=exporter), call(kernel=kernel))
    layout = raw_exporter((3,), strides=(8,), array=np.ones(6, np.float32))
    with pytest.raises(ValueError, match=exact(SAME_DIMENSION)):
        call(kernel=layout)


def test_testbuffer_layouts():
    _testbuffer = pytest.importorskip("_testbuffer")
    values = planes(seed=4)
    items = values.ravel().tolist()
    # extent 1 with an arbitrary stride, from a real exporter
    odd = _testbuffer.ndarray(items, shape=[1, 8, 8], strides=[4000, 32, 4], format="f")
    assert_same_result(call(planes1=odd, planes2=values), call(planes1=values, planes2=values))
    # no element at all, with strides that no array of elements could have
    empty = _testbuffer.ndarray([0.0], shape=[0, 8, 8], strides=[4, 12, 8], format="f")
    result = ssim_plane_sums(empty, np.zeros((0, 8, 8), np.float32), KERNEL, 0.01, 0.03, 1)
    assert result[0].shape == result[1].shape == (0,)


@pytest.mark.parametrize(
    "make",
    [
        lambda tb, items: tb.ndarray(items, shape=[1, 8, 8], format="f", flags=tb.ND_PIL),
        lambda tb, items: tb.ndarray(items, shape=[1, 8, 8], format="f", flags=tb.ND_GETBUF_FAIL),
        lambda tb, items: tb.ndarray(items + items, shape=[1, 8, 8], strides=[512, 64, 8], format="f"),
        lambda tb, items: tb.ndarray(items, shape=[1, 8, 8], format="f", flags=tb.ND_FORTRAN),
    ],
    ids=["suboffsets", "getbuf-fail", "strided", "fortran"],
)
def test_testbuffer_refuses_itself(refusal_of, make):
    _testbuffer = pytest.importorskip("_testbuffer")
    exporter = make(_testbuffer, [0.0] * 64)
    expected = refusal_of(exporter, READONLY_REQUEST)
    assert expected is not None
    with pytest.raises(type(expected), match=exact(str(expected))):
        call(planes1=exporter)
