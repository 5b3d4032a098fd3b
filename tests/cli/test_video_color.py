"""vorlane-ssim and the video reader on videos of different colour ranges, matrices and RGB
pixel formats, made here by ffmpeg from its testsrc2 pattern, against the same computation
on the frames as ffmpeg converts them itself (ffmpeg and the reader both convert with
FFmpeg's swscale, so the samples are expected to be the same ones)."""

import csv
import io
import json
import subprocess

import numpy as np
import pytest

from vorlane.dense.structural import image, ms_ssim, ssim, video

from support.cli_run import run_tool

av = pytest.importorskip("av")

from support.video_files import synthetic, write_video  # noqa: E402 (needs av)

W, H, N = 192, 176, 5  # MS-SSIM fits on planes of the full size
SOURCE = ["-f", "lavfi", "-i", f"testsrc2=size={W}x{H}:rate=25", "-frames:v", str(N)]
# The distorted copies: the pattern blurred and noisy, so that the scores are well below 1.
DISTORT = "gblur=sigma=1.2,noise=alls=12:allf=t"

# The files ffmpeg makes: (filtered by DISTORT, its output options), and the pixel format
# FFmpeg decodes each as, with the range it is tagged with (0: untagged).
FILES = {
    "ref.mkv": (False, "-pix_fmt yuv420p -c:v ffv1"),  # yuv420p, limited
    "ref_pc.mkv": (False, "-pix_fmt yuv420p -color_range pc -c:v ffv1"),  # yuv420p, full
    "mjpeg.mkv": (True, "-pix_fmt yuvj420p -c:v mjpeg -q:v 4"),  # yuvj420p, full
    "x264.mkv": (True, "-pix_fmt yuv420p -c:v libx264 -qp 24"),  # yuv420p, limited
    "x264_pc.mkv": (True, "-pix_fmt yuv420p -color_range pc -c:v libx264 -qp 24"),  # yuvj420p
    "bt709.mp4": (True, "-pix_fmt yuv420p -colorspace bt709 -c:v libx264 -qp 24"),
    "yuv444.mkv": (True, "-pix_fmt yuv444p -c:v ffv1"),
    "ref10.mkv": (False, "-pix_fmt yuv420p10le -c:v ffv1"),
    "bt2020.mkv": (True, "-pix_fmt yuv420p10le -colorspace bt2020nc -c:v ffv1"),
    "bgr0.mkv": (False, "-pix_fmt bgr0 -c:v ffv1"),
    "gbrp.mkv": (True, "-pix_fmt gbrp -c:v libx264rgb -qp 24"),
    "rgb24.nut": (True, "-pix_fmt rgb24 -c:v rawvideo"),
    "gbrp10.mkv": (False, "-pix_fmt gbrp10le -c:v ffv1"),
    "gbrp10_dist.mkv": (True, "-pix_fmt gbrp10le -c:v ffv1"),
    "rgb48.nut": (False, "-pix_fmt rgb48le -c:v rawvideo"),
    "rgb48_dist.nut": (True, "-pix_fmt rgb48le -c:v rawvideo"),
    "grey.mkv": (False, "-pix_fmt gray -c:v ffv1"),
    "rgb565.nut": (False, "-pix_fmt rgb565le -c:v rawvideo"),
}


def ffmpeg(*args, out=False):
    """Run ffmpeg; its standard output, with out."""
    r = subprocess.run(["ffmpeg", "-v", "error", "-y", *map(str, args)], check=True,
                       stdout=subprocess.PIPE if out else None, timeout=120)
    return r.stdout


@pytest.fixture(scope="module")
def files(tmp_path_factory):
    top = tmp_path_factory.mktemp("color")
    for name, (distorted, options) in FILES.items():
        ffmpeg(*SOURCE, *(["-vf", DISTORT] if distorted else []), *options.split(), top / name)
    # Untagged limited range: PyAV tags nothing.
    write_video(top / "untagged.mkv", synthetic(N, "yuv420p", size=(H, W)), "yuv420p")
    return top


