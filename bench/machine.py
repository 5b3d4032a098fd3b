"""The machine's limits and the kernel's work per output pixel: the bounds the kernel is judged by.

The two C++ probes beside this file are compiled into the build folder and measure the peak
float32 multiply and add throughput of every vector width the processor supports
(peak_flops.cpp) and the memory bandwidth over arrays much larger than the last-level cache
(mem_bandwidth.cpp), at a given thread count. The C++ harness kernel_paths_bench.cpp is built by
meson beside the extension module (bench/meson.build) and times every compiled kernel path.

Three bounds, in output pixels per second, with ops and bytes per output pixel counted from the
kernel's operation sequence: compute (the peak of the path's vector width over the float32
operations), memory with the inputs as the only traffic, and memory with hsum written and read
back as well (the kernel before its passes were fused streamed it).
"""

import json
import os
import shutil
import subprocess
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
BUILD = HERE.parent / "build" / "bench"
# peak_flops is built for the baseline ISA, as the kernel is: each vector width is a function of
# its own with a target attribute. mem_bandwidth streams with the widest vectors of the machine.
PROBE_FLAGS = {
    "peak_flops": ["-O2", "-ffp-contract=off", "-fopenmp"],
    "mem_bandwidth": ["-O2", "-march=native", "-ffp-contract=off", "-fopenmp"],
}
PROBES = tuple(PROBE_FLAGS)
HARNESS = "kernel_paths_bench"

# float32 operations of one output pixel after its five moments are known:
# mu11, mu22, mu12; lum = (2*mu12 + c1) / ((mu11 + mu22) + c1): 5;
# cs = (2*(e12 - mu12) + c2) / (((e11 - mu11) + (e22 - mu22)) + c2): 8; lum*cs: 1.
PIXEL_FLOAT32_OPS = 3 + 5 + 8 + 1
PIXEL_FLOAT64_OPS = 2  # the two row-sum additions


def work_per_output_pixel(height, width, taps):
    """Operations and memory bytes per output pixel of one plane pair. ops["float32"] is what
    the compute bound divides by (231.0 for 11 taps on 1080x1920); ops["total"] adds the two
    float64 row-sum additions. bytes["inputs"] is the traffic of a kernel that keeps hsum in
    cache, bytes["total"] that of one that writes hsum to memory and reads it back."""
    out_h, out_w = height - taps + 1, width - taps + 1
    out = out_h * out_w
    tap_ops = taps + (taps - 1)  # taps multiplies and taps - 1 adds per filtered value
    products = height * 3 * width  # x1*x1, x2*x2, x1*x2 of every image pixel
    horizontal = height * 5 * out_w * tap_ops
    vertical = out * 5 * tap_ops
    ops = {
        "products": products / out,
        "horizontal_taps": horizontal / out,
        "vertical_taps": vertical / out,
        "pixel_terms": float(PIXEL_FLOAT32_OPS),
    }
    ops["float32"] = sum(ops.values())
    ops["row_sums_float64"] = float(PIXEL_FLOAT64_OPS)
    ops["total"] = ops["float32"] + ops["row_sums_float64"]
    # The two input planes read once; hsum (height x 5 x out_w float32) written once, read once.
    inputs = 2 * 4 * height * width
    hsum = 2 * 4 * 5 * height * out_w
    byte_parts = {"inputs": inputs / out, "hsum": hsum / out}
    byte_parts["total"] = sum(byte_parts.values())
    return ops, byte_parts


def bounds(ops, nbytes, gflops, gbs):
    """The three bounds in Mpix/s: compute (`gflops` over the float32 operations), memory with
    the inputs only, memory with the inputs and hsum streamed; and the roofline, the lower of
    the first two, with which of them it is."""
    b = {
        "compute": gflops * 1e3 / ops["float32"],
        "inputs_only": gbs * 1e3 / nbytes["inputs"],
        "hsum_streamed": gbs * 1e3 / nbytes["total"],
    }
    b["roofline_by"] = "compute" if b["compute"] <= b["inputs_only"] else "inputs_only"
    b["roofline"] = b[b["roofline_by"]]
    return b


