"""Which frames of two videos vorlane-ssim pairs: by index at one frame rate, by presentation
time with --pair-by time (checked against ffmpeg's own fps filter), where the two end, and
damaged streams decoded past. The videos are made here by ffmpeg and PyAV, small and short."""

import csv
import io
import json
import math
import random
import subprocess
from fractions import Fraction

import numpy as np
import pytest

from vorlane.dense.structural import ssim, video

from support.cli_run import run_tool

av = pytest.importorskip("av")


def ffmpeg(*args):
    subprocess.run(["ffmpeg", "-v", "error", "-y", *map(str, args)], check=True, timeout=120)


def luma(path, threads=None):
    """Every frame's Y plane as the public reader gives it, and the frames' times."""
    batches = list(video.frames(path, batch=16, threads=threads))
    return (np.concatenate([b.planes[0] for b in batches]),
            [t for b in batches for t in b.times])


def write_timed(path, times, rate=30):
    """A lossless grey video of frames at these times (in 1/300 s), each frame its own
    level, declared at this rate."""
    with av.open(str(path), "w") as c:
        s = c.add_stream("ffv1", rate=rate)
        s.width, s.height, s.pix_fmt = 64, 48, "gray"
        s.codec_context.time_base = Fraction(1, 300)
        for k, t in enumerate(times):
            f = av.VideoFrame.from_ndarray(np.full((48, 64), 4 * k + (k % 3) * 50, np.uint8),
                                           format="gray")
            f.pts, f.time_base = t, Fraction(1, 300)
            c.mux(s.encode(f))
        c.mux(s.encode())
    return path


@pytest.fixture(scope="module")
def rates(tmp_path_factory):
    """A lossless reference at 30 frames per second (2 s; Matroska, whose timestamps are
    whole milliseconds), encodes of it resampled by ffmpeg to 60 (MPEG-TS, whose timestamps
    start at 1.4 s) and 25 per second, those encodes resampled back to 30 by ffmpeg
    (losslessly), and cut or short ones."""
    top = tmp_path_factory.mktemp("rates")
    ref = top / "ref.mkv"
    ffmpeg("-f", "lavfi", "-i", "testsrc2=size=160x120:rate=30", "-t", 2, "-c:v", "ffv1",
           "-pix_fmt", "yuv420p", ref)
    for rate, name in ((60, "d60.ts"), (25, "d25.mp4")):
        ffmpeg("-i", ref, "-vf", f"fps={rate}", "-c:v", "libx264", "-crf", 32, top / name)
        ffmpeg("-i", top / name, "-vf", "fps=30", "-c:v", "ffv1", top / f"{name}.back.nut")
    ffmpeg("-i", ref, "-t", 1, "-vf", "fps=25", "-c:v", "libx264", "-crf", 32,
           top / "d25-short.mp4")
    ffmpeg("-i", ref, "-t", 1, "-c:v", "ffv1", top / "ref-short.mkv")
    steady = [10 * k for k in range(30)]
    write_timed(top / "cfr.nut", steady)
    write_timed(top / "vfr.nut", [t + 3 * (k % 2) for k, t in enumerate(steady)])
    return top


def per_frame(r):
    assert r.returncode == 0, r.stderr
    [pair] = json.loads(r.stdout)["pairs"]
    return pair


