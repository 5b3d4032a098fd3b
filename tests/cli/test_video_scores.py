"""vorlane-ssim's PSNR against ffmpeg's psnr filter, the structural scores in dB, the fields
of each plane, and the figures pooled over a video pair's frames, against NumPy."""

import csv
import io
import json
import subprocess

import numpy as np
import pytest
from PIL import Image

from vorlane.dense.structural import ssim

from support.cli_run import run_tool

pytest.importorskip("av")

from support.video_files import noisy_pair  # noqa: E402 (needs av)

FRAMES = 6
SAME = 2  # the distorted video's frame that is the reference's, sample for sample
POOLS = ("mean", "harmonic_mean", "min", "max", "p1", "p5", "p10", "p25")


@pytest.fixture(scope="module", params=["yuv420p", "yuv444p10le"])
def clip(request, tmp_path_factory):
    """A lossless reference and a noisy lossless copy whose frame SAME is the reference's."""
    pix_fmt = request.param
    return (*noisy_pair(tmp_path_factory.mktemp("scores"), pix_fmt, FRAMES, SAME), pix_fmt)


def run_json(clip, tmp_path, *args):
    r = run_tool(clip[0], clip[1], "--format", "json", *args, cwd=tmp_path)
    assert (r.returncode, r.stderr) == (0, "")
    [pair] = json.loads(r.stdout)["pairs"]
    return pair


def infinite(v):
    """A JSON number as a float, its null as inf (the value JSON cannot write)."""
    return np.inf if v is None else v


def ffmpeg_psnr(clip, tmp_path):
    """Every frame's figures of ffmpeg's psnr filter, as it prints them in its stats file."""
    subprocess.run(["ffmpeg", "-v", "error", "-i", clip[1], "-i", clip[0], "-lavfi",
                    "psnr=stats_file=psnr.log", "-f", "null", "-"], cwd=tmp_path, check=True,
                   timeout=120)
    lines = (tmp_path / "psnr.log").read_text().splitlines()
    return [dict(field.split(":") for field in line.split()) for line in lines]


def test_psnr_is_ffmpegs(clip, tmp_path):
    """Per frame, Y, U, V and "All" (ffmpeg's psnr_avg, of the pixel-weighted mean MSE) to
    the digits ffmpeg prints; inf for the frame the two share."""
    pair = run_json(clip, tmp_path, "--color", "yuv", "--metrics", "psnr")
    theirs = ffmpeg_psnr(clip, tmp_path)
    assert len(theirs) == FRAMES
    for ours, frame in zip(pair["per_frame"], theirs):
        for field, key in (("psnr_y", "psnr_y"), ("psnr_u", "psnr_u"), ("psnr_v", "psnr_v"),
                           ("psnr", "psnr_avg")):
            assert f"{infinite(ours[field]):.2f}" == frame[key], (field, frame)
    assert theirs[SAME]["psnr_avg"] == "inf"


def test_pooled_figures_are_numpys(clip, tmp_path):
    """The figures of each metric against NumPy on the per-frame scores (libvmaf's harmonic
    mean), the same in the --per-frame files; PSNR's mean and max are infinite (null)."""
    pair = run_json(clip, tmp_path, "--color", "yuv", "--metrics", "ssim,psnr", "--per-frame",
                    "frames.json")
    for m in ("ssim", "psnr"):
        s = np.array([infinite(f[m]) for f in pair["per_frame"]])
        want = {"mean": np.mean(s), "harmonic_mean": len(s) / np.sum(1 / (s + 1)) - 1,
                "min": s.min(), "max": s.max(),
                **{f"p{q}": np.percentile(s, q) for q in (1, 5, 10, 25)}}
        assert {k: infinite(v) for k, v in pair["pooled"][m].items()} == want
        assert infinite(pair[m]) == want["mean"]
    assert pair["pooled"]["psnr"]["mean"] is None and pair["pooled"]["psnr"]["max"] is None
    doc = json.loads((tmp_path / "frames.json").read_text())
    assert doc["pooled"] == [{"reference": str(clip[0]), "distorted": str(clip[1]),
                              "frames": FRAMES, **pair["pooled"]}]
    run_tool(clip[0], clip[1], "--color", "yuv", "--metrics", "ssim,psnr", "--per-frame",
             "frames.csv", cwd=tmp_path)
    rows = list(csv.DictReader(io.StringIO((tmp_path / "frames.csv").read_text())))
    assert [r["frame"] for r in rows] == [*map(str, range(FRAMES)), *POOLS]
    for r in rows[FRAMES:]:
        assert float(r["ssim"]) == pair["pooled"]["ssim"][r["frame"]]
        assert float(r["psnr"]) == infinite(pair["pooled"]["psnr"][r["frame"]])


@pytest.mark.parametrize("values, figures", [
    ([0.5], dict.fromkeys(POOLS, 0.5)),  # one frame: every figure is its score
    ([30.0, np.inf], {"mean": np.inf, "min": 30.0, "max": np.inf, "p1": np.inf,
                      "harmonic_mean": 61.0}),
    # Percentiles met exactly, or between two infinite scores, where NumPy's interpolation
    # gives NaN.
    ([np.inf, 40.0, 30.0, 20.0, np.inf], {"p25": 30.0, "p10": 24.0}),
    ([np.inf, 20.0, np.inf, 10.0, np.inf], {"p25": 20.0, "p10": 14.0}),
    ([np.inf, np.inf, 40.0], {"p25": np.inf, "min": 40.0, "harmonic_mean": 122.0}),
    ([np.inf] * 3, dict.fromkeys(POOLS, np.inf)),
])
def test_pooled_figures_of_infinite_scores(values, figures):
    from vorlane.dense.structural._cli.scoring import pooled

    got = pooled(values)
    assert set(got) == set(POOLS)
    assert {k: got[k] for k in figures} == pytest.approx(figures, rel=1e-15)


