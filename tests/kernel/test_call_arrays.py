"""The middle and end of a ssim_plane_sums call: the geometry checks, the seven arrays it
allocates through the module's `np`, the result tuple, and that nothing stays held or leaks
after a call, successful or not."""

import builtins
import gc
import json
import os
import subprocess
import sys
import textwrap
import tracemalloc
import types

import numpy as np
import pytest

from support.refusals import different_shapes, exact, mismatch, rank, too_small
from vorlane.dense.structural._kernel import _ssim_kernels

ssim_plane_sums = _ssim_kernels.ssim_plane_sums

# The buffer request of the writable kinds: PyBUF_C_CONTIGUOUS | PyBUF_FORMAT | PyBUF_WRITABLE.
WRITABLE_REQUEST = 61



def zeros(*shape):
    return np.zeros(shape, np.float32)


def kernel(taps):
    return np.full(taps, 1 / max(taps, 1), np.float32)


class Sentinel(Exception):
    pass


# --- geometry checks -------------------------------------------------------------------------

@pytest.mark.parametrize(
    "shape1, shape2, taps",
    [
        ((2, 64, 64), (2, 64, 32), 7),
        ((3, 32, 32), (2, 32, 32), 7),  # the first extent alone differs
        ((2, 32, 31), (2, 31, 32), 7),
        ((2, 3, 3), (1, 3, 3), 7),  # the shape check comes before the window check
    ],
)
def test_shape_message(shape1, shape2, taps):
    with pytest.raises(ValueError, match=exact(
            different_shapes(shape1, shape2))):
        ssim_plane_sums(zeros(*shape1), zeros(*shape2), kernel(taps), 0.01, 0.03, 1)


def test_shape_message_with_extents_beyond_32_bits(raw_exporter):
    # The exporter describes 2**33 floats over a few bytes; nothing reads them.
    huge = raw_exporter((1, 8, 2**33), array=np.zeros(8, np.uint8))
    with pytest.raises(ValueError, match=exact(
            different_shapes((1, 8, 8589934592), (1, 8, 8)))):
        ssim_plane_sums(huge, zeros(1, 8, 8), kernel(3), 0.01, 0.03, 1)


@pytest.mark.parametrize(
    "shape, taps, message",
    [
        ((2, 6, 10), 7, too_small(6, 10, 7)),
        ((2, 10, 6), 7, too_small(10, 6, 7)),
        ((1, 64, 64), 0, too_small(64, 64, 0)),
        ((0, 3, 16), 7, too_small(3, 16, 7)),
        ((1, 0, 0), 1, too_small(0, 0, 1)),
        ((1, 11, 11), 12, too_small(11, 11, 12)),
    ],
)
def test_window_message(shape, taps, message):
    with pytest.raises(ValueError, match=exact(message)):
        ssim_plane_sums(zeros(*shape), zeros(*shape), kernel(taps), 0.01, 0.03, 1)


@pytest.mark.parametrize(
    "planes1, planes2, window, message",
    [
        (None, zeros(2, 64, 64), kernel(7),
         different_shapes((0, 0, 0), (2, 64, 64))),
        (zeros(2, 64, 64), None, kernel(7),
         different_shapes((2, 64, 64), (0, 0, 0))),
        (None, None, kernel(5), too_small(0, 0, 5)),
        (zeros(1, 64, 64), zeros(1, 64, 64), None, too_small(64, 64, 0)),
        (None, None, None, too_small(0, 0, 0)),
    ],
)
def test_none_arguments_fail_the_geometry_checks(planes1, planes2, window, message):
    with pytest.raises(ValueError, match=exact(message)):
        ssim_plane_sums(planes1, planes2, window, 0.01, 0.03, 1)


def test_geometry_is_checked_before_np_is_used(monkeypatch):
    monkeypatch.delattr(_ssim_kernels, "np")
    with pytest.raises(ValueError, match="^planes1 and planes2 must have the same shape"):
        ssim_plane_sums(zeros(2, 64, 64), zeros(2, 64, 32), kernel(7), 0.01, 0.03, 1)
    with pytest.raises(ValueError, match="^Planes of size 6x10 are smaller"):
        ssim_plane_sums(zeros(2, 6, 10), zeros(2, 6, 10), kernel(7), 0.01, 0.03, 1)
    with pytest.raises(NameError, match=exact("name 'np' is not defined")):
        ssim_plane_sums(zeros(2, 16, 16), zeros(2, 16, 16), kernel(7), 0.01, 0.03, 1)