@pytest.mark.parametrize("dist", ["d60.ts", "d25.mp4"])
def test_paired_by_time_as_ffmpeg_resamples(rates, tmp_path, dist):
    """Each reference frame meets the distorted frame ffmpeg's fps filter puts in its place:
    the scores are those of the encode resampled back to 30 by ffmpeg, and the distorted
    frame met is the latest whose time, rounded to the nearest 1/30 s (halves up), is not
    after the reference frame's."""
    pair = per_frame(run_tool(rates / "ref.mkv", rates / dist, "--pair-by", "time",
                              "--metrics", "ssim", "--format", "json", cwd=tmp_path))
    x, _ = luma(rates / "ref.mkv")
    back, _ = luma(rates / f"{dist}.back.nut")
    assert len(x) == len(back) == pair["frames"] == 60 and pair["note"] is None
    got = [f["ssim"] for f in pair["per_frame"]]
    assert got == pytest.approx(list(ssim(x, back, data_range=255)), abs=1e-6)
    _, times = luma(rates / dist)
    slots = [math.floor(t * 30 + Fraction(1, 2)) for t in times]
    want = [max(j for j, s in enumerate(slots) if s <= n) for n in range(60)]
    assert [f["distorted_frame"] for f in pair["per_frame"]] == want
    assert not any(f["damaged"] for f in pair["per_frame"])
    # Y, U and V each meet the planes of the same distorted frame.
    yuv = [per_frame(run_tool(rates / "ref.mkv", rates / d, *how, "--color", "yuv",
                              "--metrics", "ssim", "--format", "json", cwd=tmp_path))
           for d, how in ((dist, ("--pair-by", "time")), (f"{dist}.back.nut", ()))]
    assert [f["channels"] for f in yuv[0]["per_frame"]] == [
        f["channels"] for f in yuv[1]["per_frame"]]


def test_index_pairing_forced(rates, tmp_path):
    """--pair-by index pairs frame i with frame i whatever the rates."""
    pair = per_frame(run_tool(rates / "ref.mkv", rates / "d60.ts", "--pair-by", "index",
                              "--shortest", "--metrics", "ssim", "--format", "json",
                              cwd=tmp_path))
    assert [f["distorted_frame"] for f in pair["per_frame"]] == list(range(60))
    assert pair["note"].endswith("its last 60 frames dropped, past the 60 of the reference "
                                 f"{rates / 'ref.mkv'} (--shortest)")


# (reference, distorted, the one line on standard error after the program's name)
REFUSED = {
    "different rates": ("ref.mkv", "d60.ts",
                        "{T}/d60.ts: 60 frames per second, but the reference {T}/ref.mkv has 30: "
                        "frames of different rates pair by time with --pair-by time"),
    "variable against constant": (
        "cfr.nut", "vfr.nut",
        "{T}/vfr.nut: frame 1 comes 43.3 ms after the one before, not a whole number of frames "
        "at its average rate of 30 per second: a variable frame rate, but the reference "
        "{T}/cfr.nut keeps a constant one: such frames pair by time with --pair-by time; the "
        "1 frame before it are scored"),
    "constant against variable": (
        "vfr.nut", "cfr.nut",
        "{T}/vfr.nut: frame 1 comes 43.3 ms after the one before, not a whole number of frames "
        "at its average rate of 30 per second: a variable frame rate, but the distorted video "
        "{T}/cfr.nut keeps a constant one: such frames pair by time with --pair-by time; the "
        "1 frame before it are scored"),
}


@pytest.mark.parametrize("case", REFUSED)
def test_refused_rates(rates, tmp_path, case):
    ref, dist, message = REFUSED[case]
    r = run_tool(rates / ref, rates / dist, "--format", "csv", cwd=tmp_path)
    assert r.returncode == 1
    assert [line.partition(": ")[2] for line in r.stderr.splitlines()[:-1]] == [
        message.format(T=rates)]
    frames = [row for row in csv.DictReader(io.StringIO(r.stdout)) if row["frame"]]
    assert len(frames) == (0 if case == "different rates" else 1)


def test_variable_rates_pair_as_asked(rates, tmp_path):
    """Two copies of one variable-rate video pair by index; a variable-rate one against a
    constant one by time, each frame meeting the one its time rounds to."""
    same = per_frame(run_tool(rates / "vfr.nut", rates / "vfr.nut", "--format", "json",
                              cwd=tmp_path))
    assert [f["ssim"] for f in same["per_frame"]] == [1.0] * 30
    timed = per_frame(run_tool(rates / "cfr.nut", rates / "vfr.nut", "--pair-by", "time",
                               "--format", "json", cwd=tmp_path))
    # Frame k of vfr.nut is at (10 k + 3 (k % 2)) / 300 s: on the 1/30 s grid it rounds to k.
    assert [f["distorted_frame"] for f in timed["per_frame"]] == list(range(30))