@pytest.mark.parametrize("pool", ["harmonic_mean", "p10", "max"])
def test_pool_picks_the_headline(clip, tmp_path, pool):
    """--pool gives a video pair's scores in the table, in the CSV row after its frames and in
    JSON, per plane too; the dB beside each is of the figure picked."""
    args = ("--color", "yuv", "--metrics", "ssim", "--pool", pool)
    pair = run_json(clip, tmp_path, *args)
    figure = pair["pooled"]["ssim"][pool]
    with np.errstate(divide="ignore"):  # the frame the two share may be the max, of SSIM 1
        db = -10 * np.log10(1 - figure)
    assert (pair["ssim"], infinite(pair["ssim_db"])) == (figure, db)
    for c in "YUV":
        plane = [f["channels"][c]["ssim"] for f in pair["per_frame"]]
        want = {"harmonic_mean": len(plane) / np.sum(1 / (np.array(plane) + 1)) - 1,
                "p10": np.percentile(plane, 10), "max": max(plane)}[pool]
        assert pair[f"ssim_{c.lower()}"] == pair["channels"][c]["ssim"] == want
    r = run_tool(clip[0], clip[1], "--format", "csv", *args, cwd=tmp_path)
    row = list(csv.DictReader(io.StringIO(r.stdout)))[-1]
    assert row["frame"] == "" and (float(row["ssim"]), float(row["ssim_db"])) == (figure, db)
    r = run_tool(clip[0], clip[1], *args, cwd=tmp_path)
    head, cells = (line.split() for line in r.stdout.splitlines()[:2])
    assert dict(zip(head, cells))["SSIM"] == f"{figure:.6f}"


def test_fields_of_each_frame(clip, tmp_path):
    """Per frame, CSV and JSON alike: the score in dB, the planes' scores, and inf in CSV
    where JSON has null, for the frame the two share (PSNR, and SSIM 1 in dB)."""
    args = ("--color", "yuv", "--metrics", "ssim,psnr")
    frames = run_json(clip, tmp_path, *args)["per_frame"]
    r = run_tool(clip[0], clip[1], "--format", "csv", *args, cwd=tmp_path)
    rows = list(csv.DictReader(io.StringIO(r.stdout)))[:FRAMES]
    fields = ["ssim", "psnr", "ssim_db", "ssim_y", "ssim_u", "ssim_v", "psnr_y", "psnr_u",
              "psnr_v"]
    assert list(rows[0])[8:-2] == fields
    for f, row in zip(frames, rows):
        assert [float(row[k]) for k in fields] == [infinite(f[k]) for k in fields]
        assert [f[f"ssim_{c.lower()}"] for c in "YUV"] == [f["channels"][c]["ssim"] for c in "YUV"]
        if f["ssim"] < 1:
            assert f["ssim_db"] == -10 * np.log10(1 - f["ssim"])
    same = rows[SAME]
    assert [same[k] for k in ("ssim_y", "psnr", "psnr_y", "psnr_v")] == ["1.0", "inf", "inf", "inf"]
    assert frames[SAME]["psnr"] is None and frames[SAME]["psnr_u"] is None
    # The table shows the mean PSNR over the frames, infinite with the frame they share.
    r = run_tool(clip[0], clip[1], *args, cwd=tmp_path)
    head, cells = (line.split() for line in r.stdout.splitlines()[:2])
    assert dict(zip(head, cells))["PSNR"] == "inf"
    # On the Y plane alone, the SSIM of the frame they share is 1: infinite in dB.
    same = run_json(clip, tmp_path, "--metrics", "ssim")["per_frame"][SAME]
    assert (same["ssim"], same["ssim_db"]) == (1.0, None)


@pytest.mark.parametrize("color, planes", [("rgb", "rgb"), ("y", "")])
def test_image_pair_fields(tmp_path, color, planes):
    """An image pair: its PSNR (of the channels' mean MSE with --color rgb, as ffmpeg's "All")
    and the fields of its channels; every pooled figure is its score."""
    rng = np.random.default_rng(2)
    x = rng.integers(0, 256, (40, 48, 3), dtype=np.uint8)
    y = np.clip(x + rng.normal(0, 8, x.shape), 0, 255).astype(np.uint8)
    Image.fromarray(x).save(tmp_path / "a.png")
    Image.fromarray(y).save(tmp_path / "a_x.png")
    r = run_tool("a.png", "a_x.png", "--format", "json", "--color", color, "--metrics",
                 "ssim,psnr", cwd=tmp_path)
    assert r.returncode == 0, r.stderr
    [pair] = json.loads(r.stdout)["pairs"]
    assert pair["pooled"] == {m: dict.fromkeys(POOLS, pair[m]) for m in ("ssim", "psnr")}
    assert [k for k in pair if k.startswith(("ssim_", "psnr_"))] == [
        "ssim_db", *(f"ssim_{c}" for c in planes), *(f"psnr_{c}" for c in planes)]
    if color == "rgb":
        mse = np.mean((x.astype(np.float64) - y) ** 2, axis=(0, 1))
        assert [pair[f"psnr_{c}"] for c in "rgb"] == list(10 * np.log10(255.0 ** 2 / mse))
        assert pair["psnr"] == 10 * np.log10(255.0 ** 2 / np.mean(mse))
        assert [pair[f"ssim_{c}"] for c in "rgb"] == [
            ssim(x[..., k], y[..., k]) for k in range(3)]