# --- the seven arrays ------------------------------------------------------------------------


def expected_allocations(n_planes, height, width, taps, slots):
    out_h, out_w = height - taps + 1, width - taps + 1
    return [
        ((n_planes,), np.float64),
        ((n_planes,), np.float64),
        (((height, 5, out_w),), np.float32),
        (((slots, 3, width),), np.float32),
        (((slots, 5, out_w),), np.float32),
        ((out_h,), np.float64),
        ((out_h,), np.float64),
    ]


def assert_allocations(calls, expected):
    assert len(calls) == len(expected)
    for (args, kwargs), (shape_args, dtype) in zip(calls, expected):
        assert args == shape_args
        shape = args[0]
        if isinstance(shape, tuple):
            assert len(shape) == 3 and all(type(extent) is int for extent in shape)
        else:
            assert type(shape) is int  # a plain int, not a 1-tuple
        assert list(kwargs) == ["dtype"] and kwargs["dtype"] is dtype


@pytest.mark.parametrize(
    "n_planes, height, width, taps, num_threads",
    [
        (2, 10, 12, 3, 4),
        (1, 7, 7, 7, 1),  # the window as large as the planes: out_h = out_w = 1
        (3, 9, 20, 1, 2),
        (0, 16, 16, 7, 3),  # no plane pairs
        (1, 12, 8, 5, 64),  # more slots than rows
    ],
)
def test_allocations(monkeypatch, recording_numpy, n_planes, height, width, taps, num_threads):
    rec = recording_numpy()
    monkeypatch.setattr(_ssim_kernels, "np", rec)
    result = ssim_plane_sums(zeros(n_planes, height, width), zeros(n_planes, height, width),
                             kernel(taps), 0.01, 0.03, num_threads)
    assert_allocations(rec.calls, expected_allocations(n_planes, height, width, taps, num_threads))
    # np is looked up afresh for `empty` and for the dtype of every array, in that order.
    assert rec.lookups == ["empty", "float64"] * 2 + ["empty", "float32"] * 3 + ["empty", "float64"] * 2
    # The result holds the first two arrays themselves; the five work arrays are gone.
    assert result[0] is rec.made[0]() and result[1] is rec.made[1]()
    assert rec.alive() == [0, 1]
    # All-zero planes: every lum and cs is 1, so each sum is the number of output pixels.
    pixels = (height - taps + 1) * (width - taps + 1)
    np.testing.assert_array_equal(result[0], [pixels] * n_planes)
    np.testing.assert_array_equal(result[1], [pixels] * n_planes)
    del result
    assert rec.alive() == []


def test_no_plane_pairs_returns_two_empty_float64_arrays():
    result = ssim_plane_sums(zeros(0, 16, 16), zeros(0, 16, 16), kernel(7), 0.01, 0.03, 1)
    assert type(result) is tuple and len(result) == 2
    for array in result:
        assert type(array) is np.ndarray and array.dtype == np.float64 and array.shape == (0,)
    assert result[0] is not result[1]


def test_result_arrays():
    rng = np.random.default_rng(5)
    planes1 = rng.random((3, 16, 16), dtype=np.float32)
    planes2 = rng.random((3, 16, 16), dtype=np.float32)
    copies = planes1.copy(), planes2.copy()
    first = ssim_plane_sums(planes1, planes2, kernel(5), 0.01, 0.03, 2)
    second = ssim_plane_sums(planes1, planes2, kernel(5), 0.01, 0.03, 2)
    control = (np.empty(3), np.empty(3))
    assert type(first) is tuple and len(first) == 2
    # The tuple is the only holder of each result array.
    assert sys.getrefcount(first[0]) == sys.getrefcount(control[0])
    assert sys.getrefcount(first[1]) == sys.getrefcount(control[1])
    arrays = list(first) + list(second)
    assert len({id(a) for a in arrays}) == 4
    for array in arrays:
        assert type(array) is np.ndarray
        assert array.dtype == np.float64 and array.shape == (3,)
        assert array.flags.c_contiguous and array.flags.writeable and array.flags.owndata
    np.testing.assert_array_equal(first[0], second[0])
    np.testing.assert_array_equal(planes1, copies[0])
    np.testing.assert_array_equal(planes2, copies[1])


