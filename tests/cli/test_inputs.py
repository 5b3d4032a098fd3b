"""vorlane-ssim on inputs that are not probed files: raw planar video, y4m, standard input,
numbered image sequences, a still image against a video, and --scale. Each is scored against
the same frames prepared by ffmpeg as a lossless file of a plain pair, whose scores it must
give."""

import csv
import io
import shutil
import subprocess

import numpy as np
import pytest

from support.cli_run import TOOL, run_tool

av = pytest.importorskip("av")
if shutil.which("ffmpeg") is None:
    pytest.skip("ffmpeg is not on PATH", allow_module_level=True)

SIZE = "64x48"
BIG = "96x72"


def ffmpeg(*args, cwd):
    subprocess.run(["ffmpeg", "-v", "error", "-y", *map(str, args)], cwd=cwd, check=True)


def tool(*args, cwd, stdin=None):
    """Run the command, ``stdin`` (bytes) on a pipe into its standard input."""
    r = subprocess.run([*TOOL, *map(str, args)], cwd=cwd, input=stdin, capture_output=True,
                       timeout=120)
    return r.returncode, r.stdout.decode(), r.stderr.decode()


def frame_scores(stdout):
    """The per-frame SSIM of the CSV of one video pair."""
    return [float(row["ssim"]) for row in csv.DictReader(io.StringIO(stdout)) if row["frame"]]


def scores_of(*args, cwd, stdin=None):
    status, out, err = tool(*args, "--format", "csv", cwd=cwd, stdin=stdin)
    assert status == 0, err
    return frame_scores(out), err


@pytest.fixture(scope="module")
def files(tmp_path_factory):
    """A 64x48 clip of 3 frames as raw yuv420p, and as yuv422p10le, y4m, a PNG sequence,
    lossless FFV1 files of each, noisy copies to score them against, and larger frames."""
    d = tmp_path_factory.mktemp("inputs")
    src = ("-f", "lavfi", "-i", f"testsrc2=size={SIZE}:rate=25", "-frames:v", "3")
    raw = ("-f", "rawvideo", "-video_size", SIZE)
    ffmpeg(*src, "-pix_fmt", "yuv420p", "src.yuv", cwd=d)
    ffmpeg(*raw, "-pix_fmt", "yuv420p", "-i", "src.yuv", "-c:v", "ffv1", "src.mkv", cwd=d)
    ffmpeg(*raw, "-pix_fmt", "yuv420p", "-i", "src.yuv", "src.y4m", cwd=d)
    ffmpeg(*src, "-pix_fmt", "yuv422p10le", "src10.yuv", cwd=d)
    ffmpeg(*raw, "-pix_fmt", "yuv422p10le", "-i", "src10.yuv", "-c:v", "ffv1", "src10.mkv",
           cwd=d)
    for name, fmt in (("noisy", "yuv420p"), ("noisy10", "yuv422p10le")):
        ffmpeg(*src, "-vf", "noise=alls=30:allf=t", "-pix_fmt", fmt, "-c:v", "ffv1",
               f"{name}.mkv", cwd=d)
    ffmpeg("-i", "noisy.mkv", "-f", "rawvideo", "noisy.yuv", cwd=d)
    (d / "seq").mkdir()
    ffmpeg(*src, "seq/%03d.png", cwd=d)
    ffmpeg("-framerate", "25", "-i", "seq/%03d.png", "-c:v", "ffv1", "seq.mkv", cwd=d)
    ffmpeg(*src, "-vf", "noise=alls=30:allf=t", "-pix_fmt", "rgb24", "-c:v", "ffv1",
           "noisyrgb.mkv", cwd=d)
    return d


# (what, the input's command line, the plain pair of the same frames)
READ_AS = [
    ("raw", ["src.yuv", "noisy.mkv", "--size", SIZE], ["src.mkv", "noisy.mkv"]),
    ("raw 10-bit 4:2:2", ["src10.yuv", "noisy10.mkv", "--size", SIZE, "--pix-fmt",
                          "yuv422p10le", "--color", "yuv"],
     ["src10.mkv", "noisy10.mkv", "--color", "yuv"]),
    ("raw distorted", ["src.mkv", "noisy.yuv", "--size", SIZE, "--color", "yuv"],
     ["src.mkv", "noisy.mkv", "--color", "yuv"]),
    ("y4m", ["src.y4m", "noisy.mkv", "--color", "yuv"], ["src.mkv", "noisy.mkv", "--color", "yuv"]),
    ("sequence", ["seq/%03d.png", "noisyrgb.mkv", "--color", "rgb"],
     ["seq.mkv", "noisyrgb.mkv", "--color", "rgb"]),
    ("sequence distorted", ["noisyrgb.mkv", "seq/%03d.png"], ["noisyrgb.mkv", "seq.mkv"]),
]


