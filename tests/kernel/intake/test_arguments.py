"""Argument intake of ssim_plane_sums: binding by position and keyword, the conversion of c1,
c2 and num_threads, the order in which arguments are converted, and what a failed intake
leaves behind."""

import math
import subprocess
import sys
import textwrap
import traceback
import warnings
from fractions import Fraction

import numpy as np
import pytest

from support.refusals import exact, mismatch, rank
from vorlane.dense.structural._kernel import _ssim_kernels

ssim_plane_sums = _ssim_kernels.ssim_plane_sums
FULL_NAME = "vorlane.dense.structural._kernel._ssim_kernels.ssim_plane_sums"
SOURCE_FILE = "vorlane/dense/structural/_kernel/_ssim_kernels"
NAMES = ("planes1", "planes2", "kernel", "c1", "c2", "num_threads")

# All-zero 8x8 planes under a 3-tap window: every lum and cs is exactly 1 for nonzero
# constants, so both sums are the 6 x 6 output pixels.
OUT_PIXELS = 36.0



def count_error(given):
    return f"ssim_plane_sums() takes exactly 6 positional arguments ({given} given)"


def valid_args():
    planes = np.zeros((1, 8, 8), np.float32)
    return [planes, planes.copy(), np.ones(3, np.float32), 0.01, 0.03, 1]


def call_with(**replaced):
    args = valid_args()
    for name, value in replaced.items():
        args[NAMES.index(name)] = value
    return ssim_plane_sums(*args)


class Sentinel(Exception):
    pass


def converted_thread_count(monkeypatch, recording_numpy, value):
    """num_threads as intake converted it: the first extent of prod_arr, whose allocation
    (the fourth) is made to fail so that no array of that size is ever made."""
    rec = recording_numpy(fail_at=3, error=Sentinel())
    monkeypatch.setattr(_ssim_kernels, "np", rec)
    with pytest.raises(Sentinel):
        call_with(num_threads=value)
    return rec.calls[3][0][0][0]


# --- binding -------------------------------------------------------------------------------


@pytest.mark.parametrize("n_positional", range(7))
@pytest.mark.parametrize("keyword_order", [1, -1], ids=["declared", "reversed"])
def test_positional_and_keyword_mixes_bind_the_same_values(n_positional, keyword_order):
    args = valid_args()
    args[0] = np.arange(64, dtype=np.float32).reshape(1, 8, 8)
    expected = ssim_plane_sums(*args)
    keywords = dict(list(zip(NAMES, args))[n_positional:][::keyword_order])
    got = ssim_plane_sums(*args[:n_positional], **keywords)
    np.testing.assert_array_equal(got[0], expected[0])
    np.testing.assert_array_equal(got[1], expected[1])


@pytest.mark.parametrize(
    "n_positional, keywords, reported",
    [
        (5, [], 5),
        (0, [], 0),
        (1, [], 1),
        (7, [], 7),
        (7, ["num_threads"], 7),
        (7, ["bogus"], 7),  # with seven positionals, keywords are not looked at
        (2, ["kernel", "num_threads", "c1"], 4),  # c2, position 4, is the first unbound
        (0, ["planes2", "kernel", "c1", "c2", "num_threads"], 0),
        (3, ["c2", "num_threads"], 3),
        (0, ["num_threads"], 0),
    ],
)
def test_count_error(n_positional, keywords, reported):
    args = valid_args() + [None]
    given = {name: args[NAMES.index(name)] if name in NAMES else 1 for name in keywords}
    with pytest.raises(TypeError, match=exact(count_error(reported))):
        ssim_plane_sums(*args[:n_positional], **given)


def test_empty_keyword_set_counts_as_no_keywords():
    _testcapi = pytest.importorskip("_testcapi")
    args = tuple(valid_args())
    with pytest.raises(TypeError, match=exact(count_error(5))):
        _testcapi.pyobject_vectorcall(ssim_plane_sums, args[:5], ())
    result = _testcapi.pyobject_vectorcall(ssim_plane_sums, args, ())
    np.testing.assert_array_equal(result[1], [OUT_PIXELS])