def test_arrays_are_bound_to_writable_views(monkeypatch, recording_numpy, raw_exporter):
    # np.empty is made to return exporters over NumPy arrays: each is asked for a writable
    # buffer, and the plane loop writes the results through the views into their memory.
    made = []

    def exporter_over(shape, dtype):
        array = np.empty(shape, dtype)
        made.append(raw_exporter(array.shape, format="d" if dtype is np.float64 else "f",
                                 itemsize=array.itemsize, array=array, readonly=False))
        return made[-1]

    rec = recording_numpy(make={i: exporter_over for i in range(7)})
    monkeypatch.setattr(_ssim_kernels, "np", rec)
    planes = np.random.default_rng(6).random((2, 9, 9), dtype=np.float32)
    result = ssim_plane_sums(planes, planes[::-1].copy(), kernel(3), 0.01, 0.03, 2)
    assert result[0] is made[0] and result[1] is made[1]
    assert [e.requests for e in made] == [[WRITABLE_REQUEST]] * 7
    monkeypatch.undo()
    expected = ssim_plane_sums(planes, planes[::-1].copy(), kernel(3), 0.01, 0.03, 2)
    np.testing.assert_array_equal(result[0].array, expected[0])
    np.testing.assert_array_equal(result[1].array, expected[1])


def test_np_is_looked_up_in_the_module_then_the_builtins(monkeypatch, recording_numpy):
    in_builtins = recording_numpy()
    monkeypatch.delattr(_ssim_kernels, "np")
    monkeypatch.setattr(builtins, "np", in_builtins, raising=False)
    ssim_plane_sums(zeros(1, 8, 8), zeros(1, 8, 8), kernel(3), 0.01, 0.03, 1)
    assert len(in_builtins.calls) == 7
    in_module = recording_numpy()
    monkeypatch.setattr(_ssim_kernels, "np", in_module, raising=False)
    ssim_plane_sums(zeros(1, 8, 8), zeros(1, 8, 8), kernel(3), 0.01, 0.03, 1)
    assert len(in_module.calls) == 7 and len(in_builtins.calls) == 7


def test_np_rebound_takes_effect_at_the_next_call(monkeypatch, recording_numpy):
    first, second = recording_numpy(), recording_numpy()
    monkeypatch.setattr(_ssim_kernels, "np", first)
    ssim_plane_sums(zeros(1, 8, 8), zeros(1, 8, 8), kernel(3), 0.01, 0.03, 1)
    _ssim_kernels.np = second
    ssim_plane_sums(zeros(1, 8, 8), zeros(1, 8, 8), kernel(3), 0.01, 0.03, 1)
    assert len(first.calls) == len(second.calls) == 7


@pytest.mark.parametrize(
    "stand_in",
    [object(), types.SimpleNamespace(empty=np.empty), types.SimpleNamespace(float64=np.float64)],
    ids=["object", "no-dtypes", "no-empty"],
)
def test_np_rebound_to_an_unsuitable_object(monkeypatch, stand_in):
    missing = "empty" if not hasattr(stand_in, "empty") else "float64"
    with pytest.raises(AttributeError) as expected:
        getattr(stand_in, missing)
    monkeypatch.setattr(_ssim_kernels, "np", stand_in)
    with pytest.raises(AttributeError, match=exact(str(expected.value))):
        ssim_plane_sums(zeros(1, 8, 8), zeros(1, 8, 8), kernel(3), 0.01, 0.03, 1)


@pytest.mark.parametrize("fail_at", range(7))
def test_failed_allocation_frees_the_arrays_made_before(monkeypatch, recording_numpy, counting_exporter, fail_at):
    error = Sentinel()
    rec = recording_numpy(fail_at=fail_at, error=error)
    monkeypatch.setattr(_ssim_kernels, "np", rec)
    exporters = [counting_exporter(zeros(1, 8, 8)), counting_exporter(zeros(1, 8, 8)),
                 counting_exporter(kernel(3))]
    with pytest.raises(Sentinel) as info:
        ssim_plane_sums(*exporters, 0.01, 0.03, 1)
    assert info.value is error
    assert len(rec.made) == fail_at
    assert rec.alive() == []
    assert [(e.acquired, e.released) for e in exporters] == [(1, 1)] * 3


