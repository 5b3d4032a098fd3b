"""video.compare: its records against the command's JSON, one reference decoded once against
several encodes giving the bits of separate runs, a failing encode beside good ones, and the
pooled figures against NumPy."""

import json
import pickle

import numpy as np
import pytest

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


@pytest.mark.parametrize("color", ["y", "yuv", "rgb"])
def test_records_are_the_commands_figures(ladder, tmp_path, color):
    """Every frame's figures, per plane too, and the pooled ones are the command's JSON."""
    rec = video.compare(ladder["ref"], ladder["a"], metrics=ALL, color=color)
    r = run_tool(ladder["ref"], ladder["a"], "--format", "json", "--metrics", ",".join(ALL),
                 "--color", color, cwd=tmp_path)
    assert r.returncode == 0, r.stderr
    [pair] = json.loads(r.stdout)["pairs"]
    assert rec.error is None and rec.frames == pair["frames"] == FRAMES
    assert (rec.width, rec.height, rec.data_range, rec.note) == (
        pair["width"], pair["height"], pair["data_range"], pair["note"])
    frames = pair["per_frame"]
    for m, values in rec.scores.items():
        assert values.dtype == np.float64
        assert values.tolist() == [infinite(f[m]) for f in frames], m
        assert getattr(rec, m) == infinite(pair[m])
        assert rec.pooled[m] == {k: infinite(v) for k, v in pair["pooled"][m].items()}
    # MS-SSIM does not fit the 96x88 chroma planes of 4:2:0: not computed, and said why.
    assert ("ms_ssim" in rec.scores) == (color != "yuv")
    assert list(rec.not_scored) == ([] if color != "yuv" else ["ms_ssim"])
    assert rec.scores["psnr"][2] == np.inf and rec.scores["ssim"][2] == 1.0
    if color == "y":
        assert rec.planes is None and "channels" not in frames[0]
    else:
        assert {c: {m: s.tolist() for m, s in p.items()} for c, p in rec.planes.items()} == {
            c: {m: [infinite(f["channels"][c][m]) for f in frames] for m in p}
            for c, p in rec.planes.items()}
    assert rec.times.tolist() == [f["time"] for f in frames]
    assert rec.distorted_frames.tolist() == [f["distorted_frame"] for f in frames]
    assert rec.damaged.tolist() == [f["damaged"] for f in frames]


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
                               f"{ladder['ref']}, 192x176 (width x height)")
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


@pytest.mark.parametrize("option, value", [
    ("metrics", ("ssim", "vmaf")), ("metrics", ()), ("color", "gray"), ("pool", "median"),
    ("pair_by", "pts"), ("data_range", -1.0), ("data_range", float("inf")),
    ("num_threads", 0),
])
def test_arguments_refused(ladder, option, value):
    with pytest.raises(ValueError, match=option):
        video.compare(ladder["ref"], ladder["a"], **{option: value})


def test_no_distorted_video_refused(ladder):
    with pytest.raises(ValueError, match="distorted"):
        video.compare(ladder["ref"], [])
