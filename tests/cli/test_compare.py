"""video.compare: its records against the command's JSON, one reference decoded once against
several encodes giving the bits of separate runs, a failing encode beside good ones, and the
pooled figures against NumPy."""

import json
import pickle
import subprocess
import sys
from fractions import Fraction

import numpy as np
import pytest
from PIL import Image

from vorlane.dense.structural import video

from support.cli_run import run_tool

pytest.importorskip("av")

from support.video_files import FRAMES, ladder_files  # noqa: E402 (needs av)

ALL = ("ssim", "ms_ssim", "psnr")


@pytest.fixture(scope="module")
def ladder(tmp_path_factory):
    return ladder_files(tmp_path_factory.mktemp("ladder"))


def plain(record):
    """A record as plain values, arrays as their dtype and bytes and the error as its text,
    which compare equal exactly where the records hold the same bits."""
    def of(v):
        if isinstance(v, np.ndarray):
            return v.dtype.str, v.shape, v.tobytes()
        if isinstance(v, dict):
            return {k: of(x) for k, x in v.items()}
        if isinstance(v, BaseException):
            return type(v).__name__, str(v)
        return v
    return {k: of(v) for k, v in vars(record).items()}


def infinite(v):
    return np.inf if v is None else v


def commands_pair(reference, distorted, options, cwd):
    """The command's JSON record of one pair, run with these options."""
    r = run_tool(reference, distorted, "--format", "json", *options, cwd=cwd)
    assert r.returncode == 0, r.stderr
    [pair] = json.loads(r.stdout)["pairs"]
    return pair


def assert_commands_figures(rec, pair):
    """A record holds the figures of the command's JSON record: per frame, per plane and
    pooled, with the frames met, the sizes and the note (an image pair: its one frame)."""
    assert rec.error is None and pair["error"] is None
    assert (rec.width, rec.height, rec.data_range, rec.note) == (
        pair["width"], pair["height"], pair["data_range"], pair["note"])
    for m, values in rec.scores.items():
        assert values.dtype == np.float64
        assert getattr(rec, m) == infinite(pair[m])
        assert rec.pooled[m] == {k: infinite(v) for k, v in pair["pooled"][m].items()}
    if "per_frame" not in pair:
        assert rec.frames == 1 and not rec.video
        return
    frames = pair["per_frame"]
    assert rec.frames == pair["frames"] == len(frames)
    for m, values in rec.scores.items():
        assert values.tolist() == [infinite(f[m]) for f in frames], m
    if rec.planes is None:
        assert "channels" not in frames[0]
    else:
        assert {c: {m: s.tolist() for m, s in p.items()} for c, p in rec.planes.items()} == {
            c: {m: [infinite(f["channels"][c][m]) for f in frames] for m in p}
            for c, p in rec.planes.items()}
    assert rec.reference_frames.tolist() == [f["frame"] for f in frames]
    assert rec.times.tolist() == [f["time"] for f in frames]
    assert rec.distorted_frames.tolist() == [f["distorted_frame"] for f in frames]
    assert rec.damaged.tolist() == [f["damaged"] for f in frames]


@pytest.mark.parametrize("color", ["y", "yuv", "rgb"])
def test_records_are_the_commands_figures(ladder, tmp_path, color):
    """Every frame's figures, per plane too, and the pooled ones are the command's JSON."""
    rec = video.compare(ladder["ref"], ladder["a"], metrics=ALL, color=color)
    pair = commands_pair(ladder["ref"], ladder["a"],
                         ["--metrics", ",".join(ALL), "--color", color], tmp_path)
    assert_commands_figures(rec, pair)
    assert rec.frames == FRAMES
    # MS-SSIM does not fit the 96x88 chroma planes of 4:2:0: not computed, and said why.
    assert ("ms_ssim" in rec.scores) == (color != "yuv")
    assert list(rec.not_scored) == ([] if color != "yuv" else ["ms_ssim"])
    assert rec.scores["psnr"][2] == np.inf and rec.scores["ssim"][2] == 1.0