@pytest.mark.parametrize("num_threads", [-1, -3, -(2**31)])
def test_negative_thread_count_fails_at_prod_arr(monkeypatch, recording_numpy, num_threads):
    with pytest.raises(ValueError) as expected:
        np.empty((num_threads, 3, 8), dtype=np.float32)
    rec = recording_numpy()
    monkeypatch.setattr(_ssim_kernels, "np", rec)
    with pytest.raises(ValueError, match=exact(str(expected.value))):
        ssim_plane_sums(zeros(1, 8, 8), zeros(1, 8, 8), kernel(3), 0.01, 0.03, num_threads)
    assert [args[0] for args, _ in rec.calls] == [1, 1, (8, 5, 6), (num_threads, 3, 8)]
    assert len(rec.made) == 3 and rec.alive() == []


def readonly_empty(shape, dtype):
    array = np.empty(shape, dtype)
    array.flags.writeable = False
    return array


@pytest.mark.parametrize(
    "options, message",
    [
        (dict(dtypes={"float64": np.float32}), mismatch("'float'", "'double'")),
        (dict(dtypes={"float32": np.float64}), mismatch("'double'", "'float'")),
        (dict(dtypes={"float32": np.int32}), mismatch("'int'", "'float'")),
        (dict(make={2: lambda shape, dtype: np.empty(shape[:2], dtype)}),
         rank(3, 2)),
        (dict(make={6: lambda shape, dtype: np.empty((shape, 1), dtype)}),
         rank(1, 2)),
        (dict(make={4: readonly_empty}), None),  # NumPy's own refusal of write access
    ],
)
def test_allocated_array_refused_by_its_view(monkeypatch, recording_numpy, counting_exporter, refusal_of,
                                             options, message):
    rec = recording_numpy(**options)
    monkeypatch.setattr(_ssim_kernels, "np", rec)
    error = ValueError
    if message is None:
        expected = refusal_of(readonly_empty((1, 5, 6), np.float32), WRITABLE_REQUEST)
        error, message = type(expected), str(expected)
    exporters = [counting_exporter(zeros(1, 8, 8)), counting_exporter(zeros(1, 8, 8)),
                 counting_exporter(kernel(3))]
    with pytest.raises(error, match=exact(message)):
        ssim_plane_sums(*exporters, 0.01, 0.03, 1)
    assert len(rec.made) == 7  # views are bound after all seven allocations
    assert rec.alive() == []
    assert [(e.acquired, e.released) for e in exporters] == [(1, 1)] * 3


THREAD_DEFAULT_SCRIPT = textwrap.dedent(
    """
    import json
    import numpy as np
    from vorlane.dense.structural._kernel import _ssim_kernels

    class Recording:
        def __init__(self):
            self.shapes = []
        def __getattr__(self, name):
            return self.empty if name == "empty" else getattr(np, name)
        def empty(self, shape, dtype):
            self.shapes.append(shape)
            return np.empty(shape, dtype=dtype)

    rec = Recording()
    _ssim_kernels.np = rec
    planes = np.random.default_rng(7).random((2, 12, 10), dtype=np.float32)
    kernel = np.full(3, 1 / 3, np.float32)
    default = _ssim_kernels.ssim_plane_sums(planes, planes[::-1].copy(), kernel, 0.01, 0.03, 0)
    one = _ssim_kernels.ssim_plane_sums(planes, planes[::-1].copy(), kernel, 0.01, 0.03, 1)
    print(json.dumps({"prod": rec.shapes[3], "vrow": rec.shapes[4],
                      "same": default[0].tobytes() == one[0].tobytes() and default[1].tobytes() == one[1].tobytes()}))
    """
)


@pytest.mark.parametrize("omp_num_threads", ["3", None])
def test_zero_threads_sizes_the_slots_by_the_runtime_default(tmp_path, omp_num_threads):
    env = {k: v for k, v in os.environ.items() if not k.startswith(("OMP_", "GOMP_"))}
    if omp_num_threads is None:
        expected = os.process_cpu_count()
    else:
        env["OMP_NUM_THREADS"] = omp_num_threads
        expected = int(omp_num_threads)
    done = subprocess.run([sys.executable, "-P", "-c", THREAD_DEFAULT_SCRIPT], capture_output=True, text=True,
                          cwd=tmp_path, env=env)
    assert done.returncode == 0, done.stderr
    report = json.loads(done.stdout)
    assert report["prod"] == [expected, 3, 10]
    assert report["vrow"] == [expected, 5, 8]
    assert report["same"]


