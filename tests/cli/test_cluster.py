"""Pairs of files scored on a dask.distributed cluster of two worker processes (the
dask_client fixture of conftest.py): map_pairs's records and the output of vorlane-ssim
--scheduler are the bits of a run on one machine, a bad pair among good ones fails alone,
and a scheduler that cannot be reached is one line."""

import csv
import io
import json
import os
import pickle
import socket
import subprocess
from fractions import Fraction

import numpy as np
import pytest
from PIL import Image

from support.cli_run import run_tool
from support.damage import DAMAGE_WARNED, damaged_bytes

distributed = pytest.importorskip("distributed")
pytest.importorskip("av")

from support.video_files import HEIGHT, WIDTH, synthetic, write_video  # noqa: E402 (needs av)
from vorlane.dense.structural import video  # noqa: E402
from vorlane.dense.structural._cli.cluster import thread_shares  # noqa: E402
from vorlane.dense.structural.dask_pairs import map_pairs  # noqa: E402


@pytest.fixture(scope="module")
def folders(tmp_path_factory):
    """Two folders, ref/ and dist/: a lossless video with two noisy encodes of it (a run of
    video pairs of one reference), three image pairs (one grey, one in colour), a distorted
    image that is not an image file at all, and six whose damage Pillow reads past, warning
    of it (each a note of its pair, which tasks on one worker's threads must not lose)."""
    top = tmp_path_factory.mktemp("cluster")
    ref, dist = top / "ref", top / "dist"
    ref.mkdir()
    dist.mkdir()
    write_video(ref / "clip.mkv", synthetic(6, "yuv420p"), "yuv420p")
    for tag, seed in (("a", 3), ("b", 4)):
        write_video(dist / f"clip_{tag}.mkv", synthetic(6, "yuv420p", seed=seed, noise=8),
                    "yuv420p")
    rng = np.random.default_rng(7)
    for name, shape in (("grey", (96, 80)), ("colour", (72, 64, 3)), ("broken", (40, 40))):
        x = rng.integers(0, 256, shape, dtype=np.uint8)
        Image.fromarray(x).save(ref / f"{name}.png")
        y = np.clip(x + rng.normal(0, 12, shape), 0, 255).astype(np.uint8)
        Image.fromarray(y).save(dist / f"{name}_q.png")
    (dist / "broken_q.png").write_bytes(b"not a PNG" * 20)
    suffix, offset, byte, save, _ = DAMAGE_WARNED["JPEG EXIF segment cut short"]
    for i in range(6):
        image = Image.fromarray(rng.integers(0, 256, (48, 48), dtype=np.uint8))
        image.save(ref / f"damaged{i}.png")
        (dist / f"damaged{i}_q.{suffix}").write_bytes(
            damaged_bytes(image, suffix, offset, byte, **save))
    return ref, dist


def fields(record):
    """A record's fields, each pickled: equal where the records hold the same bits (a record
    is not pickled whole, since its arrays that share memory may come back apart)."""
    return {k: pickle.dumps(v) for k, v in vars(record).items()}


@pytest.mark.parametrize("compute", [True, False], ids=["computed", "lazy"])
def test_map_pairs_gives_the_local_records(dask_client, folders, compute):
    ref, dist = folders
    pairs = [(ref / "clip.mkv", dist / "clip_b.mkv"), (ref / "grey.png", dist / "grey_q.png"),
             (ref / "broken.png", dist / "broken_q.png"), (ref / "clip.mkv", dist / "grey_q.png"),
             (ref / "colour.png", dist / "colour_q.png"), (ref / "clip.mkv", dist / "clip_a.mkv")]
    options = {"metrics": ("ssim", "psnr"), "color": "rgb"}
    with distributed.get_task_stream(dask_client) as tasks:
        got = map_pairs(pairs, **options, compute=True) if compute else \
            dask_client.gather(dask_client.compute(map_pairs(pairs, **options)))
    assert [(r.reference, r.distorted) for r in got] == pairs
    # Every task ran on one of the cluster's workers.
    workers = {t["worker"] for t in tasks.data if t["key"].startswith("compare_pair-")}
    assert workers and workers <= set(dask_client.scheduler_info()["workers"])

    for pair, record in zip(pairs[::5], got[::5]):  # the video pairs, against compare
        assert record.error is None and record.frames == 6
        assert fields(record) == fields(video.compare(*pair, **options))
    grey, broken, still, colour = got[1:5]
    assert "cannot read the image: not an image that Pillow can read" in str(broken.error)
    # A video against an image is the image as a still, which has no R, G and B of a grey one.
    assert str(still.error).endswith("grey_q.png: pixel format gray is grey: it has no colour "
                                     "to give R, G and B")
    # The image pairs: the figures and notes of the command's JSON, bit for bit.
    r = run_tool(ref, dist, "--format", "json", "--metrics", "ssim,psnr", "--color", "rgb",
                 cwd=ref.parent)
    shown = {(p["reference"], p["distorted"]): p for p in json.loads(r.stdout)["pairs"]}
    for record in (grey, colour):
        want = shown[(record.reference.name, record.distorted.name)]
        assert (record.ssim, record.psnr, record.note) == (want["ssim"], want["psnr"],
                                                           want["note"])


