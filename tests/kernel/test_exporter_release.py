"""Buffer exporters whose release runs code that an exception being set would stop: every
release that ssim_plane_sums makes, on its failure path and on its success path, runs with the
call's exception set aside, so the call keeps its own outcome and every exporter gets each
buffer back exactly once.

The exporters: ReleasingExporter (tests/support/raw_exporter.py), whose type's release slot is a
ctypes callback that counts the release and cannot run while an exception is set;
FailingReleaseExporter (the same file), whose every release leaves a MemoryError set; and
FailingRelease below, a Python-level exporter whose ``__release_buffer__`` raises. A release
that goes wrong could crash the interpreter, so each case runs in a child process: this file,
run as a script with the name of the case. Run without arguments, the script makes every
case in one process (tools/valgrind.sh, and the leak pass of tools/sanitize.sh).
"""

import json
import pathlib
import sys
import traceback
from collections.abc import Callable
from typing import NamedTuple

import numpy as np
import pytest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1]))  # tests/, for the child
from support.buffers import CountingExporter, RecordingNumpy  # noqa: E402
from support.raw_exporter import FailingReleaseExporter, ReleasingExporter  # noqa: E402
from support.refusals import BIG_ENDIAN, different_shapes, item_size, too_small  # noqa: E402

FULL_NAME = "vorlane.dense.structural._kernel._ssim_kernels.ssim_plane_sums"
OUR_RELEASE = "Exception ignored while vorlane.dense.structural._kernel._ssim_kernels gave a buffer back to its exporter"
PLANES1 = np.random.default_rng(1).random((2, 12, 10), dtype=np.float32)
PLANES2 = np.random.default_rng(2).random((2, 12, 10), dtype=np.float32)
KERNEL = np.array([0.25, 0.5, 0.25], np.float32)
WINDOW_11 = np.full(11, 1 / 11, np.float32)
WINDOW_TOO_LARGE = too_small(12, 10, 11)


def releasing(array, **record):
    """A ReleasingExporter of `array`'s record and contents (read-only, C order)."""
    record = dict(format=b"f", itemsize=array.itemsize, shape=array.shape, strides=array.strides,
                  data=array.tobytes()) | record
    return ReleasingExporter(**record)


def failing_release(array):
    """A FailingReleaseExporter of `array` (float32, read-only, C order)."""
    return FailingReleaseExporter(shape=array.shape, data=array.tobytes())


MADE = []  # what the np stand-in of a case has made in place of an array


def writable_releasing(shape, dtype, format=None):
    """What np.empty makes in the cases of the work arrays: a writable ReleasingExporter."""
    array = np.zeros(shape, dtype)
    made = releasing(array, format=format or (b"d" if dtype is np.float64 else b"f"), readonly=False)
    MADE.append(made)
    return made


class FailingRelease(CountingExporter):
    """A Python-level exporter whose ``__release_buffer__`` counts the release, gives the
    memory view back and then raises."""

    def __release_buffer__(self, view):
        super().__release_buffer__(view)
        raise RuntimeError("release refused")


class RaisingInt:
    def __int__(self):
        raise LookupError("no thread count")


def three_releasing(**replace):
    """planes1, planes2 and kernel as ReleasingExporters, any of them replaced."""
    made = dict(planes1=releasing(PLANES1), planes2=releasing(PLANES2), kernel=releasing(KERNEL)) | replace
    return [made["planes1"], made["planes2"], made["kernel"]]


def args(arrays, c1=0.01, c2=0.03, num_threads=2):
    return [*arrays, c1, c2, num_threads]


class SilentRefusal(ReleasingExporter):
    """Refuses every buffer request without setting an exception, as a faulty exporter might."""

    def _export(self, view, flags):
        return -1


class Case(NamedTuple):
    """`build` makes the arguments and the `np` of the call: None for NumPy, "delete" for none
    at all, or a stand-in. `outcome` is the exception's type and text, or "result" for the
    sums of the same call on PLANES1, PLANES2 and KERNEL with the constants of `args`.
    `unraisable` lists what goes to sys.unraisablehook, as (exception type, err_msg) pairs,
    "*" standing for the interpreter's own text. Every exporter among the arguments and among
    what the stand-in makes must give back the buffer it handed out, if it handed out one."""

    build: Callable[[], tuple[list, object]]
    outcome: tuple[str, str] | str
    unraisable: list[tuple[str, str]] = []