@pytest.fixture(scope="module")
def inputs(ladder):
    """The ladder's folder, with encode "a" as raw yuv420p (a.yuv), as y4m (a.y4m) and as a
    numbered PNG sequence (seq/01.png, ...), a grey still image of the reference's size
    (still.png), and a colour image pair of two sizes (img.png, img_small.png)."""
    top = ladder["ref"].parent
    (top / "seq").mkdir()
    for name in ("a.yuv", "a.y4m", "seq/%02d.png"):
        subprocess.run(["ffmpeg", "-v", "error", "-i", ladder["a"], *(
            ["-f", "rawvideo"] if name.endswith("yuv") else []), top / name],
            check=True, timeout=120)
    rng = np.random.default_rng(5)
    Image.fromarray(rng.integers(0, 256, (176, 192), dtype=np.uint8)).save(top / "still.png")
    img = rng.integers(0, 256, (72, 64, 3), dtype=np.uint8)
    Image.fromarray(img).save(top / "img.png")
    Image.fromarray(img[::2, ::2]).resize((40, 48)).save(top / "img_small.png")
    return top


# name: (reference, distorted, compare's options, the command's).
OPTION_CASES = {
    "offset": ("ref.mkv", "long.mkv", {"offset": 2}, ["--offset", "2"]),
    "negative offset": ("ref.mkv", "a.mkv", {"offset": -1, "shortest": True},
                        ["--offset", "-1", "--shortest"]),
    "start and frames": ("ref.mkv", "a.mkv", {"start": 2, "frames": 3},
                         ["--start", "2", "--frames", "3"]),
    "seconds as a float and as text": ("ref.mkv", "a.mkv", {"start": 0.12, "duration": "0.2s"},
                                       ["--start", "0.12s", "--duration", "0.2s"]),
    "seconds as a Fraction, frames as text, by time": (
        "ref.mkv", "fast.mkv", {"start": Fraction(1, 25), "duration": "4", "pair_by": "time"},
        ["--start", "0.04s", "--duration", "4", "--pair-by", "time"]),
    "scaled": ("ref.mkv", "small.mkv", {"scale": "bicubic", "color": "yuv"},
               ["--scale=bicubic", "--color", "yuv"]),
    "raw": ("ref.mkv", "a.yuv", {"size": (192, 176), "color": "rgb"},
            ["--size", "192x176", "--color", "rgb"]),
    "raw at a rate of its own": (
        "ref.mkv", "a.yuv", {"size": "192x176", "pix_fmt": "yuv420p", "rate": Fraction(50),
                             "pair_by": "time", "shortest": True},
        ["--size", "192x176", "--pix-fmt", "yuv420p", "--rate", "50", "--pair-by", "time",
         "--shortest"]),
    "an image sequence at a rate of its own": (
        "ref.mkv", "seq/%02d.png", {"rate": "50", "pair_by": "time", "shortest": True,
                                    "color": "rgb"},
        ["--rate", "50", "--pair-by", "time", "--shortest", "--color", "rgb"]),
    "a still against a video": ("ref.mkv", "still.png", {"frames": 5}, ["--frames", "5"]),
    "a video against a still": ("still.png", "b.mkv", {"start": 3, "frames": 2},
                                ["--start", "3", "--frames", "2"]),
    "two images, scaled": ("img.png", "img_small.png", {"scale": "bilinear", "color": "rgb"},
                           ["--scale=bilinear", "--color", "rgb"]),
}


@pytest.mark.parametrize("reference, distorted, options, command", OPTION_CASES.values(),
                         ids=OPTION_CASES)
def test_options_give_the_commands_figures(inputs, monkeypatch, reference, distorted, options,
                                           command):
    """Each option, as compare takes it, gives the figures and notes of the command's."""
    monkeypatch.chdir(inputs)  # the notes name the files as given
    rec = video.compare(reference, distorted, metrics=ALL, **options)
    assert_commands_figures(rec, commands_pair(reference, distorted,
                                               ["--metrics", ",".join(ALL), *command], inputs))