@pytest.mark.parametrize("args, plain", [c[1:] for c in READ_AS], ids=[c[0] for c in READ_AS])
def test_read_as_the_plain_pair(files, args, plain):
    got, err = scores_of(*args, cwd=files)
    want, _ = scores_of(*plain, cwd=files)
    assert len(got) == 3 and got == pytest.approx(want, abs=1e-6)
    assert max(got) < 1  # the noise is scored, not an input against itself


# (what, the file piped in, its ffmpeg options (None: its bytes as they are), the options)
STDIN = [
    ("nut probed", "noisy.mkv", ["-c:v", "ffv1", "-f", "nut"], []),
    ("matroska", "noisy.mkv", ["-c:v", "ffv1", "-f", "matroska"], ["--input-format", "matroska"]),
    ("y4m", "noisy.mkv", ["-f", "yuv4mpegpipe"], ["--input-format", "y4m"]),
    ("rawvideo", "noisy.yuv", None, ["--input-format", "rawvideo", "--size", SIZE]),
]


def test_raw_files_in_folders(files, tmp_path):
    """Raw files of two folders pair by name as other videos do, read with --size."""
    for folder, name in (("ref", "src.yuv"), ("dist", "noisy.mkv")):
        (tmp_path / folder).mkdir()
        shutil.copy(files / name, tmp_path / folder / f"clip{(files / name).suffix}")
    got, _ = scores_of("ref", "dist", "--size", SIZE, cwd=tmp_path)
    want, _ = scores_of("src.mkv", "noisy.mkv", cwd=files)
    assert len(got) == 3 and got == pytest.approx(want, abs=1e-6)


def test_raw_file_cut_short(files, tmp_path):
    """A raw file that is not a whole number of frames: its whole frames are scored, and the
    bytes left over are said, with the size and format they fall short of."""
    frame = 64 * 48 * 3 // 2
    (tmp_path / "cut.yuv").write_bytes((files / "src.yuv").read_bytes()[:2 * frame + 1000])
    status, out, err = tool("cut.yuv", files / "src.mkv", "--size", SIZE,
                            "--shortest", "--format", "csv", cwd=tmp_path)
    assert status == 0 and frame_scores(out) == [1.0, 1.0]
    assert ("1 packet of cut.yuv skipped, which failed to decode (1000 bytes at the end, short "
            "of a frame of 64x48 yuv420p)") in err


@pytest.mark.parametrize("source, encode, options", [c[1:] for c in STDIN],
                         ids=[c[0] for c in STDIN])
def test_standard_input(files, source, encode, options):
    """ffmpeg's output on a pipe into the command, named '-', scores as the file it came
    from."""
    if encode is None:
        data = (files / source).read_bytes()
    else:
        data = subprocess.run(["ffmpeg", "-v", "error", "-i", source, *encode, "-"],
                              cwd=files, capture_output=True, check=True).stdout
    got, _ = scores_of("src.mkv", "-", *options, "--color", "yuv", cwd=files, stdin=data)
    want, _ = scores_of("src.mkv", "noisy.mkv", "--color", "yuv", cwd=files)
    assert len(got) == 3 and got == pytest.approx(want, abs=1e-6)
    status, out, _ = tool("-", "src.mkv", *options, "--format", "json", cwd=files, stdin=data)
    assert status == 0 and '"reference": "-"' in out


