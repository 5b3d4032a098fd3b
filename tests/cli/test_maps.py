"""vorlane-ssim --maps DIR: a picture of each pair's SSIM map beside its two images, whole
and a crop of the lowest SSIM at full resolution, and the map itself as a NumPy array."""

import io

import numpy as np
import pytest
import skimage.data
from PIL import Image

from support.cli_run import run_tool
from vorlane.dense.structural import ssim
from vorlane.dense.structural._cli import maps
from vorlane.dense.structural._cli.maps import pair_map, video_frame

# A region of the distorted copy is flattened to its mean: there the map must be lowest.
REGION = (slice(150, 190), slice(40, 100))


@pytest.fixture
def images(tmp_path):
    camera = skimage.data.camera()[::2, ::2].copy()  # 256 x 256
    damaged = camera.copy()
    damaged[REGION] = int(damaged[REGION].mean())
    Image.fromarray(camera).save(tmp_path / "ref.png")
    Image.fromarray(damaged).save(tmp_path / "dist.png")
    rgb = skimage.data.astronaut()[::2, ::2].copy()
    Image.fromarray(rgb).save(tmp_path / "a.png")
    Image.fromarray(rgb // 2 + 60).save(tmp_path / "b.png")
    return tmp_path, camera, damaged


def test_the_map_is_lowest_where_the_images_differ(images):
    _, camera, damaged = images
    score, ssim_map = pair_map(camera, damaged, 255.0, 2)
    assert score == ssim(camera, damaged) and ssim_map.shape == (246, 246)
    row, col = np.unravel_index(np.argmin(ssim_map), ssim_map.shape)
    # Map position (i, j) is the window whose top left sample is (i, j).
    assert REGION[0].start - 10 <= row < REGION[0].stop and REGION[1].start - 10 <= col < REGION[1].stop
    assert ssim_map[:100, 150:].min() == 1.0


@pytest.mark.parametrize("args, name", [
    (("ref.png", "dist.png"), "dist.png"),
    (("a.png", "b.png", "--color", "rgb"), "b.png"),
])
@pytest.mark.parametrize("kinds", ["png", "npy", "png,npy"])
def test_the_files_of_a_pair_are_written(images, args, name, kinds):
    """The picture and the map as an array, as --maps-format asks; the array is the map of
    ``ssim(full=True)`` on the pair's planes, of each of R, G and B with --color rgb, as
    computed (float32 for 8-bit samples)."""
    folder = images[0]
    r = run_tool(*args, "--maps", "maps", "--maps-format", kinds, cwd=folder)
    assert r.returncode == 0, r.stderr
    written = {p.name for p in (folder / "maps").iterdir()}
    assert written == {f"{name}.ssim-map.{kind}" for kind in kinds.split(",")}
    if "png" in kinds:
        with Image.open(folder / "maps" / f"{name}.ssim-map.png") as picture:
            picture.load()
            assert picture.format == "PNG" and picture.width > 2 * picture.height > 300
    if "npy" in kinds:
        saved = np.load(folder / "maps" / f"{name}.ssim-map.npy", allow_pickle=False)
        x, y = (np.asarray(Image.open(folder / f)) for f in args[:2])
        if x.ndim == 3:  # the channels first, as the command compares them
            want = np.moveaxis(ssim(x, y, channel_axis=-1, full=True)[1], -1, 0)
            assert saved.shape == (3, 246, 246)
        else:
            want = ssim(x, y, full=True)[1]
            assert saved.shape == (246, 246)
        assert saved.dtype == want.dtype == np.float32 and np.array_equal(saved, want)


@pytest.mark.parametrize("color, plane", [("grey", "Y"), ("rgb", "R, G, B")])
def test_a_small_image_is_drawn_whole_with_its_planes_named(images, color, plane):
    """An image that fits the picture at full size has no crop; the panels name the planes,
    the map of a colour pair is the mean of its channels', and a colour bar runs from its
    lowest value to 1."""
    folder, camera, damaged = images
    if color == "rgb":
        camera, damaged = (np.moveaxis(np.asarray(Image.open(folder / f)), -1, 0)
                           for f in ("a.png", "b.png"))
    _, ssim_map = pair_map(camera, damaged, 255.0, 2)
    fig = maps.map_figure("title", camera, damaged, ssim_map, 255.0)
    panels = {ax.get_label(): ax for ax in fig.axes}
    assert sorted(panels) == ["colour bar", "whole distorted", "whole map", "whole reference"]
    low = ssim_map.min() if color == "grey" else ssim_map.mean(axis=0).min()
    assert [panels[f"whole {n}"].get_title() for n in ("reference", "distorted", "map")] == [
        f"reference ({plane})", f"distorted ({plane})",
        f"SSIM map (lowest {low:.4f}" + (", mean of R, G, B)" if color == "rgb" else ")")]
    bar = panels["colour bar"]
    assert bar.get_ylabel() == "SSIM" and bar.get_ylim() == pytest.approx((low, 1.0))
    for ax in panels.values():
        assert ax.get_window_extent().width >= 256 or ax is bar  # drawn at least at full size


@pytest.mark.parametrize("height, width, spot, value", [
    (400, 600, (200, 300), 0.0),  # inside: the crop centred on it
    (400, 600, (0, 0), 0.0),  # at a corner: the crop at the image's corner
    (400, 600, (300, 500), np.nan),  # not a number: counts as the lowest SSIM
    (100, 2000, (40, 1500), -0.5),  # lower than the crop: all its rows
])
def test_the_crop_is_around_the_lowest_region(height, width, spot, value):
    """A map of ones but for a 10 x 10 spot of ``value`` at map position ``spot`` and a
    milder dip elsewhere: the crop holds the spot's window centres, centred on them where
    the image's edges leave room, and is of CROP_SAMPLES or the image's size."""
    ssim_map = np.ones((height - 10, width - 10))
    ssim_map[20:30, 20:30] = 0.9
    i, j = spot
    ssim_map[i:i + 10, j:j + 10] = value
    top, left, rows, cols = maps.worst_region(ssim_map, height, width)
    assert (cols, rows) == (min(maps.CROP_SAMPLES[0], width), min(maps.CROP_SAMPLES[1], height))
    assert 0 <= top <= height - rows and 0 <= left <= width - cols
    for start, size, at, limit in ((top, rows, i, height), (left, cols, j, width)):
        centre = at + 5 + 4.5  # of the spot's window centres, in the image
        assert start <= at + 5 and at + 15 <= start + size
        assert abs(start + (size - 1) / 2 - centre) <= 1 or start in (0, limit - size)


@pytest.fixture(scope="module")
def frame_1080p():
    """A 1080p frame of noise, and a copy of it with a region of 8 x 8 blocks flattened to
    their means, as a coarse encoder leaves them: the rows and columns of the region."""
    rows, cols = slice(704, 768), slice(1496, 1576)
    ref = np.random.default_rng(3).integers(0, 256, (1080, 1920)).astype(np.uint8)
    dist = ref.copy()
    blocks = ref[rows, cols].reshape(8, 8, 10, 8).mean(axis=(1, 3)).round().astype(np.uint8)
    dist[rows, cols] = np.kron(blocks, np.ones((8, 8), np.uint8))
    return ref, dist, (rows, cols)


def test_a_1080p_frame_is_drawn_whole_and_its_worst_region_at_full_resolution(frame_1080p):
    """The whole frame at a reduced scale, and a crop centred on the flattened blocks in
    which each sample is 2 x 2 pixels of the picture, exactly the samples' grey: 8 x 8
    blocks show as 16 x 16 pixels. The picture stays within a 1080p screen."""
    ref, dist, (rows, cols) = frame_1080p
    _, ssim_map = pair_map(ref, dist, 255.0, 2)
    fig = maps.map_figure("title", ref, dist, ssim_map, 255.0)
    buffer = io.BytesIO()
    fig.savefig(buffer, format="png", dpi=maps.MAP_DPI)
    with Image.open(buffer) as im:
        picture = np.asarray(im.convert("RGB")).astype(int)
    assert 1500 <= picture.shape[1] <= 1920 and picture.shape[0] <= 1080
    panels = {ax.get_label(): ax for ax in fig.axes}
    zoom = maps.CROP_ZOOM
    for name, frame in (("reference", ref), ("distorted", dist), ("map", None)):
        whole, crop = panels[f"whole {name}"], panels[f"crop {name}"]
        assert (whole.get_xlim(), whole.get_ylim()) == ((-0.5, 1919.5), (1079.5, -0.5))
        (left, right), (bottom, top) = crop.get_xlim(), crop.get_ylim()
        assert (right - left, bottom - top) == maps.CROP_SAMPLES
        # Centred on the flattened region, to a sample.
        assert abs((left + right) / 2 - (cols.start + cols.stop - 1) / 2) <= 1
        assert abs((top + bottom) / 2 - (rows.start + rows.stop - 1) / 2) <= 1
        box = crop.get_window_extent()
        assert (box.width, box.height) == pytest.approx(
            (zoom * (right - left), zoom * (bottom - top)))
        if frame is None:
            continue
        # The pixels of the panel, inside its frame line, are the samples, each zoom x zoom.
        x0, y0 = round(box.x0), picture.shape[0] - round(box.y1)
        shown = picture[y0:y0 + round(box.height), x0:x0 + round(box.width)]
        samples = frame[round(top + 0.5):round(bottom + 0.5), round(left + 0.5):round(right + 0.5)]
        want = np.kron(samples, np.ones((zoom, zoom), int))
        assert np.array_equal(shown[2:-2, 2:-2], np.stack([want[2:-2, 2:-2]] * 3, axis=-1))


def test_a_folder_of_pairs_gets_a_picture_each(images):
    folder = images[0]
    for side, names in (("refs", ("ref.png", "a.png")), ("dists", ("dist.png", "b.png"))):
        (folder / side).mkdir()
        for n, target in zip(("x.png", "y.png"), names):
            (folder / side / n).write_bytes((folder / target).read_bytes())
    r = run_tool("refs", "dists", "--maps", "out", cwd=folder)
    assert r.returncode == 0, r.stderr
    assert sorted(p.name for p in (folder / "out").iterdir()) == ["x.png.ssim-map.png", "y.png.ssim-map.png"]


def test_maps_into_a_file_are_refused_in_one_line(images):
    folder = images[0]
    (folder / "taken").write_text("")
    r = run_tool("ref.png", "dist.png", "--maps", "taken", cwd=folder)
    assert r.returncode == 1 and r.stdout == ""
    assert r.stderr.strip().splitlines() == [
        "python -m vorlane.dense.structural: taken: is not a folder, so the maps cannot be written "
        "into it"]


def test_a_video_pair_gets_the_map_of_its_worst_frame(tmp_path):
    pytest.importorskip("av")
    from support.video_files import synthetic, write_video

    ref = synthetic(6, "yuv420p", seed=1)
    dist = [tuple(p.copy() for p in f) for f in ref]
    dist[4][0][40:80, 50:120] = 128  # frame 4 damaged
    write_video(tmp_path / "ref.mkv", ref, "yuv420p")
    write_video(tmp_path / "dist.mkv", dist, "yuv420p")
    r = run_tool("ref.mkv", "dist.mkv", "--maps", "maps", "--metrics", "ssim", "--maps-format",
                 "png,npy", cwd=tmp_path)
    assert r.returncode == 0, r.stderr
    assert (tmp_path / "maps" / "dist.mkv.ssim-map.png").stat().st_size > 0
    # The frame drawn is decoded again from the file: the damaged one, as written.
    assert np.array_equal(video_frame(tmp_path / "dist.mkv", 4), dist[4][0])
    saved = np.load(tmp_path / "maps" / "dist.mkv.ssim-map.npy")
    assert np.array_equal(saved, ssim(ref[4][0], dist[4][0], data_range=255, full=True)[1])