@pytest.mark.parametrize("options, error", [
    ({"metrics": ("ssim", "vmaf")}, "metrics must be some of"),
    ({"color": "xyz"}, "color must be one of"),
    ({"pool": "median"}, "pool must be one of"),
    ({"data_range": -1.0}, "data_range"),
    ({"num_threads": 0}, "num_threads"),
    ({"start": "-1"}, "start takes a count"),
    ({"frames": 3, "duration": "1s"}, "frames and duration"),
    ({"scale": "nearest"}, "scale must be None or one of"),
    ({"size": "8x8"}, "size and pix_fmt describe raw video"),
])
def test_map_pairs_refuses_options_at_once(options, error):
    with pytest.raises(ValueError, match=error):
        map_pairs([("a.mkv", "b.mkv")], **options)


@pytest.mark.parametrize("pairs, options, error, match", [
    ([("a.mkv", "-")], {}, ValueError, "standard input"),
    ([("a.mkv", "b.mkv")], {"colour": "y"}, TypeError, "colour"),
])
def test_map_pairs_refuses_what_compare_cannot_take(pairs, options, error, match):
    with pytest.raises(error, match=match):
        map_pairs(pairs, **options)


def test_map_pairs_passes_the_options_on(dask_client, folders, tmp_path):
    """The window, raw video, its rate and scaling reach every pair's task: the records are
    compare's (which gives the command's figures), bit for bit, for a raw encode, a smaller
    still image against the video and a smaller image against an image."""
    ref, dist = folders
    subprocess.run(["ffmpeg", "-v", "error", "-i", dist / "clip_a.mkv", "-f", "rawvideo",
                    tmp_path / "clip_a.yuv"], check=True, timeout=120)
    rng = np.random.default_rng(2)
    for name, shape in (("still.png", (HEIGHT // 2, WIDTH // 2)), ("grey_small.png", (40, 48))):
        Image.fromarray(rng.integers(0, 256, shape, dtype=np.uint8)).save(tmp_path / name)
    pairs = [(ref / "clip.mkv", tmp_path / "clip_a.yuv"), (ref / "clip.mkv", dist / "clip_b.mkv"),
             (ref / "clip.mkv", tmp_path / "still.png"),
             (ref / "grey.png", tmp_path / "grey_small.png")]
    options = {"metrics": ("ssim", "psnr"), "offset": 1, "start": Fraction(1, 25), "frames": 3,
               "size": f"{WIDTH}x{HEIGHT}", "rate": 25, "scale": "bicubic"}
    got = map_pairs(pairs, **options, compute=True)
    assert [r.frames for r in got] == [3, 3, 3, 1] and not any(r.error for r in got)
    assert "scaled" in got[2].note and "scaled" in got[3].note
    for pair, record in zip(pairs, got):
        # compare, as the command, refuses --size for a pair without raw video.
        raw = pair[1].suffix == ".yuv"
        alone = video.compare(*pair, **{**options, "size": options["size"] if raw else None})
        assert fields(record) == fields(alone)


@pytest.mark.parametrize("cpus, tasks, want", [
    (None, None, None),  # the machine's CPUs, by two
    (5, None, 2),
    (1, None, 1),
    (7, 1, 7),  # one task: all the CPUs
    (7, 9, 3),
])
def test_thread_shares_split_a_machine_among_its_workers(dask_client, cpus, tasks, want):
    # Both workers of the fixture are on this machine, one thread each.
    shares = thread_shares(dask_client, cpus, tasks)
    assert set(shares) == set(dask_client.scheduler_info()["workers"])
    assert set(shares.values()) == {want or max(1, os.process_cpu_count() // 2)}


def _outputs(folders, args, scheduler=()):
    """The exit status, standard output, standard error and per-frame CSV of a run of the
    command on the two folders (absolute paths: the workers do not share its working
    folder)."""
    ref, dist = folders
    per_frame = ref.parent / f"frames{len(scheduler)}.csv"
    per_frame.unlink(missing_ok=True)
    r = run_tool(ref, dist, *args, "--per-frame", per_frame, *scheduler, cwd=ref.parent)
    return r.returncode, r.stdout, r.stderr, per_frame.exists() and per_frame.read_bytes()


@pytest.mark.parametrize("args", [
    ("--format", "table"),
    ("--format", "csv", "--metrics", "ssim,ms_ssim,psnr"),
    ("--format", "json", "--color", "rgb", "--pool", "min"),
    ("--format", "ffmpeg", "--threads", "3"),
    ("--strict",),
], ids=lambda a: " ".join(a))
def test_scheduler_gives_the_bytes_of_a_run_on_one_machine(dask_client, folders, args):
    local = _outputs(folders, args)
    assert local[0] == 1 and "broken_q.png: cannot read the image" in local[2]
    with distributed.get_task_stream(dask_client) as tasks:
        assert _outputs(folders, args, ("--scheduler", dask_client.scheduler.address)) == local
    # The pairs were scored by the cluster's workers, a task per group of pairs.
    assert any(t["key"].startswith("scored_group-") for t in tasks.data)


def test_scheduler_takes_a_list_of_pairs(dask_client, folders, tmp_path):
    ref, dist = folders
    listed = tmp_path / "pairs.csv"
    listed.write_text(f"{ref / 'clip.mkv'},{dist / 'clip_b.mkv'}\n"
                      f"{ref / 'colour.png'},{dist / 'colour_q.png'}\n"
                      f"{ref / 'nowhere.png'},{dist / 'grey_q.png'}\n")
    runs = [run_tool("--pairs", listed, "--format", "json", *scheduler, cwd=tmp_path)
            for scheduler in ((), ("--scheduler", dask_client.scheduler.address))]
    assert runs[0].returncode == 1 and "pairs.csv:3: " in runs[0].stderr
    assert len(json.loads(runs[0].stdout)["pairs"]) == 3
    assert [(r.returncode, r.stdout, r.stderr) for r in runs[1:]] == \
        [(runs[0].returncode, runs[0].stdout, runs[0].stderr)]


def test_scheduler_local_starts_a_cluster_of_its_own(folders):
    # Six tasks at once: 3 worker processes of 2 threads.
    args = ("--format", "json", "--metrics", "ssim,psnr", "--threads", "6")
    local = _outputs(folders, args)
    assert local[2].count("the decoder reported damage: Corrupt EXIF data") == 6
    assert _outputs(folders, args, ("--scheduler", "local")) == local


def _closed_port():
    """A port of this machine that nothing listens on."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@pytest.mark.parametrize("address, why", [
    (f"tcp://127.0.0.1:{_closed_port()}", "Timed out trying to connect"),
    ("nowhere", "missing port number"),
    ("foo://host:1", "unknown address scheme"),
])
def test_unreachable_scheduler_is_one_line(folders, address, why):
    ref, dist = folders
    r = run_tool(ref, dist, "--scheduler", address, cwd=ref.parent)
    assert (r.returncode, r.stdout) == (1, "")
    [line] = r.stderr.splitlines()
    assert line.startswith(f"python -m vorlane.dense.structural: cannot connect to the "
                           f"scheduler {address}: ") and why in line


def test_maps_are_refused_with_a_scheduler(folders, tmp_path):
    ref, dist = folders
    r = run_tool(ref, dist, "--scheduler", "local", "--maps", tmp_path, cwd=tmp_path)
    assert r.returncode == 2 and "--maps is drawn on this machine" in r.stderr


def test_damage_is_noted_while_any_task_of_the_process_reads(tmp_path):
    """Tasks on one worker's threads overlap: the first to end must not stop the notes of
    damage that another is still reading (Python's warning filters are the process's)."""
    from vorlane.dense.structural._cli import cluster
    from vorlane.dense.structural._cli.images import read_image

    suffix, offset, byte, save, warning = DAMAGE_WARNED["JPEG EXIF segment cut short"]
    path = tmp_path / f"damaged.{suffix}"
    path.write_bytes(damaged_bytes(Image.new("L", (16, 16)), suffix, offset, byte, **save))
    first, second = cluster._damage_noted_by_all(), cluster._damage_noted_by_all()
    first.__enter__()
    second.__enter__()
    first.__exit__(None, None, None)
    try:
        _, notes = read_image(path, Image)
    finally:
        second.__exit__(None, None, None)
    assert notes == [f"{path}: the decoder reported damage: {warning}"]


def test_a_task_that_fails_on_the_cluster_fails_its_pairs_alone(folders, monkeypatch, capsys):
    """A task that raises on its worker for a reason of its own, not of its files (here the
    image scoring, on a cluster of this process's threads, which sees the patch), is one
    line per pair of it, exit status 1; the other pairs are written."""
    from vorlane.dense.structural._cli import cluster, main

    def fails(pair, settings, threads):
        if pair.ref.name == "grey.png":
            raise RuntimeError("the worker's disk is gone\nand a second line")
        return real(pair, settings, threads)

    real = cluster.image_record
    monkeypatch.setattr(cluster, "image_record", fails)
    ref, dist = folders
    with distributed.LocalCluster(n_workers=1, processes=False, dashboard_address=":0") as c:
        status = main([str(ref), str(dist), "--format", "csv", "--metrics", "ssim",
                       "--scheduler", c.scheduler_address], prog="vorlane-ssim")
    out, err = capsys.readouterr()
    assert status == 1
    assert (f"vorlane-ssim: {dist / 'grey_q.png'}: not scored, its task failed on the "
            "cluster: RuntimeError: the worker's disk is gone") in err.splitlines()
    rows = {row["distorted"]: row for row in csv.DictReader(io.StringIO(out))}
    assert rows["grey_q.png"]["error"].endswith(
        "its task failed on the cluster: RuntimeError: the worker's disk is gone")
    assert rows["grey_q.png"]["ssim"] == "" and rows["colour_q.png"]["ssim"] != ""
