"""Pictures of SSIM maps (--maps DIR): where the two images of a pair differ, drawn beside the
reference and the distorted image, the whole at a reduced scale and a crop around the region
of the lowest SSIM at full resolution; and the maps themselves as arrays (.npy)."""

import numpy as np

from .._metrics import WIN_SIZE, ssim
from .errors import InputError, strerror
from .plots import _new_figure, plain_text, plot_label
from .reports import write_whole

# The files of a pair's map, by kind (--maps-format): the distorted file's name (its folders
# joined by "_"), then this.
MAP_SUFFIXES = {"png": ".ssim-map.png", "npy": ".ssim-map.npy"}

# The pictures are laid out in pixels at this resolution (pixels per inch), so that a crop's
# samples land on whole pixels.
MAP_DPI = 100

# The whole image is drawn into a box of at most this many pixels (width, height), keeping
# its aspect; drawn smaller than its samples, a crop of the region of the lowest SSIM of this
# many samples (width, height) follows, each sample CROP_ZOOM x CROP_ZOOM pixels: 32 x 18
# blocks of 8 x 8, which a whole 1080p frame at a third of its size cannot show.
WHOLE_BOX = (512, 288)
CROP_SAMPLES = (256, 144)
CROP_ZOOM = 2

# The layout, in pixels: the edges, the space between panels, a row's heading, a panel's
# title, the figure's title, the colour bar and its labels.
EDGE, GAP, HEADING, TITLE, TOP, BAR, BAR_LABELS = 12, 16, 20, 18, 34, 16, 64

# Map position (i, j) is the window whose top left sample is (i, j): drawn over its centre.
CENTRE = (WIN_SIZE - 1) / 2


def map_path(directory, pair, kind):
    return directory / (pair.dist_name.replace("/", "_").replace("\\", "_") + MAP_SUFFIXES[kind])


def pair_map(x, y, data_range, threads):
    """SSIM and its map of two planes (H, W) or two per-channel stacks (C, H, W), as
    ``ssim(..., full=True)`` gives them: the map (H - k + 1, W - k + 1), or one per channel;
    the score of a stack the mean of its channels'."""
    score, ssim_map = ssim(x, y, data_range=data_range, num_threads=threads, full=True)
    return float(np.mean(score)), ssim_map


def video_frame(path, index, planes="y", color_range=None):
    """Frame ``index`` of a video, decoded again from its start, as
    :func:`vorlane.dense.structural.video.frames` gives it: its Y plane (H, W), or its R, G
    and B (3, H, W) with ``planes="rgb"``."""
    from ..video import Video

    with Video(path) as video:
        video.check(planes)
        return nth_frame(video, index, planes, color_range)


def nth_frame(video, index, planes, color_range=None):
    """Frame ``index`` of an open video (read from where it is) as :func:`video_frame`
    gives it."""
    while (batch := video.read_batch(8, planes, None, color_range)) is not None:
        if index < batch.start + len(batch.planes[0]):
            planes = [p[index - batch.start] for p in batch.planes]
            return planes[0] if len(planes) == 1 else np.stack(planes)
    raise InputError(video.path, f"has no frame {index} any more")


def _shown(planes, data_range):
    """Planes as imshow takes them: grey (H, W) or colour (H, W, 3) in [0, 1]."""
    image = planes if planes.ndim == 2 else np.moveaxis(planes, 0, -1)
    return np.clip(np.asarray(image, dtype=np.float64) / data_range, 0.0, 1.0)


def worst_region(ssim_map, height, width):
    """The crop of the image (top, left, rows, columns), of CROP_SAMPLES or the whole image
    where it is smaller, around the region of the lowest SSIM: of the crops, one whose window
    centres have the lowest mean SSIM, moved to centre on its positions weighted by how far
    below 1 each is (of many crops that hold a small region whole, the first would have it
    at a corner). A position that is not a number counts as -1, the lowest SSIM there is."""
    rows, cols = min(CROP_SAMPLES[1], height), min(CROP_SAMPLES[0], width)
    values = np.where(np.isfinite(ssim_map), ssim_map, -1.0).astype(np.float64)
    mh, mw = min(rows, values.shape[0]), min(cols, values.shape[1])
    total = np.zeros((values.shape[0] + 1, values.shape[1] + 1))
    total[1:, 1:] = values.cumsum(axis=0).cumsum(axis=1)
    sums = total[mh:, mw:] - total[:-mh, mw:] - total[mh:, :-mw] + total[:-mh, :-mw]
    i, j = np.unravel_index(np.argmin(sums), sums.shape)
    below = np.maximum(1.0 - values[i:i + mh, j:j + mw], 0.0)
    weight = below.sum()
    centre = [(n - 1) / 2 if weight == 0 else float((np.arange(n) * w).sum() / weight)
              for n, w in ((mh, below.sum(axis=1)), (mw, below.sum(axis=0)))]
    top = int(np.clip(round(i + CENTRE + centre[0] - (rows - 1) / 2), 0, height - rows))
    left = int(np.clip(round(j + CENTRE + centre[1] - (cols - 1) / 2), 0, width - cols))
    return top, left, rows, cols


