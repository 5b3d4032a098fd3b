"""vorlane-ssim --plot over the frames of video pairs: one score axis for all panels, the
labels of the worst frames clear of each other and of the curves, and the pairs not drawn
named with why."""

import itertools

import numpy as np
import pytest

pytest.importorskip("matplotlib")

from vorlane.dense.structural._cli import errors, pairing, plots, scoring  # noqa: E402

SUMMARY = {"color": "y", "failed": 3}

# Why the pairs of the fixture failed; the image's reason is longer than a plot shows.
WHY = {
    "clip_cut.mkv": "has 12 frames, the reference clip.mkv has 40",
    "clip_gone.mkv": "has no video stream",
    "poster.png": ("size 640x480 differs from the reference poster.png, 1920x1080 (width x "
                   "height), which was cropped and scaled by the encoder's filter chain before"),
}


def video(name, ssim, ms_ssim, error=None, first=0):
    """A video pair's result of these scores per frame (None: not computed), of the
    reference's frames from its frame ``first`` on."""
    scores = {m: np.asarray(v) for m, v in (("ssim", ssim), ("ms_ssim", ms_ssim))
              if v is not None}
    result = scoring.Comparison(reference_name="clip.mkv", distorted_name=name, video=True,
                                frames=len(ms_ssim), scores=scores,
                                reference_frames=np.arange(first, first + len(ms_ssim)))
    result.error = error and errors.InputError(name, error)
    return result


def failed(name):
    return scoring.record_of(pairing.Pair(name.replace("_gone", ""), name),
                             errors.InputError(name, WHY[name]))


@pytest.fixture
def encodes():
    """Two encodes of one clip, of very different scores, whose worst frames are neighbours
    (a scene cut at frame 20); in the second, MS-SSIM's worst are others than SSIM's. Then
    an encode that failed after 12 frames, one that failed before any, an image pair that
    failed and one that was scored."""
    rng = np.random.default_rng(2)
    good = 0.99 + 0.005 * rng.random((2, 40))
    good[:, 20:23] = [[0.97, 0.971, 0.972], [0.98, 0.981, 0.982]]
    poor = 0.85 + 0.05 * rng.random((2, 40))
    poor[0, 20:23] = [0.70, 0.701, 0.702]
    poor[1, 5:8] = [0.80, 0.801, 0.802]
    image = scoring.Comparison(reference_name="still.png", distorted_name="still_q50.png",
                               width=64, height=64, data_range=255.0, ssim=0.9, ms_ssim=0.95)
    return [video("clip_crf18.mkv", *good), video("clip_crf40.mkv", *poor),
            video("clip_cut.mkv", *good[:, :12], error=WHY["clip_cut.mkv"]),
            failed("clip_gone.mkv"), failed("poster.png"), image]


def drawn(encodes):
    """The figure of the fixture, drawn; its panels (the axes with curves)."""
    fig = plots.video_figure(encodes, SUMMARY, folders=True)
    fig.canvas.draw()
    return fig, [ax for ax in fig.axes if ax.lines]


def test_panels_share_the_score_axis(encodes, tmp_path):
    fig, panels = drawn(encodes)
    assert len(panels) == 3
    [(low, high)] = {ax.get_ylim() for ax in panels}
    lowest = min(v.min() for r in encodes[:3] for v in r.scores.values())
    # Each panel reaches down to the poorest encode's lowest frame, and up past 1.
    assert lowest - 0.05 < low < lowest and 1.0 < high < 1.05
    plots.write_plot(tmp_path / "frames.png", encodes, SUMMARY, folders=True)
    assert (tmp_path / "frames.png").stat().st_size > 0


def test_labels_of_the_worst_frames_do_not_overlap(encodes):
    """Each panel lists each metric's three worst frames, once each, beside the panel: the
    labels, legends and titles of all panels cover neither each other nor any curve, and
    stay inside the figure."""
    fig, panels = drawn(encodes)
    renderer = fig.canvas.get_renderer()
    boxes = []
    for ax, result in zip(panels, encodes):
        scores = result.scores
        worst = dict.fromkeys(int(i) for m in ("ssim", "ms_ssim")
                              for i in np.argsort(scores[m], kind="stable")[:3])
        assert [t.get_text().partition(":")[0] for t in ax.texts] == [
            "worst frames", *(f"frame {i}" for i in worst)]
        labels = [t.get_window_extent(renderer) for t in ax.texts]
        assert not any(b.overlaps(ax.get_window_extent(renderer)) for b in labels)
        boxes += [*labels, ax.get_legend().get_window_extent(renderer),
                  ax.title.get_window_extent(renderer)]
    assert len(panels[1].texts) == 1 + 6
    for a, b in itertools.combinations(boxes, 2):
        assert not a.overlaps(b), (a, b)
    assert all(0 <= b.x0 and b.x1 <= fig.bbox.x1 and 0 <= b.y0 and b.y1 <= fig.bbox.y1
               for b in boxes)