# Videos of an image made by ffmpeg: (the image, filters, output options), by name.
OF_IMAGE = {
    "yuv420p": ("img.png", [], ["-pix_fmt", "yuv420p"]),
    "yuv444p": ("img.png", [], ["-pix_fmt", "yuv444p"]),
    "yuv420p10le": ("img.png", [], ["-pix_fmt", "yuv420p10le"]),
    "full": ("img.png", ["scale=out_range=full"], ["-pix_fmt", "yuv420p", "-color_range", "pc"]),
    "bt709": ("img.png", ["scale=out_color_matrix=bt709"],
              ["-pix_fmt", "yuv420p", "-colorspace", "bt709"]),
    "bgr0": ("img.png", [], ["-pix_fmt", "bgr0"]),
    "gray": ("grey.png", [], ["-pix_fmt", "gray"]),
    "gray-of-colour": ("img.png", [], ["-pix_fmt", "gray"]),
}


@pytest.fixture(scope="module")
def stills(files):
    """A PNG image (colour, and grey), videos of it made by ffmpeg (OF_IMAGE), noisy ones,
    one of a matrix the image cannot be converted to, and a float TIFF."""
    from PIL import Image

    d = files
    ffmpeg("-f", "lavfi", "-i", f"testsrc2=size={SIZE}", "-frames:v", "1", "img.png", cwd=d)
    Image.open(d / "img.png").convert("L").save(d / "grey.png")
    for name, (image, filters, options) in OF_IMAGE.items():
        for prefix, noise in (("still", []), ("noisy", ["noise=alls=30:allf=t"])):
            vf = ["-vf", ",".join(noise + filters)] if noise + filters else []
            ffmpeg("-loop", "1", "-i", image, "-frames:v", "3", *vf, *options, "-c:v", "ffv1",
                   f"{prefix}-{name}.mkv", cwd=d)
    ffmpeg("-loop", "1", "-i", "img.png", "-frames:v", "3", "-pix_fmt", "yuv420p",
           "-colorspace", "bt2020nc", "-c:v", "ffv1", "bt2020.mkv", cwd=d)
    Image.fromarray(np.zeros((48, 64), np.float32)).save(d / "float.tif")
    return d


# (image, video of it, --color, the video the image is scored against)
STILL = [
    *(("img.png", f"still-{name}.mkv", color, f"noisy-{name}.mkv")
      for name in ("yuv420p", "yuv420p10le", "full", "bt709") for color in ("y", "yuv")),
    ("img.png", "still-yuv444p.mkv", "yuv", "noisy-yuv444p.mkv"),
    ("img.png", "still-bgr0.mkv", "y", "noisy-bgr0.mkv"),
    ("img.png", "still-bgr0.mkv", "rgb", "noisy-yuv420p.mkv"),  # the image kept in RGB
    ("grey.png", "still-gray.mkv", "y", "noisy-gray.mkv"),
    ("img.png", "still-gray-of-colour.mkv", "y", "noisy-gray-of-colour.mkv"),
]


@pytest.mark.parametrize("image, video, color, against", STILL)
def test_still_against_each_frame(stills, image, video, color, against):
    """A still image scores against every frame of a video as a video of it made by ffmpeg
    does, as the reference or as the distorted, and against that video of itself, 1."""
    for order in ((0, 1), (1, 0)):
        pair = [(image, against)[i] for i in order]
        plain = [(video, against)[i] for i in order]
        got, err = scores_of(*pair, "--color", color, cwd=stills)
        want, _ = scores_of(*plain, "--color", color, cwd=stills)
        assert len(got) == 3 and got == pytest.approx(want, abs=1e-6)
        assert len(set(got)) == 3  # each frame scored, not the first again
    same, err = scores_of(image, video, "--color", color, cwd=stills)
    assert same == pytest.approx([1.0] * 3, abs=1e-6)
    converted = image == "img.png" and "bgr0" not in video and color != "rgb"
    assert (f"{image}: converted by swscale to" in err) == converted


