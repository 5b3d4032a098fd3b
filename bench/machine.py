"""The machine's limits and the kernel's work per output pixel: the two halves of the roofline.

The two C++ probes beside this file are compiled into the build folder and measure the peak
float32 multiply and add throughput (peak_flops.cpp) and the memory bandwidth over arrays much
larger than the last-level cache (mem_bandwidth.cpp), at a given thread count.

The roofline bound of a workload is min(peak / ops, bandwidth / bytes) output pixels per second,
with ops and bytes per output pixel counted from the kernel's operation sequence.
"""

import json
import os
import shutil
import subprocess
from pathlib import Path

HERE = Path(__file__).resolve().parent
BUILD = HERE.parent / "build" / "bench"
CXXFLAGS = ["-O2", "-march=native", "-ffp-contract=off", "-fopenmp"]
PROBES = ("peak_flops", "mem_bandwidth")

# float32 operations of one output pixel after its five moments are known:
# mu11, mu22, mu12; lum = (2*mu12 + c1) / ((mu11 + mu22) + c1): 5;
# cs = (2*(e12 - mu12) + c2) / (((e11 - mu11) + (e22 - mu22)) + c2): 8; lum*cs: 1.
PIXEL_FLOAT32_OPS = 3 + 5 + 8 + 1
PIXEL_FLOAT64_OPS = 2  # the two row-sum additions


def work_per_output_pixel(height, width, taps):
    """Operations and unavoidable memory bytes per output pixel of one plane pair."""
    out_h, out_w = height - taps + 1, width - taps + 1
    out = out_h * out_w
    tap_ops = taps + (taps - 1)  # taps multiplies and taps - 1 adds per filtered value
    products = height * 3 * width  # x1*x1, x2*x2, x1*x2 of every image pixel
    horizontal = height * 5 * out_w * tap_ops
    vertical = out * 5 * tap_ops
    pixel = out * (PIXEL_FLOAT32_OPS + PIXEL_FLOAT64_OPS)
    ops = {
        "products": products / out,
        "horizontal_taps": horizontal / out,
        "vertical_taps": vertical / out,
        "pixel_terms": pixel / out,
    }
    ops["total"] = sum(ops.values())
    # The two input planes read once; hsum (height x 5 x out_w float32) written once, read once.
    inputs = 2 * 4 * height * width
    hsum = 2 * 4 * 5 * height * out_w
    byte_parts = {"inputs": inputs / out, "hsum": hsum / out}
    byte_parts["total"] = sum(byte_parts.values())
    return ops, byte_parts


def roofline(ops, nbytes, gflops, gbs):
    """(bound in Mpix/s, 'compute' or 'memory')."""
    compute = gflops * 1e3 / ops
    memory = gbs * 1e3 / nbytes
    return (compute, "compute") if compute <= memory else (memory, "memory")


def call_memory_formula(n, height, width, taps, threads):
    """Bytes of the seven arrays of one kernel call (NumPy's array headers aside)."""
    out_h, out_w = height - taps + 1, width - taps + 1
    return 4 * (5 * height * out_w + 3 * threads * width + 5 * threads * out_w) + 8 * (2 * n + 2 * out_h)


def last_level_cache_bytes():
    best = 0
    base = Path("/sys/devices/system/cpu/cpu0/cache")
    for index in base.glob("index*"):
        try:
            size = (index / "size").read_text().strip()
        except OSError:
            continue
        scale = {"K": 1024, "M": 1024**2, "G": 1024**3}.get(size[-1:], 1)
        digits = size.rstrip("KMG")
        if digits.isdigit():
            best = max(best, int(digits) * scale)
    return best or None


def available_memory_bytes():
    try:
        for line in Path("/proc/meminfo").read_text().splitlines():
            if line.startswith("MemAvailable:"):
                return int(line.split()[1]) * 1024
    except OSError:
        pass
    return None


def bandwidth_array_mib():
    """Total size of the bandwidth probe's arrays: 4x the last-level cache, at least 1 GiB,
    at most a quarter of the available memory."""
    llc = last_level_cache_bytes() or 0
    size = max(4 * llc, 1024**3)
    avail = available_memory_bytes()
    if avail:
        size = min(size, avail // 4)
    return size // 1024**2


def compile_probes():
    """Builds the probes if needed; returns ({name: path}, error text or None)."""
    cxx = shutil.which("g++")
    if cxx is None:
        return {}, "g++ not found"
    BUILD.mkdir(parents=True, exist_ok=True)
    paths = {}
    for name in PROBES:
        src, exe = HERE / f"{name}.cpp", BUILD / name
        if not exe.exists() or exe.stat().st_mtime < src.stat().st_mtime:
            done = subprocess.run([cxx, *CXXFLAGS, str(src), "-o", str(exe)], capture_output=True, text=True)
            if done.returncode != 0:
                return {}, f"compiling {src.name} failed:\n{done.stderr}"
        paths[name] = exe
    return paths, None


def _run_json(args):
    done = subprocess.run([str(a) for a in args], capture_output=True, text=True, check=True)
    return json.loads(done.stdout)


def measure_flops(paths, threads):
    return _run_json([paths["peak_flops"], threads])


def measure_bandwidth(paths, threads, mib, repeats):
    return _run_json([paths["mem_bandwidth"], mib, threads, repeats])


def cpu_model():
    try:
        for line in Path("/proc/cpuinfo").read_text().splitlines():
            if line.startswith("model name"):
                return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return os.uname().machine