def test_frames_are_drawn_at_their_numbers_in_the_reference(encodes):
    """A pair scored from the reference's frame 100 on (--start 100) is drawn over frames
    100 to 139, its worst frames circled and listed by those numbers."""
    scores = encodes[0].scores
    fig, [ax] = drawn([video("clip_crf18.mkv", scores["ssim"], scores["ms_ssim"], first=100)])
    curves = [line.get_xdata() for line in ax.lines if line.get_linestyle() == "-"]
    assert [list(x) for x in curves] == [list(range(100, 140))] * 2
    worst = dict.fromkeys(int(i) for m in ("ssim", "ms_ssim")
                          for i in np.argsort(scores[m], kind="stable")[:3])
    assert [t.get_text().partition(":")[0] for t in ax.texts] == [
        "worst frames", *(f"frame {100 + i}" for i in worst)]
    circled = [x for line in ax.lines if line.get_linestyle() == "None"
               for x in line.get_xdata()]
    assert sorted(set(circled)) == sorted(100 + i for i in worst)


def test_pairs_not_drawn_are_named_with_why(encodes):
    """Under the panels, a line per pair not drawn: a failed one with its reason (shortened
    to PLOT_WHY_CHARS), a scored image pair with its scores; a video pair that failed after
    some frames is drawn, its title saying why."""
    fig, panels = drawn(encodes)
    [box] = [ax for ax in fig.axes if not ax.lines]
    [note] = box.texts
    image_why = WHY["poster.png"][:80]
    lines = note.get_text().splitlines()
    assert lines[:2] == ["not drawn:", "clip_gone.mkv: failed: has no video stream"]
    assert lines[2].startswith(f"poster.png: failed: {image_why}") and lines[2].endswith(" ...")
    assert len(lines[2]) <= len("poster.png: failed: ") + plots.PLOT_WHY_CHARS
    assert lines[3:] == ["still_q50.png: scored, SSIM 0.9000, MS-SSIM 0.9500"]
    assert panels[2].get_title(loc="left").splitlines() == [
        "clip_cut.mkv (failed after 12 frames):", WHY["clip_cut.mkv"]]
    extent = note.get_window_extent(fig.canvas.get_renderer())
    assert 0 <= extent.x0 and extent.x1 <= fig.bbox.x1 and extent.y0 >= 0


def test_many_pairs_not_drawn_are_counted_past_a_limit():
    """Past PLOT_UNDRAWN_LINES pairs, one line counts the others; a long name keeps its
    start and its end."""
    long_name = "encodes/" + "x" * 200 + "/clip_gone.mkv"
    results = [scoring.record_of(pairing.Pair("clip.mkv", long_name if i == 0 else f"c{i}.mkv"),
                                 errors.InputError(None, "has no video stream"))
               for i in range(plots.PLOT_UNDRAWN_LINES + 3)]
    lines = plots.undrawn_lines(results, [], folders=True, metrics=("ssim",))
    assert len(lines) == plots.PLOT_UNDRAWN_LINES + 1
    name, _, why = lines[0].partition(": ")
    assert (name[:12], name[-14:], len(name), why) == (
        "encodes/xxxx", "/clip_gone.mkv", plots.PLOT_NAME_CHARS, "failed: has no video stream")
    assert lines[-1].startswith("and 3 more ")


def test_names_are_drawn_as_they_are(tmp_path):
    """A name with two "$" is drawn as it is, in the plot and in the map's title, not taken
    as a formula (which matplotlib fails to draw)."""
    from vorlane.dense.structural._cli import maps

    name = "q$\\foo{x$.png"
    pair = pairing.Pair("q.png", name)
    result = scoring.record_of(pair)
    result.width, result.height, result.data_range, result.ssim, result.ms_ssim = (
        64, 64, 255.0, 0.9, 0.95)
    plots.write_plot(tmp_path / "plot.png", [result], SUMMARY, folders=True)
    assert (tmp_path / "plot.png").stat().st_size > 0
    [ax] = plots.run_figure([result], SUMMARY, folders=True).axes
    assert [t.get_text() for t in ax.get_yticklabels()] == [name]
    image = np.random.default_rng(0).integers(0, 256, (32, 32)).astype(np.uint8)
    maps.write_map(tmp_path, pair, image, image // 2, 255.0, 1)
    assert maps.map_path(tmp_path, pair, "png").stat().st_size > 0


def unscored(name, frames=None):
    """A pair too small for MS-SSIM, the one metric asked: an image pair, or a video pair of
    ``frames`` frames."""
    return scoring.Comparison(reference_name="clip.mkv", distorted_name=name, width=96,
                              height=64, data_range=255.0, video=frames is not None,
                              frames=1 if frames is None else frames)


@pytest.mark.parametrize("results, text", [
    ([unscored("still.png")], "n/a (image too small)"),
    ([unscored("small.mkv", 4)], "n/a (image too small)"),
    ([video("large.mkv", None, [0.95] * 4), unscored("small.mkv", 4)],
     "not drawn:\nsmall.mkv: scored, MS-SSIM n/a"),
])
def test_pairs_without_scores_are_drawn_as_not_available(tmp_path, results, text):
    """Pairs scored on planes too small for the metric asked are drawn as n/a, the plot of
    a run with no score at all included."""
    plots.write_plot(tmp_path / "plot.png", results, SUMMARY, True, ("ms_ssim",))
    fig = plots.run_figure(results, SUMMARY, True, ("ms_ssim",))
    assert text in [t.get_text() for ax in fig.axes for t in ax.texts]
