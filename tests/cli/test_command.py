"""The vorlane-ssim command, run as a subprocess on small real images (crops of scikit-image's
sample images and distorted copies made with Pillow): its table, CSV and JSON against the
metrics called in-process, the colour modes, the pairing of folders, the notes on skipped and
multi-frame files, the progress bar, the plot, the rows kept when a run is stopped, and one
clear line with a nonzero exit for every input it cannot compare."""

import csv
import importlib.metadata
import io
import json
import os
import signal
import subprocess
import sys
import sysconfig
import time
from pathlib import Path

import numpy as np
import pytest
from PIL import Image, ImageFilter
from skimage import data

from vorlane.dense.structural import ms_ssim, ssim
from vorlane.dense.structural._cli.scoring import STRUCTURAL

from support.cli_run import TOOL, run_on_terminal, run_tool
from support.damage import DAMAGE_WARNED, damaged_bytes

def samples(path):
    with Image.open(path) as im:
        return np.asarray(im)


def bt601(rgb):
    """Y = 0.299 R + 0.587 G + 0.114 B in float64 on the 0..255 scale, rounded to float32."""
    rgb = rgb.astype(np.float64)
    return (0.299 * rgb[..., 0] + 0.587 * rgb[..., 1] + 0.114 * rgb[..., 2]).astype(np.float32)


def distort(image, kind):
    if kind == "noise":
        a = np.asarray(image).astype(np.float64)
        noisy = a + np.random.default_rng(3).normal(0, 12, a.shape)
        return Image.fromarray(np.clip(np.rint(noisy), 0, 255).astype(np.uint8))
    return image.filter(ImageFilter.GaussianBlur(2))


# Reference images: big enough for MS-SSIM (grey and colour), and one too small for it.
REFERENCES = {
    "camera": lambda: data.camera()[100:300, 150:330],  # 180 x 200, grey
    "astronaut": lambda: data.astronaut()[:192, 100:292],  # 192 x 192, colour
    "coins": lambda: data.coins()[:120, :160],  # 160 x 120, grey: no MS-SSIM
}


@pytest.fixture(scope="module")
def folders(tmp_path_factory):
    """ref/NAME.png and dist/NAME_noise.png, NAME_blur.png and NAME_jpeg.jpg."""
    top = tmp_path_factory.mktemp("sets")
    ref, dist = top / "ref", top / "dist"
    ref.mkdir()
    dist.mkdir()
    for name, make in REFERENCES.items():
        image = Image.fromarray(make())
        image.save(ref / f"{name}.png")
        for kind in ("noise", "blur"):
            distort(image, kind).save(dist / f"{name}_{kind}.png")
        image.save(dist / f"{name}_jpeg.jpg", quality=10)
    return ref, dist


def expected(ref_path, dist_path, color="y"):
    """SSIM and MS-SSIM (None when the images are too small) as the command should find them."""
    x, y = samples(ref_path), samples(dist_path)
    if x.ndim == 3 and color == "y":
        x, y = bt601(x), bt601(y)
    axis = -1 if x.ndim == 3 else None
    s = ssim(x, y, data_range=255, channel_axis=axis)
    m = ms_ssim(x, y, data_range=255, channel_axis=axis) if min(x.shape[:2]) >= 176 else None
    return s, m


def table_scores(*scores):
    """The table's cells of structural scores: each with its dB beside it."""
    return [f"{v:.6f}" for s in scores for v in (s, -10 * np.log10(1 - s))]


def test_two_images_table(folders, tmp_path):
    ref, dist = folders
    r = run_tool(ref / "camera.png", dist / "camera_noise.png", cwd=tmp_path)
    assert (r.returncode, r.stderr) == (0, "")
    s, m = expected(ref / "camera.png", dist / "camera_noise.png")
    lines = r.stdout.splitlines()
    assert lines[0].split() == ["reference", "distorted", "size", "SSIM", "SSIM-dB", "MS-SSIM",
                                "MS-SSIM-dB"]
    assert lines[1].split() == [str(ref / "camera.png"), str(dist / "camera_noise.png"),
                                "180x200", *table_scores(s, m)]
    assert lines[2].startswith("summary: 1 pair on luma (BT.601 Y); ")
    assert f"SSIM mean {s:.4f} over 1 pair, min {s:.4f}" in lines[2]
    assert len(lines) == 3


def test_folders_csv(folders, tmp_path):
    ref, dist = folders
    r = run_tool(ref, dist, "--format", "csv", cwd=tmp_path)
    assert r.returncode == 0
    rows = list(csv.DictReader(io.StringIO(r.stdout)))
    pairs = sorted((f"{n}.png", f"{n}_{k}") for n in REFERENCES
                   for k in ("blur.png", "jpeg.jpg", "noise.png"))
    assert [(row["reference"], row["distorted"]) for row in rows] == pairs
    values = []
    for row in rows:
        s, m = expected(ref / row["reference"], dist / row["distorted"])
        # Full precision: the printed number reads back as the same float.
        assert float(row["ssim"]) == s
        assert row["error"] == ""
        if m is None:
            assert row["ms_ssim"] == ""
            assert row["note"].startswith("MS-SSIM n/a: it needs at least 176 px per side")
        else:
            assert (float(row["ms_ssim"]), row["note"]) == (m, "")
        values.append((s, row["reference"], row["distorted"]))
    worst = min(values)
    summary = r.stderr.strip()
    assert "\n" not in summary
    assert summary.startswith(f"summary: 9 pairs on luma (BT.601 Y); SSIM mean "
                              f"{np.mean([v[0] for v in values]):.4f} over 9 pairs, min "
                              f"{worst[0]:.4f} ({worst[1]} vs {worst[2]})")
    assert "MS-SSIM mean" in summary and "over 6 pairs" in summary


def test_read_luma_is_the_plane_compared(folders):
    # vorlane.dense.structural.image.read_luma, the plane the command compares with --color y:
    # a grey image's samples, a colour image's BT.601 luma, float32.
    from vorlane.dense.structural import image

    ref, _ = folders
    for name in ("camera", "astronaut"):
        got = image.read_luma(ref / f"{name}.png")
        stored = samples(ref / f"{name}.png")
        want = bt601(stored) if stored.ndim == 3 else stored.astype(np.float32)
        assert got.dtype == np.float32 and got.flags.c_contiguous
        assert np.array_equal(got, want)


@pytest.mark.parametrize("dtype, rows, step", [(np.uint8, 150, 1), (np.uint16, 64, 1), (np.uint8, 70, 2),
                                              (np.float32, 1, 1), (np.float64, 129, 1)])
def test_luma_is_the_float64_sum_rounded_once(dtype, rows, step):
    # Compiled for C-contiguous 8-bit and 16-bit samples, band by band of rows in NumPy for the
    # others: every pixel the bits of the whole-image expression.
    from vorlane.dense.structural import image

    rgb = (np.random.default_rng(rows).random((rows, 37, 3)) * 65535).astype(dtype)[:, ::step]
    assert np.array_equal(image.luma(rgb).view(np.uint32), bt601(rgb).view(np.uint32))