# (file, and the options, that give a one-line error of a pair, exit status 1; the line)
REFUSED = [
    (["src.yuv", "src.mkv"], "src.yuv: raw video has no header to give its frame size: pass "
                             "--size WxH (and --pix-fmt, default yuv420p; --rate, default 25)"),
    (["src.mkv", "none/%03d.png"], "none/%03d.png: not a video that FFmpeg can read"),
    # --rate is the rate of raw video and of sequences: one other than the video's is refused.
    (["src.yuv", "src.mkv", "--size", SIZE, "--rate", "50"],
     "src.mkv: 25 frames per second, but the reference src.yuv has 50"),
    (["seq/%03d.png", "noisyrgb.mkv", "--rate", "30000/1001"],
     "noisyrgb.mkv: 25 frames per second, but the reference seq/%03d.png has 29.97"),
    (["src.mkv", "-"], "-: not a video that FFmpeg can read"),
    (["grey.png", "still-yuv420p.mkv", "--color", "rgb"],
     "grey.png: pixel format gray is grey: it has no colour to give R, G and B"),
    (["float.tif", "still-yuv420p.mkv"], "float.tif: 32-bit floating-point samples: a still "
                                         "image is compared with a video's frames as swscale"),
    ([f"big-{BIG}.png", "float.tif", "--scale"], "float.tif: 32-bit floating-point samples "
                                                 "cannot be scaled: swscale takes 8- and 16-bit"),
    (["img.png", "bt2020.mkv"], "img.png: cannot be converted to the BT.2020 matrix of "
                                "bt2020.mkv"),
    (["img.png", f"big-{BIG}.png"], f"big-{BIG}.png: size 96x72 differs from the reference "
                                    "img.png, 64x48 (width x height; --scale scales the "
                                    "distorted to the reference's size)"),
    (["src.mkv", f"big-{BIG}.mkv"], f"big-{BIG}.mkv: size 96x72 differs from the reference "
                                    "src.mkv, 64x48 (width x height; --scale scales"),
]


@pytest.mark.parametrize("args, line", REFUSED)
def test_refused_inputs(stills, scaled, args, line):
    status, out, err = tool(*args, cwd=stills, stdin=b"not a video")
    assert status == 1
    first, *rest = err.splitlines()
    assert first.partition(": ")[2].startswith(line)
    assert [r for r in rest if not r.startswith("summary:")] == []


@pytest.mark.parametrize("args, message", [
    (["-", "-"], "standard input (-) can be read by one side of the pair only"),
    (["src.mkv", "noisy.mkv", "--input-format", "nut"], "--input-format says how to read "
                                                        "standard input (-), which is not given"),
    (["src.mkv", "-", "--maps", "maps"], "--maps decodes a frame again, which standard input"),
    (["src.mkv", "-", "--scheduler", "local"], "standard input (-) is this process's: "
                                               "--scheduler scores pairs on other processes"),
    (["src.yuv", "src.mkv", "--size", "64"], "--size takes WIDTHxHEIGHT in pixels"),
    (["src.yuv", "src.mkv", "--size", "64x48", "--pix-fmt", "yuv999"],
     "--pix-fmt 'yuv999' is not a pixel format FFmpeg knows"),
    (["src.yuv", "src.mkv", "--size", "64x48", "--rate", "0"], "--rate takes frames per second"),
    (["src.mkv", "-", "--input-format", "nonesuch"], "--input-format 'nonesuch' is not a format "
                                                     "FFmpeg reads"),
    (["src.mkv", "noisy.mkv", "--scale", "sinc"], "argument --scale: invalid choice: 'sinc'"),
    (["src.mkv", "noisy.mkv", "--size", "96x72"], "--size and --pix-fmt describe raw video"),
    (["src.mkv", "-", "--input-format", "nut", "--pix-fmt", "gray"],
     "--size and --pix-fmt describe raw video"),
])
def test_command_line_refusals(files, args, message):
    status, out, err = tool(*args, cwd=files)
    assert (status, out) == (2, "")
    assert err.splitlines()[-1].partition("error: ")[2].startswith(message)


@pytest.fixture(scope="module")
def scaled(stills):
    """Larger frames to scale to: a 96x72 video and image, and ffmpeg's scaling of the
    64x48 ones to that size with each interpolation."""
    d = stills
    big = ("-f", "lavfi", "-i", f"testsrc2=size={BIG}:rate=25", "-frames:v", "3")
    ffmpeg(*big, "-vf", "noise=alls=30:allf=t", "-pix_fmt", "yuv420p", "-c:v", "ffv1",
           f"big-{BIG}.mkv", cwd=d)
    ffmpeg(*big, "-frames:v", "1", f"big-{BIG}.png", cwd=d)
    w, h = BIG.split("x")
    ffmpeg(*big, "-frames:v", "1", "-pix_fmt", "gray16be", f"big16-{BIG}.png", cwd=d)
    ffmpeg("-i", "img.png", "-pix_fmt", "gray16be", "img16.png", cwd=d)
    for flags in ("lanczos", "bicubic", "bilinear"):
        ffmpeg("-i", "src.mkv", "-vf", f"scale={w}:{h}:flags={flags}", "-c:v", "ffv1",
               f"src-{flags}.mkv", cwd=d)
        for image in ("img", "img16"):
            ffmpeg("-i", f"{image}.png", "-vf", f"scale={w}:{h}:flags={flags}",
                   f"{image}-{flags}.png", cwd=d)
    ffmpeg("-loop", "1", "-i", "img.png", "-frames:v", "3", "-vf", f"scale={w}:{h}:flags=lanczos",
           "-pix_fmt", "yuv420p", "-c:v", "ffv1", "still-scaled.mkv", cwd=d)
    return d