def _panel(fig, size, box, name):
    """An axes of exactly box = (left, top, width, height) pixels of a figure of size
    (width, height) pixels, without ticks, showing what is drawn under it; named, so that
    its panel can be found."""
    left, top, w, h = box
    ax = fig.add_axes((left / size[0], 1 - (top + h) / size[1], w / size[0], h / size[1]),
                      label=name)
    ax.set_xticks([])
    ax.set_yticks([])
    ax.patch.set_visible(False)
    return ax


def _map_part(ssim_map, region):
    """The map positions whose windows are centred in a region (top, left, rows, columns) of
    the image, as an array of the region's shape, NaN where no window is centred."""
    top, left, rows, cols = region
    part = np.full((rows, cols), np.nan)
    mtop, mleft = max(0, int(top - CENTRE)), max(0, int(left - CENTRE))
    values = ssim_map[mtop:int(top + rows - CENTRE), mleft:int(left + cols - CENTRE)]
    i, j = int(mtop + CENTRE - top), int(mleft + CENTRE - left)
    part[i:i + values.shape[0], j:j + values.shape[1]] = values
    return part


def _draw_whole(axes, x, y, ssim_map, data_range, colours):
    """Reference, distorted and map drawn whole into three axes, scaled to them, in the
    image's sample coordinates; the map's image, for the colour bar."""
    height, width = x.shape[-2:]
    extent = (-0.5, width - 0.5, height - 0.5, -0.5)
    for ax, planes in zip(axes, (x, y)):
        ax.imshow(_shown(planes, data_range), cmap="gray", vmin=0.0, vmax=1.0, aspect="auto",
                  interpolation="antialiased", extent=extent)
    return axes[2].imshow(_map_part(ssim_map, (0, 0, height, width)), **colours,
                          aspect="auto", interpolation="antialiased", extent=extent)


def _draw_crop(fig, size, boxes, x, y, ssim_map, data_range, region, colours):
    """Reference, distorted and map of a region (top, left, rows, columns) of the image into
    three boxes of the figure, each sample CROP_ZOOM x CROP_ZOOM pixels of 8 bits, not
    resampled (matplotlib's resampling of an image into axes moves some of a magnified
    image's sample edges by a pixel): under the boxes' axes."""
    top, left, rows, cols = region
    pictures = []
    for planes in (x, y):
        shown = _shown(planes[..., top:top + rows, left:left + cols], data_range)
        grey_or_rgb = shown if shown.ndim == 3 else np.repeat(shown[..., None], 3, axis=-1)
        pictures.append(np.round(grey_or_rgb * 255).astype(np.uint8))
    pictures.append(colours["cmap"](colours["norm"](_map_part(ssim_map, region)), bytes=True))
    for (box_left, box_top, _, h), picture in zip(boxes, pictures):
        fig.figimage(picture.repeat(CROP_ZOOM, axis=0).repeat(CROP_ZOOM, axis=1), xo=box_left,
                     yo=size[1] - box_top - h, origin="upper", zorder=-1)


def _layout(height, width, shown_map):
    """The rows of the picture of a map of an image of height x width samples: each row's
    kind, the size of its panels (width, height) in pixels, the region of the image it shows
    (top, left, rows, columns) and its heading; the whole image scaled to fit WHOLE_BOX,
    then, when that is smaller than its samples, the crop of the lowest SSIM. Then the
    picture's size in pixels."""
    scale = min(WHOLE_BOX[0] / width, WHOLE_BOX[1] / height)
    whole = ("whole", (round(width * scale), round(height * scale)), (0, 0, height, width),
             f"the whole image, drawn at {scale:.3g} x its size")
    rows = [whole]
    if scale < 1:
        region = top, left, n, m = worst_region(shown_map, height, width)
        rows[0] = (*whole[:3], whole[3] + "; framed in red, the crop below")
        rows.append(("crop", (m * CROP_ZOOM, n * CROP_ZOOM), region, (
            f"the {m} x {n} samples of the lowest SSIM, from x {left}, y {top}: each sample "
            f"{CROP_ZOOM} x {CROP_ZOOM} pixels")))
    column = max(w for _, (w, _), _, _ in rows)
    size = (EDGE + 3 * column + 3 * GAP + BAR + BAR_LABELS,
            TOP + sum(HEADING + TITLE + h + GAP for _, (_, h), _, _ in rows) + EDGE - GAP)
    return rows, column, size