def converted(path, pix_fmt, vf=None):
    """Every frame of a video as ffmpeg converts it to pix_fmt (after the filter vf): per
    plane an (n, h, w) array; of the gbrp formats, R, G and B in this order."""
    data = ffmpeg("-i", path, *(["-vf", vf] if vf else []), "-pix_fmt", pix_fmt, "-f",
                  "rawvideo", "-", out=True)
    fmt = av.VideoFormat(pix_fmt, W, H)
    dtype = np.dtype("<u2" if fmt.components[0].bits > 8 else "u1")
    sizes = [(c.height, c.width) for c in fmt.components]
    per_frame = sum(h * w for h, w in sizes)
    frames = np.frombuffer(data, dtype).reshape(-1, per_frame)
    planes, at = [], 0
    for h, w in sizes:
        planes.append(frames[:, at:at + h * w].reshape(-1, h, w))
        at += h * w
    return [planes[2], planes[0], planes[1]] if pix_fmt.startswith("gbrp") else planes


def read(path, planes="yuv", color_range=None):
    """Every frame's planes as the reader gives them, joined over its batches."""
    batches = list(video.frames(path, planes=planes, batch=2, color_range=color_range))
    return [np.concatenate([b.planes[i] for b in batches]) for i in range(len(batches[0].planes))]


def run_json(files, tmp_path, ref, dist, *args):
    r = run_tool(files / ref, files / dist, "--format", "json", *args, cwd=tmp_path)
    assert r.returncode == 0, r.stderr
    [pair] = json.loads(r.stdout)["pairs"]
    return pair, r.stderr


@pytest.mark.parametrize("name, kind, color_range, matrix", [
    ("ref.mkv", "yuv", "limited", "BT.601"),  # tagged limited; the matrix untagged
    ("untagged.mkv", "yuv", "limited", "BT.601"),  # untagged: as swscale takes it
    ("ref_pc.mkv", "yuv", "full", "BT.601"),  # yuv420p tagged full
    ("mjpeg.mkv", "yuv", "full", "BT.601"),  # yuvj420p, BT.470BG
    ("bt709.mp4", "yuv", "limited", "BT.709"),
    ("bt2020.mkv", "yuv", "limited", "BT.2020"),
    ("grey.mkv", "grey", "full", None),
    ("bgr0.mkv", "rgb", "full", None),
])
def test_kind_range_and_matrix_of_a_stream(files, name, kind, color_range, matrix):
    with video.Video(files / name) as v:
        assert (v.kind, v.color_range, v.matrix) == (kind, color_range, matrix)


# (file, what the reader is asked for, ffmpeg's conversion to the same samples)
READS = [
    ("mjpeg.mkv", "yuv", "limited", "yuv420p", "scale=in_range=full:out_range=limited"),
    ("x264_pc.mkv", "yuv", "limited", "yuv420p", "scale=in_range=full:out_range=limited"),
    ("ref_pc.mkv", "yuv", "limited", "yuv420p", "scale=in_range=full:out_range=limited"),
    ("x264.mkv", "yuv", "full", "yuv420p", "scale=in_range=limited:out_range=full"),
    ("untagged.mkv", "yuv", "full", "yuv420p", "scale=in_range=limited:out_range=full"),
    ("x264.mkv", "yuv", "limited", "yuv420p", None),  # already limited: as decoded
    ("bt709.mp4", "rgb", None, "gbrp", None),  # each with its own matrix and range
    ("mjpeg.mkv", "rgb", None, "gbrp", None),
    ("bt2020.mkv", "rgb", None, "gbrp10le", None),  # 4:2:0 chroma upsampled as ffmpeg does
    ("ref10.mkv", "rgb", None, "gbrp10le", None),
    ("bgr0.mkv", "rgb", None, "gbrp", None),  # RGB formats: the samples as stored
    ("rgb24.nut", "rgb", None, "gbrp", None),
    ("rgb48.nut", "rgb", None, "gbrp16le", None),
    ("gbrp10.mkv", "rgb", None, "gbrp10le", None),
]


@pytest.mark.parametrize("name, planes, color_range, pix_fmt, vf", READS)
def test_reader_gives_the_samples_of_ffmpegs_conversion(files, name, planes, color_range,
                                                        pix_fmt, vf):
    got = read(files / name, planes, color_range)
    want = converted(files / name, pix_fmt, vf)
    assert len(got) == 3 and len(got[0]) == N
    for g, w in zip(got, want):
        assert g.dtype == w.dtype.newbyteorder("=")
        np.testing.assert_array_equal(g, w)


@pytest.mark.parametrize("name, pix_fmt", [("bgr0.mkv", "gbrp"), ("rgb48.nut", "gbrp16le"),
                                           ("gbrp10.mkv", "gbrp10le")])