@pytest.mark.parametrize(
    "n_positional, keywords, message",
    [
        (6, ["planes1"], "ssim_plane_sums() got multiple values for keyword argument 'planes1'"),
        # A keyword error comes before any missing parameter is looked for.
        (2, ["planes1"], "ssim_plane_sums() got multiple values for keyword argument 'planes1'"),
        (5, ["threads"], "ssim_plane_sums() got an unexpected keyword argument 'threads'"),
        (0, ["zeta", "alpha"], "ssim_plane_sums() got an unexpected keyword argument 'zeta'"),
        (0, ["alpha", "zeta"], "ssim_plane_sums() got an unexpected keyword argument 'alpha'"),
        (3, ["bogus", "planes1"], "ssim_plane_sums() got an unexpected keyword argument 'bogus'"),
        (3, ["planes1", "bogus"], "ssim_plane_sums() got multiple values for keyword argument 'planes1'"),
        # Keywords that bind are passed over; the first failing one decides.
        (3, ["c1", "c2", "Planes1"], "ssim_plane_sums() got an unexpected keyword argument 'Planes1'"),
    ],
)
def test_keyword_errors_in_callers_order(n_positional, keywords, message):
    args = valid_args()
    given = {name: args[NAMES.index(name)] if name in NAMES else 1 for name in keywords}
    with pytest.raises(TypeError, match=exact(message)):
        ssim_plane_sums(*args[:n_positional], **given)


class Name(str):
    pass


def test_keyword_names_of_a_str_subtype():
    args = valid_args()
    result = ssim_plane_sums(*args[:5], **{Name("num_threads"): 1})
    np.testing.assert_array_equal(result[0], [OUT_PIXELS])
    with pytest.raises(TypeError, match=exact("ssim_plane_sums() got an unexpected keyword argument 'threads'")):
        ssim_plane_sums(*args[:5], **{Name("threads"): 1})


@pytest.mark.parametrize(
    "n_positional, kwnames, message",
    [
        (5, (5,), "ssim_plane_sums() keywords must be strings"),
        (6, (b"c1",), "ssim_plane_sums() keywords must be strings"),
        (4, ("c2", None), "ssim_plane_sums() keywords must be strings"),
        (3, (1.5, "bogus"), "ssim_plane_sums() keywords must be strings"),
        (3, ("bogus", 1.5), "ssim_plane_sums() got an unexpected keyword argument 'bogus'"),
        (0, (0,), "ssim_plane_sums() keywords must be strings"),  # before the missing parameters
    ],
)
def test_keyword_names_that_are_not_strings(n_positional, kwnames, message):
    # Python's call syntax refuses such names itself before any function runs; a C caller of
    # the vectorcall protocol can still pass them, as this helper of CPython's test suite does.
    _testcapi = pytest.importorskip("_testcapi")
    args = tuple(valid_args()[:n_positional]) + (1,) * len(kwnames)
    with pytest.raises(TypeError, match=exact(message)):
        _testcapi.pyobject_vectorcall(ssim_plane_sums, args, kwnames)


# --- conversion of c1 and c2 ---------------------------------------------------------------


class FloatLike:
    def __init__(self, value):
        self.value = value

    def __float__(self):
        return self.value


class IndexOnly:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


NAN = math.nan


@pytest.mark.parametrize(
    "c1, c2, sums",
    [
        (0.01, 0.03, (OUT_PIXELS, OUT_PIXELS)),
        (-1.0, -1.0, (OUT_PIXELS, OUT_PIXELS)),  # -1.0 is a value, not an error
        (FloatLike(-1.0), 0.03, (OUT_PIXELS, OUT_PIXELS)),
        (1, Fraction(1, 3), (OUT_PIXELS, OUT_PIXELS)),
        (IndexOnly(2), np.float32(0.5), (OUT_PIXELS, OUT_PIXELS)),
        # 1e40 becomes +inf in single precision, and inf / inf is NaN; in double it would be 1.
        (1e40, 0.03, (NAN, OUT_PIXELS)),
        (0.01, -1e40, (NAN, NAN)),
        # 1e-50 rounds to 0 in single precision, so 0 / 0.
        (1e-50, 0.03, (NAN, OUT_PIXELS)),
        (NAN, 0.03, (NAN, OUT_PIXELS)),
        (0.0, 0.0, (NAN, NAN)),
    ],
)
def test_constants_are_narrowed_to_single_precision(c1, c2, sums):
    result = call_with(c1=c1, c2=c2)
    np.testing.assert_array_equal(result[0], [sums[0]])
    np.testing.assert_array_equal(result[1], [sums[1]])


class FloatRaises:
    def __float__(self):
        raise LookupError("no float here")


@pytest.mark.parametrize("name", ["c1", "c2"])
@pytest.mark.parametrize("value", ["0.5", b"0.5", [0.5], FloatLike("0.5"), FloatRaises()])
def test_constant_that_does_not_convert(name, value):
    # The interpreter's PyFloat_AsDouble, called through CPython's test helper, is the oracle.
    _testlimitedcapi = pytest.importorskip("_testlimitedcapi")
    with pytest.raises(Exception) as expected:
        _testlimitedcapi.float_asdouble(value)
    with pytest.raises(type(expected.value), match=exact(str(expected.value))):
        call_with(**{name: value})


# --- conversion of num_threads -------------------------------------------------------------


class IntSub(int):
    def __int__(self):
        return 99

    def __index__(self):
        return 99


