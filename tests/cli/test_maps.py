"""vorlane-ssim --maps DIR: a picture of each pair's SSIM map beside its two images."""

import numpy as np
import pytest
import skimage.data
from PIL import Image

from support.cli_run import run_tool
from vorlane.dense.structural import ssim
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
def test_a_picture_per_pair_is_written(images, args, name):
    folder = images[0]
    r = run_tool(*args, "--maps", "maps", cwd=folder)
    assert r.returncode == 0, r.stderr
    with Image.open(folder / "maps" / f"{name}.ssim-map.png") as picture:
        picture.load()
        assert picture.format == "PNG" and picture.width > 2 * picture.height > 300
    assert [p.name for p in (folder / "maps").iterdir()] == [f"{name}.ssim-map.png"]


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
    r = run_tool("ref.mkv", "dist.mkv", "--maps", "maps", "--metrics", "ssim", cwd=tmp_path)
    assert r.returncode == 0, r.stderr
    assert (tmp_path / "maps" / "dist.mkv.ssim-map.png").stat().st_size > 0
    # The frame drawn is decoded again from the file: the damaged one, as written.
    assert np.array_equal(video_frame(tmp_path / "dist.mkv", 4), dist[4][0])