CASES = {
    "planes1 big-endian": Case(
        lambda: (args([releasing(PLANES1, format=b">f"), PLANES2, KERNEL]), None),
        ("ValueError", BIG_ENDIAN)),
    "planes2 big-endian": Case(
        lambda: (args([releasing(PLANES1), releasing(PLANES2, format=b">f"), KERNEL]), None),
        ("ValueError", BIG_ENDIAN)),
    "kernel big-endian": Case(
        lambda: (args(three_releasing(kernel=releasing(KERNEL, format=b">f"))), None),
        ("ValueError", BIG_ENDIAN)),
    "planes2 item size": Case(
        lambda: (args(three_releasing(planes2=releasing(PLANES2, format=b"T{f:a:xxxx}", itemsize=8))), None),
        ("ValueError", item_size(8))),
    "export fails without an exception": Case(
        lambda: (args(three_releasing(planes2=SilentRefusal(shape=PLANES2.shape, data=PLANES2.tobytes()))), None),
        ("SystemError", f"{FULL_NAME} failed, but its exception was lost")),
    "c1 not a number": Case(
        lambda: (args(three_releasing(), c1="0.01"), None),
        ("TypeError", "must be real number, not str")),
    "__int__ of num_threads raises": Case(
        lambda: (args(three_releasing(), num_threads=RaisingInt()), None),
        ("LookupError", "no thread count")),
    "window larger than the planes": Case(
        lambda: (args(three_releasing(kernel=releasing(WINDOW_11))), None),
        ("ValueError", WINDOW_TOO_LARGE)),
    "shapes differ": Case(
        lambda: (args(three_releasing(planes2=releasing(PLANES2[:1]))), None),
        ("ValueError", different_shapes((2, 12, 10), (1, 12, 10)))),
    "np missing": Case(
        lambda: (args(three_releasing()), "delete"),
        ("NameError", "name 'np' is not defined")),
    "first np.empty fails": Case(
        lambda: (args(three_releasing()), RecordingNumpy(fail_at=0, error=MemoryError("no sum_l_cs_arr"))),
        ("MemoryError", "no sum_l_cs_arr")),
    "np.empty fails at prod_arr": Case(
        lambda: (args(three_releasing()), RecordingNumpy(fail_at=3, error=MemoryError("no prod_arr"),
                                                         make=dict.fromkeys(range(3), writable_releasing))),
        ("MemoryError", "no prod_arr")),
    "row_l_cs_arr refused by its view": Case(
        lambda: (args(three_releasing()), RecordingNumpy(make=dict.fromkeys(range(5), writable_releasing) | {
            5: lambda shape, dtype: writable_releasing(shape, dtype, format=b">d")})),
        ("ValueError", BIG_ENDIAN)),
    "success": Case(
        lambda: (args(three_releasing()), None),
        "result"),
    "success, work arrays from the exporter": Case(
        lambda: (args(three_releasing()), RecordingNumpy(make=dict.fromkeys(range(2, 7), writable_releasing))),
        "result"),
    "success, __release_buffer__ raises": Case(
        lambda: (args([FailingRelease(PLANES1), PLANES2, FailingRelease(KERNEL)]), None),
        "result", [("RuntimeError", "*")] * 2),
    "failure, __release_buffer__ raises": Case(
        lambda: (args([FailingRelease(PLANES1), PLANES2, FailingRelease(WINDOW_11)]), None),
        ("ValueError", WINDOW_TOO_LARGE), [("RuntimeError", "*")] * 2),
    "success, release leaves an exception set": Case(
        lambda: (args([failing_release(PLANES1), PLANES2, KERNEL]), None),
        "result", [("MemoryError", OUR_RELEASE)]),
    "failure, release leaves an exception set": Case(
        lambda: (args([failing_release(PLANES1), releasing(PLANES2), WINDOW_11]), None),
        ("ValueError", WINDOW_TOO_LARGE), [("MemoryError", OUR_RELEASE)]),
}