@pytest.mark.parametrize("color", ["y", "rgb"])
def test_json_colour_modes(folders, tmp_path, color):
    ref, dist = folders
    r = run_tool(ref, dist, "--format", "json", "--color", color, cwd=tmp_path)
    assert (r.returncode, r.stderr) == (0, "")
    doc = json.loads(r.stdout)
    assert doc["color"] == color
    assert len(doc["pairs"]) == 9
    for p in doc["pairs"]:
        s, m = expected(ref / p["reference"], dist / p["distorted"], color)
        assert (p["ssim"], p["ms_ssim"], p["data_range"], p["error"]) == (s, m, 255.0, None)
        colour = p["reference"] == "astronaut.png"
        if color == "rgb" and colour:
            x, y = samples(ref / p["reference"]), samples(dist / p["distorted"])
            per_channel = ssim(np.moveaxis(x, -1, 0), np.moveaxis(y, -1, 0))
            assert [p["channels"][c]["ssim"] for c in "RGB"] == list(per_channel)
        else:
            assert p["channels"] is None
    summary = doc["summary"]
    assert (summary["pairs"], summary["scored"], summary["failed"]) == (9, 9, 0)
    assert summary["ssim"]["min"] == min(p["ssim"] for p in doc["pairs"])
    assert summary["ms_ssim"]["pairs"] == 6


def write(path, array, **save):
    Image.fromarray(array).save(path, **save)
    return path


@pytest.mark.parametrize("kind", ["uint16", "float32"])
def test_data_range(tmp_path, kind):
    x = data.camera()[:200, :200]
    y = np.clip(x.astype(np.int32) + np.random.default_rng(4).integers(-20, 21, x.shape), 0, 255)
    if kind == "uint16":
        x, y = x.astype(np.uint16) * 257, (y * 257).astype(np.uint16)
        args, L = (), 65535.0
    else:
        x, y = x.astype(np.float32) / 255, y.astype(np.float32) / 255
        args, L = ("--data-range", "1"), 1.0
    suffix = ".png" if kind == "uint16" else ".tif"
    a, b = write(tmp_path / f"a{suffix}", x), write(tmp_path / f"b{suffix}", y)
    r = run_tool(a, b, "--format", "json", *args, cwd=tmp_path)
    assert (r.returncode, r.stderr) == (0, "")
    p = json.loads(r.stdout)["pairs"][0]
    assert p["data_range"] == L
    assert (p["ssim"], p["ms_ssim"]) == (ssim(x, y, data_range=L), ms_ssim(x, y, data_range=L))
    # --data-range overrides the range of the bit depth.
    r = run_tool(a, b, "--format", "json", "--data-range", "500", cwd=tmp_path)
    assert json.loads(r.stdout)["pairs"][0]["ssim"] == ssim(x, y, data_range=500.0)


def empty_folders(tmp_path):
    """New folders tmp_path/ref and tmp_path/dist."""
    folders = tmp_path / "ref", tmp_path / "dist"
    for folder in folders:
        folder.mkdir()
    return folders


def test_pairing_by_name(tmp_path):
    """Same name before the extension, or the longest reference name followed by _ - or ."""
    ref, dist = empty_folders(tmp_path)
    img = data.camera()[:64, :64]
    for name in ("img.png", "img_2.png", "b-c.bmp"):
        write(ref / name, img)
    for name in ("img.jpg", "img_x.png", "img_2_blur.png", "img_2.y.png", "b-c-d.tif",
                 ".hidden.png"):
        write(dist / name, img)
    (dist / "sub").mkdir()
    (dist / "notes.txt").write_text("not an image\n")
    (ref / "README").write_text("no suffix\n")
    r = run_tool(ref, dist, "--format", "json", cwd=tmp_path)
    assert r.returncode == 0
    got = [(p["reference"], p["distorted"]) for p in json.loads(r.stdout)["pairs"]]
    assert got == [("b-c.bmp", "b-c-d.tif"), ("img.png", "img.jpg"), ("img.png", "img_x.png"),
                   ("img_2.png", "img_2.y.png"), ("img_2.png", "img_2_blur.png")]
    # A note for each entry passed over, but for the hidden one.
    assert [line.partition(": note: ")[2] for line in r.stderr.splitlines()] == [
        f"{ref / 'README'}: skipped, not of an image format that Pillow opens (no suffix)",
        f"{dist / 'notes.txt'}: skipped, not of an image format that Pillow opens (.txt)",
        f"{dist / 'sub'}: skipped, a folder (folders inside are searched with --recursive)",
    ]


def test_ambiguous_references(tmp_path):
    """References of the same name before the extension pair with nothing, not even through a
    shorter name; a longer reference name still pairs."""
    ref, dist = empty_folders(tmp_path)
    img = data.camera()[:64, :64]
    for name in ("dup.png", "dup.jpg", "dup_2.png"):
        write(ref / name, img)
    for name in ("dup_x.png", "dup.tif", "dup_2_y.png"):
        write(dist / name, img)
    r = run_tool(ref, dist, "--format", "json", cwd=tmp_path)
    assert r.returncode == 1
    assert [line.partition(": ")[2] for line in r.stderr.splitlines()] == [
        f"{dist / 'dup.tif'}: not compared, its reference is ambiguous: dup.jpg and dup.png in "
        f"{ref} have the same name before the extension",
        f"{dist / 'dup_x.png'}: not compared, its reference is ambiguous: dup.jpg and dup.png "
        f"in {ref} have the same name before the extension",
        f"{ref / 'dup.jpg'}: not compared, dup.png in the same folder has the same name before "
        "the extension, so distorted images cannot tell them apart",
        f"{ref / 'dup.png'}: not compared, dup.jpg in the same folder has the same name before "
        "the extension, so distorted images cannot tell them apart",
    ]
    pairs = json.loads(r.stdout)["pairs"]
    assert [(p["reference"], p["distorted"]) for p in pairs if p["error"] is None] == [
        ("dup_2.png", "dup_2_y.png")]
    assert len(pairs) == 5


