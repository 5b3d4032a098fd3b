"""Pictures of SSIM maps (--maps DIR): where the two images of a pair differ, drawn beside the
reference and the distorted image at the same scale, so that the regions line up."""

import numpy as np

from .._metrics import WIN_SIZE, ssim
from .errors import InputError, strerror
from .plots import _new_figure, plot_label
from .reports import write_whole

# The file of a pair's picture: the distorted file's name (its folders joined by "_"), then this.
MAP_SUFFIX = ".ssim-map.png"


def map_path(directory, pair):
    return directory / (pair.dist_name.replace("/", "_").replace("\\", "_") + MAP_SUFFIX)


def pair_map(x, y, data_range, threads):
    """SSIM and its map of two planes (H, W), as ``ssim(..., full=True)`` gives them, the map
    (H - k + 1, W - k + 1); of two per-channel stacks (C, H, W), the means over the channels."""
    score, ssim_map = ssim(x, y, data_range=data_range, num_threads=threads, full=True)
    if ssim_map.ndim == 2:
        return float(score), ssim_map
    return float(np.mean(score)), ssim_map.mean(axis=0)


def video_frame(path, index, planes="y", color_range=None):
    """Frame ``index`` of a video, decoded again from its start, as
    :func:`vorlane.dense.structural.video.frames` gives it: its Y plane (H, W), or its R, G
    and B (3, H, W) with ``planes="rgb"``."""
    from ..video import frames

    for batch in frames(path, planes=planes, batch=8, color_range=color_range):
        if index < batch.start + len(batch.planes[0]):
            planes = [p[index - batch.start] for p in batch.planes]
            return planes[0] if len(planes) == 1 else np.stack(planes)
    raise InputError(path, f"has no frame {index} any more")


def _shown(planes, data_range):
    """Planes as imshow takes them: grey (H, W) or colour (H, W, 3) in [0, 1]."""
    image = planes if planes.ndim == 2 else np.moveaxis(planes, 0, -1)
    return np.clip(np.asarray(image, dtype=np.float64) / data_range, 0.0, 1.0)


def map_figure(title, x, y, ssim_map, data_range):
    """Reference, distorted and map in three panels of one scale; the map's position (i, j)
    is the window whose top left sample is (i, j), so it is drawn over the window's centre."""
    height, width = x.shape[-2:]
    panel = 4.2 * min(1.0, width / height)
    fig = _new_figure((3 * panel + 1.0, 4.2 * min(1.0, height / width) + 0.8))
    axes = fig.subplots(1, 3, sharex=True, sharey=True)
    for ax, planes, name in ((axes[0], x, "reference"), (axes[1], y, "distorted")):
        ax.imshow(_shown(planes, data_range), cmap="gray", vmin=0.0, vmax=1.0, interpolation="nearest")
        ax.set_title(name, fontsize=9)
    h, w = ssim_map.shape
    offset = (WIN_SIZE - 1) / 2
    low = float(np.nanmin(ssim_map)) if np.isfinite(ssim_map).any() else 0.0
    shown = axes[2].imshow(ssim_map, cmap="viridis", vmin=min(low, 1.0), vmax=1.0, interpolation="nearest",
                           extent=(offset - 0.5, offset + w - 0.5, offset + h - 0.5, offset - 0.5))
    axes[2].set_title(f"SSIM map (valid positions, lowest {low:.4f})", fontsize=9)
    axes[0].set_xlim(-0.5, width - 0.5)
    axes[0].set_ylim(height - 0.5, -0.5)
    fig.colorbar(shown, ax=axes[2], shrink=0.85, label="SSIM")
    fig.suptitle(title, fontsize=10)
    return fig


def write_map(directory, pair, x, y, data_range, threads, frame=None):
    """Draw and write the picture of a pair's map (of its frame ``frame``, for a video pair);
    the file is written whole or not at all. An InputError if it cannot be written."""
    score, ssim_map = pair_map(x, y, data_range, threads)
    what = f"frame {frame}, the lowest SSIM" if frame is not None else "SSIM"
    title = f"{plot_label(pair, False)}: {what} {score:.6f}"
    path = map_path(directory, pair)
    fig = map_figure(title, x, y, ssim_map, data_range)
    try:
        write_whole(path, lambda f: fig.savefig(f, format="png", dpi=100))
    except OSError as e:
        raise InputError(path, f"cannot write the map: {strerror(e)}") from None
    return path