class IntLike:
    def __init__(self, value):
        self.value = value

    def __int__(self):
        return self.value


class IntRaises:
    def __int__(self):
        raise LookupError("no int here")


@pytest.mark.parametrize(
    "value, expected",
    [
        (7, 7),
        (True, 1),
        (2.9, 2),  # float's own __int__
        (-2.9, -2),
        (IntSub(3), 3),  # an int subtype is read directly, its methods are not called
        (IntLike(5), 5),
        (np.int64(4), 4),
        (Fraction(7, 2), 3),
        (-1, -1),
        (IntLike(-1), -1),
        (-3, -3),
        (2**31 - 1, 2**31 - 1),
        (-(2**31), -(2**31)),
    ],
)
def test_thread_count_conversion(monkeypatch, recording_numpy, value, expected):
    got = converted_thread_count(monkeypatch, recording_numpy, value)
    assert type(got) is int and got == expected


SUBCLASS_TEXT = (
    "__int__ returned non-int (type {}).  The ability to return an instance of a strict subclass of int is "
    "deprecated, and may be removed in a future version of Python."
)


@pytest.mark.parametrize(
    "value, error, message",
    [
        (IndexOnly(1), TypeError, "an integer is required"),
        ("2", TypeError, "an integer is required"),
        (None, TypeError, "an integer is required"),
        (object(), TypeError, "an integer is required"),
        (IntLike("2"), TypeError, "__int__ returned non-int (type str)"),
        (IntLike(2.0), TypeError, "__int__ returned non-int (type float)"),
        (IntLike(IntSub(2)), DeprecationWarning, SUBCLASS_TEXT.format("IntSub")),
        (IntLike(True), DeprecationWarning, SUBCLASS_TEXT.format("bool")),
        (2**31, OverflowError, "value too large to convert to int"),
        (-(2**31) - 1, OverflowError, "value too large to convert to int"),
        (2**60 - 1, OverflowError, "value too large to convert to int"),
        (-(2**60) + 1, OverflowError, "value too large to convert to int"),
        (IntLike(2**40), OverflowError, "value too large to convert to int"),
    ],
)
def test_thread_count_refused(value, error, message):
    # pytest turns warnings into errors, so the deprecation fails the call.
    with pytest.raises(error, match=exact(message)):
        call_with(num_threads=value)


@pytest.mark.parametrize("value", [2**60, -(2**60), 2**70, -(2**70), 2**200, IntLike(2**64)])
def test_huge_thread_count_gets_the_interpreters_own_overflow(value):
    _testlimitedcapi = pytest.importorskip("_testlimitedcapi")
    plain = int(value)
    with pytest.raises(OverflowError) as expected:
        _testlimitedcapi.PyLong_AsInt(plain)
    with pytest.raises(OverflowError, match=exact(str(expected.value))):
        call_with(num_threads=value)


@pytest.mark.parametrize("returned, name, expected", [(IntSub(3), "IntSub", 3), (True, "bool", 1)])
def test_int_subtype_from_int_is_used_after_the_warning(monkeypatch, recording_numpy, returned, name, expected):
    with warnings.catch_warnings():
        warnings.simplefilter("always")
        with pytest.warns(DeprecationWarning, match=exact(SUBCLASS_TEXT.format(name))) as record:
            got = converted_thread_count(monkeypatch, recording_numpy, IntLike(returned))
    assert len(record) == 1
    assert got == expected


@pytest.mark.parametrize("value", [IntRaises(), NAN, math.inf])
def test_thread_count_whose_int_raises(value):
    with pytest.raises(Exception) as expected:
        type(value).__int__(value)
    with pytest.raises(type(expected.value), match=exact(str(expected.value))):
        call_with(num_threads=value)


def test_exception_of_argument_code_propagates_as_raised():
    raised = LookupError("mine")

    class Raises:
        def __float__(self):
            raise raised

        def __int__(self):
            raise raised

    for name in ("c1", "c2", "num_threads"):
        with pytest.raises(LookupError) as info:
            call_with(**{name: Raises()})
        assert info.value is raised
        assert info.value.__traceback__ is not None


# --- order of conversion and what a failed intake leaves ------------------------------------


@pytest.mark.parametrize(
    "bad, error, message",
    [
        ({"planes1": np.zeros((8, 8), np.float32), "num_threads": "x"}, ValueError,
         rank(3, 2)),
        ({"planes1": None, "c1": "x"}, TypeError, "must be real number, not str"),
        ({"planes2": np.zeros((1, 8, 8)), "kernel": np.ones((1, 3), np.float32), "c1": "x"}, ValueError,
         mismatch("'double'")),
        ({"kernel": [1.0, 2.0, 1.0], "c1": "x"}, TypeError, "a bytes-like object is required, not 'list'"),
        ({"planes1": None, "planes2": None, "kernel": None, "c1": b"x", "c2": "y"}, TypeError,
         "must be real number, not bytes"),
        ({"c2": "y", "num_threads": "z"}, TypeError, "must be real number, not str"),
        ({"planes1": None, "kernel": None, "num_threads": "z"}, TypeError, "an integer is required"),
    ],
)
def test_first_bad_argument_in_declaration_order_decides(bad, error, message):
    with pytest.raises(error, match=exact(message)):
        call_with(**bad)


