"""The scores of a pair: SSIM and MS-SSIM, as many as asked for, of its planes."""

from dataclasses import dataclass, field

import numpy as np

from .._metrics import MS_SSIM_WEIGHTS, WIN_SIZE, ms_ssim, ms_ssim_min_side, ssim
from .errors import InputError
from .images import size_text
from .pairing import Pair

# The metrics the command computes, as the options and the columns of CSV and JSON name
# them, and as the table and the messages do.
METRICS = {"ssim": "SSIM", "ms_ssim": "MS-SSIM"}


@dataclass
class Result:
    pair: Pair
    width: int | None = None
    height: int | None = None
    data_range: float | None = None
    ssim: float | None = None  # of an image pair; of a video pair, the mean over its frames
    ms_ssim: float | None = None
    channels: dict | None = None
    note: str | None = None
    error: InputError | None = None
    video: "VideoScores | None" = None  # the scores of each frame of a video pair


@dataclass
class VideoScores:
    """Per-frame scores of a video pair: per metric asked for (and possible), a float64
    array over the frames; per plane, the same for each of Y, U and V with --color yuv, or
    R, G and B with --color rgb."""

    frames: int = 0  # scored
    scores: dict = field(default_factory=dict)
    channels: dict | None = None
    # Per frame, the index of the distorted frame it met, and whether either came damaged.
    dist_frames: np.ndarray = field(default_factory=lambda: np.zeros(0, np.int64))
    damaged: np.ndarray = field(default_factory=lambda: np.zeros(0, bool))
    dist_range: str | None = None  # the range the distorted video's frames are converted to
    # Said on standard error, one line each: conversions of the files, frames dropped, damage.
    notes: list = field(default_factory=list)

    def worst(self):
        """The index of the frame of the lowest score (of the first metric), or None."""
        values = next(iter(self.scores.values()), None)
        return int(np.argmin(values)) if values is not None and len(values) else None


def ms_ssim_scales_text():
    """MS-SSIM's scales and window (the metrics' defaults) in the words of the notes: '5 scales
    of an 11-tap window'."""
    return f"{len(MS_SSIM_WEIGHTS)} scales of an {WIN_SIZE}-tap window"


def ms_ssim_too_small(width, height):
    """Why MS-SSIM cannot be computed on planes of this size, or None."""
    if min(width, height) >= ms_ssim_min_side():
        return None
    return (f"MS-SSIM n/a: it needs at least {ms_ssim_min_side()} px per side "
            f"({ms_ssim_scales_text()}), the images are {size_text(width, height)}")


def score_planes(x, y, data_range, metrics, threads):
    """{metric: per-plane scores} of two (..., H, W) batches, for the metrics asked for;
    MS-SSIM is left out on planes too small for it.

    Asked for both, MS-SSIM's finest scale gives SSIM: its mean of lum * cs there is SSIM's
    own sum over the same planes, window and constants, so the bits are those of ``ssim``.
    """
    height, width = x.shape[-2:]
    multi = "ms_ssim" in metrics and ms_ssim_too_small(width, height) is None
    out = {}
    if multi and "ssim" in metrics:
        c = ms_ssim(x, y, data_range=data_range, num_threads=threads, return_components=True)
        out["ssim"] = np.asarray(c.mean_l_cs)[..., 0]
        out["ms_ssim"] = np.asarray(c.ms_ssim)
    elif multi:
        out["ms_ssim"] = np.asarray(ms_ssim(x, y, data_range=data_range, num_threads=threads))
    elif "ssim" in metrics:
        out["ssim"] = np.asarray(ssim(x, y, data_range=data_range, num_threads=threads))
    # The samples are finite (they are checked when read), but their squares, or the
    # constants of a tiny data range, may leave the range of the metrics' float32 arithmetic.
    if not all(np.isfinite(v).all() for v in out.values()):
        raise FloatingPointError(data_range)
    return out


def not_a_number(pair, data_range):
    return InputError(pair.dist, (
        f"SSIM against {pair.ref} is not a number: samples above about 1.8e19, or a data "
        f"range ({data_range:g}) so small that c1 and c2 vanish, leave the range of the "
        "metrics' float32 arithmetic"))


def score_images(result, prepared, metrics, threads):
    """Fill in the scores of an image pair."""
    x, y, L = prepared.x, prepared.y, prepared.data_range
    height, width = x.shape[-2:]
    result.width, result.height, result.data_range = width, height, L
    notes = list(prepared.notes)
    if "ms_ssim" in metrics and (small := ms_ssim_too_small(width, height)):
        notes.append(small)
    try:
        scores = score_planes(x, y, L, metrics, threads)
    except FloatingPointError:
        raise not_a_number(result.pair, L) from None
    if prepared.per_channel:
        result.channels = {
            name: {m: (float(scores[m][i]) if m in scores else None) for m in metrics}
            for i, name in enumerate("RGB")
        }
    for m, v in scores.items():
        setattr(result, m, float(np.mean(v)))
    result.note = "; ".join(notes) or None