def test_standard_input(inputs):
    """"-" reads the process's standard input, in the format given, as the command does."""
    script = ("import sys; from vorlane.dense.structural import video; "
              "r = video.compare('ref.mkv', '-', input_format='y4m', start=1); "
              "print(r.error, r.frames, r.scores['ssim'].tobytes().hex())")
    with open(inputs / "a.y4m", "rb") as stdin:
        got = subprocess.run([sys.executable, "-c", script], cwd=inputs, stdin=stdin,
                             capture_output=True, text=True, timeout=120)
    assert got.returncode == 0, got.stderr
    want = commands_pair("ref.mkv", "a.y4m", ["--start", "1"], inputs)
    scores = np.array([f["ssim"] for f in want["per_frame"]], np.float64)
    assert got.stdout.split() == ["None", str(FRAMES - 1), scores.tobytes().hex()]


@pytest.mark.parametrize("color, metrics", [("y", ALL), ("yuv", ("ssim", "psnr")),
                                            ("rgb", ("ms_ssim",))])
def test_one_reference_gives_the_bits_of_separate_runs(ladder, color, metrics):
    """Against the reference decoded once, each encode's record holds the bits of its own
    run, whatever its length or rate: frames paired by time at 50 per second, and the
    frames in common of a shorter and a longer encode."""
    names = ["a", "fast", "short", "b", "long"]
    options = dict(metrics=metrics, color=color, pair_by="time", shortest=True)
    together = video.compare(ladder["ref"], [ladder[n] for n in names], num_threads=5,
                             **options)
    assert [r.distorted for r in together] == [ladder[n] for n in names]
    for name, rec in zip(names, together):
        alone = video.compare(ladder["ref"], ladder[name], num_threads=2, **options)
        assert plain(rec) == plain(alone), name
        assert rec.error is None and rec.frames == (3 if name == "short" else FRAMES)
    assert "--shortest" in together[names.index("short")].note
    assert together[names.index("fast")].distorted_frames.tolist() == list(range(0, 16, 2))


def test_a_failing_encode_beside_good_ones(ladder):
    """An encode that is no video, one of another size, one of another rate (paired by
    index) and one too short fail each with the command's reason; the short one keeps the
    frames scored before its end; the good ones around them are as scored alone."""
    names = ["bad", "a", "small", "fast", "short", "b"]
    recs = video.compare(ladder["ref"], [ladder[n] for n in names], metrics=("ssim", "psnr"))
    errors = {n: r.error and str(r.error) for n, r in zip(names, recs)}
    assert errors["bad"].startswith(f"{ladder['bad']}: not a video that FFmpeg can read")
    assert errors["small"] == (f"{ladder['small']}: size 96x64 differs from the reference "
                               f"{ladder['ref']}, 192x176 (width x height; --scale scales the "
                               "distorted to the reference's size)")
    assert errors["fast"].startswith(f"{ladder['fast']}: 50 frames per second, but the "
                                     f"reference {ladder['ref']} has 25")
    assert errors["short"].startswith(f"{ladder['ref']}: {FRAMES} frames, but the distorted "
                                      f"video {ladder['short']} has 3")
    short = recs[names.index("short")]
    assert short.frames == 3 and short.pooled["ssim"]["mean"] == short.scores["ssim"].mean()
    for name, rec in zip(names, recs):
        if name in ("a", "b"):
            assert plain(rec) == plain(video.compare(ladder["ref"], ladder[name],
                                                     metrics=("ssim", "psnr")))
        else:
            assert rec.error is not None


def test_a_bad_reference_fails_every_record(ladder):
    recs = video.compare(ladder["bad"], [ladder["a"], ladder["b"]])
    assert [r.frames for r in recs] == [0, 0]
    assert {str(r.error) for r in recs} == {str(recs[0].error)}
    assert str(recs[0].error).startswith(f"{ladder['bad']}: not a video that FFmpeg can read")


