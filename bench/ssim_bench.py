"""SSIM throughput of vorlane's kernel against its peers and against the machine's bounds.

    tools/run bench [--quick] [--json FILE] [--workloads W,...] [--peers P,...] [--repeats R]
                    [--threads T] [--paths P,...|all|none] [--no-install]

For each workload (a batch of plane pairs) the kernel `ssim_plane_sums` and every installed peer
compute the mean SSIM of every plane pair on the same planes, at 1 thread and at all cores, in
the same run. A peer's time counts only if its per-plane means agree with scikit-image's
`structural_similarity` (Gaussian window, sigma 1.5, no sample covariance, data range 1) to
1e-4; the kernel is checked the same way. Each timed configuration runs once untimed, then
REPEATS rounds in which every implementation runs once, in an order that rotates from round to
round; the table gives the median throughput and its spread (half the range, in % of the
median). Throughput is in Mpix/s of valid-mode output pixels. With more than one thread every
timed run comes right after an untimed run of the same implementation, as in a steady stream of
calls: the first calls of a thread pool that slept while other work ran can take several times
as long (measured for the kernel after a peer's run, for some tens of milliseconds).

Under the kernel's figures stand three bounds at the same thread count, each with the kernel's
share: compute (the machine's measured peak of separate float32 multiplies and adds for the
vector width of the path the kernel ran, over the kernel's float32 operations per output pixel),
memory with the two input planes as the only traffic, and memory with hsum also written and read
back (the traffic of a kernel that streams hsum through memory). A C++ harness
(kernel_paths_bench.cpp) then times every compiled path the processor supports on the same
planes, each path judged against the compute bound of its own width. The memory of one call is
measured (tracemalloc, and peak RSS in a fresh interpreter) against its formula.

The API rows time the package's functions on the same planes beside the bare kernel call, in
rounds as the peers are timed: `ssim` and `ms_ssim` (where the planes hold its five scales) on
the float32 planes and on the planes rounded to uint8, each with its ratio to the kernel call on
the float32 planes, and the ratio of `ms_ssim` to `ssim` on the same input.
"""

import argparse
import datetime
import json
import math
import os
import platform
import statistics
import subprocess
import sys
import tempfile
import time
import tracemalloc
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import numpy as np

from vorlane.dense.structural import SIGMA, WIN_SIZE, gaussian_window, ms_ssim_min_side, ssim_constants

sys.path.insert(0, str(Path(__file__).resolve().parent))

import machine  # noqa: E402
import peers  # noqa: E402

# Every implementation runs with ssim's default window (gaussian_window(), the float32 taps
# of ssim's float32 path) and its constants for data in [0, 1].
TAPS = WIN_SIZE
C1, C2 = ssim_constants(1.0)
TOLERANCE = 1e-4
# The kinds of operations bench/peak_flops.cpp times, each width's peak the best of them.
PROBE_KINDS = ("mul", "add", "mix", "split")

# name: (N, H, W, what it stands for); --quick keeps the plane shapes but fewer planes, and
# smaller single planes (the giant one keeps its width, and so the size of a row).
WORKLOADS = {
    "large": ((8, 1080, 1920), "large planes"),
    "small": ((256, 64, 64), "many small planes, as at the coarse MS-SSIM scales"),
    "huge": ((1, 4096, 4096), "one plane whose inputs and hsum outgrow a usual last-level cache"),
    "giant": ((1, 8192, 8192), "one plane whose hsum outgrows any cache"),
}
QUICK_SHAPES = {"large": (2, 1080, 1920), "small": (64, 64, 64), "huge": (1, 2048, 2048), "giant": (1, 2048, 8192)}
# Peers left out of a workload, and why: on the giant plane the slow peers would take minutes
# per configuration (a call of each takes about as long per pixel as on the huge plane) and
# scikit-image's float64 temporaries several GiB. OpenCV, the fastest peer, stays.
SKIPPED_PEERS = {
    "giant": {
        "skimage": "about 15 float64 temporaries of the plane's size (7.5 GiB) and some 20 s a call; "
                   "its reference values are computed by row blocks instead",
        "scipy": "some 8 s a call at every thread count (one plane: one Python thread)",
        "torch": "some 25 s a call at 1 thread, and several GiB",
    },
}
# The scikit-image reference runs on blocks of rows of at most this many input pixels, on a pool
# of at most REFERENCE_WORKERS Python threads (it releases the lock for much of its work): each
# block's valid output rows have the same SSIM values as in the whole plane, since the window
# reaches (taps - 1) / 2 rows and the border rows are cropped.
REFERENCE_BLOCK_PIXELS = 1 << 21
REFERENCE_WORKERS = 8


