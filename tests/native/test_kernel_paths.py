"""Every compiled path of the plane-sum kernel gives the scalar path's bits.

The extension always runs the fastest path the processor supports, so the other paths are
exercised by native test programs built beside it (tests/native/kernel_paths.cpp, and
gradient_paths.cpp for the gradient kernel), which run each path on the same inputs and
compare their results bit for bit.
"""

import os
import pathlib
import platform
import subprocess

import pytest

build_dir = os.environ.get("VORLANE_BUILD_DIR")
pytestmark = pytest.mark.skipif(not build_dir, reason="VORLANE_BUILD_DIR is not set (tools/run sets it)")


def cpu_flags():
    for line in pathlib.Path("/proc/cpuinfo").read_text().splitlines():
        if line.startswith(("flags", "Features")):
            return set(line.split(":", 1)[1].split())
    return set()


def expected_paths():
    """The vector paths of this build, and whether this processor can run each."""
    machine = platform.machine()
    if machine == "x86_64":
        flags = cpu_flags()
        return {"sse2": True, "avx2": "avx2" in flags, "avx512": "avx512f" in flags}
    if machine == "aarch64":
        return {"neon": True}
    return {}


def path_reports(name):
    """The native test program `name` run: its line per path, by the path's name."""
    program = pathlib.Path(build_dir) / "tests" / "native" / name
    result = subprocess.run([program], capture_output=True, text=True, timeout=600)
    assert result.returncode == 0, result.stdout + result.stderr
    return dict(line.split(": ", 1) for line in result.stdout.splitlines())


def test_every_supported_path_matches_the_scalar_path():
    lines = path_reports("kernel_paths")
    for name, supported in expected_paths().items():
        report = lines[f"path {name}"]
        if supported:
            assert report.endswith("cases, bit-identical to scalar"), report
            assert int(report.split()[0]) > 1000
        else:
            assert report == "not supported by this processor, skipped"


def test_every_supported_path_of_the_volume_loop_matches_its_scalar_path():
    """tests/native/volume_paths.cpp runs the volume loop's paths (the scalar one on teams of
    threads too) against the scalar path on one thread."""
    lines = path_reports("volume_paths")
    assert lines["path scalar"].endswith("cases, bit-identical to scalar on one thread")
    for name, supported in expected_paths().items():
        report = lines[f"path {name}"]
        if supported:
            assert report == lines["path scalar"], report


def test_every_supported_gradient_path_matches_the_scalar_path():
    """The gradient kernel's paths: each case's gradient, sums, map and range notes, on one
    thread or several, are the scalar path's on one thread."""
    lines = path_reports("gradient_paths")
    for name, supported in expected_paths().items():
        report = lines[f"path {name}"]
        if supported:
            assert report.endswith("cases, bit-identical to scalar"), report
        else:
            assert report == "not supported by this processor, skipped"


def test_every_supported_masked_path_matches_the_scalar_path_on_every_thread_count():
    """The masked passes' paths, with junk at the masked samples, against the scalar path;
    the scalar path itself on every thread count."""
    lines = path_reports("masked_paths")
    assert lines["path scalar"] == "15 thread counts, the same bits"
    for name, supported in expected_paths().items():
        report = lines[f"path {name}"]
        if supported:
            assert report.endswith("cases, bit-identical to scalar"), report
        else:
            assert report == "not supported by this processor, skipped"