@pytest.mark.parametrize("pool", ["mean", "min", "p10", "harmonic_mean"])
def test_pooled_figures_are_numpys(ladder, pool):
    """Each metric's figures over its frames: NumPy's mean, extremes and (linear)
    percentiles, libvmaf's harmonic mean; the headline is the pool asked for. PSNR's inf
    frame makes its mean and maximum inf."""
    rec = video.compare(ladder["ref"], ladder["b"], metrics=ALL, pool=pool)
    for m, v in rec.scores.items():
        numpy = {"mean": np.mean(v), "harmonic_mean": len(v) / np.sum(1 / (v + 1)) - 1,
                 "min": v.min(), "max": v.max(),
                 **{f"p{q}": np.percentile(v, q) for q in (1, 5, 10, 25)}}
        assert rec.pooled[m] == pytest.approx(numpy, rel=1e-15), m
        assert getattr(rec, m) == rec.pooled[m][pool]


def test_records_pickle(ladder):
    """Records cross to other processes whole, a failed one with its error."""
    recs = video.compare(ladder["ref"], [ladder["a"], ladder["small"]], color="yuv")
    back = pickle.loads(pickle.dumps(recs))
    assert [plain(r) for r in back] == [plain(r) for r in recs]
    assert isinstance(back[0], video.Comparison) and back[1].error.why == recs[1].error.why


@pytest.mark.parametrize("error, options, match", [
    (ValueError, {"metrics": ("ssim", "vmaf")}, "metrics"),
    (ValueError, {"metrics": ()}, "metrics"),
    (ValueError, {"color": "gray"}, "color"),
    (ValueError, {"pool": "median"}, "pool"),
    (ValueError, {"pair_by": "pts"}, "pair_by"),
    (ValueError, {"data_range": -1.0}, "data_range"),
    (ValueError, {"data_range": float("inf")}, "data_range"),
    (ValueError, {"num_threads": 0}, "num_threads"),
    (TypeError, {"offset": 1.5}, "offset must be an integer"),
    (ValueError, {"start": -1}, "start must be a non-negative"),
    (ValueError, {"start": float("nan")}, "start must be a non-negative"),
    (ValueError, {"start": "2x"}, "start takes a count"),
    (TypeError, {"start": [1]}, "start must be an int"),
    (ValueError, {"frames": 0}, "frames must be at least 1"),
    (ValueError, {"duration": 0.0}, "duration must be a positive"),
    (ValueError, {"duration": "0s"}, "duration takes a positive"),
    (ValueError, {"frames": 2, "duration": 2}, "frames and duration"),
    (ValueError, {"scale": "nearest"}, "scale must be None or one of"),
    (ValueError, {"size": "64x"}, "size takes WIDTHxHEIGHT"),
    (ValueError, {"size": (64, 0)}, "size takes WIDTHxHEIGHT"),
    (ValueError, {"size": "64x48"}, "size and pix_fmt describe raw video"),
    (ValueError, {"pix_fmt": "yuv999"}, "pix_fmt 'yuv999' is not a pixel format"),
    (ValueError, {"rate": "0"}, "rate takes frames per second"),
    (ValueError, {"input_format": "zzz"}, "input_format 'zzz' is not a format"),
    (ValueError, {"input_format": "nut"}, "input_format says how to read standard input"),
])
def test_arguments_refused(ladder, error, options, match):
    with pytest.raises(error, match=match):
        video.compare(ladder["ref"], ladder["a"], **options)


def test_standard_input_on_both_sides_refused(ladder):
    with pytest.raises(ValueError, match="one side of the pair only"):
        video.compare("-", [ladder["a"], "-"])


def test_no_distorted_video_refused(ladder):
    with pytest.raises(ValueError, match="distorted"):
        video.compare(ladder["ref"], [])