def test_reader_gives_the_luma_of_rgb_video(files, name, pix_fmt):
    [y] = read(files / name, "y")
    r, g, b = converted(files / name, pix_fmt)
    assert y.dtype == np.float32
    np.testing.assert_array_equal(y, [image.luma(np.stack(f, axis=-1)) for f in zip(r, g, b)])
    with video.Video(files / name) as v:
        assert v.bits == (8 if pix_fmt == "gbrp" else int(pix_fmt[4:6]))


@pytest.mark.parametrize("planes, color_range, message", [
    ("uv", None, "planes must be one of ('y', 'yuv', 'rgb'), got 'uv'."),
    ("y", "tv", "color_range must be None or one of ('limited', 'full'), got 'tv'."),
])
def test_reader_refuses_unknown_arguments(files, planes, color_range, message):
    with pytest.raises(ValueError, match=message.replace("(", r"\(").replace(")", r"\)")):
        next(video.frames(files / "ref.mkv", planes=planes, color_range=color_range))


def expected(x_planes, y_planes, L):
    """Per plane, per frame: SSIM and MS-SSIM (None where the planes are too small), and the
    plane's pixels."""
    out = []
    for x, y in zip(x_planes, y_planes):
        x, y = x.astype(np.float32), y.astype(np.float32)
        small = min(x.shape[1:]) < 176
        out.append({"ssim": ssim(x, y, data_range=L), "pixels": x[0].size,
                    "ms_ssim": None if small else ms_ssim(x, y, data_range=L)})
    return out


def assert_frames(pair, per_plane, names, tol):
    """The command's per-frame (and per-plane) scores against ``per_plane``; the frame's
    score is the pixel-weighted mean of the planes' (the mean, for R, G and B)."""
    assert pair["frames"] == N
    weights = [p["pixels"] for p in per_plane]
    for i, f in enumerate(pair["per_frame"]):
        for m in ("ssim", "ms_ssim"):
            want = [p[m] for p in per_plane]
            if any(w is None for w in want):
                assert f[m] is None
                continue
            if len(names) > 1:
                got = [f["channels"][c][m] for c in names]
                np.testing.assert_allclose(got, [w[i] for w in want], rtol=0, atol=tol)
            mean = np.average([w[i] for w in want], weights=weights)
            assert f[m] == pytest.approx(mean, abs=tol)


# (reference, distorted, --color, ffmpeg's conversion of the distorted video's frames, the
# range the note names) for pairs of different colour ranges: the distorted video is scored
# in the reference's range.
RANGE_PAIRS = [
    ("ref.mkv", "mjpeg.mkv", "y", "scale=in_range=full:out_range=limited", "full to limited"),
    ("ref.mkv", "mjpeg.mkv", "yuv", "scale=in_range=full:out_range=limited", "full to limited"),
    ("untagged.mkv", "x264_pc.mkv", "y", "scale=in_range=full:out_range=limited",
     "full to limited"),
    ("ref_pc.mkv", "x264.mkv", "yuv", "scale=in_range=limited:out_range=full",
     "limited to full"),
    ("mjpeg.mkv", "ref_pc.mkv", "y", None, None),  # the same range: as decoded, no note
]


@pytest.mark.parametrize("ref, dist, color, vf, note", RANGE_PAIRS)
def test_distorted_video_is_scored_in_the_references_range(files, tmp_path, ref, dist, color,
                                                           vf, note):
    pair, stderr = run_json(files, tmp_path, ref, dist, "--color", color)
    assert pair["data_range"] == 255.0
    planes = slice(None) if color == "yuv" else slice(1)
    x = read(files / ref)[planes]
    y = converted(files / dist, "yuv420p", vf)[planes]
    assert_frames(pair, expected(x, y, 255), "YUV"[planes], 1e-6)
    if note is None:
        assert "converted" not in stderr and "converted" not in (pair["note"] or "")
    else:
        line = f"{files / dist}: converted from {note} range, the reference's"
        assert f"note: {line}\n" in stderr and pair["note"].startswith(line)


