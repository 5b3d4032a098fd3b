"""The scores of a pair: SSIM, MS-SSIM and PSNR, as many as asked for, of its planes, the
figures pooled over a video pair's frames, and the names of the fields they are written as."""

from dataclasses import dataclass, field

import numpy as np

from ...fidelity import mean_squared_errors, psnr_of_mse
from .._metrics import MS_SSIM_WEIGHTS, WIN_SIZE, ms_ssim, ms_ssim_min_side, ssim
from .errors import InputError
from .images import size_text
from .pairing import Pair

# The metrics the command computes, as the options and the columns of CSV and JSON name
# them, and as the table and the messages do.
METRICS = {"ssim": "SSIM", "ms_ssim": "MS-SSIM", "psnr": "PSNR"}

# The structural metrics: given in dB too, -10 log10(1 - score), as the field NAME_db, and
# drawn by --plot, on their scale from -1 to 1.
STRUCTURAL = ("ssim", "ms_ssim")

# The planes of --color that have fields of their own (NAME_y, NAME_u, ...); --color y has one.
PLANE_FIELDS = {"yuv": "YUV", "rgb": "RGB"}

# The figures of a video pair's frames pooled (--pool picks the pair's headline among them):
# the percentiles are NumPy's default (linear) ones.
PERCENTILES = (1, 5, 10, 25)
POOLS = ("mean", "harmonic_mean", "min", "max", *(f"p{q}" for q in PERCENTILES))


@dataclass
class Result:
    pair: Pair
    width: int | None = None
    height: int | None = None
    data_range: float | None = None
    ssim: float | None = None  # of an image pair; of a video pair, the mean over its frames
    ms_ssim: float | None = None
    psnr: float | None = None
    channels: dict | None = None  # per plane, {metric: score}, pooled as the headline is
    pooled: dict | None = None  # per metric, {pool: figure} over the frames (one, of images)
    # The mean squared errors PSNR is of, per frame: {"All": merged, plane: ...} (the planes
    # of a pair of several), as --format ffmpeg prints them.
    mse: dict | None = None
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
    # Per frame, its number in the reference file, its presentation time there (seconds from
    # the file's first frame), the number of the distorted frame it met, and whether either
    # came damaged.
    ref_frames: np.ndarray = field(default_factory=lambda: np.zeros(0, np.int64))
    times: np.ndarray = field(default_factory=lambda: np.zeros(0))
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
    MS-SSIM is left out on planes too small for it. PSNR's are the planes' mean squared
    errors, which planes merge by before :func:`in_units` gives their PSNR.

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
    if "psnr" in metrics:
        out["psnr"] = mean_squared_errors(x, y)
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
            name: {m: (float(in_units(m, scores[m][i], L)) if m in scores else None)
                   for m in metrics}
            for i, name in enumerate("RGB")
        }
    if "psnr" in scores:
        errors = np.atleast_1d(scores["psnr"])
        result.mse = {"All": np.array([np.mean(errors)])}
        if prepared.per_channel:
            result.mse.update({c: errors[i:i + 1] for i, c in enumerate("RGB")})
    # One frame: every pooled figure is the score itself.
    result.pooled = {}
    for m, v in scores.items():
        score = float(in_units(m, np.mean(v), L))
        setattr(result, m, score)
        result.pooled[m] = dict.fromkeys(POOLS, score)
    result.note = "; ".join(notes) or None


def in_units(metric, value, data_range):
    """A score of :func:`score_planes` (or a merge of planes' scores) as it is reported:
    PSNR in dB from its mean squared error, the others as they are."""
    return psnr_of_mse(value, data_range) if metric == "psnr" else value


def decibels(score):
    """-10 log10(1 - score): a structural score in dB, inf for a score of 1."""
    if score is None:
        return None
    with np.errstate(divide="ignore"):
        return float(-10.0 * np.log10(1.0 - score))


def _percentile(ordered, q):
    """NumPy's default (linear) q-th percentile of sorted scores, where an infinite score
    (PSNR, or dB, of identical planes) on or past it makes it infinite, or, met exactly,
    itself: NumPy's interpolation gives NaN there (inf - inf, inf * 0)."""
    if np.isinf(ordered[-1]):
        at = (len(ordered) - 1) * q / 100
        low = int(at)
        if at == low:
            return float(ordered[low])
        if np.isinf(ordered[low + 1]):
            return float("inf")
    return float(np.percentile(ordered, q))


def pooled(values):
    """{pool: figure} of a video pair's per-frame scores (POOLS): the harmonic mean as libvmaf
    defines it, n / sum(1 / (s + 1)) - 1. One frame pools to its own score (the formula's
    roundings would move its last bits)."""
    v = np.asarray(values, np.float64)
    if len(v) == 1:
        return dict.fromkeys(POOLS, float(v[0]))
    ordered = np.sort(v)
    with np.errstate(divide="ignore"):
        harmonic = len(v) / np.sum(1.0 / (v + 1.0)) - 1.0
    return {"mean": float(np.mean(v)), "harmonic_mean": float(harmonic),
            "min": float(ordered[0]), "max": float(ordered[-1]),
            **{f"p{q}": _percentile(ordered, q) for q in PERCENTILES}}


def pool_video(result, metrics, pool):
    """Fill in a video pair's pooled figures from its frames scored, and its headline scores,
    overall and per plane, as the ``pool`` figure of them."""
    video = result.video
    result.pooled = {m: pooled(v) for m, v in video.scores.items()}
    for m, figures in result.pooled.items():
        setattr(result, m, figures[pool])
    if video.channels is not None:
        result.channels = {c: {m: pooled(s[m])[pool] if m in s else None for m in metrics}
                           for c, s in video.channels.items()}


def score_fields(metrics, color):
    """The names of a pair's or a frame's score fields in CSV and JSON, in their order: the
    metrics asked for, then the structural ones in dB, then each metric's per plane."""
    planes = PLANE_FIELDS.get(color, "")
    return [*metrics, *(f"{m}_db" for m in metrics if m in STRUCTURAL),
            *(f"{m}_{c.lower()}" for m in metrics for c in planes)]


def field_values(scores, channels, metrics, color):
    """{field: value or None} of :func:`score_fields`, from the scores {metric: score} and the
    planes' {plane: {metric: score}} (None: no planes of their own)."""
    out = {m: scores.get(m) for m in metrics}
    out.update({f"{m}_db": decibels(out[m]) for m in metrics if m in STRUCTURAL})
    for m in metrics:
        for c in PLANE_FIELDS.get(color, ""):
            out[f"{m}_{c.lower()}"] = None if channels is None else channels[c].get(m)
    return out
