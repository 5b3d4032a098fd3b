"""SSIM throughput of vorlane's kernel against its peers and against the machine's roofline.

    tools/run bench [--quick] [--json FILE] [--workloads W,...] [--peers P,...] [--repeats R]
                    [--threads T] [--no-install]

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

Beside the kernel's figure stands the roofline bound: the machine's measured peak of separate
float32 multiplies and adds over the kernel's operations per output pixel, or its measured memory
bandwidth over the kernel's unavoidable bytes per output pixel, whichever is lower. The memory of
one call is measured (tracemalloc, and peak RSS in a fresh interpreter) against its formula.
"""

import argparse
import datetime
import json
import os
import platform
import statistics
import subprocess
import sys
import time
import tracemalloc
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent))

import machine  # noqa: E402
import peers  # noqa: E402

TAPS, SIGMA = 11, 1.5
C1, C2 = (0.01 * 1.0) ** 2, (0.03 * 1.0) ** 2
TOLERANCE = 1e-4

# name: (N, H, W, what it stands for); --quick keeps the plane shapes but fewer planes, and a
# smaller single plane.
WORKLOADS = {
    "large": ((8, 1080, 1920), "large planes"),
    "small": ((256, 64, 64), "many small planes, as at the coarse MS-SSIM scales"),
    "huge": ((1, 4096, 4096), "one plane whose inputs and hsum outgrow a usual last-level cache"),
}
QUICK_SHAPES = {"large": (2, 1080, 1920), "small": (64, 64, 64), "huge": (1, 2048, 2048)}


def gaussian_window(taps=TAPS, sigma=SIGMA):
    """The taps-long Gaussian, computed and normalised in float32."""
    x = np.arange(taps, dtype=np.float32) - np.float32((taps - 1) / 2)
    g = np.exp(-(x * x) / np.float32(2 * sigma * sigma))
    return (g / g.sum(dtype=np.float32)).astype(np.float32)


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


def reference_means(planes1, planes2):
    """scikit-image's mean SSIM per plane pair, in float64: the values every run must match."""
    from skimage.metrics import structural_similarity

    return np.array([
        structural_similarity(a.astype(np.float64), b.astype(np.float64), gaussian_weights=True, sigma=SIGMA,
                              use_sample_covariance=False, data_range=1.0)
        for a, b in zip(planes1, planes2)
    ])


def say(*args):
    print("bench:", *args, file=sys.stderr, flush=True)