# A namespace in place of the module's np whose empty gives one array of another shape (one
# element less on one axis, or none at all); in a child process, since a write past such an
# array once ended the process.
WRONG_SHAPES_SCRIPT = textwrap.dedent(
    """
    import json, types
    import numpy as np
    from vorlane.dense.structural._kernel import _ssim_kernels

    planes = np.random.default_rng(0).random((2, 12, 10), dtype=np.float32)
    kernel = np.full(3, 1 / 3, np.float32)
    want = _ssim_kernels.ssim_plane_sums(planes, planes[::-1].copy(), kernel, 0.01, 0.03, 2)
    report = []
    for index in range(7):
        for kind in ("short", "empty"):
            made = []

            def empty(shape, dtype, index=index, kind=kind):
                shape = (shape,) if isinstance(shape, int) else tuple(shape)
                if len(made) == index:
                    shape = (*shape[:-1], shape[-1] - 1) if kind == "short" else tuple(0 for _ in shape)
                made.append(np.full(shape, 7, dtype))
                return made[-1]

            _ssim_kernels.np = types.SimpleNamespace(empty=empty, float32=np.float32, float64=np.float64)
            try:
                _ssim_kernels.ssim_plane_sums(planes, planes[::-1].copy(), kernel, 0.01, 0.03, 2)
                report.append([index, kind, None, []])
            except ValueError as e:
                untouched = [bool((a == 7).all()) for a in made]
                report.append([index, kind, str(e), untouched])
    _ssim_kernels.np = np
    again = _ssim_kernels.ssim_plane_sums(planes, planes[::-1].copy(), kernel, 0.01, 0.03, 2)
    print(json.dumps({"report": report, "same": [a.tobytes() == b.tobytes() for a, b in zip(want, again)]}))
    """
)