@pytest.mark.parametrize("option, flags", [("--scale", "lanczos"), ("--scale=lanczos", "lanczos"),
                                           ("--scale=bicubic", "bicubic"),
                                           ("--scale=bilinear", "bilinear")])
@pytest.mark.parametrize("color", ["y", "yuv"])
def test_scaled_video_as_ffmpeg_scales_it(scaled, option, flags, color):
    """The distorted frames scaled to the reference's size (each plane at its own: the
    chroma of 4:2:0 at half of it) score as ffmpeg's scale filter of them does."""
    got, err = scores_of(f"big-{BIG}.mkv", "src.mkv", "--color", color, option, cwd=scaled)
    want, _ = scores_of(f"big-{BIG}.mkv", f"src-{flags}.mkv", "--color", color, cwd=scaled)
    assert len(got) == 3 and got == pytest.approx(want, abs=1e-6)
    assert f"note: src.mkv: scaled from 64x48 to {BIG} ({flags})" in err


@pytest.mark.parametrize("flags", ["lanczos", "bilinear"])
@pytest.mark.parametrize("image, color", [("img", "y"), ("img", "rgb"), ("img16", "y")])
def test_scaled_image_as_ffmpeg_scales_it(scaled, flags, image, color):
    """An image scaled to the reference's size (colour before its luma is taken, 16-bit
    grey at its depth) scores as ffmpeg's scale filter of it does."""
    ref = f"big{image[3:]}-{BIG}.png"
    status, out, err = tool(ref, f"{image}.png", "--color", color, f"--scale={flags}",
                            "--format", "csv", cwd=scaled)
    assert status == 0, err
    status, plain, _ = tool(ref, f"{image}-{flags}.png", "--color", color, "--format", "csv",
                            cwd=scaled)
    got, want = (float(next(csv.DictReader(io.StringIO(o)))["ssim"]) for o in (out, plain))
    assert got == pytest.approx(want, abs=1e-6) and got < 1
    assert f"note: {image}.png: scaled from 64x48 to {BIG} ({flags})" in err


def test_scaled_still_and_its_map(scaled, tmp_path):
    """A still image of another size than the video's frames is scaled with them, as the
    distorted, and the map of its worst frame is drawn from the planes scored."""
    pytest.importorskip("matplotlib")
    got, err = scores_of(f"big-{BIG}.mkv", "img.png", "--maps", tmp_path, "--scale",
                         cwd=scaled)
    want, _ = scores_of(f"big-{BIG}.mkv", "still-scaled.mkv", cwd=scaled)
    assert len(got) == 3 and got == pytest.approx(want, abs=1e-6)
    assert f"note: img.png: scaled from 64x48 to {BIG} (lanczos)" in err
    assert len(list(tmp_path.glob("*.png"))) == 1


def test_frames_of_raw_video_scaled(scaled):
    """video.frames reads raw video through the demuxer named, each frame scaled as ffmpeg's
    scale filter scales it: the planes of ffmpeg's lossless scaled file, sample for sample."""
    from vorlane.dense.structural import video

    options = {"video_size": SIZE, "pixel_format": "yuv420p", "framerate": "25"}
    got = list(video.frames(scaled / "src.yuv", planes="yuv", format="rawvideo",
                            options=options, scale=(96, 72, "bicubic")))
    want = list(video.frames(scaled / "src-bicubic.mkv", planes="yuv"))
    assert [p.shape for p in got[0].planes] == [(3, 72, 96), (3, 36, 48), (3, 36, 48)]
    assert all(np.array_equal(p, q) for p, q in zip(got[0].planes, want[0].planes))
