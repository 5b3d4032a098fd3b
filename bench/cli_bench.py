"""vorlane-ssim end to end: a folder of large image pairs, and a pair of 1080p videos.

    tools/run python bench/cli_bench.py folder [--pairs 40] [--repeats 3] [--keep DIR]
    tools/run python bench/cli_bench.py video [--frames 300] [--repeats 3] [--keep DIR]
    tools/run python bench/cli_bench.py scale [--frames 300] [--repeats 3] [--keep DIR]
    tools/run python bench/cli_bench.py ladder [--frames 300] [--repeats 3] [--keep DIR]
    tools/run python bench/cli_bench.py cluster [--pairs 40] [--repeats 3] [--keep DIR]
    tools/run python bench/cli_bench.py cluster-videos [--pairs 4] [--frames 300] ...

folder: PAIRS pairs of 1920x1080 colour PNG, photographs (scikit-image's colour samples,
scaled up with Lanczos and cropped) and copies with Gaussian noise (sigma 8 on 0..255),
scored by the command with --threads 1 and with all CPUs; the time of decoding the PNGs one
after the other with Pillow is given beside.

video: two H.264 files of FRAMES frames of FFmpeg's testsrc2 at 1920x1080, 30 fps, made by
ffmpeg once (the reference at high quality, CRF 12; the distorted copy at 1 Mbit/s), scored
by the command with --metrics ssim, with --metrics ssim,psnr and with SSIM and MS-SSIM, with
--metrics ssim on the last sixth of the frames (--start: the frames before are decoded), by
``ffmpeg -i dist -i ref -lavfi ssim -f null -`` (and ``psnr``), and decoded alone, both by
ffmpeg (``-f null``) and by the command's reader (the Y planes, as float32, in its batches),
all at every CPU.

scale: the reference of video, against the distorted copy made at 1280x720 instead, scored
with --scale (lanczos) by the command, and by ffmpeg's scale filter (flags=lanczos) feeding
its ssim filter; the 1080p pair of video scored by the command beside them.
ladder: the same reference and six distorted copies at 0.5, 1, 2, 4, 8 and 16 Mbit/s, scored
by one run of the command against all six (the reference decoded once) and by six runs, one
after the other, one encode each, at every CPU.

cluster: the folder's pairs scored by one process at every CPU, by the command with
--scheduler on a LocalCluster of 2 and of 4 worker processes that share the CPUs out as
threads (started once, not timed; each task gets its worker's share of the CPUs), and with
--scheduler local (the command starting its own LocalCluster, timed with the run: on 15
CPUs, 5 processes of 3 threads). cluster-videos: the same for a folder of PAIRS pairs of
1080p H.264 videos, each reference of its own (testsrc2 from frame 60 * i) against a copy
at 1 Mbit/s.

Every figure is the median of REPEATS runs, as wall-clock time of the whole process (start-up
included); the commands run in turn in each round, so that a change in the machine's load
falls on all of them alike.
"""

import argparse
import contextlib
import math
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

TOOL = [sys.executable, "-P", "-m", "vorlane.dense.structural"]


def timed(commands, repeats):
    """The median wall-clock seconds of running each command, which must succeed: REPEATS
    rounds, each running every command once, in turn. A command that is a tuple of commands
    runs them one after the other, timed together."""
    times = [[] for _ in commands]
    for _ in range(repeats):
        for command, kept in zip(commands, times):
            t = time.perf_counter()
            for one in command if isinstance(command, tuple) else (command,):
                subprocess.run(one, check=True, stdout=subprocess.DEVNULL)
            kept.append(time.perf_counter() - t)
    return [statistics.median(t) for t in times]


