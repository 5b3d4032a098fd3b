"""vorlane-ssim REF DIST DIST ...: one reference against several encodes, read once, each
encode's output that of its own run; a failing encode beside good ones; a folder's reference
with several distorted videos."""

import csv
import io
import json

import pytest

from support.cli_run import run_tool

pytest.importorskip("av")

from support.video_files import ladder_files  # noqa: E402 (needs av)


@pytest.fixture(scope="module")
def ladder(tmp_path_factory):
    return ladder_files(tmp_path_factory.mktemp("ladder"))


def pairs_of(r):
    return json.loads(r.stdout)["pairs"]


@pytest.mark.parametrize("options", [
    ("--metrics", "ssim,ms_ssim,psnr"),
    ("--color", "yuv", "--metrics", "ssim,psnr", "--pool", "p5"),
    ("--pair-by", "time", "--shortest"),
])
def test_each_encode_is_as_its_own_run(ladder, tmp_path, options):
    """Every figure of every encode, per frame and per plane, is that of the encode's own
    run; each pair keeps its own pairing of frames and its own notes."""
    names = ["a", "b", "long"] if "--shortest" not in options else ["a", "fast", "short"]
    r = run_tool(ladder["ref"], *(ladder[n] for n in names), "--format", "json", *options,
                 cwd=tmp_path)
    assert r.returncode == (1 if "long" in names else 0), r.stderr
    together = pairs_of(r)
    assert [p["distorted"] for p in together] == [str(ladder[n]) for n in names]
    for name, pair in zip(names, together):
        alone = run_tool(ladder["ref"], ladder[name], "--format", "json", *options,
                         cwd=tmp_path)
        assert pairs_of(alone) == [pair], name


def test_a_failing_encode_beside_good_ones(ladder, tmp_path):
    """A file that is no video, one of another size and one too short are each reported on
    a line of their own, exit status 1; the encodes among them are scored and written, and
    the short one's frames before its end too."""
    names = ["bad", "a", "small", "short", "b"]
    r = run_tool(ladder["ref"], *(ladder[n] for n in names), "--format", "csv", cwd=tmp_path)
    assert r.returncode == 1
    lines = r.stderr.splitlines()
    assert [line.split(": ")[1] for line in lines[:3]] == [
        str(ladder["bad"]), str(ladder["small"]), str(ladder["ref"])]
    assert "size 96x64 differs from the reference" in lines[1]
    assert "8 frames, but the distorted video" in lines[2]
    assert lines[3].startswith("summary: 5 pairs") and lines[3].endswith(
        "3 failed")
    rows = list(csv.DictReader(io.StringIO(r.stdout)))
    by_name = {n: [row for row in rows if row["distorted"] == str(ladder[n])] for n in names}
    assert [len(by_name[n]) for n in names] == [1, 9, 1, 4, 9]
    for name in ("a", "b"):
        alone = run_tool(ladder["ref"], ladder[name], "--format", "csv", cwd=tmp_path)
        assert list(csv.DictReader(io.StringIO(alone.stdout))) == by_name[name]


def test_strict_stops_at_the_first_failed_encode(ladder, tmp_path):
    """With --strict the encodes before the first that failed are written, none after."""
    r = run_tool(ladder["ref"], ladder["a"], ladder["small"], ladder["b"], "--format", "csv",
                 "--strict", cwd=tmp_path)
    assert r.returncode == 1
    [line] = r.stderr.splitlines()
    assert line.endswith(f"{ladder['small']}: size 96x64 differs from the reference "
                         f"{ladder['ref']}, 192x176 (width x height)")
    rows = list(csv.DictReader(io.StringIO(r.stdout)))
    assert {row["distorted"] for row in rows} == {str(ladder["a"])} and len(rows) == 9