def map_figure(title, x, y, ssim_map, data_range):
    """The picture of a pair's map, laid out in pixels (_layout): rows of the reference, the
    distorted image and the SSIM map (of a per-channel stack, the mean of its channels), the
    whole and, where it is drawn smaller than its samples, the crop of the lowest SSIM,
    framed in red in the whole; a colour bar of SSIM from the map's lowest value to 1."""
    from matplotlib import colormaps
    from matplotlib.colors import Normalize
    from matplotlib.patches import Rectangle

    height, width = x.shape[-2:]
    plane = "Y" if x.ndim == 2 else "R, G, B"
    shown_map = ssim_map if ssim_map.ndim == 2 else ssim_map.mean(axis=0)
    finite = shown_map[np.isfinite(shown_map)]
    low = float(finite.min()) if finite.size else 0.0
    # The colours run from the lowest value to 1; from 0 to 1 for a map of ones.
    colours = {"cmap": colormaps["viridis"], "norm": Normalize(low if low < 1.0 else 0.0, 1.0)}
    rows, column, size = _layout(height, width, shown_map)
    fig = _new_figure((size[0] / MAP_DPI, size[1] / MAP_DPI), layout=None, dpi=MAP_DPI)
    fig.text(EDGE / size[0], 1 - 8 / size[1], title, fontsize=10, va="top")
    names = (f"reference ({plane})", f"distorted ({plane})",
             f"SSIM map (lowest {low:.4f}" + (", mean of R, G, B)" if x.ndim == 3 else ")"))
    at, panels = TOP, {}
    for kind, (w, h), (top, left, n, m), heading in rows:
        fig.text(EDGE / size[0], 1 - (at + 2) / size[1], heading, fontsize=9, va="top")
        at += HEADING + TITLE
        boxes = [(EDGE + k * (column + GAP), at, w, h) for k in range(3)]
        axes = panels[kind] = [_panel(fig, size, box, f"{kind} {name}")
                               for box, name in zip(boxes, ("reference", "distorted", "map"))]
        if kind == "whole":
            shown = _draw_whole(axes, x, y, shown_map, data_range, colours)
        else:
            _draw_crop(fig, size, boxes, x, y, shown_map, data_range, (top, left, n, m),
                       colours)
            for ax in panels["whole"]:
                ax.add_patch(Rectangle((left - 0.5, top - 0.5), m, n, fill=False,
                                       edgecolor="red", lw=1))
        for ax, name in zip(axes, names):
            ax.set_title(name, fontsize=8, pad=3)
            ax.set_xlim(left - 0.5, left + m - 0.5)
            ax.set_ylim(top + n - 0.5, top - 0.5)
        at += h + GAP
    bar = _panel(fig, size, (EDGE + 3 * (column + GAP), TOP + HEADING + TITLE, BAR,
                             at - GAP - TOP - HEADING - TITLE), "colour bar")
    fig.colorbar(shown, cax=bar, label="SSIM")
    return fig


def write_map(directory, pair, x, y, data_range, threads, frame=None, kinds=("png",)):
    """Write the files of a pair's map (of its frame ``frame``, for a video pair), of the kinds
    asked for: the picture (png) and the map as computed (npy); each file is written whole
    or not at all. An InputError if one cannot be written."""
    score, ssim_map = pair_map(x, y, data_range, threads)
    what = f"frame {frame}, the lowest SSIM" if frame is not None else "SSIM"
    title = f"{plot_label(pair.ref_name, pair.dist_name, False)}: {what} {score:.6f}"

    def picture(f):
        with plain_text():
            fig = map_figure(title, x, y, ssim_map, data_range)
        fig.savefig(f, format="png", dpi=MAP_DPI)

    writers = {"png": picture, "npy": lambda f: np.save(f, ssim_map, allow_pickle=False)}
    for kind in kinds:
        path = map_path(directory, pair, kind)
        try:
            write_whole(path, writers[kind])
        except OSError as e:
            raise InputError(path, f"cannot write the map: {strerror(e)}") from None