def make_folders(top, pairs):
    from PIL import Image
    from skimage import data

    photos = [data.astronaut(), data.chelsea(), data.coffee(), data.rocket(),
              data.immunohistochemistry()]
    rng = np.random.default_rng(1)
    ref, dist = top / "ref", top / "dist"
    ref.mkdir()
    dist.mkdir()
    for i in range(pairs):
        photo = Image.fromarray(photos[i % len(photos)])
        scale = max(1920 / photo.width, 1080 / photo.height) * (1 + 0.1 * (i // len(photos)))
        big = photo.resize((round(photo.width * scale), round(photo.height * scale)),
                           Image.Resampling.LANCZOS)
        x0, y0 = (big.width - 1920) // 2, (big.height - 1080) // 2
        a = np.asarray(big.crop((x0, y0, x0 + 1920, y0 + 1080)))
        noisy = np.clip(a + rng.normal(0, 8, a.shape), 0, 255).astype(np.uint8)
        Image.fromarray(a).save(ref / f"photo{i:02}.png")
        Image.fromarray(noisy).save(dist / f"photo{i:02}_noise.png")
    return ref, dist


def decode_all(folders):
    from PIL import Image

    t = time.perf_counter()
    for folder in folders:
        for f in sorted(folder.iterdir()):
            with Image.open(f) as im:
                im.load()
    return time.perf_counter() - t


def folder(args, top):
    ref, dist = make_folders(top, args.pairs)
    cpus = os.process_cpu_count()
    one, every = timed([[*TOOL, ref, dist, "--threads", "1"], [*TOOL, ref, dist]], args.repeats)
    print(f"{args.pairs} pairs of 1920x1080 colour PNG, {cpus} CPUs")
    print(f"  Pillow decoding the {2 * args.pairs} PNGs one after the other: "
          f"{decode_all((ref, dist)):.2f} s")
    print(f"  vorlane-ssim --threads 1: {one:.2f} s")
    print(f"  vorlane-ssim --threads {cpus}: {every:.2f} s ({one / every:.1f}x)")


def make_videos(top, frames, rates=("1M",), dist_size="1920x1080"):
    """The reference and a distorted copy of ``dist_size`` at each bit rate (made once)."""
    ref, dists = top / "ref.mp4", [top / f"dist_{rate}-{dist_size}.mp4" for rate in rates]
    for path, size, quality in ((ref, "1920x1080", ["-crf", "12"]),
                                *((d, dist_size, ["-b:v", r]) for r, d in zip(rates, dists))):
        if not path.exists():
            src = ["-f", "lavfi", "-i", f"testsrc2=size={size}:rate=30", "-frames:v", str(frames)]
            subprocess.run(["ffmpeg", "-v", "error", "-y", *src, "-c:v", "libx264", "-pix_fmt",
                            "yuv420p", *quality, path], check=True)
    return ref, dists


def reader_decode(ref, dist):
    """Seconds for the command's reader to decode both videos in its batches, as float32 Y,
    with the decoder threads the command gives them."""
    from vorlane.dense.structural._cli import videos
    from vorlane.dense.structural.video import Video

    threads = os.process_cpu_count()
    decoders = math.ceil(threads * videos.DECODER_SHARE)
    t = time.perf_counter()
    with Video(ref, threads=decoders) as a, Video(dist, threads=decoders) as b:
        for _ in zip(videos.decoded_batches(a, "y", threads), videos.decoded_batches(b, "y", threads)):
            pass
    return time.perf_counter() - t


def need_ffmpeg():
    if shutil.which("ffmpeg") is None:
        sys.exit("cli_bench: the video benchmarks need ffmpeg")


def video(args, top):
    need_ffmpeg()
    ref, [dist] = make_videos(top, args.frames)
    n, cpus = args.frames, os.process_cpu_count()
    ffmpeg = ["ffmpeg", "-v", "error", "-i", dist, "-i", ref]
    commands = {
        "ffmpeg -lavfi ssim": [*ffmpeg, "-lavfi", "ssim", "-f", "null", "-"],
        "vorlane-ssim --metrics ssim": [*TOOL, ref, dist, "--metrics", "ssim"],
        "vorlane-ssim --metrics ssim,psnr": [*TOOL, ref, dist, "--metrics", "ssim,psnr"],
        "vorlane-ssim (SSIM and MS-SSIM)": [*TOOL, ref, dist],
        f"vorlane-ssim --metrics ssim --start {n - n // 6}": [
            *TOOL, ref, dist, "--metrics", "ssim", "--start", str(n - n // 6)],
        "ffmpeg -lavfi psnr": [*ffmpeg, "-lavfi", "psnr", "-f", "null", "-"],
        "ffmpeg decoding both files": [*ffmpeg, "-map", "0:v", "-map", "1:v", "-f", "null", "-"],
    }
    rows = [*zip(commands, timed(list(commands.values()), args.repeats)),
            ("vorlane's reader decoding both",
             statistics.median(reader_decode(ref, dist) for _ in range(args.repeats)))]
    print(f"two 1920x1080 H.264 videos of {n} frames (testsrc2), {cpus} CPUs; frames per "
          "second, end to end")
    ffmpeg_fps = n / rows[0][1]
    for name, seconds in rows:
        print(f"  {name:42} {n / seconds:7.1f} fps ({seconds:.2f} s, "
              f"{n / seconds / ffmpeg_fps:.2f}x the ffmpeg filter)")


def scale(args, top):
    need_ffmpeg()
    ref, (dist,) = make_videos(top, args.frames)
    _, (small,) = make_videos(top, args.frames, dist_size="1280x720")
    n, cpus = args.frames, os.process_cpu_count()
    lavfi = "[0:v]scale=1920:1080:flags=lanczos[d];[d][1:v]ssim"
    commands = {
        "vorlane-ssim 720p --scale": [*TOOL, ref, small, "--metrics", "ssim", "--scale"],
        "ffmpeg scale,ssim of the 720p": ["ffmpeg", "-v", "error", "-i", small, "-i", ref,
                                          "-lavfi", lavfi, "-f", "null", "-"],
        "vorlane-ssim 1080p": [*TOOL, ref, dist, "--metrics", "ssim"],
    }
    print(f"a 1920x1080 H.264 reference against a 1280x720 one (and a 1920x1080 one), {n} "
          f"frames (testsrc2), {cpus} CPUs; frames per second, end to end")
    for name, seconds in zip(commands, timed(list(commands.values()), args.repeats)):
        print(f"  {name:34} {n / seconds:7.1f} fps ({seconds:.2f} s)")


def make_video_folders(top, pairs, frames):
    """Folders ref/ and dist/ of video pairs clipN.mp4 and clipN_1M.mp4, each of its own
    part of testsrc2."""
    ref, dist = top / "ref", top / "dist"
    for folder in (ref, dist):
        folder.mkdir()
    for i in range(pairs):
        src = ["-f", "lavfi", "-i", f"testsrc2=size=1920x1080:rate=30", "-vf",
               f"trim=start_frame={60 * i},setpts=PTS-STARTPTS", "-frames:v", str(frames)]
        common = ["ffmpeg", "-v", "error", "-y", *src, "-c:v", "libx264", "-pix_fmt", "yuv420p"]
        subprocess.run([*common, "-crf", "12", ref / f"clip{i}.mp4"], check=True)
        subprocess.run([*common, "-b:v", "1M", dist / f"clip{i}_1M.mp4"], check=True)
    return ref, dist


def cluster(args, top):
    import logging

    import distributed

    if args.what == "cluster":
        ref, dist = make_folders(top, args.pairs)
        what = f"{args.pairs} pairs of 1920x1080 colour PNG"
    else:
        need_ffmpeg()
        ref, dist = make_video_folders(top, args.pairs, args.frames)
        what = f"{args.pairs} pairs of 1920x1080 H.264 videos of {args.frames} frames"
    cpus = os.process_cpu_count()
    commands = {"one process": [*TOOL, ref, dist],
                "--scheduler local": [*TOOL, ref, dist, "--scheduler", "local"]}
    with contextlib.ExitStack() as stack:
        for n in (2, 4):
            workers = stack.enter_context(distributed.LocalCluster(
                n_workers=n, threads_per_worker=cpus // n, processes=True, dashboard_address=":0",
                silence_logs=logging.ERROR))
            commands[f"LocalCluster of {n} processes"] = [
                *TOOL, ref, dist, "--scheduler", workers.scheduler_address]
        rows = dict(zip(commands, timed(list(commands.values()), args.repeats)))
    print(f"{what}, {cpus} CPUs; whole runs of vorlane-ssim")
    for name, seconds in rows.items():
        print(f"  {name:30} {seconds:6.2f} s ({rows['one process'] / seconds:.2f}x one process)")


# The bit rates of the ladder's encodes.
LADDER_RATES = ("500k", "1M", "2M", "4M", "8M", "16M")


def ladder(args, top):
    need_ffmpeg()
    ref, dists = make_videos(top, args.frames, LADDER_RATES)
    together, apart = timed([[*TOOL, ref, *dists], tuple([*TOOL, ref, d] for d in dists)],
                            args.repeats)
    print(f"a 1920x1080 H.264 reference of {args.frames} frames (testsrc2) against "
          f"{len(dists)} encodes, {os.process_cpu_count()} CPUs")
    print(f"  vorlane-ssim REF DIST x{len(dists)}: {together:.2f} s "
          f"({len(dists) * args.frames / together:.1f} pair frames per second)")
    print(f"  {len(dists)} runs of vorlane-ssim REF DIST: {apart:.2f} s "
          f"({together / apart:.2f}x the time of the separate runs)")


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("what", choices=("folder", "video", "scale", "ladder", "cluster", "cluster-videos"))
    p.add_argument("--pairs", type=int, default=40)
    p.add_argument("--frames", type=int, default=300)
    p.add_argument("--repeats", type=int, default=3)
    p.add_argument("--keep", type=Path, help="make the inputs in this folder and keep them")
    args = p.parse_args()
    with tempfile.TemporaryDirectory(prefix="vorlane-cli-bench-") as tmp:
        top = args.keep or Path(tmp)
        top.mkdir(parents=True, exist_ok=True)
        jobs = {"folder": folder, "video": video, "scale": scale, "ladder": ladder, "cluster": cluster,
                "cluster-videos": cluster}
        jobs[args.what](args, top)


if __name__ == "__main__":
    main()