class FloatProbe:
    def __init__(self):
        self.calls = 0

    def __float__(self):
        self.calls += 1
        return 0.5


class IntProbe:
    def __init__(self):
        self.calls = 0

    def __int__(self):
        self.calls += 1
        return 1


BAD_VALUES = {
    "planes1": np.zeros((8, 8), np.float32),
    "planes2": np.zeros((1, 8, 8), np.float64),
    "kernel": [1.0, 1.0, 1.0],
    "c1": "x",
    "c2": FloatRaises(),
    "num_threads": IntLike(IntSub(1)),  # the deprecation warning, raised as an error
}


@pytest.mark.parametrize("failing", NAMES)
def test_intake_failure_runs_later_arguments_code_never_and_gives_every_buffer_back(
    counting_exporter, failing
):
    planes = np.zeros((1, 8, 8), np.float32)
    probes = [counting_exporter(planes), counting_exporter(planes), counting_exporter(np.ones(3, np.float32)),
              FloatProbe(), FloatProbe(), IntProbe()]
    args = list(probes)
    position = NAMES.index(failing)
    args[position] = BAD_VALUES[failing]
    with pytest.raises((ValueError, TypeError, LookupError, DeprecationWarning)):
        ssim_plane_sums(*args)
    for i, probe in enumerate(probes):
        touched = probe.acquired if i < 3 else probe.calls
        assert touched == (1 if i < position else 0), NAMES[i]
        if i < 3:
            assert probe.released == probe.acquired, NAMES[i]


@pytest.mark.parametrize(
    "call",
    [
        lambda a: ssim_plane_sums(*a[:5]),
        lambda a: ssim_plane_sums(*a, planes1=a[0]),
        lambda a: ssim_plane_sums(*a[:5], threads=1),
    ],
    ids=["count", "multiple", "unexpected"],
)
def test_binding_failure_takes_no_buffer(counting_exporter, call):
    exporters = [counting_exporter(np.zeros((1, 8, 8), np.float32)) for _ in range(2)]
    args = exporters + valid_args()[2:]
    with pytest.raises(TypeError):
        call(args)
    assert [e.acquired for e in exporters] == [0, 0]


@pytest.mark.parametrize(
    "replaced, innermost",
    [
        ({"planes1": np.zeros((8, 8), np.float32)}, True),
        ({"c2": "x"}, True),  # raised inside the interpreter's float conversion
        ({"num_threads": 2**31}, True),
        ({"num_threads": IntRaises()}, False),  # raised by the argument's own code
        ({"planes2": np.zeros((1, 8, 9), np.float32)}, True),
    ],
)
def test_failure_adds_the_functions_traceback_entry(replaced, innermost):
    with pytest.raises(Exception) as info:
        call_with(**replaced)
    entries = traceback.extract_tb(info.value.__traceback__)
    ours = [e for e in entries if e.name == FULL_NAME]
    assert len(ours) == 1
    assert ours[0].filename == SOURCE_FILE
    assert (entries[-1].name == FULL_NAME) == innermost


def test_intake_and_checks_touch_no_array_element(tmp_path):
    # Planes of 2**30 elements on memory that cannot be read: any copy or scan of an element
    # during intake or the geometry checks would kill the process.
    script = textwrap.dedent(
        """
        import mmap
        import numpy as np
        from vorlane.dense.structural._kernel._ssim_kernels import ssim_plane_sums
        m = mmap.mmap(-1, 1 << 32, flags=mmap.MAP_PRIVATE | mmap.MAP_ANONYMOUS, prot=0)
        planes = np.frombuffer(m, dtype=np.float32).reshape(1, 1 << 15, 1 << 15)
        kernel = np.ones(7, np.float32)
        cases = [
            (planes, planes, kernel, "x", 0.1, 1),
            (planes, planes, kernel, 0.1, 0.1, "x"),
            (planes, planes.reshape(2, 1 << 14, 1 << 15), kernel, 0.1, 0.1, 1),
            (planes, planes, kernel[:0], 0.1, 0.1, 1),
        ]
        for case in cases:
            try:
                ssim_plane_sums(*case)
            except (TypeError, ValueError) as e:
                print(type(e).__name__)
        """
    )
    done = subprocess.run([sys.executable, "-P", "-c", script], capture_output=True, text=True, cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == ["TypeError", "TypeError", "ValueError", "ValueError"]
