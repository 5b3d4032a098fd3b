"""vorlane-ssim on videos made here with PyAV from synthetic planes (FFV1, lossless, whose
decoded planes are the planes written; H.264 through libx264), on images of 16 bits per colour
channel, and the parts of the command that serve both: --metrics, --per-frame and the work
done ahead on reader threads."""

import csv
import io
import json
import os
import signal
import subprocess
import threading
import time

import numpy as np
import pytest

from vorlane.dense.structural import ms_ssim, ssim, video

from support.cli_run import TOOL, run_on_terminal, run_tool

av = pytest.importorskip("av")

from support.video_files import HEIGHT, WIDTH, bits_of, synthetic, write_video  # noqa: E402 (needs av)

# (container suffix, codec, pixel format): 8- and 10-bit, 4:2:0 and 4:4:4, four containers
# (.mpg, which Pillow identifies but cannot decode, among them).
KINDS = [
    (".mkv", "ffv1", "yuv420p"),
    (".mpg", "mpeg2video", "yuv420p"),
    (".mkv", "ffv1", "yuv420p10le"),
    (".nut", "ffv1", "yuv444p10le"),
    (".mp4", "libx264", "yuv420p"),
]


@pytest.fixture(scope="module", params=KINDS, ids=lambda k: f"{k[1]}-{k[2]}{k[0]}")
def clip(request, tmp_path_factory):
    """A reference and a noisy distorted video of 11 frames (more than one batch), and the
    planes written (which FFV1 gives back exactly)."""
    suffix, codec, pix_fmt = request.param
    top = tmp_path_factory.mktemp("clip")
    ref, dist = synthetic(11, pix_fmt), synthetic(11, pix_fmt, seed=1, noise=6)
    return (write_video(top / f"ref{suffix}", ref, pix_fmt, codec),
            write_video(top / f"dist{suffix}", dist, pix_fmt, codec), ref, dist, codec, pix_fmt)


def decoded(path, planes):
    """Every frame's planes as the public reader gives them, joined over the batches."""
    batches = list(video.frames(path, planes=planes, batch=4))
    return [np.concatenate([b.planes[i] for b in batches]) for i in range(len(batches[0].planes))], \
        batches[0].bits


def test_reader_gives_the_planes_written(clip):
    ref_path, _, ref, _, codec, pix_fmt = clip
    planes, bits = decoded(ref_path, "yuv")
    assert bits == bits_of(pix_fmt)
    assert [p.shape for p in planes] == [(11, *a.shape) for a in ref[0]]
    assert planes[0].dtype == (np.uint16 if bits > 8 else np.uint8)
    if codec == "ffv1":  # lossless
        for i, p in enumerate(planes):
            np.testing.assert_array_equal(p, np.stack([f[i] for f in ref]))


@pytest.mark.parametrize("metrics, threads", [
    ("ssim,ms_ssim", "1"),  # decoded on the main thread, between the scorings
    ("ssim,ms_ssim", "2"),  # decoded ahead
    ("ssim", "2"),
    ("ms_ssim", "2"),
    ("ssim,ms_ssim", "99999"),  # capped at the CPUs this process may use
    ("ssim,psnr", "2"),
    ("psnr", "1"),
])
def test_per_frame_scores_are_the_metrics_of_the_decoded_planes(clip, tmp_path, metrics,
                                                                 threads):
    """Bit for bit, at the data range of the bit depth; a metric not asked for is absent."""
    ref_path, dist_path, *_ = clip
    r = run_tool(ref_path, dist_path, "--format", "json", "--metrics", metrics, "--threads",
                 threads, cwd=tmp_path)
    assert (r.returncode, r.stderr) == (0, "")
    [pair] = json.loads(r.stdout)["pairs"]
    (x,), bits = decoded(ref_path, "y")
    (y,), _ = decoded(dist_path, "y")
    L = 2 ** bits - 1
    assert pair["data_range"] == L and pair["frames"] == 11
    want = {"ssim": ssim(x, y, data_range=L), "ms_ssim": ms_ssim(x, y, data_range=L),
            "psnr": numpy_psnr(x, y, L)}
    asked = metrics.split(",")
    for m in asked:
        assert [f[m] for f in pair["per_frame"]] == list(want[m])
        assert pair[m] == float(np.mean(want[m]))
        assert pair[f"{m}_min"] == want[m].min()
    assert pair["worst_frame"] == int(np.argmin(want[asked[0]]))
    for m in set(want) - set(asked):
        assert m not in pair and m not in pair["per_frame"][0] and m not in json.loads(
            r.stdout)["summary"]