def test_notes_for_multi_frame_files(tmp_path):
    """A file of several frames is compared on its first, with one note per file, however
    many pairs it is in."""
    ref, dist = empty_folders(tmp_path)
    rng = np.random.default_rng(9)
    first = data.camera()[:176, :176]
    frames = [first, 255 - first, first // 2]
    noisy = np.clip(first + rng.normal(0, 20, first.shape), 0, 255).astype(np.uint8)

    def save(path, stack, **options):
        images = [Image.fromarray(f) for f in stack]
        images[0].save(path, save_all=len(images) > 1, append_images=images[1:], **options)

    save(ref / "anim.gif", frames)
    save(ref / "pages.tif", frames[:2])
    save(dist / "anim_same.png", [first])
    save(dist / "anim_noisy.png", [noisy, first])  # APNG
    save(dist / "pages_noisy.tif", [noisy])
    r = run_tool(ref, dist, "--format", "csv", cwd=tmp_path)
    assert r.returncode == 0
    rows = {row["distorted"]: row for row in csv.DictReader(io.StringIO(r.stdout))}
    want = ssim(first, noisy)
    assert {d: float(row["ssim"]) for d, row in rows.items()} == {
        "anim_noisy.png": want, "anim_same.png": 1.0, "pages_noisy.tif": want}
    assert rows["anim_same.png"]["note"] == f"{ref / 'anim.gif'}: 3 frames, only the first is compared"
    assert rows["anim_noisy.png"]["note"] == (
        f"{ref / 'anim.gif'}: 3 frames, only the first is compared; "
        f"{dist / 'anim_noisy.png'}: 2 frames, only the first is compared")
    notes = [line.partition(": note: ")[2] for line in r.stderr.splitlines()[:-1]]
    assert notes == [f"{ref / 'anim.gif'}: 3 frames, only the first is compared",
                     f"{dist / 'anim_noisy.png'}: 2 frames, only the first is compared",
                     f"{ref / 'pages.tif'}: 2 frames, only the first is compared"]
    assert r.stderr.splitlines()[-1].startswith("summary: 3 pairs")


@pytest.mark.parametrize("damage", DAMAGE_WARNED)
def test_damage_the_decoder_reported_is_a_note(tmp_path, damage):
    """Each file's damage is a note on its pair, once, also when another file has the same."""
    suffix, offset, byte, save, warning = DAMAGE_WARNED[damage]
    ref, dist = empty_folders(tmp_path)
    image = Image.fromarray(data.camera()[:64, :64])
    for name in "ab":
        image.save(ref / f"{name}.png")
        (dist / f"{name}_damaged.{suffix}").write_bytes(
            damaged_bytes(image, suffix, offset, byte, **save))
    r = run_tool(ref, dist, "--format", "csv", "--metrics", "ssim", cwd=tmp_path)
    assert r.returncode == 0
    notes = [f"{dist / name}: the decoder reported damage: {warning}"
             for name in (f"a_damaged.{suffix}", f"b_damaged.{suffix}")]
    rows = list(csv.DictReader(io.StringIO(r.stdout)))
    assert [(row["note"], row["ssim"] != "") for row in rows] == [(n, True) for n in notes]
    assert [line.partition(": note: ")[2] for line in r.stderr.splitlines()[:-1]] == notes
    assert r.stderr.splitlines()[-1].startswith("summary: 2 pairs")


@pytest.fixture
def bad_images(tmp_path, folders):
    ref = folders[0]
    good = (ref / "camera.png").read_bytes()
    d = tmp_path / "bad"
    d.mkdir()
    (d / "truncated.png").write_bytes(good[: len(good) // 2])
    (d / "junk.png").write_bytes(b"this is not a PNG file" * 4)
    write(d / "small.png", data.camera()[:100, :100])
    write(d / "tiny.png", data.camera()[:8, :8])
    write(d / "grey16.png", data.camera()[:200, :180].astype(np.uint16))
    write(d / "float.tif", data.camera()[:200, :180].astype(np.float32))
    nan = data.camera()[:200, :180].astype(np.float32)
    nan[7, 9] = np.nan
    write(d / "nan.tif", nan)
    write(d / "zeros.tif", np.zeros((200, 180), np.float32))
    write(d / "colour.png", data.astronaut()[:200, :180])
    (d / "comments.csv").write_text("reference,distorted\n# none yet\n")
    (tmp_path / "empty").mkdir()
    return ref, d


# (arguments, in which {R} is the reference folder and {B} the folder of bad images; the start
# of the one line on standard error, after the program's name)
FAILURES = {
    "missing file": (("{R}/camera.png", "{B}/missing.png"),
                     "{B}/missing.png: no such file or folder"),
    "missing folder": (("{R}", "nowhere"), "nowhere: no such file or folder"),
    "truncated": (("{R}/camera.png", "{B}/truncated.png"),
                  "{B}/truncated.png: cannot read the image: image file is truncated"),
    "not an image": (("{R}/camera.png", "{B}/junk.png"),
                     "{B}/junk.png: cannot read the image: not an image that Pillow can read"),
    "size mismatch": (("{R}/camera.png", "{B}/small.png"),
                      "{B}/small.png: size 100x100 differs from the reference {R}/camera.png, "
                      "180x200 (width x height; --scale scales the distorted to the "
                      "reference's size)"),
    "smaller than window": (("{B}/tiny.png", "{B}/tiny.png"),
                            "{B}/tiny.png: 8x8 is smaller than the 11x11 window of SSIM"),
    # Samples of different types are refused with or without --data-range.
    "bit depths": (("{R}/camera.png", "{B}/grey16.png"),
                   "{B}/grey16.png: 16-bit samples, but the reference {R}/camera.png has 8-bit "
                   "ones: samples of different types or bit depths are on different scales, "
                   "with or without --data-range"),
    "bit depths, range given": (("{R}/camera.png", "{B}/grey16.png", "--data-range", "65535"),
                                "{B}/grey16.png: 16-bit samples, but the reference "
                                "{R}/camera.png has 8-bit ones:"),
    "float and 8-bit, range given": (("{R}/camera.png", "{B}/float.tif", "--data-range", "1"),
                                     "{B}/float.tif: 32-bit floating-point samples, but the "
                                     "reference {R}/camera.png has 8-bit ones:"),
    "float without range": (("{B}/float.tif", "{B}/float.tif"),
                            "{B}/float.tif: 32-bit floating-point samples, whose range cannot "
                            "be told from the file; pass --data-range"),
    "NaN": (("{B}/float.tif", "{B}/nan.tif", "--data-range", "255"),
            "{B}/nan.tif: holds NaN or infinity (1 of its 36000 samples), which SSIM cannot "
            "compare"),
    "grey vs colour per channel": (("{R}/camera.png", "{B}/colour.png", "--color", "rgb"),
                                   "{R}/camera.png: grey, but {B}/colour.png is colour;"),
    "empty folder": (("empty", "{R}"), "empty: no images in this folder"),
    "file and folder": (("{R}/camera.png", "{R}"),
                        "{R}/camera.png is a file but {R} is a folder: give two image files or "
                        "two folders"),
    "plot folder": (("{R}/camera.png", "{R}/camera.png", "--plot", "nowhere/p.png"),
                    "nowhere/p.png: the folder nowhere does not exist"),
    "plot type": (("{R}/camera.png", "{R}/camera.png", "--plot", "p.xyz"),
                  "p.xyz: cannot draw a plot of this file type"),
    "missing pair list": (("--pairs", "{B}/missing.csv"),
                          "{B}/missing.csv: no such file or folder"),
    "pair list without pairs": (("--pairs", "{B}/comments.csv"),
                                "{B}/comments.csv: lists no pairs"),
}


@pytest.mark.parametrize("fmt", ["table", "json"])
@pytest.mark.parametrize("case", FAILURES)
def test_one_line_per_failure(bad_images, tmp_path, case, fmt):
    ref, bad = bad_images
    args, message = FAILURES[case]
    r = run_tool(*(a.format(R=ref, B=bad) for a in args), "--format", fmt, cwd=tmp_path)
    assert r.returncode == 1
    [line] = r.stderr.splitlines()
    prog, _, line = line.partition(": ")
    assert prog.endswith(" -m vorlane.dense.structural")
    assert line.startswith(message.format(R=ref, B=bad))
    if r.stdout and fmt == "json":  # the pair was formed, and failed
        assert json.loads(r.stdout)["pairs"][0]["error"] == line
    elif r.stdout:
        [summary] = r.stdout.splitlines()
        assert summary.startswith("summary: 1 pair on ")
        assert summary.endswith("; no pair scored; 1 failed")


def test_a_tiny_data_range_scores_in_float64(bad_images, tmp_path):
    # c1 and c2 vanish in float32 at data range 1e-30: the pair goes to float64, where two
    # zero images score 1.
    _, bad = bad_images
    r = run_tool(bad / "zeros.tif", bad / "zeros.tif", "--data-range", "1e-30", "--format", "csv", cwd=tmp_path)
    assert r.returncode == 0, r.stderr
    [row] = csv.DictReader(io.StringIO(r.stdout))
    assert float(row["ssim"]) == 1.0 and float(row["ms_ssim"]) == 1.0


@pytest.mark.parametrize("args, error", [
    (("--format", "xml"), "argument --format: invalid choice: 'xml'"),
    (("--data-range", "0"), "--data-range must be a finite positive number, got 0.0."),
    (("--data-range", "nan"), "--data-range must be a finite positive number, got nan."),
    (("--data-range", "1e"), "--data-range must be a number, got '1e'."),
    (("--data-range", "1e200"), "--data-range 1e+200 is too large: (k1 * data_range) ** 2 overflows float64"),
    (("--threads", "0"), "--threads must be a positive integer, got 0."),
    (("--threads", "-2"), "--threads must be a positive integer, got -2."),
    (("--threads", "2.5"), "--threads must be an integer, got '2.5'."),
    (("--metrics", "ssim,vmaf"), "--metrics takes ssim, ms_ssim, psnr or several of them "
                                 "separated by commas, got 'ssim,vmaf'."),
    (("--metrics", ""), "--metrics takes ssim, ms_ssim, psnr or several"),
    (("--per-frame", "f.txt"), "--per-frame writes .csv or .json files, got 'f.txt'."),
    (("--maps-format", "png,gif"), "--maps-format takes png, npy or both separated by a "
                                   "comma, got 'png,gif'."),
    (("--maps-format", "npy"), "--maps-format needs --maps DIR"),
    (("--offset", "1.5"), "--offset must be an integer, got '1.5'."),
    (("--start", "-1"), "--start takes a count of frames (such as 10) or of seconds (such as "
                        "2.5s), got '-1'."),
    (("--start", "2.5"), "--start takes a count of frames (such as 10) or of seconds (such as "
                         "2.5s), got '2.5'."),
    (("--duration", "0s"), "--duration takes a positive count of frames (such as 10) or of "
                           "seconds (such as 2.5s), got '0s'."),
    (("--frames", "0"), "--frames must be a positive integer, got 0."),
    (("--frames", "2s"), "--frames must be a positive integer, got '2s'."),
    (("--frames", "2", "--duration", "1s"), "argument --duration: not allowed with argument "
                                            "--frames"),
])
def test_command_line_errors(tmp_path, args, error):
    r = run_tool("a.png", "b.png", *args, cwd=tmp_path)
    assert (r.returncode, r.stdout) == (2, "")
    assert r.stderr.startswith("usage: ") and "Traceback" not in r.stderr
    prog, _, line = r.stderr.splitlines()[-1].partition(": error: ")
    assert prog.endswith(" -m vorlane.dense.structural") and line.startswith(error)


@pytest.fixture
def mixed_folders(folders, tmp_path):
    """The good folders plus a distorted image without a reference, a truncated copy and a
    copy of the wrong size."""
    ref, dist = tmp_path / "ref", tmp_path / "dist"
    for src, dst in zip(folders, (ref, dist)):
        dst.mkdir()
        for f in src.iterdir():
            (dst / f.name).write_bytes(f.read_bytes())
    (dist / "astronaut_cut.png").write_bytes((dist / "astronaut_blur.png").read_bytes()[:3000])
    write(dist / "coins_small.png", data.coins()[:60, :60])
    write(dist / "zebra_blur.png", data.coins()[:60, :60])  # no reference
    return ref, dist


def table_rows(stdout):
    """The (reference, distorted) names of the rows of the table."""
    lines = stdout.splitlines()
    assert lines[0].split()[:2] == ["reference", "distorted"]
    return [tuple(line.split()[:2]) for line in lines[1:]
            if not line.startswith(("note: ", "summary: "))]


def test_bad_pairs_in_folders(mixed_folders, tmp_path):
    ref, dist = mixed_folders
    r = run_tool(ref, dist, cwd=tmp_path)
    assert r.returncode == 1
    errors = [line.partition(": ")[2] for line in r.stderr.splitlines()]
    assert [e.split(":")[0] for e in errors] == [
        str(dist / "zebra_blur.png"), str(dist / "astronaut_cut.png"),
        str(dist / "coins_small.png")]
    assert "no reference image pairs with it" in errors[0]
    assert "cannot read the image" in errors[1]
    assert "differs from the reference" in errors[2]
    # The other pairs are all scored.
    assert table_rows(r.stdout) == sorted((f"{n}.png", f"{n}_{k}") for n in REFERENCES
                                          for k in ("blur.png", "jpeg.jpg", "noise.png"))
    assert r.stdout.splitlines()[-1].endswith("; 3 failed")


@pytest.mark.parametrize("fmt", ["table", "csv", "json"])
def test_strict_stops_at_the_first_bad_pair(mixed_folders, tmp_path, fmt):
    ref, dist = mixed_folders
    (dist / "zebra_blur.png").unlink()
    r = run_tool(ref, dist, "--strict", "--format", fmt, cwd=tmp_path)
    assert r.returncode == 1
    [line] = r.stderr.splitlines()
    assert f"{dist / 'astronaut_cut.png'}: cannot read the image" in line
    # The row of the pair scored before the stop is kept; no summary, no half a JSON document.
    if fmt == "json":
        assert r.stdout == ""
    elif fmt == "csv":
        rows = list(csv.DictReader(io.StringIO(r.stdout)))
        assert [(row["reference"], row["distorted"]) for row in rows] == [
            ("astronaut.png", "astronaut_blur.png")]
        assert float(rows[0]["ssim"]) == expected(ref / "astronaut.png",
                                                  dist / "astronaut_blur.png")[0]
    else:
        assert table_rows(r.stdout) == [("astronaut.png", "astronaut_blur.png")]
        assert "summary:" not in r.stdout


# One byte changed in small files that Pillow writes, which its decoders answer with
# exceptions other than the OSError, ValueError and SyntaxError they raise for most damage
# (Pillow 12): (suffix, offset, new byte, what the error line says after "cannot read the
# image: ").
DECODER_FAULTS = {
    "TIFF tag count cut": ("tif", 8, 8, "TypeError: Missing dimensions"),
    "QOI width too large": ("qoi", 5, 3, "IndexError: index out of range"),
    "DDS pixel format cleared": ("dds", 80, 0,
                                 "NotImplementedError: Unknown pixel format flags 0"),
}


def damaged_folders(tmp_path, fault):
    """ref/a.png, b.png, c.png and dist/a_blur.png, b_damaged.SUFFIX (the fault's file),
    c_blur.png: the damaged file sits between two good pairs."""
    suffix, offset, byte, _ = DECODER_FAULTS[fault]
    ref, dist = empty_folders(tmp_path)
    image = Image.fromarray(data.astronaut()[:64, :64])
    for name in "abc":
        image.save(ref / f"{name}.png")
    for name in "ac":
        distort(image, "blur").save(dist / f"{name}_blur.png")
    bad = dist / f"b_damaged.{suffix}"
    bad.write_bytes(damaged_bytes(image, suffix, offset, byte))
    return ref, dist, bad


@pytest.mark.parametrize("fmt", ["csv", "json"])
@pytest.mark.parametrize("fault", DECODER_FAULTS)
def test_a_file_the_decoder_fails_on_fails_its_pair_alone(tmp_path, fault, fmt):
    ref, dist, bad = damaged_folders(tmp_path, fault)
    r = run_tool(ref, dist, "--format", fmt, cwd=tmp_path)
    assert r.returncode == 1 and "Traceback" not in r.stderr
    error = f"{bad}: cannot read the image: {DECODER_FAULTS[fault][3]}"
    assert r.stderr.splitlines()[0].partition(": ")[2] == error
    if fmt == "json":
        got = [(p["distorted"], p["ssim"], p["error"]) for p in json.loads(r.stdout)["pairs"]]
    else:
        got = [(row["distorted"], float(row["ssim"]) if row["ssim"] else None,
                row["error"] or None) for row in csv.DictReader(io.StringIO(r.stdout))]
    assert got == [
        ("a_blur.png", expected(ref / "a.png", dist / "a_blur.png")[0], None),
        (bad.name, None, error),
        ("c_blur.png", expected(ref / "c.png", dist / "c_blur.png")[0], None),
    ]


def test_strict_stops_at_a_file_the_decoder_fails_on(tmp_path):
    ref, dist, bad = damaged_folders(tmp_path, "TIFF tag count cut")
    r = run_tool(ref, dist, "--strict", "--format", "csv", cwd=tmp_path)
    assert r.returncode == 1
    assert [line.partition(": ")[2] for line in r.stderr.splitlines()] == [
        f"{bad}: cannot read the image: TypeError: Missing dimensions"]
    assert [row["distorted"] for row in csv.DictReader(io.StringIO(r.stdout))] == ["a_blur.png"]


def test_strict_reports_pairing_problems_before_scoring(folders, tmp_path):
    ref = folders[0]
    dist = tmp_path / "dist"
    dist.mkdir()
    write(dist / "camera_blur.png", samples(ref / "camera.png"))
    r = run_tool(ref, dist, "--strict", cwd=tmp_path)
    assert (r.returncode, r.stdout) == (1, "")
    assert [line.partition(": ")[2].split(":")[0] for line in r.stderr.splitlines()] == [
        str(ref / "astronaut.png"), str(ref / "coins.png")]
    assert all("no distorted image pairs with it" in line for line in r.stderr.splitlines())


def long_folders(folders, tmp_path):
    """ref/camera.png and 400 noisy copies of it in dist/: a run long enough to stop."""
    ref, dist = empty_folders(tmp_path)
    (ref / "camera.png").write_bytes((folders[0] / "camera.png").read_bytes())
    noisy = (folders[1] / "camera_noise.png").read_bytes()
    for i in range(400):
        (dist / f"camera_{i:03}.png").write_bytes(noisy)
    return ref, dist


def test_interrupted_run_keeps_the_rows_before(folders, tmp_path):
    """Ctrl-C in a long folder: the rows already scored are on standard output, one line on
    standard error, exit status 130, and no plot, not even part of one."""
    ref, dist = long_folders(folders, tmp_path)
    plot = tmp_path / "plot.png"
    with subprocess.Popen([*TOOL, ref, dist, "--threads", "1", "--plot", plot], cwd=tmp_path,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True) as tool:
        head = tool.stdout.readline()
        first = tool.stdout.readline()
        tool.send_signal(signal.SIGINT)
        rest, err = tool.communicate(timeout=120)
    assert tool.returncode == 130
    assert err.splitlines()[-1].endswith(": interrupted") and "Traceback" not in err
    rows = table_rows(head + first + rest)
    assert 1 <= len(rows) < 400 and "summary:" not in rest
    assert rows == [("camera.png", f"camera_{i:03}.png") for i in range(len(rows))]
    s, m = expected(ref / "camera.png", dist / "camera_000.png")
    assert first.split()[3:] == table_scores(s, m)
    assert sorted(os.listdir(tmp_path)) == ["dist", "ref"]


def test_terminated_run_leaves_no_file_half_written(folders, tmp_path):
    """SIGTERM while a map is being written (its hidden .part file is there): exit status
    143, one line, and no .part file left, nor a plot; the maps written before are whole."""
    ref, dist = long_folders(folders, tmp_path)
    maps = tmp_path / "maps"

    def writing_a_map():
        return maps.is_dir() and any(n.endswith(".part") for n in os.listdir(maps))

    with subprocess.Popen([*TOOL, ref, dist, "--threads", "1", "--maps", maps, "--plot",
                           tmp_path / "plot.png"], cwd=tmp_path, stdout=subprocess.DEVNULL,
                          stderr=subprocess.PIPE, text=True) as tool:
        while tool.poll() is None and not writing_a_map():
            time.sleep(0.001)
        tool.send_signal(signal.SIGTERM)
        _, err = tool.communicate(timeout=120)
    assert tool.returncode == 143
    assert err.splitlines()[-1].endswith(": terminated") and "Traceback" not in err
    assert sorted(os.listdir(tmp_path)) == ["dist", "maps", "ref"]
    written = sorted(os.listdir(maps))
    assert written == [f"camera_{i:03}.png.ssim-map.png" for i in range(len(written))]
    for name in written:
        with Image.open(maps / name) as picture:
            picture.load()


def copy_of(folders, tmp_path, name):
    """Folders with only the reference NAME and its distorted copies (three pairs)."""
    out = []
    for src, pattern in zip(folders, (f"{name}.*", f"{name}_*")):
        dst = tmp_path / src.name
        dst.mkdir()
        for f in src.glob(pattern):
            (dst / f.name).write_bytes(f.read_bytes())
        out.append(dst)
    return out


@pytest.mark.parametrize("pairs, bar", [(9, True), (3, False)])
def test_progress_bar_on_a_terminal(folders, tmp_path, pairs, bar):
    ref, dist = folders if pairs == 9 else copy_of(folders, tmp_path, "camera")
    r, terminal = run_on_terminal([ref, dist], tmp_path)
    assert r.returncode == 0
    assert r.stdout.splitlines()[-1].startswith(f"summary: {pairs} pairs")
    assert (f"| 0/{pairs} [" in terminal) == bar
    assert terminal.strip() == "" if not bar else "pairs:" in terminal


def test_plot(folders, tmp_path):
    ref, dist = folders
    plot = tmp_path / "scores.png"
    r = run_tool(ref, dist, "--plot", plot, "--format", "csv", cwd=tmp_path)
    assert r.returncode == 0
    with Image.open(plot) as im:
        assert im.format == "PNG"
        width, height = im.size
        pixels = np.asarray(im.convert("RGB"))
    assert width > 600 and height > 9 * 20
    # Both bar colours (matplotlib's tab:blue and tab:orange) are drawn.
    for colour in ((31, 119, 180), (255, 127, 14)):
        assert (pixels == colour).all(axis=-1).sum() > 1000


@pytest.mark.parametrize("fmt", ["table", "csv", "json"])
def test_names_that_are_not_utf8(tmp_path, fmt):
    """A file name whose bytes are not UTF-8 (which Python decodes to lone surrogates) is shown
    with U+FFFD for them in the rows, the error lines and the plot, the file of its map keeps
    the bytes, and the run goes on."""
    ref, dist = empty_folders(tmp_path)
    image = Image.fromarray(data.camera()[:64, :64])
    for folder, name in ((ref, b"bad\xff.png"), (ref, b"good.png"), (dist, b"bad\xff_blur.png"),
                         (dist, b"good_blur.png"), (dist, b"lone\xfe.png")):
        distort(image, "blur").save(folder / os.fsdecode(name))
    r = run_tool(ref, dist, "--format", fmt, "--metrics", "ssim", "--maps", "maps", "--plot",
                 "plot.png", cwd=tmp_path)
    assert r.returncode == 1
    assert "\\udc" not in r.stdout + r.stderr and "Traceback" not in r.stderr
    error = (f"{dist}/lone\ufffd.png: no reference image pairs with it in {ref} (looked for "
             "lone\ufffd.*)")
    assert r.stderr.splitlines()[0].partition(": ")[2] == error
    scored = [("bad\ufffd.png", "bad\ufffd_blur.png"), ("good.png", "good_blur.png")]
    if fmt == "table":
        assert table_rows(r.stdout) == scored
    else:
        pairs = (json.loads(r.stdout)["pairs"] if fmt == "json"
                 else list(csv.DictReader(io.StringIO(r.stdout))))
        assert [(p["reference"] or "", p["distorted"], p["error"] or "") for p in pairs] == [
            ("", "lone\ufffd.png", error), *((*names, "") for names in scored)]
    with Image.open(tmp_path / "plot.png") as plot:
        assert plot.format == "PNG"
    assert sorted(os.listdir(os.fsencode(tmp_path / "maps"))) == [
        b"bad\xff_blur.png.ssim-map.png", b"good_blur.png.ssim-map.png"]


def _results(n, failed=()):
    """n results of pairs r0.png vs r0_x.png, ...; MS-SSIM n/a for every seventh, and the
    pairs of the indices `failed` failed (a NaN in the image)."""
    from vorlane.dense.structural._cli import errors, pairing, reports, scoring

    rng = np.random.default_rng(5)
    results = [scoring.Comparison(reference_name=f"r{i}.png", distorted_name=f"r{i}_x.png",
                                  width=64, height=64, data_range=255.0, ssim=float(s),
                                  ms_ssim=None if i % 7 == 0 else float(s) ** 0.3)
               for i, s in enumerate(rng.uniform(0.2, 1.0, n))]
    for i in failed:
        results[i] = scoring.record_of(pairing.Pair(f"r{i}.png", f"r{i}_x.png"), errors.InputError(
            f"r{i}_x.png", "holds NaN or infinity (1 of its 4096 samples), which SSIM cannot "
            "compare"))
    return reports.summarise(results, "y", scoring.STRUCTURAL), results


def test_plot_of_many_pairs(tmp_path):
    """More pairs than fit as labelled bars are drawn as points over the pair number; the
    failed pairs, not drawn, are named under them with why they failed."""
    from vorlane.dense.structural._cli import plots

    summary, results = _results(150, failed=(3, 4))
    plot = tmp_path / "many.png"
    plots.write_plot(plot, results, summary, folders=True, metrics=STRUCTURAL)
    with Image.open(plot) as im:
        assert im.width == 1100 and im.height > 500
        pixels = np.asarray(im.convert("RGB"))
    assert (pixels == (31, 119, 180)).all(axis=-1).sum() > 150
    fig = plots.plot_figure(results, summary, folders=True, metrics=STRUCTURAL)
    why = "holds NaN or infinity (1 of its 4096 samples), which SSIM cannot compare"
    assert [t.get_text() for t in fig.texts + fig.axes[-1].texts][-1] == (
        f"not drawn:\nr3_x.png: failed: {why}\nr4_x.png: failed: {why}")


def test_plot_says_why():
    """Each bar row is labelled with its scores, an MS-SSIM that is n/a with why, and a failed
    pair with why it failed; a name's bytes that are not UTF-8 with U+FFFD."""
    from vorlane.dense.structural._cli import plots

    summary, results = _results(9, failed=(4,))
    results[8].distorted_name = os.fsdecode(b"r8_x\xff.png")
    [ax] = plots.plot_figure(results, summary, folders=True, metrics=STRUCTURAL).axes
    texts = [t.get_text() for t in ax.texts]
    assert texts.count("n/a (image too small)") == 2  # pairs 0 and 7
    assert texts.count("failed: holds NaN or infinity (1 of its 4096 samples), which SSIM "
                       "cannot compare") == 1
    assert len(texts) == 8 * 2 + 1
    assert [t.get_text() for t in ax.get_yticklabels()] == [
        *(f"r{i}_x.png" for i in range(8)), "r8_x\ufffd.png"]


def test_written_whole_or_not_at_all(tmp_path):
    from vorlane.dense.structural._cli.reports import write_whole

    target = tmp_path / "scores.png"
    target.write_bytes(b"the plot of the last run")

    def fail_midway(f):
        f.write(b"half a plot")
        raise OSError(28, "No space left on device")

    with pytest.raises(OSError):
        write_whole(target, fail_midway)
    assert target.read_bytes() == b"the plot of the last run"
    assert os.listdir(tmp_path) == ["scores.png"]
    write_whole(target, lambda f: f.write(b"a new plot"))
    assert (target.read_bytes(), os.listdir(tmp_path)) == (b"a new plot", ["scores.png"])


# A standard stream the command cannot write: the shell's redirection of the command, its
# options, the exit status, and the one line on standard error after the program's name
# (None: standard error is the stream, and standard output is the whole CSV).
UNWRITABLE = {
    "table into a full device": (">/dev/full", ("--format", "table"), 1,
                                 "cannot write to standard output: no space left on device"),
    "csv into a full device": (">/dev/full", ("--format", "csv"), 1,
                               "cannot write to standard output: no space left on device"),
    "json into a full device": (">/dev/full", ("--format", "json"), 1,
                                "cannot write to standard output: no space left on device"),
    "--version into a full device": (">/dev/full", ("--version",), 1,
                                     "cannot write to standard output: no space left on device"),
    "standard output closed": (">&-", (), 1, "cannot write to standard output: it is closed"),
    "standard error into a full device": ("2>/dev/full", ("--format", "csv"), 0, None),
    "standard error closed": ("2>&-", ("--format", "csv"), 0, None),
}


@pytest.mark.parametrize("case", UNWRITABLE)
def test_output_that_cannot_be_written(folders, tmp_path, case):
    redirect, args, status, said = UNWRITABLE[case]
    ref, dist = folders
    r = subprocess.run(["sh", "-c", f'exec "$@" {redirect}', "sh", *TOOL, ref / "camera.png",
                        dist / "camera_noise.png", *args],
                       capture_output=True, text=True, cwd=tmp_path, timeout=120)
    assert r.returncode == status
    if said is None:
        assert r.stderr == ""
        [row] = csv.DictReader(io.StringIO(r.stdout))
        assert float(row["ssim"]) == expected(ref / "camera.png", dist / "camera_noise.png")[0]
    else:
        # One line, and nothing from Python when it flushes standard output at exit.
        [line] = r.stderr.splitlines()
        prog, _, line = line.partition(": ")
        assert prog.endswith(" -m vorlane.dense.structural") and line == said


def test_console_script(folders, tmp_path):
    script = Path(sysconfig.get_path("scripts")) / "vorlane-ssim"
    ref, dist = folders
    r = subprocess.run([script, ref / "coins.png", dist / "coins_blur.png", "--format", "csv"],
                       capture_output=True, text=True, cwd=tmp_path, timeout=120)
    assert r.returncode == 0
    [row] = list(csv.DictReader(io.StringIO(r.stdout)))
    assert float(row["ssim"]) == expected(ref / "coins.png", dist / "coins_blur.png")[0]
    r = subprocess.run([script, "--help"], capture_output=True, text=True, timeout=60)
    assert r.returncode == 0 and r.stdout.startswith("usage: vorlane-ssim ")
    r = subprocess.run([script, "--version"], capture_output=True, text=True, timeout=60)
    assert (r.returncode, r.stdout) == (0, f"vorlane-ssim {importlib.metadata.version('vorlane')}\n")


def test_without_pillow(folders, tmp_path):
    ref = folders[0]
    code = ("import sys; sys.modules['PIL'] = None\n"
            "from vorlane.dense.structural._cli import main\n"
            f"sys.exit(main([{str(ref)!r}, {str(ref)!r}], prog='vorlane-ssim'))")
    r = subprocess.run([sys.executable, "-P", "-c", code], capture_output=True, text=True,
                       cwd=tmp_path, timeout=60)
    assert r.returncode == 1
    assert r.stderr == ("vorlane-ssim: reading images needs Pillow, which is not installed "
                        "(pip install 'vorlane[cli]')\n")


def with_orientation(path, array, orientation, **save):
    """An image file whose samples are `array` as stored, with that EXIF orientation."""
    im = Image.fromarray(array)
    exif = im.getexif()
    exif[0x0112] = orientation
    im.save(path, exif=exif, **save)
    return path


@pytest.mark.parametrize("orientation", range(1, 9))
def test_images_are_read_upright(tmp_path, orientation):
    from PIL import ImageOps

    from vorlane.dense.structural import image

    stored = data.astronaut()[:40, :70]
    path = with_orientation(tmp_path / "o.png", stored, orientation)
    got = image.read(path)
    with Image.open(path) as im:
        want = np.asarray(ImageOps.exif_transpose(im))
    assert got.samples.shape == want.shape and np.array_equal(got.samples, want)
    assert got.orientation == orientation


def test_a_photo_stored_sideways_is_scored_upright(tmp_path):
    # The distorted copy is stored turned a quarter, with EXIF orientation 6 saying so.
    x = data.camera()[:192, :256]
    y = np.clip(x.astype(np.int32) + np.random.default_rng(6).integers(-15, 16, x.shape), 0, 255).astype(np.uint8)
    ref = write(tmp_path / "ref.png", x)
    dist = with_orientation(tmp_path / "dist.png", np.rot90(y), 6)
    r = run_tool(ref, dist, "--format", "json", "--maps", tmp_path / "maps", cwd=tmp_path)
    assert r.returncode == 0, r.stderr
    [pair] = json.loads(r.stdout)["pairs"]
    assert pair["ssim"] == ssim(x, y)
    assert f"{dist}: turned upright, as its EXIF orientation 6 asks" in pair["note"]


def pairs_of(r):
    """The (reference, distorted) names of the pairs of a JSON run, and their SSIM."""
    return [(p["reference"], p["distorted"], p["ssim"]) for p in json.loads(r.stdout)["pairs"]]


def errors_of(r):
    return [line.partition(": ")[2] for line in r.stderr.splitlines()
            if ": note: " not in line]


@pytest.fixture
def nested(tmp_path):
    """Two folders of the same tree: references in ref/, ref/sub/ and ref/sub/deep/, their
    copies at the same places in dist/ (sub/b.png noisy), and a distorted image in a
    folder the references lack."""
    ref, dist = empty_folders(tmp_path)
    img = data.camera()[:64, :64]
    for name, copy in (("a.png", "a_x.png"), ("sub/b.png", "sub/b.png"),
                       ("sub/deep/c.png", "sub/deep/c-q.png")):
        for root, name, array in ((ref, name, img), (dist, copy, img)):
            (root / name).parent.mkdir(parents=True, exist_ok=True)
            write(root / name, array)
    write(dist / "sub" / "b.png", np.asarray(distort(Image.fromarray(img), "noise")))
    (dist / "other").mkdir()
    write(dist / "other" / "b.png", img)
    return ref, dist


def test_recursive_pairs_by_relative_path(nested, tmp_path):
    """--recursive pairs a file with the reference at the same place under the other root,
    names them by their paths relative to it, and reports a file without one there; without
    it, the folders inside are skipped with a note."""
    ref, dist = nested
    r = run_tool(ref, dist, "--recursive", "--format", "json", cwd=tmp_path)
    assert r.returncode == 1
    got = pairs_of(r)
    assert [p[:2] for p in got] == [(None, "other/b.png"), ("a.png", "a_x.png"),
                                    ("sub/b.png", "sub/b.png"),
                                    ("sub/deep/c.png", "sub/deep/c-q.png")]
    assert got[1][2] == got[3][2] == 1.0 and got[2][2] < 0.9
    assert errors_of(r) == [
        f"{dist / 'other' / 'b.png'}: no reference image pairs with it in {ref} (looked for "
        "other/b.*)"]
    flat = run_tool(ref, dist, "--format", "json", cwd=tmp_path)
    assert [p[:2] for p in pairs_of(flat)] == [("a.png", "a_x.png")]
    assert [line.partition(": note: ")[2] for line in flat.stderr.splitlines()] == [
        f"{folder}: skipped, a folder (folders inside are searched with --recursive)"
        for folder in (ref / "sub", dist / "other", dist / "sub")]


@pytest.mark.parametrize("options, pairs, errors", [
    ((), [(None, "img_3.png"), (None, "photo_blur.PNG"), ("IMG_3.PNG", None),
          ("Photo.jpg", None)],
     ["{D}/img_3.png: no reference image pairs with it in {R} (looked for img_3.*, img.*)",
      "{D}/photo_blur.PNG: no reference image pairs with it in {R} (looked for photo_blur.*, "
      "photo.*)",
      "{R}/IMG_3.PNG: no distorted image pairs with it in {D} (looked for IMG_3.*, IMG_3_*, "
      "IMG_3-*)",
      "{R}/Photo.jpg: no distorted image pairs with it in {D} (looked for Photo.*, Photo_*, "
      "Photo-*)"]),
    (("--ignore-case",), [("IMG_3.PNG", "img_3.png"), ("Photo.jpg", "photo_blur.PNG")], []),
])
def test_ignore_case_pairs_names_whatever_their_case(tmp_path, options, pairs, errors):
    ref, dist = empty_folders(tmp_path)
    img = data.camera()[:64, :64]
    for path in (ref / "IMG_3.PNG", ref / "Photo.jpg", dist / "img_3.png",
                 dist / "photo_blur.PNG"):
        write(path, img)
    r = run_tool(ref, dist, *options, "--format", "json", cwd=tmp_path)
    assert r.returncode == (1 if errors else 0)
    assert [p[:2] for p in pairs_of(r)] == pairs
    assert errors_of(r) == [e.format(R=ref, D=dist) for e in errors]


@pytest.mark.parametrize("options, pairs", [
    (("--recursive",), [(None, "sub/b_x.png"), ("Sub/B.png", None)]),
    (("--recursive", "--ignore-case"), [("Sub/B.png", "sub/b_x.png")]),
])
def test_ignore_case_takes_the_folders_inside_alike(tmp_path, options, pairs):
    ref, dist = empty_folders(tmp_path)
    for path in (ref / "Sub" / "B.png", dist / "sub" / "b_x.png"):
        path.parent.mkdir()
        write(path, data.camera()[:64, :64])
    r = run_tool(ref, dist, *options, "--format", "json", cwd=tmp_path)
    assert [p[:2] for p in pairs_of(r)] == pairs


def test_ignore_case_makes_names_that_differ_by_case_ambiguous(tmp_path):
    """Two references whose names differ only by case are one name with --ignore-case: both
    are reported, and the distorted image that would pair with them."""
    ref, dist = empty_folders(tmp_path)
    img = data.camera()[:64, :64]
    for path in (ref / "dup.png", ref / "DUP.png", dist / "Dup_x.png"):
        write(path, img)
    r = run_tool(ref, dist, "--ignore-case", "--format", "json", cwd=tmp_path)
    assert r.returncode == 1
    same = "the same name before the extension, case aside"
    assert errors_of(r) == [
        f"{dist / 'Dup_x.png'}: not compared, its reference is ambiguous: DUP.png and dup.png "
        f"in {ref} have {same}",
        f"{ref / 'DUP.png'}: not compared, dup.png in the same folder has {same}, so distorted "
        "images cannot tell them apart",
        f"{ref / 'dup.png'}: not compared, DUP.png in the same folder has {same}, so distorted "
        "images cannot tell them apart"]


@pytest.fixture
def listed(tmp_path):
    """Images in tmp_path/images: a reference, a copy of it and a noisy copy; a video in
    tmp_path/videos; the lists are written in tmp_path/lists."""
    images = tmp_path / "images"
    images.mkdir()
    img = data.camera()[:64, :64]
    write(images / "ref.png", img)
    write(images / "same.png", img)
    write(images / "noisy.png", np.asarray(distort(Image.fromarray(img), "noise")))
    (tmp_path / "videos").mkdir()
    from support.video_files import synthetic, write_video
    write_video(tmp_path / "videos" / "v.mkv", synthetic(2, "yuv420p", size=(40, 56)),
                "yuv420p")
    (tmp_path / "lists").mkdir()
    return tmp_path


# (list file name, its text with {A} for the absolute path of the images, the pairs in order
# with a blank name for a line that failed, the errors with {L} for the list's path)
LISTS = {
    "csv with a header, a byte order mark, spaces": (
        "p.csv", "\ufeffreference,distorted\n../images/ref.png, ../images/noisy.png\n"
                 "../images/ref.png,../images/same.png \n",
        [("../images/ref.png", "../images/noisy.png"), ("../images/ref.png", "../images/same.png")],
        []),
    "tsv by its suffix, comments, blank lines, absolute paths": (
        "p.tsv", "# ref\tdist\n\n{A}/ref.png\t{A}/same.png\n  # done\n\n",
        [("{A}/ref.png", "{A}/same.png")], []),
    "tabs found in another suffix, a quoted field": (
        "p.txt", "Ref\tDist\n\"../images/ref.png\"\t../images/same.png\n",
        [("../images/ref.png", "../images/same.png")], []),
    "bad lines": (
        "p.csv", "../images/ref.png\n../images/ref.png,../images/noisy.png\n"
                 "../images/ref.png,../images/same.png,x\n../images/ref.png,nowhere.png\n"
                 "../images/ref.png,../videos/v.mkv\n,../images/ref.png\n",
        [("../images/ref.png", None), ("../images/ref.png", "../images/noisy.png"),
         ("../images/ref.png", "../images/same.png"), ("../images/ref.png", "nowhere.png"),
         ("../images/ref.png", "../videos/v.mkv"), (None, "../images/ref.png")],
        ["{L}:1: 1 field ('../images/ref.png'), not a reference and a distorted path",
         "{L}:3: 3 fields ('../images/ref.png', '../images/same.png', 'x'), not a reference "
         "and a distorted path",
         "{L}:4: {T}/lists/nowhere.png: no such file",
         # An image against a video is a still reference, scored against each frame.
         "{T}/lists/../videos/v.mkv: size 56x40 differs from the reference "
         "{T}/lists/../images/ref.png, 64x64 (width x height; --scale scales the distorted to "
         "the reference's size)",
         "{L}:6: 2 fields ('', '../images/ref.png'), not a reference and a distorted path"]),
}


@pytest.mark.parametrize("case", LISTS)
def test_pairs_from_a_list_file(listed, case):
    """--pairs FILE: one pair a line, in the order of the file, its paths relative to the
    list's folder; a line that cannot be paired fails alone, named by the file and line."""
    name, text, pairs, errors = LISTS[case]
    images = listed / "images"
    lists = listed / "lists"
    (lists / name).write_text(text.format(A=images))
    r = run_tool("--pairs", lists / name, "--format", "json", cwd=listed)
    assert r.returncode == (1 if errors else 0)
    got = pairs_of(r)
    want = [tuple(n and str(lists / n.format(A=images)) for n in p) for p in pairs]
    assert [p[:2] for p in got] == want
    scored = {(Path(a).resolve().name, Path(b).resolve().name): s for a, b, s in got if s}
    assert scored.get(("ref.png", "same.png"), 1.0) == 1.0
    assert scored.get(("ref.png", "noisy.png"), 0.0) < 0.9
    assert errors_of(r) == [e.format(L=lists / name, T=listed) for e in errors]


@pytest.mark.parametrize("args, error", [
    ((), "the following arguments are required: reference, distorted (or --pairs FILE)"),
    (("a.png",), "the following arguments are required: distorted (or --pairs FILE)"),
    (("a.png", "--pairs", "p.csv"),
     "--pairs FILE lists the pairs: give no reference or distorted with it"),
])
def test_two_inputs_or_a_list(tmp_path, args, error):
    r = run_tool(*args, cwd=tmp_path)
    assert (r.returncode, r.stdout) == (2, "")
    assert r.stderr.splitlines()[-1].partition(": error: ")[2] == error