def measure_machine(thread_counts, quick, notes):
    paths, error = machine.compile_probes()
    if error:
        notes.append(f"roofline not measured: {error}")
        return None
    mib = machine.bandwidth_array_mib()
    result = {"cxxflags": machine.CXXFLAGS, "bandwidth_array_mib": mib, "llc_bytes": machine.last_level_cache_bytes(),
              "by_threads": {}}
    for t in thread_counts:
        say(f"machine: peak float32 mul/add and bandwidth at {t} thread(s)")
        try:
            flops = machine.measure_flops(paths, t)
            bandwidth = machine.measure_bandwidth(paths, t, mib, 2 if quick else 5)
        except (subprocess.CalledProcessError, ValueError) as e:
            notes.append(f"roofline not measured: a probe failed at {t} thread(s): {e}")
            return None
        result["by_threads"][t] = {
            "flops": flops,
            "bandwidth": bandwidth,
            # The kernel's operations are multiplies and adds, about half each. Where both share
            # the same units the three figures measure one peak, where they do not the mix is the
            # highest: the best of the three is the peak either way, and the one least lowered by
            # other load on the machine. Likewise the best of the two bandwidth figures.
            "peak_gflops": max(flops["mul_gflops"], flops["add_gflops"], flops["mix_gflops"]),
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
    for r in range(repeats):
        k = r % len(active) if active else 0
        for impl in active[k:] + active[:k]:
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


def fmt_rate(rec):
    if rec is None:
        return "-"
    if "mpix_median" not in rec:
        return "failed" if "error" in rec else "differs"
    return f"{rec['mpix_median']:.1f} ±{rec['spread_pct']:.0f}%"


def print_report(report, out=sys.stdout):
    def p(line=""):
        print(line, file=out)

    m = report["machine"]
    p(f"SSIM benchmark  {report['date']}  {m['cpu']}, {m['cores']} cores used for 'all'")
    p(f"window {TAPS} taps, sigma {SIGMA}; c1 = {C1:g}, c2 = {C2:g}; {report['settings']['repeats']} timed rounds"
      f"{' (--quick: fewer planes, smaller single plane)' if report['settings']['quick'] else ''}")
    p("figures in Mpix/s of valid output pixels: median ±half the range, in % of the median")
    roof = m.get("roofline")
    if roof:
        p()
        p(f"machine (probes: g++ {' '.join(roof['cxxflags'])}; bandwidth over {roof['bandwidth_array_mib']} MiB)")
        p(f"  {'threads':>7}  {'vmul GFLOP/s':>12}  {'vadd GFLOP/s':>12}  {'mix GFLOP/s':>11}  {'read GB/s':>9}  "
          f"{'triad GB/s':>10}")
        for t, v in roof["by_threads"].items():
            f, b = v["flops"], v["bandwidth"]
            p(f"  {t:>7}  {f['mul_gflops']:>12.1f}  {f['add_gflops']:>12.1f}  {f['mix_gflops']:>11.1f}  "
              f"{b['read_gbs']:>9.1f}  {b['triad_gbs']:>10.1f}   ({f['vector']})")

    names = report["implementations"]
    for w in report["workloads"]:
        p()
        ops, nbytes = w["ops_per_output_pixel"], w["bytes_per_output_pixel"]
        p(f"{w['name']}: {w['n']} x {w['height']}x{w['width']}, {w['what']}; output {w['out_h']}x{w['out_w']}")
        llc = (roof or {}).get("llc_bytes")
        p(f"  one plane pair's inputs and hsum: {w['plane_working_set_bytes'] / 2**20:.1f} MiB"
          + (f" (last-level cache {llc / 2**20:.0f} MiB)" if llc else ""))
        p(f"  per output pixel: {ops['total']:.1f} ops (products {ops['products']:.2f}, horizontal taps "
          f"{ops['horizontal_taps']:.2f}, vertical taps {ops['vertical_taps']:.2f}, lum/cs and sums "
          f"{ops['pixel_terms']:.0f}); {nbytes['total']:.2f} bytes (inputs {nbytes['inputs']:.2f}, hsum "
          f"{nbytes['hsum']:.2f})")
        header = f"  {'threads':>7}  " + "  ".join(f"{n:>13}" for n in names)
        header += f"  {'roofline':>15}  {'kernel/fastest peer':>22}  {'kernel % roofline':>17}"
        p(header)
        for run in w["runs"]:
            cells = [f"{fmt_rate(run['results'].get(n)):>13}" for n in names]
            bound = f"{run['bound_mpix']:.0f} ({run['bound_by']})" if run.get("bound_mpix") else "-"
            ratio = (f"{run['kernel_over_fastest_peer']:.2f} ({run['fastest_peer']})"
                     if run.get("kernel_over_fastest_peer") else "-")
            pct = f"{run['kernel_pct_roofline']:.1f} %" if run.get("kernel_pct_roofline") else "-"
            p(f"  {run['threads']:>7}  " + "  ".join(cells) + f"  {bound:>15}  {ratio:>22}  {pct:>17}")
        for run in w["runs"]:
            if "fastest_peer_fewer_threads" in run:
                b = run["fastest_peer_fewer_threads"]
                p(f"  at {run['threads']} thread(s) every peer is slower than {b['name']} at {b['threads']} "
                  f"thread(s) ({b['mpix']:.1f}); the kernel is {run['kernel_over_fastest_peer_fewer_threads']:.2f}x that")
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
    p("implementations:")
    for n in names:
        info = report["versions"].get(n, {})
        p(f"  {n:>8}: {info.get('label', '')} {info.get('version', '')}; {info.get('how', '')}")
    if report["notes"]:
        p("notes:")
        for note in report["notes"]:
            p(f"  - {note}")


def main(argv=None):
    parser = argparse.ArgumentParser(prog="tools/run bench", description=__doc__.split("\n\n")[0])
    parser.add_argument("--quick", action="store_true", help="smoke run: fewer planes, a smaller single plane, "
                        "2 timed rounds")
    parser.add_argument("--json", metavar="FILE", help="also write every figure, and every timing, as JSON "
                        "(a relative path is taken from the checkout's root)")
    parser.add_argument("--workloads", default=",".join(WORKLOADS), help=f"of {','.join(WORKLOADS)} (default all)")
    parser.add_argument("--peers", default=",".join(peers.PEERS), help=f"of {','.join(peers.PEERS)} (default all)")
    parser.add_argument("--repeats", type=int, help="timed rounds per configuration (default 5, quick 2)")
    parser.add_argument("--threads", type=int, default=len(os.sched_getaffinity(0)),
                        help="the thread count of 'all cores' (default: the CPUs this process may run on)")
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

    report = {
        "date": datetime.datetime.now().astimezone().isoformat(timespec="seconds"),
        "command": ["tools/run", "bench", *(sys.argv[1:] if argv is None else argv)],
        "settings": {"quick": args.quick, "repeats": repeats, "taps": TAPS, "sigma": SIGMA, "c1": C1, "c2": C2,
                     "tolerance": TOLERANCE, "thread_counts": thread_counts},
        "machine": {"cpu": machine.cpu_model(), "cores": args.threads, "python": platform.python_version(),
                    "numpy": np.__version__},
        "implementations": [impl.name for impl in impls],
        "versions": {impl.name: {"label": impl.label, "version": impl.version, "how": impl.how} for impl in impls},
        "workloads": [],
        "notes": notes,
    }
    report["machine"]["roofline"] = measure_machine(thread_counts, args.quick, notes)
    roof = report["machine"]["roofline"]

    g = gaussian_window()
    pool = peers.PlanePool()
    for wname in workload_names:
        shape, what = WORKLOADS[wname]
        n, height, width = QUICK_SHAPES[wname] if args.quick else shape
        say(f"{wname}: making {n} x {height}x{width} plane pairs")
        planes1, planes2 = make_planes(n, height, width)
        say(f"{wname}: scikit-image reference")
        ref = reference_means(planes1, planes2)
        ops, nbytes = machine.work_per_output_pixel(height, width, TAPS)
        w = {"name": wname, "what": what, "n": n, "height": height, "width": width, "out_h": height - TAPS + 1,
             "out_w": width - TAPS + 1, "ops_per_output_pixel": ops, "bytes_per_output_pixel": nbytes,
             "plane_working_set_bytes": 4 * (2 * height * width + 5 * height * (width - TAPS + 1)),
             "reference_mean_ssim": ref.tolist(), "runs": [], "memory": []}
        for impl in impls:
            impl.prepare(planes1, planes2, g, C1, C2, pool)
        for t in thread_counts:
            say(f"{wname}: memory of one call at {t} thread(s)")
            w["memory"].append(measure_call_memory(kernel, planes1, planes2, g, t))
        for t in thread_counts:
            say(f"{wname}: timing at {t} thread(s)")
            results = time_workload(impls, planes1, planes2, g, ref, t, repeats, notes)
            run = {"threads": t, "results": results}
            timed = {name: rec["mpix_median"] for name, rec in results.items() if "mpix_median" in rec}
            peer_rates = {name: v for name, v in timed.items() if name != "kernel"}
            if "kernel" in timed and peer_rates:
                fastest = max(peer_rates, key=peer_rates.get)
                run.update(fastest_peer=fastest, kernel_over_fastest_peer=timed["kernel"] / peer_rates[fastest])
            if roof:
                lim = roof["by_threads"][t]
                bound, by = machine.roofline(ops["total"], nbytes["total"], lim["peak_gflops"], lim["peak_gbs"])
                run.update(bound_mpix=bound, bound_by=by)
                if "kernel" in timed:
                    run["kernel_pct_roofline"] = 100 * timed["kernel"] / bound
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
        for impl in impls:
            impl.release()
        report["workloads"].append(w)
    pool.close()

    print_report(report)
    if args.json:
        Path(args.json).write_text(json.dumps(report, indent=2) + "\n")
        say(f"wrote {args.json}")


if __name__ == "__main__":
    main()
