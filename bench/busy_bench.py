"""vorlane on a machine that does other things: the metrics' calls timed idle, beside busy
processes, and from several Python threads at once.

Users' machines are never idle: a compiler, a video decoder, another Python process or a CI
job runs beside the scoring. This prints, for each call at the default thread count (every CPU
the process may use):

- its median wall time idle, and beside k busy processes (one pinned to a CPU; 2 and CPUs / 4
  left to the scheduler), with two ratios: to its fair share, the idle time x CPUs / (CPUs - k),
  and to the same call given CPUs - k - 1 threads under the same load;
- one 512 x 512 image beside one busy process against OpenCV's float32 filters at the same
  thread count;
- n Python threads calling at once (2, 4, 8), each call on 2 x 1080p at the default thread
  count, against the same n calls made one after the other;
- how soon a SIGINT (Ctrl-C) stops a long call: ssim on 8 x 4096² at one thread.

Run it as `tools/run python bench/busy_bench.py` (the main benchmark, `tools/run bench`, names
it); `--json FILE` writes the figures as well.
"""

import argparse
import json
import os
import statistics
import subprocess
import sys
import threading
import time
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent))

from vorlane.dense.structural import ms_ssim, ssim  # noqa: E402

# The largest ratios the figures are held to: a call beside k busy processes against its fair
# share and against the call on CPUs - k - 1 threads (small calls: SMALL_LIMIT), and n callers
# at once against the same calls one after the other.
LOAD_LIMIT, SMALL_LIMIT, CALLERS_LIMIT = 1.3, 1.5, 1.15
BUSY_CODE = "import os, sys\nif sys.argv[1] != '-': os.sched_setaffinity(0, {int(sys.argv[1])})\nwhile True: pass"


