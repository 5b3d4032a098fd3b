"""The scores of a pair: SSIM, MS-SSIM and PSNR, as many as asked for, of its planes, the
figures pooled over a video pair's frames, the record that holds them (Comparison), and the
names of the fields they are written as."""

from dataclasses import dataclass, field

import numpy as np

from ...fidelity import mean_squared_errors, psnr_of_mse
from .._metrics import MS_SSIM_WEIGHTS, WIN_SIZE, ms_ssim, ms_ssim_min_side, ssim
from .errors import InputError
from .images import size_text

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


@dataclass(frozen=True)
class Settings:
    """How pairs are scored, as the command's options of the same names say."""

    color: str = "y"
    metrics: tuple = ("ssim",)
    data_range: float | None = None
    pool: str = "mean"
    pair_by: str | None = None
    shortest: bool = False
    strict: bool = False  # damage fails a pair


def _no_frames(dtype=np.float64):
    return field(default_factory=lambda: np.zeros(0, dtype))


@dataclass
class Comparison:
    """The scores of a reference and a distorted file, as :func:`video.compare` returns them
    and as the command writes them: a video pair's frames, or an image pair as one frame.

    ``scores`` holds per metric computed a float64 array over the frames scored (PSNR in dB);
    ``planes`` the same per plane ({"Y": {...}, "U": ..., "V": ...} with ``color="yuv"``, R,
    G and B with ``"rgb"``), None where the pair is compared on one plane. ``pooled`` gives
    per metric its figures over the frames ({pool: value}, POOLS), and ``ssim``, ``ms_ssim``
    and ``psnr`` the headline of each, the ``pool`` figure (None: not computed); ``channels``
    the headline per plane. A pair that failed has ``error`` set (an InputError, the line the
    command writes), with the figures of the frames scored before the failure, if any.
    """

    reference: object = None  # the paths, as given (None: no file of this side)
    distorted: object = None
    # How the reports name the two: the paths, or in a folder pairing the names in each.
    reference_name: str = ""
    distorted_name: str = ""
    video: bool = False  # frames of two videos were paired (their figures are per frame)
    width: int | None = None
    height: int | None = None
    data_range: float | None = None
    frames: int = 0  # scored
    scores: dict = field(default_factory=dict)
    planes: dict | None = None
    # Per frame, its presentation time (seconds from the first reference frame), the index of
    # the distorted frame it met, and whether either came damaged.
    times: np.ndarray = _no_frames()
    distorted_frames: np.ndarray = _no_frames(np.int64)
    damaged: np.ndarray = _no_frames(bool)
    pool: str = "mean"  # the pooled figure the headlines are (an image pair: its scores)
    pooled: dict | None = None
    ssim: float | None = None
    ms_ssim: float | None = None
    psnr: float | None = None
    channels: dict | None = None  # per plane, {metric: headline}
    # The mean squared errors PSNR is of, per frame: {"All": merged, plane: ...} (the planes
    # of a pair of several), as --format ffmpeg prints them.
    mse: dict | None = None
    distorted_range: str | None = None  # the range the distorted video is converted to
    # What the command says on standard error, one line each: conversions of the files,
    # frames dropped, damage; and the metrics asked for but not computed, {metric: why}.
    notes: list = field(default_factory=list)
    not_scored: dict = field(default_factory=dict)
    error: InputError | None = None

    @property
    def note(self):
        """The notes and why metrics were not computed, as one text, or None."""
        return "; ".join([*self.notes, *self.not_scored.values()]) or None

    def worst(self):
        """The index of the frame of the lowest score (of the first metric), or None."""
        values = next(iter(self.scores.values()), None)
        return int(np.argmin(values)) if values is not None and len(values) else None


def record_of(pair, error=None):
    """The record of a pair, before it is scored (or of one that failed with ``error``)."""
    return Comparison(pair.ref, pair.dist, pair.ref_name, pair.dist_name, error=error)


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


def not_a_number(result, data_range):
    return InputError(result.distorted, (
        f"SSIM against {result.reference} is not a number: samples above about 1.8e19, or a data "
        f"range ({data_range:g}) so small that c1 and c2 vanish, leave the range of the "
        "metrics' float32 arithmetic"))


def score_images(result, prepared, metrics, threads):
    """Fill in the scores of an image pair: one frame, whose pooled figures are its scores."""
    x, y, L = prepared.x, prepared.y, prepared.data_range
    height, width = x.shape[-2:]
    result.width, result.height, result.data_range = width, height, L
    result.notes = list(prepared.notes)
    if "ms_ssim" in metrics and (small := ms_ssim_too_small(width, height)):
        result.not_scored["ms_ssim"] = small
    try:
        scores = score_planes(x, y, L, metrics, threads)
    except FloatingPointError:
        raise not_a_number(result, L) from None
    result.frames = 1
    result.times, result.distorted_frames = np.zeros(1), np.zeros(1, np.int64)
    result.damaged = np.zeros(1, bool)
    if prepared.per_channel:
        result.planes = {name: {m: np.array([in_units(m, v[i], L)], np.float64)
                                for m, v in scores.items()} for i, name in enumerate("RGB")}
        result.channels = {c: {m: (float(s[m][0]) if m in s else None) for m in metrics}
                           for c, s in result.planes.items()}
    if "psnr" in scores:
        errors = np.atleast_1d(scores["psnr"])
        result.mse = {"All": np.array([np.mean(errors)])}
        if prepared.per_channel:
            result.mse.update({c: errors[i:i + 1] for i, c in enumerate("RGB")})
    result.scores = {m: np.array([in_units(m, np.mean(v), L)], np.float64)
                     for m, v in scores.items()}
    result.pooled = {m: pooled(v) for m, v in result.scores.items()}
    for m, v in result.scores.items():
        setattr(result, m, float(v[0]))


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


def pool_frames(result, metrics, pool):
    """Fill in a pair's pooled figures from its frames scored, and its headline scores,
    overall and per plane, as the ``pool`` figure of them."""
    result.pool = pool
    result.pooled = {m: pooled(v) for m, v in result.scores.items()}
    for m, figures in result.pooled.items():
        setattr(result, m, figures[pool])
    if result.planes is not None:
        result.channels = {c: {m: pooled(s[m])[pool] if m in s else None for m in metrics}
                           for c, s in result.planes.items()}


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