def path_width(path, widths):
    """The vector width whose peak a kernel path is judged against: its own, and for the scalar
    path (built for the baseline ISA, which the compiler may vectorise) the narrowest."""
    return path if path in widths else next(iter(widths))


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


def stolen_seconds():
    """The CPU time the hypervisor has given to others since boot, summed over this machine's
    CPUs (the steal column of /proc/stat), in seconds; None where the system does not count it."""
    try:
        with open("/proc/stat") as f:
            fields = f.readline().split()
        return int(fields[8]) / os.sysconf("SC_CLK_TCK")
    except (OSError, IndexError, ValueError):
        return None


def steal_meter():
    """A function of no arguments that returns the percentage of this machine's CPU time that
    the hypervisor gave to others since the meter was made (None where it is not counted): on
    a virtual machine whose host is busy, the all-core figures of that time are the host's."""
    start, t0 = stolen_seconds(), time.monotonic()

    def percent():
        now = stolen_seconds()
        if start is None or now is None:
            return None
        return 100 * (now - start) / (max(time.monotonic() - t0, 1e-9) * (os.cpu_count() or 1))

    return percent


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
    """Builds the probes if needed (missing, older than the source, or built with other flags);
    returns ({name: path}, error text or None)."""
    cxx = shutil.which("g++")
    if cxx is None:
        return {}, "g++ not found"
    BUILD.mkdir(parents=True, exist_ok=True)
    paths = {}
    for name, flags in PROBE_FLAGS.items():
        src, exe, stamp = HERE / f"{name}.cpp", BUILD / name, BUILD / f"{name}.flags"
        command = [cxx, *flags, str(src), "-o", str(exe)]
        if (not exe.exists() or exe.stat().st_mtime < src.stat().st_mtime or not stamp.exists()
                or stamp.read_text() != " ".join(command)):
            done = subprocess.run(command, capture_output=True, text=True)
            if done.returncode != 0:
                return {}, f"compiling {src.name} failed:\n{done.stderr}"
            stamp.write_text(" ".join(command))
        paths[name] = exe
    return paths, None


def harness_program():
    """(path of the built kernel_paths_bench, None) or (None, why it cannot be used)."""
    build = os.environ.get("VORLANE_BUILD_DIR")
    if not build:
        return None, "VORLANE_BUILD_DIR is not set (tools/run sets it to the meson build folder)"
    exe = Path(build) / "bench" / HARNESS
    if not exe.exists():
        return None, f"{exe} is not built"
    return exe, None


def harness_paths(exe):
    """{"paths": [{"name", "supported"}], "api_path": the path ssim_plane_sums runs}."""
    return _run_json([exe, "--list"])


def time_paths(exe, planes_file, n, height, width, taps, c1, c2, threads, repeats, paths=None):
    """Runs the harness on the planes in `planes_file`; returns its JSON (see the .cpp)."""
    args = [exe, planes_file, n, height, width, taps, repr(c1), repr(c2), threads, repeats]
    if paths:
        args.append(",".join(paths))
    return _run_json(args)


def _run_json(args):
    done = subprocess.run([str(a) for a in args], capture_output=True, text=True, check=True)
    return json.loads(done.stdout)


def measure_flops(paths, threads):
    return _run_json([paths["peak_flops"], threads])


def measure_bandwidth(paths, threads, mib, repeats):
    return _run_json([paths["mem_bandwidth"], mib, threads, repeats])


def cpu_flags():
    try:
        for line in Path("/proc/cpuinfo").read_text().splitlines():
            if line.startswith(("flags", "Features")):
                return set(line.split(":", 1)[1].split())
    except OSError:
        pass
    return set()


def cpu_model():
    try:
        for line in Path("/proc/cpuinfo").read_text().splitlines():
            if line.startswith("model name"):
                return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return os.uname().machine