def planes(n, height, width, seed):
    """Two uint8 batches: smooth random images and noisy copies of them."""
    rng = np.random.default_rng(seed)
    base = rng.random((n, height // 8 + 2, width // 8 + 2))
    x = np.kron(base, np.ones((8, 8)))[:, :height, :width]
    y = np.clip(x + rng.normal(0, 0.05, x.shape), 0, 1)
    return (x * 255).astype(np.uint8), (y * 255).astype(np.uint8)


def the_calls():
    """(name, call(threads), small) of the calls timed."""
    u1, u2 = planes(8, 1080, 1920, 1)
    f1, f2 = u1.astype(np.float32) / 255, u2.astype(np.float32) / 255
    big1, big2 = planes(1, 4096, 4096, 2)
    one1, one2 = u1[0, :512, :512].copy(), u2[0, :512, :512].copy()
    s1, s2 = planes(256, 64, 64, 3)
    return [
        ("ssim 8 x 1080p uint8", lambda t: ssim(u1, u2, num_threads=t), False),
        ("ssim 8 x 1080p float32", lambda t: ssim(f1, f2, data_range=1.0, num_threads=t), False),
        ("ms_ssim 8 x 1080p uint8", lambda t: ms_ssim(u1, u2, num_threads=t), False),
        ("ssim 1 x 4096² uint8", lambda t: ssim(big1, big2, num_threads=t), False),
        ("ssim 1 x 512² uint8", lambda t: ssim(one1, one2, num_threads=t), True),
        ("ssim 256 x 64² uint8", lambda t: ssim(s1, s2, num_threads=t), True),
    ]


def median_ms(call, seconds, least=9, most=201):
    """The median wall time of call() in ms, over at least `least` calls and about `seconds`."""
    call()
    times = []
    start = time.perf_counter()
    while len(times) < least or (time.perf_counter() - start < seconds and len(times) < most):
        t0 = time.perf_counter()
        call()
        times.append(time.perf_counter() - t0)
    return 1e3 * statistics.median(times)


class Busy:
    """k processes spinning in Python, pinned to the last CPUs of this process (pinned) or
    left to the scheduler, for the time of a with block."""

    def __init__(self, k, pinned):
        self.k, self.pinned = k, pinned
        self.procs = []

    def __enter__(self):
        cpus = sorted(os.sched_getaffinity(0))
        for i in range(self.k):
            where = str(cpus[-1 - i % len(cpus)]) if self.pinned else "-"
            self.procs.append(subprocess.Popen([sys.executable, "-c", BUSY_CODE, where]))
        time.sleep(0.3 if self.k else 0)
        return self

    def __exit__(self, *exc):
        for p in self.procs:
            p.kill()
        for p in self.procs:
            p.wait()


def load_cases(cpus):
    """(label, busy processes, pinned) of the loads, idle first."""
    cases = [("idle", 0, False), ("1 busy, pinned", 1, True)]
    if cpus >= 3:
        cases.append(("2 busy", 2, False))
    if cpus >= 4 and cpus // 4 not in (1, 2):
        cases.append((f"{cpus // 4} busy", cpus // 4, False))
    return cases


def opencv_512(one1, one2):
    """call(threads) of OpenCV's float32 filters on one 512² pair, or None without OpenCV."""
    try:
        import peers
        peers.install_missing(["opencv"], allow_install=True)
        impl = peers.Opencv()
    except (ImportError, RuntimeError):
        return None
    from vorlane.dense.structural import gaussian_window

    p1 = (one1.astype(np.float32) / 255)[None]
    p2 = (one2.astype(np.float32) / 255)[None]
    g = gaussian_window()

    class Inline:  # one plane: no pool of Python threads
        @staticmethod
        def map(fn, n, threads):
            return [fn(i) for i in range(n)]

    impl.prepare(p1, p2, g, 1e-4, 9e-4, Inline)
    return impl.run


def callers_at_once(cpus, rounds):
    """{n: ratio} of n Python threads calling ssim on 2 x 1080p at once against the same n
    calls one after the other, medians of `rounds`."""
    u1, u2 = planes(2, 1080, 1920, 4)
    call = lambda: ssim(u1, u2)  # noqa: E731
    call()
    out = {}
    for n in (2, 4, 8):
        ratios = []
        for _ in range(rounds):
            t0 = time.perf_counter()
            for _ in range(n):
                call()
            one_by_one = time.perf_counter() - t0
            gate = threading.Barrier(n + 1)

            def caller():
                gate.wait()
                call()

            threads = [threading.Thread(target=caller) for _ in range(n)]
            for t in threads:
                t.start()
            gate.wait()
            t0 = time.perf_counter()
            for t in threads:
                t.join()
            ratios.append((time.perf_counter() - t0) / one_by_one)
        out[n] = statistics.median(ratios)
    return out


def interrupt_latency(metric=ssim, repeats=3):
    """(call seconds, median seconds from a SIGINT to the KeyboardInterrupt, None where the call
    was not interrupted) of ``metric`` on 8 x 4096² uint8 at one thread, the signal sent from
    another thread a fifth of the way through the call."""
    import signal

    x = np.random.default_rng(5).integers(0, 256, (8, 4096, 4096), dtype=np.uint8)
    y = x // 2 + 10
    t0 = time.perf_counter()
    metric(x, y, num_threads=1)
    whole = time.perf_counter() - t0
    late = []
    for _ in range(repeats):
        sent = []

        def interrupt():
            time.sleep(whole / 5)
            sent.append(time.perf_counter())
            os.kill(os.getpid(), signal.SIGINT)

        threading.Thread(target=interrupt).start()
        try:
            metric(x, y, num_threads=1)
        except KeyboardInterrupt:
            late.append(time.perf_counter() - sent[0])
    return whole, statistics.median(late) if len(late) == repeats else None


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--seconds", type=float, default=1.0, help="time per figure (default 1 s)")
    ap.add_argument("--json", type=Path, help="also write the figures to this file")
    args = ap.parse_args(argv)
    cpus = len(os.sched_getaffinity(0))
    calls = the_calls()
    cases = load_cases(cpus)
    rows = {name: {} for name, _, _ in calls}
    opencv = None
    one = [c for c in calls if c[0] == "ssim 1 x 512² uint8"][0]
    for label, k, pinned in cases:
        with Busy(k, pinned):
            for name, call, small in calls:
                rec = {"ms": median_ms(lambda: call(None), args.seconds)}
                if k:
                    rec["ms_fewer"] = median_ms(lambda: call(max(1, cpus - k - 1)), args.seconds)
                rows[name][label] = rec
            if k == 1 and pinned:
                u1, u2 = planes(8, 1080, 1920, 1)
                run = opencv_512(u1[0, :512, :512], u2[0, :512, :512])
                if run is not None:
                    opencv = {"opencv_ms": median_ms(lambda: run(cpus), args.seconds),
                              "vorlane_ms": median_ms(lambda: one[1](None), args.seconds)}
    callers = callers_at_once(cpus, rounds=7)
    whole, late = interrupt_latency()

    print(f"vorlane beside busy processes: {cpus} CPUs, default thread count ({cpus}); medians, ms")
    print(f"each loaded figure: ms (x fair share idle * {cpus} / ({cpus} - k); x the call on {cpus} - k - 1 threads)")
    print()
    print(f"{'call':26}" + "".join(f"{label:>30}" for label, _, _ in cases))
    worst = {}
    for name, _, small in calls:
        idle = rows[name]["idle"]["ms"]
        cells = []
        for label, k, _ in cases:
            rec = rows[name][label]
            if not k:
                cells.append(f"{rec['ms']:.3f}")
                continue
            rec["over_fair"] = rec["ms"] / (idle * cpus / (cpus - k))
            rec["over_fewer"] = rec["ms"] / rec["ms_fewer"]
            limit = SMALL_LIMIT if small else LOAD_LIMIT
            worst[f"{name}, {label}"] = max(rec["over_fair"], rec["over_fewer"]) / limit
            cells.append(f"{rec['ms']:.3f} ({rec['over_fair']:.2f}; {rec['over_fewer']:.2f})")
        print(f"{name:26}" + "".join(f"{c:>30}" for c in cells))
    print()
    if opencv:
        ratio = opencv["opencv_ms"] / opencv["vorlane_ms"]
        print(f"1 x 512² beside 1 busy process (pinned), {cpus} threads: vorlane {opencv['vorlane_ms']:.3f} ms, "
              f"OpenCV float32 {opencv['opencv_ms']:.3f} ms: {ratio:.1f} times as fast")
    else:
        print("OpenCV not available: its 512² row is left out")
    print("Python threads calling ssim on 2 x 1080p at once, against the same calls one after the other: " +
          ", ".join(f"{n} callers {r:.2f}" for n, r in callers.items()))
    print(f"Ctrl-C during ssim on 8 x 4096² uint8 at 1 thread ({whole:.2f} s): " +
          (f"KeyboardInterrupt {1e3 * late:.0f} ms after the signal" if late is not None else "not interrupted"))
    over = [k for k, v in worst.items() if v > 1.0] + [f"{n} callers" for n, r in callers.items() if r > CALLERS_LIMIT]
    print(f"limits: {LOAD_LIMIT} under load ({SMALL_LIMIT} small calls), {CALLERS_LIMIT} callers at once: " +
          ("all within" if not over else "over in " + "; ".join(over)))
    if args.json:
        args.json.write_text(json.dumps({"cpus": cpus, "calls": rows, "opencv_512": opencv,
                                         "callers": callers, "interrupt": {"call_s": whole, "late_s": late}},
                                        indent=1))


if __name__ == "__main__":
    main()
