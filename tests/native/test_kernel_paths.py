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


# The native path programs, what each prints of its scalar path (None: nothing to check) and
# of every vector path the processor runs, and the fewest cases that line may count: each
# path's results, on one thread or several, are the scalar path's on one thread, bit for bit.
PROGRAMS = {
    # The plane loop, for every sample type, with and without the maps, the range check and
    # the pooling.
    "kernel_paths": (None, "cases, bit-identical to scalar", 1000),
    # The volume loop; its scalar path on teams of threads too.
    "volume_paths": ("cases, bit-identical to scalar on one thread",
                     "cases, bit-identical to scalar on one thread", 40),
    # The gradient kernel: each case's gradient, sums, map and range notes.
    "gradient_paths": (None, "cases, bit-identical to scalar", 80),
    # The masked passes, with junk at the masked samples; the scalar path on every thread
    # count.
    "masked_paths": ("15 thread counts, the same bits", "cases, bit-identical to scalar", 1000),
}


@pytest.mark.parametrize("program", PROGRAMS)
def test_every_supported_path_matches_the_scalar_path(program):
    scalar, vector, fewest = PROGRAMS[program]
    lines = path_reports(program)
    if scalar is not None:
        assert lines["path scalar"].endswith(scalar), lines["path scalar"]
    for name, supported in expected_paths().items():
        report = lines[f"path {name}"]
        if supported:
            assert report.endswith(vector) and int(report.split()[0]) >= fewest, report
        else:
            assert report == "not supported by this processor, skipped"