@pytest.mark.parametrize("lost_in", ["reference", "distorted"])
def test_lost_frames_pair_by_time_from_there(tmp_path, lost_in):
    """Frames of one rate pair by index until a video's time jumps past a frame it lost;
    from there on by time, a distorted frame standing in for the one lost after it."""
    steady = [10 * k for k in range(30)]
    gap = [t for k, t in enumerate(steady) if k != 10]
    ref, dist = (gap, steady) if lost_in == "reference" else (steady, gap)
    lost_path = tmp_path / f"{lost_in}.nut"
    write_timed(tmp_path / "reference.nut", ref)
    write_timed(tmp_path / "distorted.nut", dist)
    pair = per_frame(run_tool(tmp_path / "reference.nut", tmp_path / "distorted.nut",
                              "--format", "json", "--metrics", "ssim", cwd=tmp_path))
    met = [f["distorted_frame"] for f in pair["per_frame"]]
    if lost_in == "reference":
        assert met == list(range(10)) + list(range(11, 30))
        assert not any(f["damaged"] for f in pair["per_frame"])
    else:
        assert met == list(range(10)) + [9] + list(range(10, 29))
        assert [f["damaged"] for f in pair["per_frame"]] == [k == 10 for k in range(30)]
    assert pair["note"] == (f"1 frame of {lost_path} lost: 1 before its frame 10; frames "
                            "paired by presentation time from frame 10 of the reference on")


# (reference, distorted, the failure without --shortest, the note with it, frames scored)
ENDS = {
    "distorted ends early": (
        "ref.mkv", "d25-short.mp4",
        "{T}/ref.mkv: its last 30 frames, past the end of the distorted video "
        "{T}/d25-short.mp4 at 1.000 s: the 30 frames in common are scored (--shortest takes "
        "them as the result)",
        "{T}/ref.mkv: its last 30 frames, past the end of the distorted video "
        "{T}/d25-short.mp4 at 1.000 s, dropped (--shortest)", 30),
    "distorted goes on": (
        "ref-short.mkv", "d60.ts",
        "{T}/d60.ts: goes on to 2.000 s, past the end of the reference {T}/ref-short.mkv at "
        "1.000 s: the 30 frames in common are scored (--shortest takes them as the result)",
        "{T}/d60.ts: goes on to 2.000 s, past the end of the reference {T}/ref-short.mkv at "
        "1.000 s, what it shows after that end dropped (--shortest)", 30),
}


@pytest.mark.parametrize("case", ENDS)
def test_ends_paired_by_time(rates, tmp_path, case):
    """A reference frame is past the distorted video's end when that end (its last frame's
    time plus one frame) rounds to its time or before; the distorted frames whose times round
    past the reference's end are its frames past it."""
    ref, dist, failure, note, scored = ENDS[case]
    args = (rates / ref, rates / dist, "--pair-by", "time", "--metrics", "ssim", "--format",
            "json")
    r = run_tool(*args, cwd=tmp_path)
    assert r.returncode == 1
    assert r.stderr.splitlines()[0].partition(": ")[2] == failure.format(T=rates)
    assert json.loads(r.stdout)["pairs"][0]["frames"] == scored
    pair = per_frame(run_tool(*args, "--shortest", cwd=tmp_path))
    assert pair["frames"] == scored and pair["note"] == note.format(T=rates)


