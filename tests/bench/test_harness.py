"""The benchmark's C++ harness (bench/kernel_paths_bench.cpp) and its bounds model.

The harness times every compiled kernel path through plane_loop_on_path; the benchmark checks
each path's plane sums against ssim_plane_sums' to the bit. Here it runs on tiny planes, so
that a change of the kernel's interface that breaks the harness shows in the test suite and
not first in a benchmark run.
"""

import importlib
import json
import os
import pathlib
import subprocess
import sys

import numpy as np
import pytest

from vorlane.dense.structural._kernel._ssim_kernels import ssim_plane_sums

build_dir = os.environ.get("VORLANE_BUILD_DIR")
bench_dir = pathlib.Path(__file__).resolve().parents[2] / "bench"


def harness():
    if not build_dir:
        pytest.skip("VORLANE_BUILD_DIR is not set (tools/run sets it)")
    return pathlib.Path(build_dir) / "bench" / "kernel_paths_bench"


def bench_module(name):
    """A module of bench/ (which is no package), imported with bench/ on the path for the
    import only."""
    sys.path.insert(0, str(bench_dir))
    try:
        return importlib.import_module(name)
    finally:
        sys.path.remove(str(bench_dir))


def test_harness_lists_the_paths_and_the_fastest_supported_one():
    listed = json.loads(subprocess.run([harness(), "--list"], capture_output=True, text=True, check=True).stdout)
    names = [p["name"] for p in listed["paths"]]
    assert names[0] == "scalar" and listed["paths"][0]["supported"]
    supported = [p["name"] for p in listed["paths"] if p["supported"]]
    assert listed["api_path"] == supported[-1]


def test_every_path_gives_the_api_sums_on_the_planes_of_a_file(tmp_path):
    rng = np.random.default_rng(5)
    n, height, width, taps, threads = 3, 37, 45, 11, 2
    planes1 = rng.random((n, height, width), dtype=np.float32)
    planes2 = rng.random((n, height, width), dtype=np.float32)
    kernel = rng.random(taps, dtype=np.float32)
    kernel /= kernel.sum(dtype=np.float32)
    c1, c2 = float(np.float32(1e-4)), float(np.float32(9e-4))
    path = tmp_path / "planes.f32"
    with open(path, "wb") as f:
        for array in (planes1, planes2, kernel):
            array.tofile(f)
    args = [path, n, height, width, taps, repr(c1), repr(c2), threads, 2]
    done = subprocess.run([harness(), *map(str, args)], capture_output=True, text=True, check=True)
    got = json.loads(done.stdout)
    want = ssim_plane_sums(planes1, planes2, kernel, c1, c2, threads)
    assert got["paths"], got
    for p in got["paths"]:
        assert len(p["times_s"]) == 2 and all(t > 0 for t in p["times_s"])
        assert np.array_equal(np.array(p["sum_l_cs"]), want[0]), p["name"]
        assert np.array_equal(np.array(p["sum_cs"]), want[1]), p["name"]


def test_harness_refuses_a_file_of_the_wrong_size(tmp_path):
    path = tmp_path / "short.f32"
    np.zeros(10, np.float32).tofile(path)
    done = subprocess.run([harness(), *map(str, [path, 1, 20, 20, 11, "1e-4", "9e-4", 1, 1])], capture_output=True,
                          text=True)
    assert done.returncode == 1 and "does not hold" in done.stderr


def test_bounds_count_the_kernels_work():
    machine = bench_module("machine")
    ops, nbytes = machine.work_per_output_pixel(1080, 1920, 11)
    assert round(ops["float32"], 1) == 231.0 and round(ops["total"], 1) == 233.0
    assert round(nbytes["inputs"], 2) == 8.12 and round(nbytes["total"], 2) == 48.49
    b = machine.bounds(ops, nbytes, 100.0, 20.0)
    assert b["compute"] == pytest.approx(100e3 / ops["float32"])
    assert b["inputs_only"] == pytest.approx(20e3 / nbytes["inputs"])
    assert b["hsum_streamed"] == pytest.approx(20e3 / nbytes["total"])
    assert b["roofline_by"] == "compute" and b["roofline"] == b["compute"]
    assert machine.path_width("scalar", {"sse2": 1, "avx2": 2}) == "sse2"
    assert machine.path_width("avx2", {"sse2": 1, "avx2": 2}) == "avx2"


def test_api_rows_time_every_call_beside_the_kernel():
    ssim_bench = bench_module("ssim_bench")
    from vorlane.dense.structural import gaussian_window, ssim

    rng = np.random.default_rng(1)
    g = gaussian_window()
    # 64 x 64 planes are too small for ms_ssim's five scales, 176 x 176 just hold them.
    for side, calls_made in ((64, ssim_bench.API_CALLS[:2]), (176, ssim_bench.API_CALLS)):
        p1 = rng.random((2, side, side), dtype=np.float32)
        p2 = np.clip(p1 + rng.normal(0, 0.1, p1.shape).astype(np.float32), 0, 1)
        calls = ssim_bench.api_calls(p1, p2, g)
        ref = ssim(p1, p2, data_range=1.0)
        notes = []
        records = ssim_bench.time_api(calls, ref, 1, 2, notes)
        assert list(records) == ["kernel", *calls_made, *ssim_bench.API_CHOICES] and notes == []
        assert records["kernel"]["over_kernel"] == 1.0
        assert all(len(r["times_s"]) == 2 and r["ms_median"] > 0 for r in records.values())
        assert ("over_ssim" in records["ms_ssim float32"]) if side == 176 else "ms_ssim uint8" not in records
        # ssim on the float32 planes is checked against the reference as the kernel is.
        ssim_bench.time_api(calls, ref + 1e-3, 1, 1, notes)
        assert len(notes) == 1 and "disagrees" in notes[0]


def test_volume_rows_agree_with_scikit_image(capsys):
    volume_bench = bench_module("volume_bench")
    volume_bench.main(["--side", "24", "--repeats", "1", "--threads", "2"])
    rows = capsys.readouterr().out.splitlines()
    names = [line.split()[0] + " " + line.split()[1] for line in rows if line.startswith(("  skimage", "  vorlane"))]
    assert names == ["skimage 1", "vorlane 1", "vorlane 2"], rows
    assert not any("disagrees" in line for line in rows), rows