def source_images():
    """Grey-level images in [0, 1] from scikit-image's bundled samples, as a pyramid of 2x2
    averages (levels 0, 1, 2); each level-0 image is at least 512 pixels on its shorter side."""
    from skimage import color, data, transform, util

    names = ["camera", "astronaut", "coffee", "chelsea", "rocket", "brick", "grass", "gravel",
             "moon", "hubble_deep_field", "retina", "coins", "page", "text"]
    levels = [[], [], []]
    for name in names:
        try:
            img = util.img_as_float(getattr(data, name)())
        except Exception:  # a sample that this scikit-image does not bundle
            continue
        if img.ndim == 3:
            img = color.rgb2gray(img[..., :3])
        short = min(img.shape)
        if short < 512:
            img = transform.resize(img, (round(img.shape[0] * 512 / short), round(img.shape[1] * 512 / short)))
        for level in levels:
            level.append(np.clip(img, 0.0, 1.0))
            h, w = img.shape[0] // 2 * 2, img.shape[1] // 2 * 2
            img = img[:h, :w].reshape(h // 2, 2, w // 2, 2).mean(axis=(1, 3))
    return levels


def make_planes(n, height, width, seed=0):
    """Two (n, height, width) float32 batches in [0, 1]: mosaics of natural-image crops, and the
    same after a blur, a gain and offset, and noise, all drawn at random per plane."""
    from scipy.ndimage import gaussian_filter

    rng = np.random.default_rng(seed)
    levels = source_images()
    planes1 = np.empty((n, height, width), np.float32)
    planes2 = np.empty((n, height, width), np.float32)
    tile = min(512, height, width)
    for i in range(n):
        if not levels[0]:
            # No sample images: smooth noise instead.
            img = gaussian_filter(rng.random((height, width)), sigma=rng.uniform(1.0, 4.0))
            img = (img - img.min()) / max(img.max() - img.min(), 1e-12)
        else:
            # Small planes come from coarser levels too, as MS-SSIM's coarse scales do.
            level = levels[rng.integers(0, 3) if max(height, width) <= 128 else 0]
            img = np.empty((height, width))
            for y in range(0, height, tile):
                for x in range(0, width, tile):
                    src = level[rng.integers(len(level))]
                    sy = rng.integers(0, src.shape[0] - tile + 1)
                    sx = rng.integers(0, src.shape[1] - tile + 1)
                    crop = src[sy : sy + tile, sx : sx + tile]
                    if rng.random() < 0.5:
                        crop = crop[:, ::-1]
                    th, tw = min(tile, height - y), min(tile, width - x)
                    img[y : y + th, x : x + tw] = crop[:th, :tw]
        distorted = gaussian_filter(img, sigma=rng.uniform(0.5, 1.5)) * rng.uniform(0.9, 1.1)
        distorted += rng.uniform(-0.05, 0.05) + rng.normal(0.0, rng.uniform(0.01, 0.05), img.shape)
        planes1[i] = img
        planes2[i] = np.clip(distorted, 0.0, 1.0)
    return planes1, planes2


def reference_blocks(height, width, taps=TAPS):
    """[(first input row, input rows)] of the row blocks of one plane; the valid output rows of
    the blocks are those of the plane, each once."""
    rows = max(1, REFERENCE_BLOCK_PIXELS // width - (taps - 1))
    out_h = height - taps + 1
    return [(r, min(rows, out_h - r) + taps - 1) for r in range(0, out_h, rows)]


def reference_means(planes1, planes2, threads):
    """scikit-image's mean SSIM per plane pair, in float64: the values every run must match.
    Computed by row blocks on a pool of Python threads."""
    from skimage.metrics import structural_similarity

    n, height, width = planes1.shape
    blocks = reference_blocks(height, width)

    def block_mean(job):
        i, (r, rows) = job
        a = planes1[i, r : r + rows].astype(np.float64)
        b = planes2[i, r : r + rows].astype(np.float64)
        mean = structural_similarity(a, b, gaussian_weights=True, sigma=SIGMA, use_sample_covariance=False,
                                     data_range=1.0)
        return mean * (rows - TAPS + 1)

    jobs = [(i, blk) for i in range(n) for blk in blocks]
    with ThreadPoolExecutor(max_workers=max(1, min(threads, REFERENCE_WORKERS, len(jobs)))) as pool:
        sums = list(pool.map(block_mean, jobs))
    per_plane = len(blocks)
    return np.array([math.fsum(sums[i * per_plane : (i + 1) * per_plane]) / (height - TAPS + 1)
                     for i in range(n)])


def say(*args):
    print("bench:", *args, file=sys.stderr, flush=True)


def measure_machine(thread_counts, quick, notes):
    paths, error = machine.compile_probes()
    if error:
        notes.append(f"bounds not measured: {error}")
        return None
    mib = machine.bandwidth_array_mib()
    result = {"probe_flags": machine.PROBE_FLAGS, "bandwidth_array_mib": mib,
              "llc_bytes": machine.last_level_cache_bytes(), "by_threads": {}}
    for t in thread_counts:
        say(f"machine: peak float32 mul/add of every vector width, and bandwidth, at {t} thread(s)")
        try:
            flops = machine.measure_flops(paths, t)
            bandwidth = machine.measure_bandwidth(paths, t, mib, 2 if quick else 5)
        except (subprocess.CalledProcessError, ValueError) as e:
            notes.append(f"bounds not measured: a probe failed at {t} thread(s): {e}")
            return None
        result["by_threads"][t] = {
            "flops": flops,
            "bandwidth": bandwidth,
            # The kernel's operations are multiplies and adds, about half each. Where both share
            # the same pipes the figures measure one peak, where they do not (AMD's cores have
            # two of each) the mix or the side-by-side chains are the highest, whichever the
            # core's loads and latencies let reach its pipes: the best of the four is the peak
            # either way, and the one least lowered by other load on the machine. Likewise the
            # best of the two bandwidth figures.
            "peak_gflops": {w: max(v[f"{k}_gflops"] for k in PROBE_KINDS)
                            for w, v in flops["widths"].items() if v["supported"]},
            "peak_gbs": max(bandwidth["read_gbs"], bandwidth["triad_gbs"]),
        }
    return result


def measure_call_memory(kernel, planes1, planes2, g, threads):
    n, height, width = planes1.shape
    formula = machine.call_memory_formula(n, height, width, g.shape[0], threads)
    tracemalloc.start()
    tracemalloc.reset_peak()
    base = tracemalloc.get_traced_memory()[0]
    result = kernel.ssim_plane_sums(planes1, planes2, g, C1, C2, threads)
    peak = tracemalloc.get_traced_memory()[1] - base
    tracemalloc.stop()
    del result
    probe = Path(__file__).resolve().parent / "rss_probe.py"
    done = subprocess.run([sys.executable, "-P", str(probe), str(n), str(height), str(width), str(g.shape[0]),
                           str(threads)], capture_output=True, text=True)
    rss = json.loads(done.stdout)["peak_growth_bytes"] if done.returncode == 0 else None
    return {"threads": threads, "formula_bytes": formula, "tracemalloc_peak_bytes": peak, "rss_peak_growth_bytes": rss,
            "rss_probe_error": None if done.returncode == 0 else done.stderr.strip()[-500:]}


# The batch of the memory row: a minute of 1080p video's worth of frames at 1 fps.
API_MEMORY_PLANES = 60


def measure_api_memory(threads):
    """What ssim on a batch of 1080p uint8 frames adds to a fresh interpreter's memory."""
    probe = Path(__file__).resolve().parent / "rss_probe.py"
    done = subprocess.run([sys.executable, "-P", str(probe), "ssim-uint8", str(API_MEMORY_PLANES), "1080", "1920",
                           str(threads)], capture_output=True, text=True)
    got = json.loads(done.stdout) if done.returncode == 0 else {}
    return {"planes": API_MEMORY_PLANES, "threads": threads, "tracemalloc_peak_bytes": got.get("tracemalloc_peak_bytes"),
            "rss_peak_growth_bytes": got.get("peak_growth_bytes"),
            "rss_probe_error": None if done.returncode == 0 else done.stderr.strip()[-500:]}


def rotating_rounds(items, repeats):
    """Every item once per round, for `repeats` rounds, in an order that rotates by one from
    round to round."""
    for r in range(repeats):
        k = r % len(items) if items else 0
        yield from items[k:] + items[:k]


def time_workload(impls, planes1, planes2, g, ref, threads, repeats, notes):
    """Times every implementation that agrees with `ref` at `threads`; returns {name: record}.
    An implementation that disagrees, in its untimed first run or in any timed one, keeps no
    time and gets a note."""
    n, height, width = planes1.shape
    out_pixels = n * (height - TAPS + 1) * (width - TAPS + 1)
    records = {}

    def check(impl, got):
        diff = float(np.max(np.abs(np.asarray(got, np.float64) - ref)))
        rec = records[impl.name]
        rec["max_abs_diff"] = max(rec["max_abs_diff"], diff)
        if not diff <= TOLERANCE and rec["agrees"]:  # NaN disagrees too
            rec["agrees"] = False
            notes.append(f"{impl.name}: {n} x {height}x{width} at {threads} thread(s): disagrees with scikit-image "
                         f"by {diff:.3g} (> {TOLERANCE:g}); not timed")

    active = list(impls)
    for impl in active:
        records[impl.name] = {"agrees": True, "max_abs_diff": 0.0, "times_s": []}
        try:
            got = impl.run(threads)  # the untimed first run is the agreement check
        except Exception as e:  # a peer that cannot run this workload, e.g. for lack of memory
            records[impl.name].update(agrees=False, error=f"{type(e).__name__}: {e}")
            notes.append(f"{impl.name}: {n} x {height}x{width} at {threads} thread(s): failed "
                         f"({type(e).__name__}: {str(e)[:200]}); not timed")
            continue
        check(impl, got)
    active = [impl for impl in active if records[impl.name]["agrees"]]
    for impl in rotating_rounds(active, repeats):
        if threads > 1:
            check(impl, impl.run(threads))
        t0 = time.perf_counter()
        got = impl.run(threads)
        elapsed = time.perf_counter() - t0
        check(impl, got)
        records[impl.name]["times_s"].append(elapsed)
    for name, rec in records.items():
        if not rec["agrees"]:
            rec["times_s"] = []
            continue
        rates = [out_pixels / t / 1e6 for t in rec["times_s"]]
        median = statistics.median(rates)
        rec.update(mpix_median=median, mpix_min=min(rates), mpix_max=max(rates),
                   spread_pct=100 * (max(rates) - min(rates)) / 2 / median)
    return records


# The API rows: the package's functions on a workload's planes, as float32 and as uint8 (the
# planes rounded to 0..255), timed beside the bare kernel call on the float32 planes.
API_CALLS = ("ssim float32", "ssim uint8", "ms_ssim float32", "ms_ssim uint8")
API_CHOICES = ("ssim float32, no check", "ssim float64 path", "ssim float32 + map")


def api_calls(planes1, planes2, g):
    """{name: call(threads)} of the API rows, the bare kernel call first; ms_ssim only where the
    planes hold its five scales."""
    from vorlane.dense.structural import ms_ssim, ssim
    from vorlane.dense.structural._kernel._ssim_kernels import ssim_plane_sums

    u1, u2 = (np.round(p * 255).astype(np.uint8) for p in (planes1, planes2))
    calls = {
        "kernel": lambda t: ssim_plane_sums(planes1, planes2, g, C1, C2, t),
        "ssim float32": lambda t: ssim(planes1, planes2, data_range=1.0, num_threads=t),
        "ssim uint8": lambda t: ssim(u1, u2, num_threads=t),
    }
    if min(planes1.shape[1:]) >= ms_ssim_min_side():
        calls["ms_ssim float32"] = lambda t: ms_ssim(planes1, planes2, data_range=1.0, num_threads=t)
        calls["ms_ssim uint8"] = lambda t: ms_ssim(u1, u2, num_threads=t)
    # What the choice of float32 or float64 per pair costs (the check of the samples in the
    # float32 pass), the float64 path itself, and the map beside the score (API_CHOICES).
    calls["ssim float32, no check"] = lambda t: ssim(planes1, planes2, data_range=1.0, num_threads=t,
                                                     precision="float32")
    calls["ssim float64 path"] = lambda t: ssim(planes1, planes2, data_range=1.0, num_threads=t,
                                                precision="float64")
    calls["ssim float32 + map"] = lambda t: ssim(planes1, planes2, data_range=1.0, num_threads=t, full=True)
    return calls


def time_api(calls, ref, threads, repeats, notes):
    """Wall times of the API rows at `threads`, in rounds as time_workload's: {name: record},
    each with the median in ms, its spread and its ratio to the bare kernel call. ssim on the
    float32 planes must agree with `ref` as the kernel does."""
    n = len(ref)
    got = np.atleast_1d(calls["ssim float32"](threads))
    diff = float(np.max(np.abs(got - ref)))
    if not diff <= TOLERANCE:
        notes.append(f"ssim float32: {n} planes at {threads} thread(s): disagrees with scikit-image by {diff:.3g}")
    for call in calls.values():
        call(threads)  # untimed first run
    times = {name: [] for name in calls}
    for name in rotating_rounds(list(calls), repeats):
        if threads > 1:
            calls[name](threads)
        t0 = time.perf_counter()
        calls[name](threads)
        times[name].append(time.perf_counter() - t0)
    base = statistics.median(times["kernel"])
    records = {}
    for name, ts in times.items():
        median = statistics.median(ts)
        records[name] = {"times_s": ts, "ms_median": 1e3 * median, "over_kernel": median / base,
                         "spread_pct": 100 * (max(ts) - min(ts)) / 2 / median}
    for kind in ("float32", "uint8"):
        if f"ms_ssim {kind}" in records:
            records[f"ms_ssim {kind}"]["over_ssim"] = (records[f"ms_ssim {kind}"]["ms_median"]
                                                      / records[f"ssim {kind}"]["ms_median"])
    return records


def rate_record(times_s, out_pixels):
    """Median Mpix/s and spread of a list of timed runs."""
    rates = [out_pixels / t / 1e6 for t in times_s]
    median = statistics.median(rates)
    return {"mpix_median": median, "mpix_min": min(rates), "mpix_max": max(rates),
            "spread_pct": 100 * (max(rates) - min(rates)) / 2 / median}


def write_planes_file(planes1, planes2, g, folder):
    """The harness's input file: planes1, planes2 and the window as raw float32."""
    f = tempfile.NamedTemporaryFile(dir=folder, prefix="planes-", suffix=".f32", delete=False)
    with f:
        for array in (planes1, planes2, g):
            np.ascontiguousarray(array, np.float32).tofile(f)
    return Path(f.name)


def time_paths(exe, planes_file, shape, threads, repeats, selected, api_sums, notes):
    """Every selected supported path timed by the harness at `threads`: {path: record}, each
    record with the path's times, median and whether its sums are the API's to the bit."""
    n, height, width = shape
    out_pixels = n * (height - TAPS + 1) * (width - TAPS + 1)
    try:
        got = machine.time_paths(exe, planes_file, n, height, width, TAPS, float(np.float32(C1)),
                                 float(np.float32(C2)), threads, repeats, selected)
    except (subprocess.CalledProcessError, ValueError) as e:
        notes.append(f"kernel_paths_bench failed for {n} x {height}x{width} at {threads} thread(s): "
                     f"{getattr(e, 'stderr', '') or e}")
        return {}
    records = {}
    for path in got["paths"]:
        same = (np.array_equal(np.array(path["sum_l_cs"]), api_sums[0])
                and np.array_equal(np.array(path["sum_cs"]), api_sums[1]))
        if not same:
            notes.append(f"path {path['name']}: {n} x {height}x{width} at {threads} thread(s): its plane sums "
                         "differ from ssim_plane_sums' bits")
        records[path["name"]] = {"times_s": path["times_s"], "same_bits_as_api": same,
                                 **(rate_record(path["times_s"], out_pixels) if path["times_s"] else {})}
    return records


def fmt_rate(rec):
    if rec is None:
        return "-"
    if "mpix_median" not in rec:
        return "failed" if "error" in rec else "differs"
    return f"{rec['mpix_median']:.1f} ±{rec['spread_pct']:.0f}%"


def fmt_share(bound, kernel):
    """'bound (share %)' in Mpix/s."""
    if bound is None:
        return "-"
    return f"{bound:.0f}" + (f" ({100 * kernel / bound:.1f} %)" if kernel else "")


def print_report(report, out=sys.stdout):
    def p(line=""):
        print(line, file=out)

    m = report["machine"]
    p(f"SSIM benchmark  {report['date']}  {m['cpu']}, {m['cores']} cores used for 'all'")
    p(f"processor: {m['cpu']}; {m['isa']}; the kernel column is ssim_plane_sums, which runs path "
      f"{m['api_path']} here")
    p(f"window {TAPS} taps, sigma {SIGMA}; c1 = {C1:g}, c2 = {C2:g}; {report['settings']['repeats']} timed rounds"
      f"{' (--quick: fewer planes, smaller single planes)' if report['settings']['quick'] else ''}")
    p("figures in Mpix/s of valid output pixels: median ±half the range, in % of the median")
    roof = m.get("roofline")
    if roof:
        p()
        flags = roof["probe_flags"]
        p(f"machine: peak float32 of separate multiplies and adds (bench/peak_flops.cpp, g++ "
          f"{' '.join(flags['peak_flops'])}, one function per vector width)")
        p(f"  {'threads':>7}  {'width':>6}  {'chains':>6}  {'vmul GFLOP/s':>12}  {'vadd GFLOP/s':>12}  "
          f"{'mix GFLOP/s':>11}  {'split GFLOP/s':>13}  {'GHz':>5}  {'peak flop/cycle/core':>20}  "
          f"{'vector ops/cycle/core mul add mix split':>39}")
        for t, v in roof["by_threads"].items():
            f = v["flops"]
            for wname, wv in f["widths"].items():
                if not wv["supported"]:
                    p(f"  {t:>7}  {wname:>6}  not supported by this processor")
                    continue
                if "mix_flops_per_cycle_per_core" in wv:
                    vops = " ".join(f"{wv[k + '_vector_ops_per_cycle_per_core']:.2f}" for k in PROBE_KINDS)
                    peak = max(wv[k + "_flops_per_cycle_per_core"] for k in PROBE_KINDS)
                    per = f"{peak:>20.1f}  {vops:>39}"
                else:
                    per = f"{'-':>20}  {'-':>39}"
                p(f"  {t:>7}  {wname:>6}  {wv['accumulators']:>6}  {wv['mul_gflops']:>12.1f}  "
                  f"{wv['add_gflops']:>12.1f}  {wv['mix_gflops']:>11.1f}  {wv['split_gflops']:>13.1f}  "
                  f"{f['clock_ghz']:>5.2f}  {per}")
        first = next(iter(roof["by_threads"].values()))["flops"]
        p(f"  GHz: the clock of the team's cores from a dependent chain of integer adds (one a cycle), "
          f"the better of before and after; /proc/cpuinfo says {first['cpuinfo_mhz']:.0f} MHz")
        p(f"  chains: accumulators per thread, all in registers (16 vector registers for sse2/avx2, 32 for "
          f"avx512); mix: values loaded from L1, multiplied, added into the chains, as the kernel's taps; split: "
          f"half the chains multiplying, half adding, side by side in registers; the peak of a width is the "
          f"best of its four figures")
        p(f"machine: memory bandwidth (bench/mem_bandwidth.cpp, g++ {' '.join(flags['mem_bandwidth'])}, "
          f"over {roof['bandwidth_array_mib']} MiB)")
        p(f"  {'threads':>7}  {'read GB/s':>9}  {'triad GB/s':>10}")
        for t, v in roof["by_threads"].items():
            b = v["bandwidth"]
            p(f"  {t:>7}  {b['read_gbs']:>9.1f}  {b['triad_gbs']:>10.1f}")

    names = report["implementations"]
    for w in report["workloads"]:
        p()
        ops, nbytes = w["ops_per_output_pixel"], w["bytes_per_output_pixel"]
        p(f"{w['name']}: {w['n']} x {w['height']}x{w['width']}, {w['what']}; output {w['out_h']}x{w['out_w']}")
        llc = (roof or {}).get("llc_bytes")
        p(f"  one plane pair's inputs and hsum: {w['plane_working_set_bytes'] / 2**20:.1f} MiB"
          + (f" (last-level cache {llc / 2**20:.0f} MiB)" if llc else ""))
        p(f"  per output pixel: {ops['float32']:.1f} float32 ops (products {ops['products']:.2f}, horizontal taps "
          f"{ops['horizontal_taps']:.2f}, vertical taps {ops['vertical_taps']:.2f}, lum/cs "
          f"{ops['pixel_terms']:.0f}) and {ops['row_sums_float64']:.0f} float64 row-sum adds; "
          f"bytes: inputs {nbytes['inputs']:.2f}, hsum written and read back {nbytes['hsum']:.2f}")
        header = f"  {'threads':>7}  " + "  ".join(f"{n:>13}" for n in names)
        header += f"  {'kernel/fastest peer':>22}  {'kernel/opencv':>13}"
        p(header)
        for run in w["runs"]:
            cells = [f"{fmt_rate(run['results'].get(n)):>13}" for n in names]
            ratio = (f"{run['kernel_over_fastest_peer']:.2f} ({run['fastest_peer']})"
                     if run.get("kernel_over_fastest_peer") else "-")
            cv = f"{run['kernel_over_opencv']:.2f}" if run.get("kernel_over_opencv") else "-"
            p(f"  {run['threads']:>7}  " + "  ".join(cells) + f"  {ratio:>22}  {cv:>13}")
        for run in w["runs"]:
            if "fastest_peer_fewer_threads" in run:
                b = run["fastest_peer_fewer_threads"]
                p(f"  at {run['threads']} thread(s) every peer is slower than {b['name']} at {b['threads']} "
                  f"thread(s) ({b['mpix']:.1f}); the kernel is {run['kernel_over_fastest_peer_fewer_threads']:.2f}x that")
        for name, why in w.get("skipped_peers", {}).items():
            p(f"  {name} not run on this workload: {why}")
        stolen = [(label, t, v) for label, by in (("these rows", {r["threads"]: r.get("stolen_pct") for r in w["runs"]}),
                                                  ("the API rows", w.get("stolen_pct", {}).get("api", {})),
                                                  ("the compiled paths", w.get("stolen_pct", {}).get("paths", {})))
                  for t, v in by.items() if v is not None]
        if stolen:
            p("  CPU time the hypervisor gave to other guests while timing (steal time, of all CPUs' time): "
              + "; ".join(f"{label} at {t} thread(s) {v:.1f} %" for label, t, v in stolen))
        if w.get("api"):
            p("  the API (vorlane.dense.structural) on these planes, and on them rounded to uint8: median ms ±half the "
              "range, in brackets the ratio to the bare kernel call (ssim_plane_sums on the float32 planes)")
            p(f"  {'threads':>7}  {'kernel':>10}  " + "  ".join(f"{c:>23}" for c in API_CALLS)
              + f"  {'ms_ssim/ssim float32':>20}  {'uint8':>5}")
            for t, recs in w["api"].items():
                k = recs["kernel"]
                cells = [f"{'-':>23}" if c not in recs else
                         f"{recs[c]['ms_median']:.2f} ±{recs[c]['spread_pct']:.0f}% ({recs[c]['over_kernel']:.2f})"
                         .rjust(23) for c in API_CALLS]
                over = [f"{recs[c]['over_ssim']:.2f}" if c in recs else "-" for c in ("ms_ssim float32", "ms_ssim uint8")]
                p(f"  {t:>7}  {k['ms_median']:>6.2f} ±{k['spread_pct']:.0f}%  " + "  ".join(cells)
                  + f"  {over[0]:>20}  {over[1]:>5}")
            p("  the cost of the API's choices on the float32 planes: the check that picks float32 or float64 per "
              "pair (ssim against precision=\"float32\"), the float64 path (precision=\"float64\") and the map "
              "(full=True), each the ratio of median times to ssim's")
            p(f"  {'threads':>7}  {'check':>7}  {'float64 path':>12}  {'map':>6}")
            for t, recs in w["api"].items():
                base = recs["ssim float32"]["ms_median"]
                ratio = [recs[c]["ms_median"] / d for c, d in (("ssim float32", recs["ssim float32, no check"]["ms_median"]),
                                                               ("ssim float64 path", base), ("ssim float32 + map", base))]
                p(f"  {t:>7}  {ratio[0]:>7.3f}  {ratio[1]:>12.2f}  {ratio[2]:>6.2f}")
        if any(run.get("bounds") for run in w["runs"]):
            width = next(run["bound_width"] for run in w["runs"] if run.get("bounds"))
            p(f"  bounds in Mpix/s (the kernel's share), path {m['api_path']}: compute = {width} peak at the row's "
              f"threads / {ops['float32']:.1f} ops; memory = bandwidth / {nbytes['inputs']:.2f} bytes (inputs "
              f"only) or / {nbytes['total']:.2f} (inputs and hsum streamed)")
            p(f"  {'threads':>7}  {'compute ' + width:>18}  {'inputs only':>18}  {'inputs + hsum':>18}  the kernel")
            for run in w["runs"]:
                b = run.get("bounds")
                if not b:
                    continue
                k = run["results"].get("kernel", {}).get("mpix_median")
                if k:
                    beats = [label for key, label in (("hsum_streamed", "the hsum-streaming bound"),
                                                      ("inputs_only", "the inputs-only bound"),
                                                      ("compute", "the compute bound")) if k > b[key]]
                    by = b["roofline_by"].replace("_", " ")
                    verdict = (f"{100 * k / b['roofline']:.1f} % of the roofline ({by}); "
                               + ("beats " + " and ".join(beats) if beats else "below every bound"))
                else:
                    verdict = "-"
                p(f"  {run['threads']:>7}  {fmt_share(b['compute'], k):>18}  {fmt_share(b['inputs_only'], k):>18}  "
                  f"{fmt_share(b['hsum_streamed'], k):>18}  {verdict}")
        if w.get("paths"):
            threads = list(w["paths"])
            p(f"  every compiled path (bench/kernel_paths_bench on {m['cpu']}: plane_loop_on_path on the same planes,"
              f" work arrays allocated per call); in brackets the share of the compute bound of the path's width:")
            p(f"  {'path':>7}  {'width':>6}  " + "  ".join(f"{f'{t} thread(s)':>24}" for t in threads))
            for path in w["path_list"]:
                name = path["name"]
                if not path["supported"]:
                    p(f"  {name:>7}  {'-':>6}  not supported by this processor")
                    continue
                cells = []
                for t in threads:
                    rec = w["paths"][t].get(name)
                    if rec is None:
                        cells.append(f"{'not run':>24}")
                        continue
                    share = f" ({rec['pct_compute']:.1f} %)" if rec.get("pct_compute") else ""
                    cells.append(f"{fmt_rate(rec) + share:>24}")
                tag = "  the path ssim_plane_sums runs" if name == m["api_path"] else ""
                p(f"  {name:>7}  {path.get('width', '-'):>6}  " + "  ".join(cells) + tag)
        for mem in w["memory"]:
            rss = mem["rss_peak_growth_bytes"]
            p(f"  memory of one call at {mem['threads']} thread(s): formula {mem['formula_bytes'] / 2**20:.2f} MiB, "
              f"tracemalloc peak {mem['tracemalloc_peak_bytes'] / 2**20:.2f} MiB "
              f"({mem['tracemalloc_peak_bytes'] - mem['formula_bytes']:+d} bytes), peak RSS growth "
              + (f"{rss / 2**20:.2f} MiB" if rss is not None else f"not measured ({mem['rss_probe_error']})"))
        diffs = ", ".join(f"{n} {run['results'][n]['max_abs_diff']:.1e}" for run in w["runs"][:1]
                          for n in names if n in run["results"])
        p(f"  largest |mean SSIM - scikit-image| at 1 thread: {diffs}")
    p()
    mem = report.get("api_memory")
    if mem:
        n = mem["planes"]
        copy = 4 * 2 * n * 1080 * 1920
        p(f"memory of ssim on {n} x 1080p uint8 at {mem['threads']} thread(s): tracemalloc peak "
          f"{mem['tracemalloc_peak_bytes'] / 2**20:.1f} MiB, peak RSS growth "
          + (f"{mem['rss_peak_growth_bytes'] / 2**20:.1f} MiB" if mem["rss_peak_growth_bytes"] is not None
             else f"not measured ({mem['rss_probe_error']})")
          + f" (the integer planes are read in place; float32 copies of both would be {copy / 2**20:.0f} MiB)")
        p()
    p("implementations:")
    for n in names:
        info = report["versions"].get(n, {})
        p(f"  {n:>8}: {info.get('label', '')} {info.get('version', '')}; {info.get('how', '')}")
    if report["notes"]:
        p("notes:")
        for note in report["notes"]:
            p(f"  - {note}")


def isa_summary(flags):
    wanted = ["sse2", "avx2", "fma", "avx512f", "asimd"]
    have = [f for f in wanted if f in flags]
    lacks = [f for f in ("avx2", "avx512f") if f not in flags and "sse2" in flags]
    return " ".join(have) + ("; no " + ", no ".join(lacks) if lacks else "")


def main(argv=None):
    parser = argparse.ArgumentParser(prog="tools/run bench", description=__doc__.split("\n\n")[0])
    parser.add_argument("--quick", action="store_true", help="smoke run: fewer planes, smaller single planes, "
                        "2 timed rounds")
    parser.add_argument("--json", metavar="FILE", help="also write every figure, and every timing, as JSON "
                        "(a relative path is taken from the checkout's root)")
    parser.add_argument("--workloads", default=",".join(WORKLOADS), help=f"of {','.join(WORKLOADS)} (default all)")
    parser.add_argument("--peers", default=",".join(peers.PEERS), help=f"of {','.join(peers.PEERS)} (default all)")
    parser.add_argument("--repeats", type=int, help="timed rounds per configuration (default 5, quick 2)")
    parser.add_argument("--threads", type=int, default=len(os.sched_getaffinity(0)),
                        help="the thread count of 'all cores' (default: the CPUs this process may run on)")
    parser.add_argument("--paths", default="all", help="the compiled kernel paths the C++ harness times: "
                        "all (default: every one the processor supports), none, or names such as scalar,sse2")
    parser.add_argument("--no-install", action="store_true", help="do not install missing peers' packages")
    args = parser.parse_args(argv)

    workload_names = [w for w in args.workloads.split(",") if w]
    peer_names = [p for p in args.peers.split(",") if p]
    for name, known in [(w, WORKLOADS) for w in workload_names] + [(p, peers.PEERS) for p in peer_names]:
        if name not in known:
            parser.error(f"unknown name {name!r}; choose from {', '.join(known)}")
    if args.threads < 1 or (args.repeats is not None and args.repeats < 1):
        parser.error("--threads and --repeats must be at least 1")
    if args.json and not Path(args.json).resolve().parent.is_dir():
        parser.error(f"--json {args.json}: no folder {Path(args.json).resolve().parent}")
    repeats = args.repeats or (2 if args.quick else 5)
    thread_counts = sorted({1, args.threads})

    notes = []
    skipped = peers.install_missing(peer_names, allow_install=not args.no_install)
    impls, import_notes = peers.load([p for p in peer_names if p not in skipped])
    skipped.update(import_notes)
    notes += [f"{name}: {text}" for name, text in skipped.items()]
    kernel = impls[0]

    # The harness, and which path ssim_plane_sums runs here.
    harness, harness_error = (None, "--paths none") if args.paths == "none" else machine.harness_program()
    path_list, api_path = [], None
    if harness:
        try:
            listed = machine.harness_paths(harness)
            path_list, api_path = listed["paths"], listed["api_path"]
        except (subprocess.CalledProcessError, ValueError) as e:
            harness, harness_error = None, f"kernel_paths_bench --list failed: {e}"
    if harness_error:
        notes.append(f"compiled paths not timed: {harness_error}")
    flags = machine.cpu_flags()
    if api_path is None:  # what the kernel's dispatch chooses, from the processor's flags
        api_path = ("avx512" if "avx512f" in flags else "avx2" if "avx2" in flags else "sse2"
                    if platform.machine() == "x86_64" else "neon" if platform.machine() == "aarch64" else "scalar")
    names = {p["name"] for p in path_list}
    selected = None if args.paths in ("all", "none") else [x for x in args.paths.split(",") if x]
    for x in selected or []:
        if path_list and x not in names:
            parser.error(f"--paths: no compiled path {x!r}; this build has {', '.join(sorted(names))}")

    report = {
        "date": datetime.datetime.now().astimezone().isoformat(timespec="seconds"),
        "command": ["tools/run", "bench", *(sys.argv[1:] if argv is None else argv)],
        "settings": {"quick": args.quick, "repeats": repeats, "taps": TAPS, "sigma": SIGMA, "c1": C1, "c2": C2,
                     "tolerance": TOLERANCE, "thread_counts": thread_counts, "paths": args.paths},
        "machine": {"cpu": machine.cpu_model(), "isa": isa_summary(flags), "cores": args.threads,
                    "python": platform.python_version(), "numpy": np.__version__, "api_path": api_path},
        "implementations": [impl.name for impl in impls],
        "versions": {impl.name: {"label": impl.label, "version": impl.version, "how": impl.how} for impl in impls},
        "workloads": [],
        "notes": notes,
    }
    report["machine"]["roofline"] = measure_machine(thread_counts, args.quick, notes)
    roof = report["machine"]["roofline"]
    widths = list(next(iter(roof["by_threads"].values()))["peak_gflops"]) if roof else []

    g = gaussian_window()
    pool = peers.PlanePool()
    for wname in workload_names:
        shape, what = WORKLOADS[wname]
        n, height, width = QUICK_SHAPES[wname] if args.quick else shape
        say(f"{wname}: making {n} x {height}x{width} plane pairs")
        planes1, planes2 = make_planes(n, height, width)
        say(f"{wname}: scikit-image reference")
        ref = reference_means(planes1, planes2, args.threads)
        ops, nbytes = machine.work_per_output_pixel(height, width, TAPS)
        w = {"name": wname, "what": what, "n": n, "height": height, "width": width, "out_h": height - TAPS + 1,
             "out_w": width - TAPS + 1, "ops_per_output_pixel": ops, "bytes_per_output_pixel": nbytes,
             "plane_working_set_bytes": 4 * (2 * height * width + 5 * height * (width - TAPS + 1)),
             "reference_mean_ssim": ref.tolist(), "runs": [], "api": {}, "memory": [], "paths": {}, "path_list": [],
             "skipped_peers": {}, "stolen_pct": {"api": {}, "paths": {}}}
        w_impls = []
        for impl in impls:
            why = SKIPPED_PEERS.get(wname, {}).get(impl.name)
            if why:
                w["skipped_peers"][impl.name] = why
            else:
                w_impls.append(impl)
        for impl in w_impls:
            impl.prepare(planes1, planes2, g, C1, C2, pool)
        for t in thread_counts:
            say(f"{wname}: memory of one call at {t} thread(s)")
            w["memory"].append(measure_call_memory(kernel, planes1, planes2, g, t))
        for t in thread_counts:
            say(f"{wname}: timing at {t} thread(s)")
            stolen = machine.steal_meter()
            results = time_workload(w_impls, planes1, planes2, g, ref, t, repeats, notes)
            run = {"threads": t, "results": results, "stolen_pct": stolen()}
            timed = {name: rec["mpix_median"] for name, rec in results.items() if "mpix_median" in rec}
            peer_rates = {name: v for name, v in timed.items() if name != "kernel"}
            if "kernel" in timed and peer_rates:
                fastest = max(peer_rates, key=peer_rates.get)
                run.update(fastest_peer=fastest, kernel_over_fastest_peer=timed["kernel"] / peer_rates[fastest])
            if "kernel" in timed and "opencv" in timed:
                run["kernel_over_opencv"] = timed["kernel"] / timed["opencv"]
            if roof:
                lim = roof["by_threads"][t]
                bw = machine.path_width(api_path, widths)
                run["bound_width"] = bw
                run["bounds"] = machine.bounds(ops, nbytes, lim["peak_gflops"][bw], lim["peak_gbs"])
                if "kernel" in timed:
                    run["kernel_pct"] = {k: 100 * timed["kernel"] / run["bounds"][k]
                                         for k in ("compute", "inputs_only", "hsum_streamed", "roofline")}
            w["runs"].append(run)
        # A pool of Python threads can be slower than one thread when a peer holds the
        # interpreter lock for much of its work: then also compare the kernel at all cores with
        # the fastest peer figure at fewer threads.
        for run in w["runs"]:
            kernel_rec = run["results"].get("kernel", {})
            best = max(((rec["mpix_median"], name, fewer["threads"]) for fewer in w["runs"]
                        if fewer["threads"] < run["threads"]
                        for name, rec in fewer["results"].items() if name != "kernel" and "mpix_median" in rec),
                       default=None)
            if best and "mpix_median" in kernel_rec and run.get("fastest_peer") and \
                    best[0] > run["results"][run["fastest_peer"]]["mpix_median"]:
                run["fastest_peer_fewer_threads"] = {"name": best[1], "threads": best[2], "mpix": best[0]}
                run["kernel_over_fastest_peer_fewer_threads"] = kernel_rec["mpix_median"] / best[0]
        for impl in w_impls:
            impl.release()
        calls = api_calls(planes1, planes2, g)
        for t in thread_counts:
            say(f"{wname}: the API rows at {t} thread(s)")
            stolen = machine.steal_meter()
            w["api"][t] = time_api(calls, ref, t, repeats, notes)
            w["stolen_pct"]["api"][t] = stolen()
        del calls
        if harness:
            api_sums = kernel.ssim_plane_sums(planes1, planes2, g, C1, C2, 1)
            folder = harness.parent
            planes_file = write_planes_file(planes1, planes2, g, folder)
            try:
                for t in thread_counts:
                    say(f"{wname}: every compiled path at {t} thread(s) (kernel_paths_bench)")
                    stolen = machine.steal_meter()
                    recs = time_paths(harness, planes_file, (n, height, width), t, repeats, selected, api_sums, notes)
                    w["stolen_pct"]["paths"][t] = stolen()
                    for name, rec in recs.items():
                        if roof and "mpix_median" in rec:
                            pw = machine.path_width(name, widths)
                            bound = machine.bounds(ops, nbytes, roof["by_threads"][t]["peak_gflops"][pw],
                                                   roof["by_threads"][t]["peak_gbs"])["compute"]
                            rec.update(width=pw, compute_bound=bound, pct_compute=100 * rec["mpix_median"] / bound)
                    w["paths"][t] = recs
            finally:
                planes_file.unlink()
            w["path_list"] = [dict(p, **({"width": machine.path_width(p["name"], widths)} if widths else {}))
                              for p in path_list]
        del planes1, planes2
        report["workloads"].append(w)
    pool.close()
    say(f"the memory of ssim on {API_MEMORY_PLANES} x 1080p uint8 at {args.threads} thread(s)")
    report["api_memory"] = measure_api_memory(args.threads)

    print_report(report)
    if args.json:
        Path(args.json).write_text(json.dumps(report, indent=2) + "\n")
        say(f"wrote {args.json}")
    # The metrics beside busy processes and from several Python threads at once: a script of
    # its own, run here in a process of its own.
    busy = Path(__file__).with_name("busy_bench.py")
    print(f"\n## A busy machine (bench/{busy.name})\n", flush=True)
    if args.quick:
        print(f"left out of the quick run: tools/run python bench/{busy.name}")
    else:
        subprocess.run([sys.executable, "-P", str(busy)], check=False)
    # 3-D SSIM of a volume pair against scikit-image's: a script of its own too.
    volumes = Path(__file__).with_name("volume_bench.py")
    print(f"\n## Volumes (bench/{volumes.name})\n", flush=True)
    if args.quick:
        print(f"left out of the quick run: tools/run python bench/{volumes.name}")
    else:
        subprocess.run([sys.executable, "-P", str(volumes), "--threads", str(args.threads)], check=False)


if __name__ == "__main__":
    main()