@pytest.mark.parametrize("ref, dist, color, note", [
    ("ref.mkv", "bt709.mp4", "y", "BT.709 matrix, the reference's BT.601: their Y planes are "
                                  "compared as coded (--color rgb converts each with its own)"),
    ("ref10.mkv", "bt2020.mkv", "yuv", "BT.2020 matrix, the reference's BT.601: their Y, U and "
                                       "V are compared as coded"),
    ("bt709.mp4", "bt709.mp4", "y", None),
    ("x264.mkv", "mjpeg.mkv", "yuv", None),  # untagged and BT.470BG: both BT.601
    ("ref.mkv", "bt709.mp4", "rgb", None),  # each converted with its own
])
def test_note_on_videos_of_different_matrices(files, tmp_path, ref, dist, color, note):
    pair, stderr = run_json(files, tmp_path, ref, dist, "--color", color)
    notes = [line.partition("note: ")[2] for line in stderr.splitlines() if "matrix" in line]
    if note is None:
        assert notes == [] and "matrix" not in (pair["note"] or "")
    else:
        [line] = notes
        assert line.startswith(f"{files / dist}: {note}") and line in pair["note"]


# (reference, distorted, the gbrp format ffmpeg converts both to) under --color rgb: each
# video with its own matrix and range; RGB video as it is.
RGB_PAIRS = [
    ("ref.mkv", "bt709.mp4", "gbrp"),  # BT.601 (untagged) against BT.709
    ("ref.mkv", "mjpeg.mkv", "gbrp"),  # limited against full
    ("ref.mkv", "yuv444.mkv", "gbrp"),  # chroma of different sizes
    ("ref10.mkv", "bt2020.mkv", "gbrp10le"),
    ("ref.mkv", "gbrp.mkv", "gbrp"),  # YUV against RGB
    ("bgr0.mkv", "rgb24.nut", "gbrp"),  # two RGB formats
    ("rgb48.nut", "rgb48_dist.nut", "gbrp16le"),
]


@pytest.mark.parametrize("ref, dist, pix_fmt", RGB_PAIRS)
def test_color_rgb_scores_r_g_and_b_as_ffmpeg_converts_them(files, tmp_path, ref, dist,
                                                             pix_fmt):
    pair, stderr = run_json(files, tmp_path, ref, dist, "--color", "rgb")
    bits = 8 if pix_fmt == "gbrp" else int(pix_fmt[4:6])
    L = 2 ** bits - 1
    assert pair["data_range"] == L and "converted" not in stderr
    per_channel = expected(converted(files / ref, pix_fmt), converted(files / dist, pix_fmt), L)
    assert_frames(pair, per_channel, "RGB", 1e-6)
    for c, p in zip("RGB", per_channel):  # the pair's channels: the means over the frames
        assert pair["channels"][c]["ssim"] == pytest.approx(np.mean(p["ssim"]), abs=1e-6)
    assert pair["ssim"] == pytest.approx(np.mean([p["ssim"] for p in per_channel]), abs=1e-6)
    assert pair["ssim"] < 0.99


# (reference, distorted, how ffmpeg gives their R, G and B, data range) of RGB videos: as
# the PNG frames ffmpeg extracts (8 and 16 bits), or their planes as stored (10 bits, which
# PNG would scale to 16).
LUMA_PAIRS = [
    ("bgr0.mkv", "gbrp.mkv", "png", 255),
    ("bgr0.mkv", "rgb24.nut", "png", 255),
    ("rgb48.nut", "rgb48_dist.nut", "png", 65535),
    ("gbrp10.mkv", "gbrp10_dist.mkv", "gbrp10le", 1023),
]


def rgb_frames(path, via, folder):
    """Every frame's (H, W, 3) samples, from PNG files or as ffmpeg converts them."""
    if via != "png":
        return [np.stack(f, axis=-1) for f in zip(*converted(path, via))]
    folder.mkdir()
    ffmpeg("-i", path, folder / "%03d.png")
    return [image.read(p).samples for p in sorted(folder.iterdir())]


@pytest.mark.parametrize("color", ["y", "rgb"])
@pytest.mark.parametrize("ref, dist, via, L", LUMA_PAIRS)
def test_rgb_video_scores_as_its_frames_as_images(files, tmp_path, ref, dist, via, L, color):
    """Bit for bit: the luma of the samples, or the mean of the channels' scores, as the
    command gives them for RGB images."""
    pair, stderr = run_json(files, tmp_path, ref, dist, "--color", color)
    xs = rgb_frames(files / ref, via, tmp_path / "ref")
    ys = rgb_frames(files / dist, via, tmp_path / "dist")
    assert pair["data_range"] == L and stderr.count("\n") == 0
    for m, metric in (("ssim", ssim), ("ms_ssim", ms_ssim)):
        if color == "y":
            x, y = np.stack([image.luma(f) for f in xs]), np.stack([image.luma(f) for f in ys])
            want = list(metric(x, y, data_range=L))
        else:
            want = [float(np.mean(metric(*(np.moveaxis(f, -1, 0).astype(np.float32)
                                           for f in (a, b)), data_range=L)))
                    for a, b in zip(xs, ys)]
        assert [f[m] for f in pair["per_frame"]] == want