def run_case(name):
    """Makes the call of case `name` in this process and reports what happened."""
    from vorlane.dense.structural._kernel import _ssim_kernels

    MADE.clear()
    call_args, stand_in = CASES[name].build()
    unraisable = []
    sys.unraisablehook = lambda u: unraisable.append([type(u.exc_value).__name__, u.err_msg])
    if stand_in == "delete":
        del _ssim_kernels.np
    elif stand_in is not None:
        _ssim_kernels.np = stand_in
    try:
        result = _ssim_kernels.ssim_plane_sums(*call_args)
    except Exception as error:
        outcome = [type(error).__name__, str(error)]
        ours = [e.name for e in traceback.extract_tb(error.__traceback__)].count(FULL_NAME)
    else:
        _ssim_kernels.np = np
        expected = _ssim_kernels.ssim_plane_sums(*args([PLANES1, PLANES2, KERNEL]))
        same = all(type(g) is np.ndarray and g.dtype == e.dtype and np.array_equal(g, e)
                   for g, e in zip(result, expected, strict=True))
        outcome, ours = "result" if same else ["other sums", repr(result)], 0
    finally:
        _ssim_kernels.np = np
        sys.unraisablehook = sys.__unraisablehook__
    counts = []
    for exporter in call_args + MADE:
        if isinstance(exporter, ReleasingExporter | FailingReleaseExporter):
            counts.append([exporter.exports, exporter.releases])
        elif isinstance(exporter, CountingExporter):
            counts.append([exporter.acquired, exporter.released])
    return {"outcome": outcome, "ours": ours, "counts": counts, "unraisable": unraisable}


def problems(name, report):
    """What is wrong with the `report` of case `name`: a list of texts, empty if nothing."""
    case = CASES[name]
    wrong = []
    if report["outcome"] != (case.outcome if case.outcome == "result" else list(case.outcome)):
        wrong.append(f"outcome {report['outcome']}, not {case.outcome}")
    if report["ours"] != (0 if case.outcome == "result" else 1):
        wrong.append(f"{report['ours']} traceback entries of the call")
    # Each exporter gave back the one buffer it handed out, or was never asked for one.
    if not set(map(tuple, report["counts"])) <= {(0, 0), (1, 1)}:
        wrong.append(f"buffers handed out and given back: {report['counts']}")
    if [1, 1] not in report["counts"]:
        wrong.append("no exporter of the case was asked for a buffer")
    if len(report["unraisable"]) != len(case.unraisable) or any(
            kind != want_kind or want_message not in ("*", message)
            for (kind, message), (want_kind, want_message) in zip(report["unraisable"], case.unraisable)):
        wrong.append(f"unraisable: {report['unraisable']}, not {case.unraisable}")
    return wrong


@pytest.mark.parametrize("name", list(CASES))
def test_every_release_runs_with_the_calls_exception_set_aside(name):
    # Imported here, not at the top: imported before NumPy, subprocess (through selectors and
    # math) would move two blocks that the interpreter loses at exit out of NumPy's import,
    # where tools/valgrind.supp expects them, and the script's run under valgrind would fail.
    import subprocess

    child = subprocess.run([sys.executable, "-P", __file__, name], capture_output=True, text=True, timeout=300)
    assert child.returncode == 0, f"child ended with {child.returncode}:\n{child.stderr}"
    assert child.stderr == ""
    assert problems(name, json.loads(child.stdout)) == []


def main(argv):
    """With a case's name: its report, as JSON. Without: every case in this one process (for
    tools/valgrind.sh and the leak pass of tools/sanitize.sh); exits with 1 if any went wrong."""
    if argv:
        print(json.dumps(run_case(argv[0])))
        return 0
    wrong = [f"{name}: {w}" for name in CASES for w in problems(name, run_case(name))]
    print(f"{len(CASES)} cases of exporter releases, {len(wrong)} wrong", *wrong, sep="\n")
    return 1 if wrong else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
