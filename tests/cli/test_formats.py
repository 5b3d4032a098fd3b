"""vorlane-ssim's --format ffmpeg against the lines ffmpeg's ssim and psnr filters print on
the same videos, and --format vmaf-json, vmaf-xml and vmaf-csv against libvmaf's documented
layout, their figures the command's own."""

import csv
import io
import json
import re
import subprocess
import xml.etree.ElementTree as ET

import numpy as np
import pytest
from PIL import Image

from support.cli_run import run_tool

pytest.importorskip("av")

from support.video_files import noisy_pair  # noqa: E402 (needs av)

FRAMES = 4
SAME = 1  # the distorted video's frame that is the reference's, sample for sample


@pytest.fixture(scope="module", params=["yuv420p", "yuv444p10le"])
def clip(request, tmp_path_factory):
    """A lossless reference and a noisy lossless copy whose frame SAME is the reference's."""
    return noisy_pair(tmp_path_factory.mktemp("formats"), request.param, FRAMES, SAME)


def ffmpeg_lines(clip, tmp_path, color):
    """ffmpeg's ssim and psnr filters on the clip (on its Y plane alone for --color y): the
    lines of their stats files and their summary lines, from "SSIM " and "PSNR " on."""
    planes = "[0:v]extractplanes=y[d];[1:v]extractplanes=y[r];[d][r]" if color == "y" else ""
    summary = []
    for g in (planes + "ssim=stats_file=s.log", planes + "psnr=stats_file=p.log"):
        r = subprocess.run(["ffmpeg", "-hide_banner", "-i", clip[1], "-i", clip[0], "-lavfi", g,
                            "-f", "null", "-"], cwd=tmp_path, capture_output=True, text=True,
                           check=True, timeout=120)
        summary += re.findall(r"\] ((?:SSIM|PSNR) .*)", r.stderr)
    read = lambda name: (tmp_path / name).read_text().splitlines()  # noqa: E731
    return read("s.log"), read("p.log"), summary


def shape(line):
    """A line with its numbers (and inf) as N: its field names, order and punctuation."""
    return re.sub(r"-?\d+\.\d+|inf", "N", line)


@pytest.mark.parametrize("color", ["y", "yuv"])
def test_ffmpeg_lines_are_the_filters(clip, tmp_path, color):
    """Per frame the ssim filter's line then the psnr filter's, then their summary lines:
    the fields, numbering and digits of ffmpeg's; PSNR to the last digit printed, SSIM (on
    8x8 windows in ffmpeg) its shape, inf where the frames are the same, and the command's
    own scores."""
    r = run_tool(clip[0], clip[1], "--format", "ffmpeg", "--color", color, "--metrics",
                 "ssim,psnr", cwd=tmp_path)
    assert r.returncode == 0, r.stderr
    ours = r.stdout.splitlines()
    ssim_lines, psnr_lines, summary = ffmpeg_lines(clip, tmp_path, color)
    assert len(ssim_lines) == len(psnr_lines) == FRAMES
    assert len(ours) == 2 * FRAMES + 2 and ours[1:-2:2] == psnr_lines
    assert ours[-1] == summary[1] and summary[1].startswith("PSNR ")
    for mine, theirs in zip([*ours[:-2:2], ours[-2]], [*ssim_lines, summary[0]]):
        assert shape(mine) == shape(theirs)
    assert ours[2 * SAME].endswith("(inf)") and ssim_lines[SAME].endswith("(inf)")
    doc = json.loads(run_tool(clip[0], clip[1], "--format", "json", "--color", color,
                              "--metrics", "ssim", cwd=tmp_path).stdout)
    frames = doc["pairs"][0]["per_frame"]
    assert [re.search(r"All:(\S+)", line)[1] for line in ours[:-2:2]] == [
        f"{f['ssim']:f}" for f in frames]
    if color == "yuv":
        assert [re.search(r"V:(\S+)", line)[1] for line in ours[:-2:2]] == [
            f"{f['ssim_v']:f}" for f in frames]


def test_ffmpeg_of_image_pairs(tmp_path):
    """An image pair is one frame, n:1; several pairs each start with '# REF vs DIST'; PSNR
    alone gives the psnr filter's lines alone, MS-SSIM alone is refused."""
    rng = np.random.default_rng(1)
    for top in ("ref", "dist"):
        (tmp_path / top).mkdir()
    for name in ("a", "b"):
        img = rng.integers(0, 256, (24, 32), np.uint8)
        Image.fromarray(img).save(tmp_path / "ref" / f"{name}.png")
        Image.fromarray(img ^ 3).save(tmp_path / "dist" / f"{name}.png")
    r = run_tool("ref", "dist", "--format", "ffmpeg", "--metrics", "psnr", cwd=tmp_path)
    assert r.returncode == 0, r.stderr
    lines = r.stdout.splitlines()
    assert [shape(line) for line in lines] == [
        "# a.png vs a.png",
        "n:1 mse_avg:N mse_y:N psnr_avg:N psnr_y:N ", "PSNR y:N average:N min:N max:N",
        "# b.png vs b.png",
        "n:1 mse_avg:N mse_y:N psnr_avg:N psnr_y:N ", "PSNR y:N average:N min:N max:N"]
    r = run_tool("ref", "dist", "--format", "ffmpeg", "--metrics", "ms_ssim", cwd=tmp_path)
    assert r.returncode == 2 and "MS-SSIM has no ffmpeg form" in r.stderr