# (reference, distorted, --color, the start of the one line after the program's name)
REFUSALS = [
    ("ref.mkv", "gbrp.mkv", "y", "{T}/gbrp.mkv: pixel format gbrp is RGB, but the reference "
     "{T}/ref.mkv is YUV (yuv420p): --color y compares the luma of RGB video with that of RGB "
     "video, and a Y plane with a Y plane; --color rgb compares the two"),
    ("bgr0.mkv", "x264.mkv", "y", "{T}/x264.mkv: pixel format yuv420p is YUV, but the "
     "reference {T}/bgr0.mkv is RGB (bgr0): --color y compares"),
    ("grey.mkv", "bgr0.mkv", "y", "{T}/bgr0.mkv: pixel format bgr0 is RGB, but the reference "
     "{T}/grey.mkv is grey (gray)"),
    ("bgr0.mkv", "gbrp.mkv", "yuv", "{T}/bgr0.mkv: pixel format bgr0 is RGB: it has no Y, U "
     "and V planes (its luma is compared with --color y, its R, G and B with --color rgb)"),
    ("ref.mkv", "gbrp.mkv", "yuv", "{T}/gbrp.mkv: pixel format gbrp is RGB: it has no Y, U"),
    ("grey.mkv", "ref.mkv", "rgb", "{T}/grey.mkv: pixel format gray is grey: it has no colour "
     "to give R, G and B"),
    ("ref10.mkv", "gbrp.mkv", "rgb", "{T}/gbrp.mkv: 8-bit samples, but the reference "
     "{T}/ref10.mkv has 10-bit ones"),
    ("rgb565.nut", "bgr0.mkv", "rgb", "{T}/rgb565.nut: pixel format rgb565le is RGB of samples "
     "not stored one to a byte or to two bytes"),
]


@pytest.mark.parametrize("ref, dist, color, message", REFUSALS)
def test_one_line_for_pairs_that_cannot_be_compared(files, tmp_path, ref, dist, color, message):
    r = run_tool(files / ref, files / dist, "--color", color, "--format", "csv", "--per-frame",
                 "frames.csv", cwd=tmp_path)
    assert r.returncode == 1 and "Traceback" not in r.stderr
    line, summary = r.stderr.splitlines()
    assert line.partition(": ")[2].startswith(message.format(T=files))
    [row] = csv.DictReader(io.StringIO(r.stdout))
    assert row["error"] == line.partition(": ")[2] and row["frame"] == ""
    # The per-frame file: its header, and no frame.
    [head] = (tmp_path / "frames.csv").read_text().splitlines()
    assert head.startswith("reference,distorted,frame,time,distorted_frame,damaged,ssim,ms_ssim,")


@pytest.mark.parametrize("ref, dist, color", [("ref.mkv", "mjpeg.mkv", "y"),
                                              ("ref.mkv", "bt709.mp4", "rgb")])
def test_map_of_a_converted_pair(files, tmp_path, ref, dist, color):
    """The map is drawn from the frames as they were scored: its title's SSIM is the worst
    frame's score."""
    from PIL import Image

    pair, _ = run_json(files, tmp_path, ref, dist, "--color", color, "--maps", "maps",
                       "--metrics", "ssim")
    from vorlane.dense.structural._cli.maps import pair_map, video_frame

    worst = pair["worst_frame"]
    planes = "rgb" if color == "rgb" else "y"
    x = video_frame(files / ref, worst, planes).astype(np.float32)
    y = video_frame(files / dist, worst, planes, None if color == "rgb" else "limited")
    score, _ = pair_map(x, y.astype(np.float32), 255.0, 1)
    assert score == pytest.approx(pair["per_frame"][worst]["ssim"], abs=1e-12)
    [drawn] = (tmp_path / "maps").iterdir()
    with Image.open(drawn) as im:
        assert im.size[0] > 0