@pytest.fixture(scope="module")
def damaged(tmp_path_factory):
    """An H.264 MPEG-TS, a copy with 20 kB of random bytes (a fixed seed) written into its
    middle, and a copy cut at 40 %."""
    top = tmp_path_factory.mktemp("damaged")
    ref = top / "ref.ts"
    ffmpeg("-f", "lavfi", "-i", "testsrc2=size=320x240:rate=30", "-t", 3, "-c:v", "libx264",
           "-crf", 20, "-pix_fmt", "yuv420p", ref)
    data = bytearray(ref.read_bytes())
    at = len(data) // 2
    data[at:at + 20_000] = random.Random(5).randbytes(20_000)
    (top / "hit.ts").write_bytes(bytes(data))
    (top / "cut.ts").write_bytes(ref.read_bytes()[:len(data) * 4 // 10])
    return top


def ffprobe_frames(path):
    """The frames ffmpeg decodes of a video."""
    r = subprocess.run(["ffprobe", "-v", "quiet", "-count_frames", "-select_streams", "v:0",
                        "-show_entries", "stream=nb_read_frames", "-of",
                        "default=noprint_wrappers=1:nokey=1", str(path)],
                       capture_output=True, text=True, check=True, timeout=120)
    return int(r.stdout.split()[0])


def test_damaged_stream_is_decoded_past(damaged, tmp_path):
    """Every frame ffmpeg decodes is met, each reference frame scored; the frames lost are
    named in the note, and the frames paired from there on by time; the pairs standing in
    for lost frames are flagged damaged. --strict fails the pair instead. (On one thread:
    how the decoder conceals damage depends on its threads.)"""
    r = run_tool(damaged / "ref.ts", damaged / "hit.ts", "--metrics", "ssim", "--format",
                 "json", "--threads", 1, cwd=tmp_path)
    pair = per_frame(r)
    frames = pair["per_frame"]
    met = [f["distorted_frame"] for f in frames]
    assert len(frames) == 90 and sorted(set(met)) == list(range(ffprobe_frames(
        damaged / "hit.ts")))
    assert len(set(met)) < 90  # frames were lost
    assert f"of {damaged / 'hit.ts'} lost: " in pair["note"]
    assert "frames paired by presentation time from frame " in pair["note"]
    assert r.stderr.splitlines()[0].endswith(f": note: {pair['note']}")
    # A distorted frame met again stands in for the frames lost after it.
    again = [i for i in range(1, 90) if met[i] == met[i - 1]]
    assert again and all(frames[i]["damaged"] for i in again)
    x, _ = luma(damaged / "ref.ts", threads=1)
    y, _ = luma(damaged / "hit.ts", threads=1)
    assert [f["ssim"] for f in frames] == list(ssim(x, y[met], data_range=255))

    strict = run_tool(damaged / "ref.ts", damaged / "hit.ts", "--strict", cwd=tmp_path)
    assert strict.returncode == 1
    [line] = strict.stderr.splitlines()
    assert line.endswith(f"{pair['note']} (--strict fails a damaged pair)")


def test_damaged_frames_are_flagged(tmp_path):
    """PNG frames whose compressed data is zeroed in the middle of the file: the packet the
    decoder refuses is skipped, its frame lost; the reference frame at its time meets the
    frame before, flagged, and the frames after pair by time."""
    from support.video_files import synthetic, write_video

    ref = write_video(tmp_path / "ref.mkv", synthetic(11, "yuv420p"), "yuv420p")
    noisy = synthetic(11, "yuv420p", seed=1, noise=6)
    png = write_video(tmp_path / "png.nut", [f[:1] for f in noisy], "gray", codec="png")
    data = bytearray(png.read_bytes())
    at = int(len(data) * 0.55)
    data[at:at + 64] = bytes(64)
    (tmp_path / "hit.nut").write_bytes(bytes(data))
    r = run_tool(ref, tmp_path / "hit.nut", "--format", "json", "--metrics", "ssim",
                 cwd=tmp_path)
    frames = per_frame(r)["per_frame"]
    y, _ = luma(tmp_path / "hit.nut")
    lost = len(y)  # the frames before the lost one
    for k, f in enumerate(noisy):
        if k < len(y) and not np.array_equal(y[k], f[0]):
            lost = k
            break
    met = list(range(lost)) + [lost - 1] + list(range(lost, 10))
    assert len(y) == 10 and [f["distorted_frame"] for f in frames] == met
    assert [f["damaged"] for f in frames] == [k == lost for k in range(11)]
    x, _ = luma(ref)
    assert [f["ssim"] for f in frames] == list(ssim(x, y[met], data_range=255))
    assert per_frame(r)["note"] == (
        f"1 frame of {tmp_path / 'hit.nut'} lost: 1 before its frame {lost}; 1 packet of "
        f"{tmp_path / 'hit.nut'} skipped, which failed to decode (generic error in an "
        f"external library); frames paired by presentation time from frame {lost} of the "
        "reference on")


def test_a_stream_of_which_no_frame_decodes(tmp_path):
    """PNG frames whose compressed data is all zeroed: one line, no frame reported."""
    from support.video_files import synthetic, write_video

    png = write_video(tmp_path / "png.nut", [f[:1] for f in synthetic(3, "yuv420p")], "gray",
                      codec="png")
    with av.open(str(png)) as c:
        packets = [(p.pos, p.size) for p in c.demux() if p.size]
    data = bytearray(png.read_bytes())
    for pos, size in packets:
        data[pos + 100:pos + size - 100] = bytes(size - 200)
    (tmp_path / "zeroed.nut").write_bytes(bytes(data))
    r = run_tool(png, tmp_path / "zeroed.nut", "--format", "csv", cwd=tmp_path)
    assert r.returncode == 1
    assert r.stderr.splitlines()[0].partition(": ")[2] == (
        f"{tmp_path / 'zeroed.nut'}: no frame could be decoded (generic error in an external "
        "library)")
    assert not [row for row in csv.DictReader(io.StringIO(r.stdout)) if row["frame"]]


def test_cut_stream_ends_early(damaged, tmp_path):
    """A cut MPEG-TS is decoded to its last frame, a P frame whose B frames before it were
    cut off: the frames pair by time from there, and the reference frames past the cut
    video's end (its last frame's time plus one frame, rounded to the nearest reference
    frame) fail the pair, or are dropped with --shortest."""
    ref, cut = damaged / "ref.ts", damaged / "cut.ts"
    r = subprocess.run(["ffprobe", "-v", "quiet", "-select_streams", "v:0", "-show_entries",
                        "frame=pts", "-of", "default=noprint_wrappers=1:nokey=1", str(cut)],
                       capture_output=True, text=True, check=True, timeout=120)
    pts = [int(p) for p in r.stdout.split()]
    end = Fraction(pts[-1] - pts[0], 90_000) + Fraction(1, 30)
    covered = math.floor(end * 30 - Fraction(1, 2)) + 1
    assert covered > len(pts)  # frames were lost before the last
    past = (f"{ref}: its last {90 - covered} frames, past the end of the distorted video {cut} "
            f"at {float(end):.3f} s")
    r = run_tool(ref, cut, "--metrics", "ssim", "--format", "json", cwd=tmp_path)
    said = [line.partition(": ")[2] for line in r.stderr.splitlines()]
    assert r.returncode == 1 and (
        f"{past}: the {covered} frames in common are scored (--shortest takes them as the "
        "result)") in said
    # The failed pair's note still says what was lost.
    lost = f"lost: {covered - len(pts)} before its frame {len(pts) - 1}"
    assert lost in json.loads(r.stdout)["pairs"][0]["note"]
    pair = per_frame(run_tool(ref, cut, "--metrics", "ssim", "--format", "json",
                              "--shortest", cwd=tmp_path))
    assert pair["frames"] == covered
    assert pair["note"].startswith(f"{past}, dropped (--shortest); ") and lost in pair["note"]


def test_reader_gives_times_and_damage(rates, damaged):
    """Frames.times are exact and counted from the first frame (the MPEG-TS starts at 1.4 s);
    Frames.damaged flags no frame of an undamaged video."""
    batches = list(video.frames(rates / "d60.ts", batch=7))
    assert [t for b in batches for t in b.times] == [Fraction(k, 60) for k in range(120)]
    assert not any(d for b in batches for d in b.damaged)
    assert [b.start for b in batches] == list(range(0, 120, 7))
    assert all(len(b.times) == len(b.damaged) == len(b.planes[0]) for b in batches)


@pytest.mark.parametrize("kind", [".csv", ".json"])
def test_per_frame_file_says_which_frames_met(rates, tmp_path, kind):
    """--per-frame files have each reference frame's time, the distorted frame it met, and
    the damage flag, beside the frame's scores, as the JSON output has them; the times are
    the reference's, 1/30 s apart."""
    args = (rates / "ref.mkv", rates / "d25.mp4", "--pair-by", "time", "--metrics", "ssim")
    r = run_tool(*args, "--per-frame", f"frames{kind}", "--format", "json", cwd=tmp_path)
    want = [(f["frame"], f["time"], f["distorted_frame"], f["damaged"], f["ssim"])
            for f in per_frame(r)["per_frame"]]
    text = (tmp_path / f"frames{kind}").read_text()
    if kind == ".json":
        got = [(f["frame"], f["time"], f["distorted_frame"], f["damaged"], f["ssim"])
               for f in json.loads(text)["frames"]]
    else:
        rows = [f for f in csv.DictReader(io.StringIO(text)) if f["frame"].isdigit()]
        assert list(rows[0]) == ["reference", "distorted", "frame", "time", "distorted_frame",
                                 "damaged", "ssim", "ssim_db"]
        got = [(int(f["frame"]), float(f["time"]), int(f["distorted_frame"]),
                f["damaged"] == "1", float(f["ssim"])) for f in rows]
    assert got == want and len({w[2] for w in want}) == 50
    assert [w[1] for w in want] == [i / 30 for i in range(60)]


def test_map_of_the_worst_frame_draws_the_frame_it_met(rates, tmp_path, monkeypatch):
    """--maps draws the worst reference frame beside the distorted frame it met, whose SSIM
    is that frame's score."""
    from vorlane.dense.structural._cli import command

    drawn = []
    monkeypatch.setattr(command, "write_map",
                        lambda folder, pair, x, y, *rest: drawn.append((x, y)))
    args = [str(rates / "ref.mkv"), str(rates / "d25.mp4"), "--pair-by", "time", "--metrics",
            "ssim", "--format", "json"]
    assert command.main([*args, "--maps", str(tmp_path / "maps")]) == 0
    [(x, y)] = drawn
    pair = per_frame(run_tool(*args, cwd=tmp_path))
    worst = pair["per_frame"][pair["worst_frame"]]
    assert worst["distorted_frame"] != worst["frame"]
    assert ssim(x, y, data_range=255) == worst["ssim"]


@pytest.fixture(scope="module")
def aligned(tmp_path_factory):
    """A lossless 12-frame reference at 25 frames per second, a noisy lossless copy, each
    without its first 3 frames as ffmpeg's trim filter cuts them; a 30 fps reference's
    encode at 25 fps that lost its first 3 frames, and that reference cut alike."""
    from support.video_files import noisy_pair

    top = tmp_path_factory.mktemp("aligned")
    noisy_pair(top, "yuv420p", 12, same=5)
    cut = "trim=start_frame=3,setpts=PTS-STARTPTS"
    for name in ("ref", "dist"):
        ffmpeg("-i", top / f"{name}.mkv", "-vf", cut, "-c:v", "ffv1", top / f"{name}-cut.mkv")
    return top


# (options, reference, distorted, reference frames scored, distorted frames met, --pair-by,
# the note after the one on the first frames compared)
WINDOWS = {
    "offset drops distorted frames": (
        ("--offset", "3"), "ref-cut.mkv", "dist.mkv", range(0, 9), range(3, 12), None, None),
    "negative offset drops reference frames": (
        ("--offset", "-3"), "ref.mkv", "dist-cut.mkv", range(3, 12), range(0, 9), None, None),
    "offset paired by time": (
        ("--offset", "-3"), "ref.mkv", "dist-cut.mkv", range(3, 12), range(0, 9), "time",
        None),
    "start and frames": (
        ("--start", "4", "--frames", "5"), "ref.mkv", "dist.mkv", range(4, 9), range(4, 9),
        None, None),
    "start and duration in seconds": (
        ("--start", "0.16s", "--duration", "0.2s"), "ref.mkv", "dist.mkv", range(4, 9),
        range(4, 9), None, None),
    "duration in frames, paired by time": (
        ("--start", "4", "--duration", "5"), "ref.mkv", "dist.mkv", range(4, 9), range(4, 9),
        "time", None),
    "offset then start": (
        ("--offset", "-3", "--start", "2", "--frames", "4"), "ref.mkv", "dist-cut.mkv",
        range(5, 9), range(2, 6), None, None),
    "offset then start in seconds": (
        ("--offset", "-3", "--start", "0.08s", "--frames", "4"), "ref.mkv", "dist-cut.mkv",
        range(5, 9), range(2, 6), None, None),
    "a window from the first frame": (
        ("--frames", "3"), "ref.mkv", "dist.mkv", range(0, 3), range(0, 3), None, None),
    "a window past the end": (
        ("--start", "9", "--frames", "5"), "ref.mkv", "dist.mkv", range(9, 12), range(9, 12),
        None, "{T}/ref.mkv: ends after 3 frames of the window, short of the 5 asked"),
}


@pytest.mark.parametrize("case", WINDOWS)
def test_offset_and_window_score_the_frames_asked(aligned, tmp_path, case):
    """--offset drops one video's first frames before pairing, --start, --frames and
    --duration pick the reference frames scored: each scored frame has the SSIM of those
    frames of the files as the public reader decodes them, and is named by its number and
    time in the reference file and the number of the distorted frame in its file. A note
    says from which frames on each was compared, where frames before were left out."""
    options, ref, dist, want_ref, want_dist, pair_by, short = WINDOWS[case]
    how = ("--pair-by", pair_by) if pair_by else ()
    pair = per_frame(run_tool(aligned / ref, aligned / dist, *options, *how, "--metrics",
                              "ssim", "--format", "json", cwd=tmp_path))
    frames = pair["per_frame"]
    assert [f["frame"] for f in frames] == list(want_ref)
    assert [f["distorted_frame"] for f in frames] == list(want_dist)
    assert [f["time"] for f in frames] == [n / 25 for n in want_ref]
    x, _ = luma(aligned / ref)
    y, _ = luma(aligned / dist)
    want = ssim(x[want_ref.start:want_ref.stop], y[want_dist.start:want_dist.stop],
                data_range=255)
    assert [f["ssim"] for f in frames] == pytest.approx(list(want), abs=1e-12)
    notes = [f"frames compared from frame {want_ref.start} of {{T}}/{ref} and frame "
             f"{want_dist.start} of {{T}}/{dist} on ({' '.join(options)})"] \
        if want_ref.start or want_dist.start else []
    assert pair["note"] == ("; ".join(notes + [short] * bool(short)).format(T=aligned) or None)


def test_offset_of_a_lost_start_pairs_by_time(rates, tmp_path):
    """An encode at another rate that lost its reference's first 3 frames: with --offset -3,
    paired by time, each reference frame meets the frame it meets in the reference cut by
    ffmpeg at its third frame, with the same score, and a window in seconds picks the frames
    of those times (the reference's Matroska times are whole milliseconds)."""
    cut = "trim=start_frame=3,setpts=PTS-STARTPTS"
    ffmpeg("-i", rates / "ref.mkv", "-vf", cut, "-c:v", "ffv1", tmp_path / "ref-cut.mkv")
    ffmpeg("-i", rates / "ref.mkv", "-vf", f"{cut},fps=25", "-c:v", "libx264", "-crf", 32,
           tmp_path / "lost.mp4")
    common = ("--pair-by", "time", "--shortest", "--metrics", "ssim", "--format", "json")
    whole = per_frame(run_tool(tmp_path / "ref-cut.mkv", tmp_path / "lost.mp4", *common,
                               cwd=tmp_path))["per_frame"]
    offset = per_frame(run_tool(rates / "ref.mkv", tmp_path / "lost.mp4", "--offset", -3,
                                *common, cwd=tmp_path))["per_frame"]
    assert len(whole) > 50
    assert [(f["frame"] + 3, f["distorted_frame"], f["ssim"]) for f in whole] == [
        (f["frame"], f["distorted_frame"], f["ssim"]) for f in offset]
    window = per_frame(run_tool(rates / "ref.mkv", tmp_path / "lost.mp4", "--offset", -3,
                                "--start", "0.5s", "--duration", "0.5s", *common,
                                cwd=tmp_path))["per_frame"]
    assert window == offset[15:30]


# (options, distorted, the one line on standard error after the program's name, frames scored)
OUT_OF_RANGE = {
    "start past both ends": (
        ("--start", "20"), "dist.mkv",
        "{T}/ref.mkv: --start 20 is past its end: it has 12 frames, 0.480 s", 0),
    "start in seconds past the end": (
        ("--start", "0.5s", "--pair-by", "time"), "dist.mkv",
        "{T}/ref.mkv: --start 0.5s is past its end: it has 12 frames, 0.480 s", 0),
    "start past the distorted video's end": (
        ("--start", "10"), "dist-cut.mkv",
        "{T}/dist-cut.mkv: --start 10 is past its end: it has 9 frames, 0.360 s", 0),
    "start past the end after an offset": (
        ("--offset", "-3", "--start", "9"), "dist-cut.mkv",
        "{T}/ref.mkv: --start 9 is past its end: it has 9 frames after --offset -3, 0.360 s",
        0),
    "offset past the distorted video's end": (
        ("--offset", "12"), "dist.mkv", "{T}/dist.mkv: --offset 12 drops all of its 12 frames",
        0),
    "offset past the reference's end": (
        ("--offset", "-20"), "dist.mkv", "{T}/ref.mkv: --offset -20 drops all of its 12 frames",
        0),
    "distorted video ends in the window": (
        ("--start", "2", "--frames", "9"), "dist-cut.mkv",
        "{T}/ref.mkv: 9 frames (--start 2 --frames 9), but the distorted video "
        "{T}/dist-cut.mkv has 7: the 7 frames in common are scored (--shortest takes them as "
        "the result)", 7),
}


@pytest.mark.parametrize("case", OUT_OF_RANGE)
def test_a_window_out_of_range_fails_its_pair(aligned, tmp_path, case):
    options, dist, message, scored = OUT_OF_RANGE[case]
    r = run_tool(aligned / "ref.mkv", aligned / dist, *options, "--format", "json",
                 cwd=tmp_path)
    assert r.returncode == 1
    assert [line.partition(": ")[2] for line in r.stderr.splitlines()
            if ": note: " not in line] == [message.format(T=aligned)]
    assert json.loads(r.stdout)["pairs"][0]["frames"] == scored


def test_damage_outside_the_window_is_not_told(damaged, tmp_path):
    """Frames damaged before the window are not told of, nor flagged; the frames lost there
    still are, which changed the pairing."""
    args = (damaged / "ref.ts", damaged / "hit.ts", "--metrics", "ssim", "--format", "json",
            "--threads", 1)
    whole = per_frame(run_tool(*args, cwd=tmp_path))
    hurt = [f["frame"] for f in whole["per_frame"] if f["damaged"]]
    start = max(hurt) + 10
    late = per_frame(run_tool(*args, "--start", start, cwd=tmp_path))
    assert whole["note"].startswith("damaged: frames ")
    lost = whole["note"].partition("; ")[2]
    assert late["note"] == (f"frames compared from frame {start} of {damaged / 'ref.ts'} and "
                            f"frame {late['per_frame'][0]['distorted_frame']} of "
                            f"{damaged / 'hit.ts'} on (--start {start}); {lost}")
    assert late["per_frame"] == whole["per_frame"][start:]


def test_map_of_a_window_draws_the_frames_of_its_numbers(aligned, tmp_path, monkeypatch):
    """--maps under --offset and --start draws the worst frame by its number in each file,
    and names the map after the reference frame's."""
    from vorlane.dense.structural._cli import command

    drawn = []
    monkeypatch.setattr(command, "write_map", lambda folder, pair, x, y, L, threads, frame,
                        kinds: drawn.append((x, y, frame)))
    args = [str(aligned / "ref.mkv"), str(aligned / "dist-cut.mkv"), "--offset", "-3",
            "--start", "1", "--metrics", "ssim", "--format", "json"]
    assert command.main([*args, "--maps", str(tmp_path / "maps")]) == 0
    [(x, y, frame)] = drawn
    pair = per_frame(run_tool(*args, cwd=tmp_path))
    worst = next(f for f in pair["per_frame"] if f["frame"] == pair["worst_frame"])
    refs, _ = luma(aligned / "ref.mkv")
    dists, _ = luma(aligned / "dist-cut.mkv")
    assert frame == worst["frame"] >= 4
    assert np.array_equal(x, refs[frame]) and np.array_equal(y, dists[worst["distorted_frame"]])
    assert ssim(x, y, data_range=255) == worst["ssim"]