def test_table_and_ffmpeg_shape_of_several_encodes(ladder, tmp_path):
    """The table has a row per encode; the ffmpeg shape starts each encode with its line."""
    r = run_tool(ladder["ref"], ladder["a"], ladder["b"], cwd=tmp_path)
    assert r.returncode == 0, r.stderr
    rows = r.stdout.splitlines()
    assert rows[0].split()[:3] == ["reference", "distorted", "size"]
    assert [row.split()[:2] for row in rows[1:3]] == [
        [str(ladder["ref"]), str(ladder["a"])], [str(ladder["ref"]), str(ladder["b"])]]
    r = run_tool(ladder["ref"], ladder["a"], ladder["b"], "--format", "ffmpeg", cwd=tmp_path)
    heads = [line for line in r.stdout.splitlines() if line.startswith("#")]
    assert heads == [f"# {ladder['ref']} vs {ladder[n]}" for n in ("a", "b")]


def test_a_folder_reference_with_several_encodes_is_read_once(ladder, tmp_path, monkeypatch,
                                                             capsys):
    """In a folder pairing, the distorted videos of one reference are scored together: the
    reference is opened once; their rows are those of their own runs."""
    from vorlane.dense.structural._cli import command, videos

    refs, dists = tmp_path / "refs", tmp_path / "dists"
    refs.mkdir()
    dists.mkdir()
    (refs / "clip.mkv").symlink_to(ladder["ref"])
    (refs / "other.mkv").symlink_to(ladder["b"])
    for name in ("a", "b", "long"):
        (dists / f"clip_{name}.mkv").symlink_to(ladder[name])
    (dists / "other_a.mkv").symlink_to(ladder["a"])
    opened = []
    real_open = videos._open
    monkeypatch.setattr(videos, "_open", lambda path, threads: (
        opened.append(path.name), real_open(path, threads))[1])
    assert command.main([str(refs), str(dists), "--format", "csv", "--shortest"]) == 0
    assert opened == ["clip.mkv", "clip_a.mkv", "clip_b.mkv", "clip_long.mkv",
                      "other.mkv", "other_a.mkv"]
    rows = list(csv.DictReader(io.StringIO(capsys.readouterr().out)))
    for name in ("a", "b", "long"):
        r = run_tool(refs / "clip.mkv", dists / f"clip_{name}.mkv", "--format", "csv",
                     "--shortest", cwd=tmp_path)
        alone = [{**row, "reference": "clip.mkv", "distorted": f"clip_{name}.mkv"}
                 for row in csv.DictReader(io.StringIO(r.stdout))]
        assert [row for row in rows if row["distorted"] == f"clip_{name}.mkv"] == alone


@pytest.mark.parametrize("folder_at", [0, 2])
def test_several_distorted_files_take_no_folder(ladder, tmp_path, folder_at):
    paths = [ladder["ref"], ladder["a"], ladder["b"]]
    paths[folder_at] = tmp_path
    r = run_tool(*paths, cwd=tmp_path)
    assert (r.returncode, r.stdout) == (1, "")
    assert r.stderr.endswith(f": {tmp_path}: is a folder: several distorted files are "
                             "compared with one reference file\n")
    assert len(r.stderr.splitlines()) == 1


def test_an_image_against_several(tmp_path):
    """Images take the same form: a row per distorted image, each that of its own run."""
    import numpy as np
    from PIL import Image

    rng = np.random.default_rng(7)
    ref = rng.integers(0, 256, (48, 64), dtype=np.uint8)
    paths = [tmp_path / f"{name}.png" for name in ("ref", "x", "y")]
    for path, image in zip(paths, (ref, ref // 2 + 60, 255 - ref)):
        Image.fromarray(image).save(path)
    r = run_tool(*paths, "--format", "json", cwd=tmp_path)
    assert r.returncode == 0, r.stderr
    together = pairs_of(r)
    assert [p["distorted"] for p in together] == [str(p) for p in paths[1:]]
    assert together == [pairs_of(run_tool(paths[0], p, "--format", "json", cwd=tmp_path))[0]
                        for p in paths[1:]]
