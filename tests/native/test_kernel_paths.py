"""Every compiled path of the plane-sum kernel gives the scalar path's bits.

The extension always runs the fastest path the processor supports, so the other paths are
exercised by a native test program built beside it (tests/native/kernel_paths.cpp), which
runs each path on the same inputs and compares row sums and plane sums bit for bit.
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


def path_lines(program_name):
    """Runs a native path program and checks its line for each vector path of this build:
    bit-identical to scalar over many cases where the processor runs the path, skipped where
    it does not. Returns every line of its report, by what it is about."""
    program = pathlib.Path(build_dir) / "tests" / "native" / program_name
    result = subprocess.run([program], capture_output=True, text=True, timeout=600)
    assert result.returncode == 0, result.stdout + result.stderr
    lines = dict(line.split(": ", 1) for line in result.stdout.splitlines())
    for name, supported in expected_paths().items():
        report = lines[f"path {name}"]
        if supported:
            assert report.endswith("cases, bit-identical to scalar"), report
            assert int(report.split()[0]) > 1000
        else:
            assert report == "not supported by this processor, skipped"
    return lines


def test_every_supported_path_matches_the_scalar_path():
    path_lines("kernel_paths")


def test_every_supported_masked_path_matches_the_scalar_path_on_every_thread_count():
    assert path_lines("masked_paths")["path scalar"] == "15 thread counts, the same bits"