def vmaf_read(fmt, text):
    """A libvmaf document read with the standard library as (version, frames, pooled): the
    frames' {frameNum: {metric: value}} and {metric: {figure: value}}, inf where written as
    null (JSON) or inf."""
    number = lambda v: np.inf if v is None else float(v)  # noqa: E731
    if fmt == "vmaf-json":
        doc = json.loads(text)
        assert list(doc) == ["version", "fps", "frames", "pooled_metrics", "aggregate_metrics"]
        assert doc["aggregate_metrics"] == {} and doc["fps"] > 0
        frames = {f["frameNum"]: {k: number(v) for k, v in f["metrics"].items()}
                  for f in doc["frames"]}
        return doc["version"], frames, {
            m: {k: number(v) for k, v in p.items()} for m, p in doc["pooled_metrics"].items()}
    if fmt == "vmaf-xml":
        root = ET.fromstring(text)
        assert root.tag == "VMAF" and [c.tag for c in root] == [
            "params", "fyi", "frames", "pooled_metrics", "aggregate_metrics"]
        assert float(root.find("fyi").get("fps")) > 0 and len(root.find("aggregate_metrics")) == 0
        frames = {int(f.attrib.pop("frameNum")): {k: number(v) for k, v in f.attrib.items()}
                  for f in root.find("frames")}
        assert {f.tag for f in root.find("frames")} == {"frame"}
        pooled = {m.attrib.pop("name"): {k: number(v) for k, v in m.attrib.items()}
                  for m in root.find("pooled_metrics")}
        return root.get("version"), frames, pooled
    rows = list(csv.DictReader(io.StringIO(text)))
    return None, {int(r.pop("Frame")): {k: number(v) for k, v in r.items()} for r in rows}, None


@pytest.mark.parametrize("fmt", ["vmaf-json", "vmaf-xml", "vmaf-csv"])
@pytest.mark.parametrize("color, names", [
    ("y", {"ssim": "float_ssim", "psnr": "psnr_y"}),
    ("yuv", {"ssim": "float_ssim", "psnr_y": "psnr_y", "psnr_u": "psnr_cb",
             "psnr_v": "psnr_cr"}),
])
def test_vmaf_shapes(clip, tmp_path, fmt, color, names):
    """libvmaf's layout with its metric names, frames numbered from 0, the values and the
    pooled figures the command's own (--format json); the frame the two share has an
    infinite PSNR (null in JSON, inf in XML and CSV)."""
    args = (clip[0], clip[1], "--color", color, "--metrics", "ssim,psnr")
    r = run_tool(*args, "--format", fmt, cwd=tmp_path)
    assert r.returncode == 0, r.stderr
    version, frames, pooled = vmaf_read(fmt, r.stdout)
    [pair] = json.loads(run_tool(*args, "--format", "json", cwd=tmp_path).stdout)["pairs"]
    number = lambda v: np.inf if v is None else v  # noqa: E731
    assert frames == {f["frame"]: {n: number(f[k]) for k, n in names.items()}
                      for f in pair["per_frame"]}
    assert list(frames[0]) == list(names.values()) and frames[SAME]["psnr_y"] == np.inf
    if fmt != "vmaf-csv":
        assert version.startswith("vorlane ")
        figures = ("min", "max", "mean", "harmonic_mean")
        assert pooled["float_ssim"] == {k: pair["pooled"]["ssim"][k] for k in figures}
        assert list(pooled) == list(names.values()) and pooled["psnr_y"]["max"] == np.inf


def test_vmaf_ms_ssim_of_an_image_pair(tmp_path):
    """An image pair is frame 0, with float_ms_ssim beside float_ssim; figures its score."""
    rng = np.random.default_rng(2)
    img = rng.integers(0, 256, (192, 192), np.uint8)
    Image.fromarray(img).save(tmp_path / "r.png")
    Image.fromarray(np.clip(img.astype(int) + rng.integers(-9, 10, img.shape), 0, 255)
                    .astype(np.uint8)).save(tmp_path / "d.png")
    r = run_tool("r.png", "d.png", "--format", "vmaf-json", cwd=tmp_path)
    [pair] = json.loads(run_tool("r.png", "d.png", "--format", "json", cwd=tmp_path)
                        .stdout)["pairs"]
    _, frames, pooled = vmaf_read("vmaf-json", r.stdout)
    assert frames == {0: {"float_ssim": pair["ssim"], "float_ms_ssim": pair["ms_ssim"]}}
    assert pooled["float_ms_ssim"] == dict.fromkeys(("min", "max", "mean", "harmonic_mean"),
                                                    pair["ms_ssim"])