def numpy_psnr(x, y, L):
    """PSNR per plane of (..., H, W) batches, from NumPy's float64 mean of squared differences
    (inf for identical planes)."""
    mse = np.mean((x.astype(np.float64) - y) ** 2, axis=(-2, -1))
    with np.errstate(divide="ignore"):
        return 10 * np.log10(L * L / mse)


def test_yuv_weights_the_planes_by_their_pixels(clip, tmp_path):
    ref_path, dist_path, *_, pix_fmt = clip
    r = run_tool(ref_path, dist_path, "--format", "json", "--color", "yuv", cwd=tmp_path)
    assert r.returncode == 0
    [pair] = json.loads(r.stdout)["pairs"]
    xs, bits = decoded(ref_path, "yuv")
    ys, _ = decoded(dist_path, "yuv")
    L = 2 ** bits - 1
    per_plane = [ssim(x, y, data_range=L) for x, y in zip(xs, ys)]
    pixels = [x[0].size for x in xs]
    for i, f in enumerate(pair["per_frame"]):
        assert [f["channels"][c]["ssim"] for c in "YUV"] == [s[i] for s in per_plane]
        assert f["ssim"] == pytest.approx(
            sum(s[i] * n for s, n in zip(per_plane, pixels)) / sum(pixels), rel=1e-14)
    # MS-SSIM needs 176 px on every plane: the chroma of 4:2:0 is too small.
    assert (pair["ms_ssim"] is None) == ("420" in pix_fmt)