def test_arrays_of_other_shapes_from_np_are_refused_before_anything_is_written(tmp_path):
    done = subprocess.run([sys.executable, "-P", "-c", WRONG_SHAPES_SCRIPT], capture_output=True, text=True,
                          cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    got = json.loads(done.stdout)
    names = ["sum_l_cs_arr", "sum_cs_arr", "hsum_arr", "prod_arr", "vrow_arr", "row_l_cs_arr", "row_cs_arr"]
    shapes = [(2,), (2,), (12, 5, 8), (2, 3, 10), (2, 5, 8), (10,), (10,)]
    for index, kind, message, untouched in got["report"]:
        want = shapes[index]
        given = (*want[:-1], want[-1] - 1) if kind == "short" else tuple(0 for _ in want)
        assert message == (f"np.empty returned an array of shape {given!r} for {names[index]}, "
                           f"which needs shape {want!r}"), (index, kind)
        assert untouched == [True] * 7, (index, kind)
    assert got["same"] == [True, True]


# --- nothing held, nothing leaked ------------------------------------------------------------


def replace_np(monkeypatch, change):
    """The module's `np` as a case asks for it: removed where change["np"] is None, replaced
    by change["np"] otherwise; left alone where the case does not name it."""
    if "np" not in change:
        return
    if change["np"] is None:
        monkeypatch.delattr(_ssim_kernels, "np")
    else:
        monkeypatch.setattr(_ssim_kernels, "np", change["np"])


@pytest.mark.parametrize(
    "change",
    [
        {},
        {"planes2": zeros(1, 8, 9)},
        {"kernel": kernel(9)},
        {"num_threads": -2},
        {"np": None},
        {"np": types.SimpleNamespace(empty=np.empty, float64=np.float32, float32=np.float32)},
    ],
    ids=["success", "shape", "window", "prod_arr", "np-missing", "view-refused"],
)
def test_every_buffer_comes_back_after_the_views_are_bound(monkeypatch, counting_exporter, change):
    replace_np(monkeypatch, change)
    args = {"planes1": zeros(1, 8, 8), "planes2": zeros(1, 8, 8), "kernel": kernel(3), "num_threads": 1}
    args.update((k, v) for k, v in change.items() if k != "np")
    copies = {k: v.copy() for k, v in args.items() if isinstance(v, np.ndarray)}
    exporters = [counting_exporter(args[name]) for name in ("planes1", "planes2", "kernel")]
    try:
        ssim_plane_sums(*exporters, 0.01, 0.03, args["num_threads"])
    except (ValueError, NameError):
        assert change
    else:
        assert not change
    assert [(e.acquired, e.released) for e in exporters] == [(1, 1)] * 3
    for name, copy in copies.items():
        np.testing.assert_array_equal(args[name], copy)


def reference_counts(objects):
    # One function for every count, so that each is taken by the same code.
    return [sys.getrefcount(o) for o in objects]


def resident_bytes():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


class FailEvery:
    """An `np` whose `empty` fails at every `at`-th allocation of each call of seven."""

    float32, float64 = np.float32, np.float64

    def __init__(self, at):
        self.at = at
        self.count = 0

    def empty(self, shape, dtype):
        self.count += 1
        if self.count == self.at:
            self.count = 0
            raise Sentinel()
        return np.empty(shape, dtype=dtype)


class ReturnsBool:
    def __int__(self):
        return True


LEAK_SCENARIOS = {
    "success": ({}, None),
    "count": ({"extra": 1}, TypeError),
    "keyword": ({"keyword": 1}, TypeError),
    "rank": ({"planes1": zeros(8, 8)}, ValueError),
    "format": ({"kernel": np.ones(3)}, ValueError),
    "no-buffer": ({"kernel": [1.0, 1.0, 1.0]}, TypeError),
    "c1": ({"c1": "x"}, TypeError),
    "num_threads": ({"num_threads": 2**40}, OverflowError),
    "no-int": ({"num_threads": types.SimpleNamespace()}, TypeError),
    "int-subtype": ({"num_threads": ReturnsBool()}, DeprecationWarning),
    "shape": ({"planes2": zeros(1, 64, 63)}, ValueError),
    "window": ({"kernel": kernel(65)}, ValueError),
    "np-missing": ({"np": None}, NameError),
    "prod_arr": ({"num_threads": -1}, ValueError),
    "empty-fails": ({"np": FailEvery(at=6)}, Sentinel),
    "view-refused": ({"np": types.SimpleNamespace(empty=np.empty, float64=np.float64, float32=np.float64)},
                     ValueError),
}


@pytest.mark.parametrize("scenario", list(LEAK_SCENARIOS))
def test_repeated_calls_leak_nothing(monkeypatch, counting_exporter, scenario):
    change, error = LEAK_SCENARIOS[scenario]
    replace_np(monkeypatch, change)
    # Planes of 64 x 64 under a 7-tap window: each call makes about 80 KB of arrays, so a
    # leaked array, view or argument would show over the iterations far above the limits. The
    # constants are made here, not shared with other code, so that their counts can be compared.
    args = [zeros(1, 64, 64), zeros(1, 64, 64), kernel(7), float("0.01"), float("0.03"), 1]
    for name, value in change.items():
        if name in ("planes1", "planes2", "kernel", "c1", "num_threads"):
            args[["planes1", "planes2", "kernel", "c1", "c2", "num_threads"].index(name)] = value
    exporter = counting_exporter(args[0])
    args[0] = exporter
    keywords = {"bogus": 1} if "keyword" in change else {}
    if "extra" in change:
        args.append(1)
    originals = list(args)

    def run(times):
        for _ in range(times):
            try:
                ssim_plane_sums(*args, **keywords)
            except BaseException as raised:
                if error is None or type(raised) is not error:
                    raise
            else:
                assert error is None

    # Memory is measured over two runs of 1000 calls each. A leak grows in both; a one-off
    # (an interpreter table that grows once, for example) shows in one run at most.
    run(50)
    references = reference_counts(originals)
    started = not tracemalloc.is_tracing()
    if started:
        tracemalloc.start()
    try:
        traced_growth, resident_growth = [], []
        for _ in range(2):
            gc.collect()
            traced, resident = tracemalloc.get_traced_memory()[0], resident_bytes()
            run(1000)
            gc.collect()
            traced_growth.append(tracemalloc.get_traced_memory()[0] - traced)
            resident_growth.append(resident_bytes() - resident)
    finally:
        if started:
            tracemalloc.stop()
    assert reference_counts(originals) == references
    assert exporter.acquired == exporter.released
    assert min(traced_growth) < 32 * 1024, traced_growth  # under 33 bytes a call
    assert min(resident_growth) < 8 * 2**20, resident_growth