@pytest.fixture(scope="module")
def clips(tmp_path_factory):
    """8-bit 4:2:0 FFV1 videos: a reference of 11 frames, and variants of it."""
    top = tmp_path_factory.mktemp("clips")
    frames = synthetic(11, "yuv420p")
    noisy = synthetic(11, "yuv420p", seed=1, noise=6)
    made = {
        "ref.mkv": (frames, "yuv420p"),
        "dist.mkv": (noisy, "yuv420p"),
        "short.mkv": (noisy[:7], "yuv420p"),
        "long.mkv": (noisy + noisy[:3], "yuv420p"),
        "deep.mkv": (synthetic(11, "yuv420p10le"), "yuv420p10le"),
        "wide.mkv": (synthetic(11, "yuv420p", size=(HEIGHT, WIDTH + 16)), "yuv420p"),
        "full.mkv": (synthetic(11, "yuv444p"), "yuv444p"),
        "tiny.mkv": (synthetic(2, "yuv420p", size=(8, 8)), "yuv420p"),
    }
    paths = {name: write_video(top / name, f, fmt) for name, (f, fmt) in made.items()}
    (top / "junk.mp4").write_bytes(b"not a video at all" * 50)
    # A codec name that FFmpeg does not know: PyAV gives the stream no codec context.
    ffv1 = (top / "ref.mkv").read_bytes()
    assert ffv1.count(b"V_FFV1") == 1
    (top / "nocodec.mkv").write_bytes(ffv1.replace(b"V_FFV1", b"V_QQQQ"))
    # Cut short: the frames before the cut are whole.
    dist = (top / "dist.mkv").read_bytes()
    (top / "cut.mkv").write_bytes(dist[:len(dist) * 6 // 10])
    return top


# (arguments, the start of the one line on standard error after the program's name, the
# frames still reported)
VIDEO_FAILURES = {
    "distorted shorter": (("ref.mkv", "short.mkv"),
                          "{T}/ref.mkv: 11 frames, but the distorted video {T}/short.mkv has 7: "
                          "the 7 frames in common are scored (--shortest takes them as the "
                          "result)", 7),
    "distorted longer": (("ref.mkv", "long.mkv"),
                         "{T}/long.mkv: 14 frames, but the reference {T}/ref.mkv has 11:", 11),
    "sizes": (("ref.mkv", "wide.mkv"),
              "{T}/wide.mkv: size 208x176 differs from the reference {T}/ref.mkv, 192x176", 0),
    "bit depths": (("ref.mkv", "deep.mkv"),
                   "{T}/deep.mkv: 10-bit samples, but the reference {T}/ref.mkv has 8-bit ones", 0),
    "chroma of different sizes": (("ref.mkv", "full.mkv", "--color", "yuv"),
                                  "{T}/full.mkv: pixel format yuv444p, but the reference "
                                  "{T}/ref.mkv is yuv420p: their U and V planes differ", 0),
    "not a video": (("ref.mkv", "junk.mp4"), "{T}/junk.mp4: not a video that FFmpeg can read "
                                             "(invalid data found when processing input)", 0),
    "unknown codec": (("ref.mkv", "nocodec.mkv"),
                      "{T}/nocodec.mkv: its video stream is of a codec that FFmpeg does not "
                      "know", 0),
    "cut short": (("ref.mkv", "cut.mkv"), "{T}/ref.mkv: 11 frames, but the distorted video "
                                          "{T}/cut.mkv has 6:", 6),
    "smaller than window": (("tiny.mkv", "tiny.mkv"),
                            "{T}/tiny.mkv: 8x8 yuv420p has a plane smaller than the 11x11 window", 0),
}


@pytest.mark.parametrize("case", VIDEO_FAILURES)
def test_one_line_per_video_failure(clips, tmp_path, case):
    args, message, reported = VIDEO_FAILURES[case]
    r = run_tool(*(a if a.startswith("-") or a in ("y", "yuv", "rgb") else clips / a
                   for a in args), "--format", "csv", cwd=tmp_path)
    assert r.returncode == 1
    [line] = r.stderr.splitlines()[:-1] or r.stderr.splitlines()
    assert "Traceback" not in r.stderr
    assert line.partition(": ")[2].startswith(message.format(T=clips))
    rows = list(csv.DictReader(io.StringIO(r.stdout)))
    frames = [row for row in rows if row["frame"]]
    assert rows[-1]["error"] == line.partition(": ")[2] and rows[-1]["frame"] == ""
    assert len(frames) == reported


def test_shortest_scores_the_common_frames(clips, tmp_path):
    r = run_tool(clips / "ref.mkv", clips / "short.mkv", "--shortest", "--format", "json",
                 cwd=tmp_path)
    assert r.returncode == 0
    assert r.stderr.splitlines() == [
        f"{TOOL[-1]}: note: {clips / 'ref.mkv'}: its last 4 frames dropped, past the 7 of the "
        f"distorted video {clips / 'short.mkv'} (--shortest)".replace(TOOL[-1], r.stderr.split(
            ": ")[0])]
    [pair] = json.loads(r.stdout)["pairs"]
    (x,), _ = decoded(clips / "ref.mkv", "y")
    (y,), _ = decoded(clips / "short.mkv", "y")
    assert [f["ssim"] for f in pair["per_frame"]] == list(ssim(x[:7], y))
    assert pair["error"] is None and pair["note"].endswith("(--shortest)")


def test_table_and_per_frame_files(clips, tmp_path):
    (x,), _ = decoded(clips / "ref.mkv", "y")
    (y,), _ = decoded(clips / "dist.mkv", "y")
    s, m = ssim(x, y, data_range=255), ms_ssim(x, y, data_range=255)
    for name in ("frames.csv", "frames.json"):
        r = run_tool(clips / "ref.mkv", clips / "dist.mkv", "--per-frame", name, cwd=tmp_path)
        assert (r.returncode, r.stderr) == (0, "")
        head, row, summary = r.stdout.splitlines()
        assert head.split() == ["reference", "distorted", "size", "frames", "SSIM", "SSIM-dB",
                                "SSIM-min", "MS-SSIM", "MS-SSIM-dB", "MS-SSIM-min",
                                "worst-frame"]
        assert row.split()[2:] == [
            "192x176", "11", *(f"{v:.6f}" for v in (np.mean(s), -10 * np.log10(1 - np.mean(s)),
                                                    s.min(), np.mean(m),
                                                    -10 * np.log10(1 - np.mean(m)), m.min())),
            str(np.argmin(s))]
        assert summary.startswith("summary: 1 pair on luma")
        text = (tmp_path / name).read_text()
        if name.endswith(".csv"):
            got = [(int(r["frame"]), float(r["ssim"]), float(r["ms_ssim"]))
                   for r in csv.DictReader(io.StringIO(text)) if r["frame"].isdigit()]
        else:
            got = [(r["frame"], r["ssim"], r["ms_ssim"]) for r in json.loads(text)["frames"]]
        assert got == list(zip(range(11), s, m))


@pytest.mark.parametrize("kind", [".csv", ".json"])
def test_per_frame_file_of_names_that_are_not_utf8(clips, tmp_path, kind):
    """The names' bytes that are not UTF-8 are U+FFFD in the file, as everywhere shown."""
    ref, dist = (tmp_path / os.fsdecode(name) for name in (b"ref\xff.mkv", b"dist\xfe.mkv"))
    ref.write_bytes((clips / "ref.mkv").read_bytes())
    dist.write_bytes((clips / "dist.mkv").read_bytes())
    r = run_tool(ref.name, dist.name, "--per-frame", f"frames{kind}", cwd=tmp_path)
    assert (r.returncode, r.stderr) == (0, "")
    text = (tmp_path / f"frames{kind}").read_text()
    rows = json.loads(text)["frames"] if kind == ".json" else [
        row for row in csv.DictReader(io.StringIO(text)) if row["frame"].isdigit()]
    assert [(row["reference"], row["distorted"]) for row in rows] == [
        ("ref\ufffd.mkv", "dist\ufffd.mkv")] * 11


def test_folders_of_images_and_videos(clips, tmp_path):
    """Videos pair by name as images do; one CSV header, the frame column empty on image
    rows; an image paired with a video is refused."""
    from PIL import Image

    ref, dist = tmp_path / "ref", tmp_path / "dist"
    ref.mkdir()
    dist.mkdir()
    (ref / "clip.mkv").write_bytes((clips / "ref.mkv").read_bytes())
    (dist / "clip_noisy.mkv").write_bytes((clips / "dist.mkv").read_bytes())
    (dist / "clip_still.png").write_bytes(b"")
    img = synthetic(1, "yuv420p")[0][0]
    Image.fromarray(img).save(ref / "still.png")
    Image.fromarray(255 - img).save(dist / "still_inverted.png")
    r = run_tool(ref, dist, "--format", "csv", "--metrics", "ssim", cwd=tmp_path)
    assert r.returncode == 1
    assert r.stderr.splitlines()[0].endswith(
        f"{dist / 'clip_still.png'}: not compared, it is an image but its reference "
        f"{ref / 'clip.mkv'} is a video")
    rows = list(csv.DictReader(io.StringIO(r.stdout)))
    assert list(rows[0]) == ["reference", "distorted", "frame", "time", "distorted_frame",
                             "damaged", "width", "height", "ssim", "ssim_db", "note", "error"]
    scored = [(row["distorted"], row["frame"]) for row in rows if not row["error"]]
    # The video pair's frames, then its row of the pooled scores.
    assert scored == [("clip_noisy.mkv", str(i)) for i in range(11)] + [
        ("clip_noisy.mkv", ""), ("still_inverted.png", "")]
    assert float(rows[-1]["ssim"]) == ssim(img, 255 - img)
    frames = [float(row["ssim"]) for row in rows[:11]]
    assert float(rows[11]["ssim"]) == float(np.mean(frames))


@pytest.mark.parametrize("ref, dist, message", [
    ("a.png", "b.dat", None),  # an image of no image suffix is recognised by Pillow
    ("clip.mkv", "rgb.mkv", "{T}/rgb.mkv: pixel format bgr0 is RGB, but the reference "
                            "{T}/clip.mkv is YUV (yuv420p): --color y compares"),
])
def test_kinds_of_two_files(clips, tmp_path, ref, dist, message):
    from PIL import Image

    img = synthetic(1, "yuv420p")[0][0]
    Image.fromarray(img).save(tmp_path / "a.png")
    Image.fromarray(img).convert("RGB").save(tmp_path / "b.dat", format="PNG")
    (tmp_path / "clip.mkv").write_bytes((clips / "ref.mkv").read_bytes())
    write_video(tmp_path / "rgb.mkv", synthetic(2, "yuv444p"), "bgr0")
    r = run_tool(tmp_path / ref, tmp_path / dist, "--format", "json", cwd=tmp_path)
    if message is None:
        assert (r.returncode, r.stderr) == (0, "")
        assert json.loads(r.stdout)["pairs"][0]["ssim"] == 1.0
    else:
        assert r.returncode == 1
        assert r.stderr.partition(": ")[2].startswith(message.format(T=tmp_path))


def test_plot_of_frames(clips, tmp_path):
    """One panel per video pair: both metrics over the frames, the worst frames circled and
    listed with their scores."""
    from PIL import Image

    from vorlane.dense.structural._cli import plots

    plot = tmp_path / "frames.png"
    r = run_tool(clips / "ref.mkv", clips / "dist.mkv", "--plot", plot, "--format", "json",
                 cwd=tmp_path)
    assert r.returncode == 0
    with Image.open(plot) as im:
        pixels = np.asarray(im.convert("RGB"))
    for colour in ((31, 119, 180), (255, 127, 14)):  # tab:blue and tab:orange lines
        assert (pixels == colour).all(axis=-1).sum() > 200
    [pair] = json.loads(r.stdout)["pairs"]
    from vorlane.dense.structural._cli import pairing, scoring

    scores = {m: np.array([f[m] for f in pair["per_frame"]]) for m in ("ssim", "ms_ssim")}
    numbers = np.array([f["frame"] for f in pair["per_frame"]])
    result = scoring.Comparison(reference_name="ref.mkv", distorted_name="dist.mkv",
                                video=True, frames=11, scores=scores, reference_frames=numbers)
    summary = {"color": "y", "failed": 0}
    [ax] = plots.video_figure([result], summary, folders=False).axes
    worst = dict.fromkeys([*np.argsort(scores["ssim"])[:3], *np.argsort(scores["ms_ssim"])[:3]])
    assert [t.get_text() for t in ax.texts] == ["worst frames:", *(
        f"frame {i}: SSIM {scores['ssim'][i]:.4f}, MS-SSIM {scores['ms_ssim'][i]:.4f}"
        for i in worst)]


def test_progress_bar_counts_frames(clips, tmp_path):
    r, terminal = run_on_terminal([clips / "ref.mkv", clips / "dist.mkv"], tmp_path)
    assert r.returncode == 0
    assert "frame/s]" in terminal and "| 0/11 [" in terminal


def test_interrupted_run_writes_no_per_frame_file(clips, tmp_path):
    """Ctrl-C after the video pair: no per-frame file, not even part of one."""
    ref, dist = tmp_path / "ref", tmp_path / "dist"
    ref.mkdir()
    dist.mkdir()
    (ref / "a.mkv").write_bytes((clips / "ref.mkv").read_bytes())
    (dist / "a_x.mkv").write_bytes((clips / "dist.mkv").read_bytes())
    from PIL import Image

    img = synthetic(1, "yuv420p")[0][0]
    Image.fromarray(img).save(ref / "b.png")
    for i in range(400):
        Image.fromarray(img).save(dist / f"b_{i:03}.png")
    out = tmp_path / "out"
    out.mkdir()
    with subprocess.Popen([*TOOL, ref, dist, "--threads", "1", "--per-frame", out / "f.csv"],
                          cwd=tmp_path, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          text=True) as tool:
        tool.stdout.readline()
        assert tool.stdout.readline().startswith("a.mkv ")
        tool.send_signal(signal.SIGINT)
        _, err = tool.communicate(timeout=120)
    assert tool.returncode == 130 and err.splitlines()[-1].endswith(": interrupted")
    assert os.listdir(out) == []


# ---------------------------------------------------------------------------------------------
# 16-bit colour images


def write_deep(path, samples):
    """An image of 16 bits per channel (PNG or TIFF; RGB, or grey with alpha when samples
    are (H, W)), written by FFmpeg's encoders."""
    h, w = samples.shape[:2]
    codec = "png" if path.suffix == ".png" else "tiff"
    if samples.ndim == 3:
        source, fmt = "rgb48le", "rgb48be" if codec == "png" else "rgb48le"
    else:
        source, fmt = "gray16le", "ya16be" if codec == "png" else "ya16le"
    with av.open(str(path), "w", format="image2") as c:
        s = c.add_stream(codec, rate=1)
        s.width, s.height, s.pix_fmt = w, h, fmt
        frame = av.VideoFrame.from_ndarray(samples, format=source).reformat(format=fmt)
        for p in [*s.encode(frame), *s.encode()]:
            c.mux(p)
    return path


def bt601(rgb):
    rgb = rgb.astype(np.float64)
    return (0.299 * rgb[..., 0] + 0.587 * rgb[..., 1] + 0.114 * rgb[..., 2]).astype(np.float32)


# (Pillow does not open TIFFs of 16-bit grey with alpha at all: the tool says so.)
@pytest.mark.parametrize("suffix, color", [
    (".png", "y"), (".tif", "y"), (".png", "rgb"), (".tif", "rgb"), (".png", "grey with alpha"),
])
def test_sixteen_bits_per_channel_keep_their_depth(tmp_path, suffix, color):
    """The low byte of every sample counts: Pillow alone would give the high bytes only."""
    rng = np.random.default_rng(7)
    shape = (180, 190) if color == "grey with alpha" else (180, 190, 3)
    x = rng.integers(0, 65536, shape).astype(np.uint16)
    y = (x ^ rng.integers(0, 256, x.shape).astype(np.uint16))  # differs in the low bytes
    a, b = write_deep(tmp_path / f"a{suffix}", x), write_deep(tmp_path / f"b{suffix}", y)
    args = ("--color", color) if x.ndim == 3 else ()
    r = run_tool(a, b, "--format", "json", *args, cwd=tmp_path)
    assert (r.returncode, r.stderr) == (0, "")
    [p] = json.loads(r.stdout)["pairs"]
    assert p["data_range"] == 65535.0
    if color == "y":
        want = ssim(bt601(x), bt601(y), data_range=65535)
    elif color == "rgb":
        want = ssim(x, y, data_range=65535, channel_axis=-1)
    else:
        want = ssim(x, y, data_range=65535)
    assert p["ssim"] == want < 1.0


# ---------------------------------------------------------------------------------------------
# Work done ahead


@pytest.mark.parametrize("workers, depth", [(0, 1), (1, 2), (3, 5)])
def test_ahead_in_order_and_bounded(workers, depth):
    from vorlane.dense.structural._cli.ahead import ahead

    lock = threading.Lock()
    started, taken, most = [], [], [0]

    def work(job):
        if job % 5 == 4:
            return None  # not run

        def run():
            with lock:
                started.append(job)
                most[0] = max(most[0], len(started) - len(taken))
            time.sleep(0.002 * (job % 3))
            if job == 7:
                raise ValueError("job 7")
            return job * job

        return run

    for job, future in ahead(range(20), work, workers, depth, "test"):
        with lock:
            taken.append(job)
        if job % 5 == 4:
            assert future.result() is None
        elif job == 7:
            with pytest.raises(ValueError, match="job 7"):
                future.result()
        else:
            assert future.result() == job * job
    assert taken == list(range(20))
    assert most[0] <= max(depth, 1)


def test_without_pyav(clips, tmp_path):
    """Videos, and images of 16 bits per colour channel, need PyAV: one line each, no
    traceback; 8-bit images are still scored."""
    import sys

    from PIL import Image

    deep = write_deep(tmp_path / "deep.png", np.full((180, 190, 3), 1000, np.uint16))
    plain = tmp_path / "plain.png"
    Image.fromarray(synthetic(1, "yuv420p")[0][0]).save(plain)
    code = ("import sys; sys.modules['av'] = None\n"
            "from vorlane.dense.structural._cli import main\n"
            "sys.exit(main(sys.argv[1:], prog='vorlane-ssim'))")
    cases = [
        ((clips / "ref.mkv", clips / "dist.mkv"),
         f"vorlane-ssim: {clips / 'ref.mkv'}: reading videos needs PyAV, which is not installed "
         "(pip install 'vorlane[video]')\n"),
        ((deep, deep),
         f"vorlane-ssim: {deep}: 16 bits per channel, which Pillow reads at 8 bits only for "
         "this pixel format; reading it at its full depth needs PyAV, which is not installed "
         "(pip install 'vorlane[video]')\n"),
        ((plain, plain), ""),
    ]
    for args, message in cases:
        r = subprocess.run([sys.executable, "-P", "-c", code, *map(str, args)],
                           capture_output=True, text=True, cwd=tmp_path, timeout=60)
        assert (r.returncode, r.stderr) == (1 if message else 0, message)
