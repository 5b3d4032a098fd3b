"""vorlane-ssim: SSIM and MS-SSIM of two images, or of two folders of images paired by name.

The command line of ``vorlane-ssim`` and of ``python -m vorlane.dense.structural``. Images
are read with Pillow. Colour images are compared on their BT.601 luma by default
(``--color y``) or per channel (``--color rgb``); the scores come from
:func:`vorlane.dense.structural.ssim` and :func:`~vorlane.dense.structural.ms_ssim` with
their defaults (Gaussian window of 11 taps, sigma 1.5, "valid" mode).

Rows of the table and of CSV go to standard output as each pair is scored, so that a run
stopped by ``--strict`` or Ctrl-C keeps the rows before the stop; JSON is one document,
written once every pair is done; the plot is written whole or not at all.

Exit status: 0 when every pair was scored, 1 when an input could not be compared (a missing
file, an unreadable image, images of different sizes, ...), 2 for a command-line error, 130
when interrupted.
"""

import argparse
import collections
import csv
import importlib.metadata
import io
import json
import math
import os
import secrets
import sys
import textwrap
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass, field
from pathlib import Path
from typing import NamedTuple

import numpy as np

# BT.601 luma weights of R, G and B: Y = 0.299 R + 0.587 G + 0.114 B, on the scale of the
# samples (0..255 for 8-bit images, 0..65535 for 16-bit ones), full range.
LUMA_WEIGHTS = (0.299, 0.587, 0.114)

# The taps of the SSIM window (the metrics' default).
WIN_SIZE = 11

# A progress bar is drawn for at least this many pairs, when standard error is a terminal.
PROGRESS_MIN_PAIRS = 5

# Up to this many pairs are drawn as labelled bars; more as points over the pair number.
PLOT_MAX_BARS = 60

# Images read ahead, on a thread of their own, while the current pair is scored.
READ_AHEAD = 2

# Up to this many characters of why a pair failed are written into the plot.
PLOT_WHY_CHARS = 100


class SampleType(NamedTuple):
    name: str  # as the messages name it
    data_range: float | None  # None: the range cannot be told from the file


EIGHT_BIT = SampleType("8-bit", 255.0)
SIXTEEN_BIT = SampleType("16-bit", 65535.0)

# Pillow's pixel formats: the format each is converted to before it is compared (None: as it
# is), and the type of its samples.
_MODES = {
    "1": ("L", EIGHT_BIT),
    "L": (None, EIGHT_BIT),
    "LA": ("L", EIGHT_BIT),
    "La": ("L", EIGHT_BIT),
    "P": ("RGB", EIGHT_BIT),
    "PA": ("RGB", EIGHT_BIT),
    "RGB": (None, EIGHT_BIT),
    "RGBA": ("RGB", EIGHT_BIT),
    "RGBa": ("RGB", EIGHT_BIT),
    "RGBX": ("RGB", EIGHT_BIT),
    "CMYK": ("RGB", EIGHT_BIT),
    "YCbCr": ("RGB", EIGHT_BIT),
    "I;16": (None, SIXTEEN_BIT),
    "I;16L": (None, SIXTEEN_BIT),
    "I;16B": (None, SIXTEEN_BIT),
    "I;16N": (None, SIXTEEN_BIT),
    "I": (None, SampleType("32-bit integer", None)),
    "F": (None, SampleType("32-bit floating-point", None)),
}

_COLOR_MODES = {
    "y": "luma (BT.601 Y)",
    "rgb": "R, G and B (mean of the channels)",
}


class InputError(Exception):
    """An input that cannot be compared: the file or folder (or None), and what is wrong. The
    message, "PATH: WHY", is the one line the user sees."""

    def __init__(self, path, why):
        super().__init__(why if path is None else f"{path}: {why}")
        self.why = why


# ---------------------------------------------------------------------------------------------
# Pairing


@dataclass
class Pair:
    ref_name: str
    dist_name: str
    ref: Path | None = None
    dist: Path | None = None
    problem: InputError | None = None  # set when the pair cannot be formed


@dataclass
class Result:
    pair: Pair
    width: int | None = None
    height: int | None = None
    data_range: float | None = None
    ssim: float | None = None
    ms_ssim: float | None = None
    channels: dict | None = None
    note: str | None = None
    error: InputError | None = None


def image_suffixes(image_module):
    """The file name suffixes (lower case) of the formats that Pillow can open."""
    image_module.init()
    opens = image_module.OPEN
    return {ext for ext, fmt in image_module.registered_extensions().items() if fmt in opens}


def folder_images(folder, suffixes, note):
    """The image files of a folder, by name: files whose suffix Pillow opens. Every other
    entry gets a note, but hidden ones, which are passed over as ``ls`` does."""
    try:
        entries = sorted((p for p in folder.iterdir() if not p.name.startswith(".")),
                         key=lambda p: p.name)
    except OSError as e:
        raise InputError(folder, f"cannot list the folder: {_strerror(e)}") from None
    images = []
    for p in entries:
        if p.is_dir():
            note(f"{p}: skipped, a folder (folders inside are not searched)")
        elif not p.is_file():
            note(f"{p}: skipped, not a regular file")
        elif p.suffix.lower() not in suffixes:
            note(f"{p}: skipped, not of an image format that Pillow opens "
                 f"({p.suffix or 'no suffix'})")
        else:
            images.append(p)
    return images


# A distorted image pairs with the reference of the same name before the extension, or with
# the reference whose name it starts with, followed by one of these.
_TAG_SEPARATORS = "_-."


def reference_stems(stem):
    """The reference names a distorted image of this stem may pair with, longest first."""
    yield stem
    for i in range(len(stem) - 1, 0, -1):
        if stem[i] in _TAG_SEPARATORS:
            yield stem[:i]


def _listed(names):
    """'a', 'a and b', 'a, b and c'."""
    return " and ".join(filter(None, (", ".join(names[:-1]), names[-1])))


def pair_folders(ref_dir, dist_dir, suffixes, note):
    """The pairs of two folders; pairs that cannot be formed carry their problem.

    References that share a name before the extension are ambiguous: each is reported, and
    no distorted image pairs with any of them (nor with a shorter name instead).
    """
    refs = folder_images(ref_dir, suffixes, note)
    dists = folder_images(dist_dir, suffixes, note)
    kinds = ", ".join(sorted({".png", ".jpg", ".tif", ".bmp", ".webp"} & suffixes))
    for folder, found in ((ref_dir, refs), (dist_dir, dists)):
        if not found:
            raise InputError(folder, f"no images in this folder (files such as {kinds} ...)")

    by_stem = collections.defaultdict(list)
    for ref in refs:
        by_stem[ref.stem].append(ref)
    pairs = []
    for group in by_stem.values():
        if len(group) == 1:
            continue
        for ref in group:
            others = [r.name for r in group if r is not ref]
            verb = "has" if len(others) == 1 else "have"
            pairs.append(Pair(ref.name, "", ref=ref, problem=InputError(ref, (
                f"not compared, {_listed(others)} in the same folder {verb} the same name "
                "before the extension, so distorted images cannot tell them apart"))))
    used = set()
    for dist in dists:
        stems = list(reference_stems(dist.stem))
        stem = next((s for s in stems if s in by_stem), None)
        if stem is None:
            looked = ", ".join(f"{s}.*" for s in stems)
            pairs.append(Pair("", dist.name, dist=dist, problem=InputError(dist, (
                f"no reference image pairs with it in {ref_dir} (looked for {looked})"))))
            continue
        group = by_stem[stem]
        if len(group) > 1:
            pairs.append(Pair("", dist.name, dist=dist, problem=InputError(dist, (
                f"not compared, its reference is ambiguous: {_listed([r.name for r in group])} "
                f"in {ref_dir} have the same name before the extension"))))
            continue
        used.add(stem)
        pairs.append(Pair(group[0].name, dist.name, ref=group[0], dist=dist))
    for stem, group in by_stem.items():
        if len(group) == 1 and stem not in used:
            pairs.append(Pair(group[0].name, "", ref=group[0], problem=InputError(group[0], (
                f"no distorted image pairs with it in {dist_dir} (looked for "
                f"{stem}.*, {stem}_*, {stem}-*)"))))
    pairs.sort(key=lambda p: (p.ref_name, p.dist_name))
    return pairs


# ---------------------------------------------------------------------------------------------
# Reading


def _strerror(error):
    """An OSError's reason as the middle of a sentence: 'no such file or directory'."""
    why = error.strerror or str(error) or type(error).__name__
    return why.lower() if why[:1].isupper() else why


def _read_error(path, error, image_module):
    if isinstance(error, image_module.UnidentifiedImageError):
        why = "not an image that Pillow can read"
    elif isinstance(error, MemoryError):
        why = "not enough memory"
    elif isinstance(error, OSError) and error.strerror:
        why = _strerror(error)
    else:
        why = str(error) or type(error).__name__
    return InputError(path, f"cannot read the image: {why}")


@dataclass
class ImageFile:
    samples: np.ndarray  # (H, W) for grey images, (H, W, 3) for colour ones
    sample_type: SampleType
    frames: int  # in the file; only the first is read

    @property
    def colour(self):
        return self.samples.ndim == 3


def read_image(path, image_module):
    """The samples of the first frame of an image file, their type, and the frames there are.

    Alpha is dropped; palettes and CMYK become RGB.
    """
    try:
        with image_module.open(path) as im:
            frames = getattr(im, "n_frames", 1)
            im.load()
            if im.mode not in _MODES:
                raise InputError(path, f"cannot compare images of Pillow's pixel format {im.mode}")
            target, sample_type = _MODES[im.mode]
            if target is not None:
                im = im.convert(target)
            samples = np.asarray(im)
    except InputError:
        raise
    except (OSError, ValueError, SyntaxError, EOFError, MemoryError,
            image_module.DecompressionBombError) as e:
        raise _read_error(path, e, image_module) from None
    return ImageFile(samples, sample_type, frames)


def luma(samples):
    """BT.601 Y of (H, W, 3) samples, computed in float64 on their own scale, as float32."""
    r, g, b = (samples[..., i].astype(np.float64) for i in range(3))
    wr, wg, wb = LUMA_WEIGHTS
    return (wr * r + wg * g + wb * b).astype(np.float32)


def _size(a):
    return f"{a.shape[1]}x{a.shape[0]}"


@dataclass
class Prepared:
    x: np.ndarray  # (H, W) or, per channel, (C, H, W)
    y: np.ndarray
    data_range: float
    per_channel: bool
    notes: list = field(default_factory=list)  # about the files, one line each


def prepare(pair, color, data_range, image_module):
    """Read the two images of a pair and check that they can be compared."""
    a = read_image(pair.ref, image_module)
    b = read_image(pair.dist, image_module)
    x, y = a.samples, b.samples
    if x.shape[:2] != y.shape[:2]:
        raise InputError(pair.dist, f"size {_size(y)} differs from the reference {pair.ref}, "
                                    f"{_size(x)} (width x height)")
    # Samples of different types are on different scales: no data range makes them agree.
    if a.sample_type != b.sample_type:
        raise InputError(pair.dist, (
            f"{b.sample_type.name} samples, but the reference {pair.ref} has "
            f"{a.sample_type.name} ones: samples of different types or bit depths are on "
            "different scales, with or without --data-range"))
    notes = []
    for path, image in ((pair.ref, a), (pair.dist, b)):
        if image.samples.dtype.kind == "f":
            bad = image.samples.size - np.count_nonzero(np.isfinite(image.samples))
            if bad:
                raise InputError(path, (
                    f"holds NaN or infinity ({bad} of its {image.samples.size} samples), "
                    "which SSIM cannot compare"))
        if image.frames > 1:
            notes.append(f"{path}: {image.frames} frames, only the first is compared")
    if data_range is None:
        data_range = a.sample_type.data_range
        if data_range is None:
            raise InputError(pair.ref, (
                f"{a.sample_type.name} samples, whose range cannot be told from the file; "
                "pass --data-range"))
    if min(x.shape[:2]) < WIN_SIZE:
        raise InputError(pair.ref,
                         f"{_size(x)} is smaller than the {WIN_SIZE}x{WIN_SIZE} window of SSIM")

    per_channel = color == "rgb" and (a.colour or b.colour)
    if per_channel:
        if a.colour != b.colour:
            grey, colour = (pair.ref, pair.dist) if b.colour else (pair.dist, pair.ref)
            raise InputError(grey, (
                f"grey, but {colour} is colour; --color rgb compares colour with colour "
                "(--color y compares the luma of one with the grey of the other)"))
        x, y = np.moveaxis(x, -1, 0), np.moveaxis(y, -1, 0)
    else:
        if a.colour:
            x = luma(x)
        if b.colour:
            y = luma(y)
    return Prepared(x, y, data_range, per_channel, notes)


# ---------------------------------------------------------------------------------------------
# Scoring


def ms_ssim_scales():
    from ._metrics import MS_SSIM_WEIGHTS

    return len(MS_SSIM_WEIGHTS)


def ms_ssim_min_side():
    """The side MS-SSIM needs: its coarsest scale, the image halved at every further scale,
    must still hold one window."""
    return WIN_SIZE * 2 ** (ms_ssim_scales() - 1)


def score(result, prepared, threads):
    from ._metrics import ms_ssim, ssim

    x, y, L = prepared.x, prepared.y, prepared.data_range
    height, width = x.shape[-2:]
    result.width, result.height, result.data_range = width, height, L
    notes = list(prepared.notes)
    s = ssim(x, y, data_range=L, num_threads=threads)
    if min(height, width) >= ms_ssim_min_side():
        m = ms_ssim(x, y, data_range=L, num_threads=threads)
    else:
        m = None
        notes.append(
            f"MS-SSIM n/a: it needs at least {ms_ssim_min_side()} px per side "
            f"({ms_ssim_scales()} scales of an {WIN_SIZE}-tap window), the images are "
            f"{width}x{height}")
    # The samples are finite (prepare checks), but their squares, or the constants of a tiny
    # data range, may leave the range of the metrics' float32 arithmetic.
    if not (np.isfinite(s).all() and (m is None or np.isfinite(m).all())):
        raise InputError(result.pair.dist, (
            f"SSIM against {result.pair.ref} is not a number: samples above about 1.8e19, or "
            f"a data range ({L:g}) so small that c1 and c2 vanish, leave the range of the "
            "metrics' float32 arithmetic"))
    if prepared.per_channel:
        result.channels = {
            name: {"ssim": float(s[i]), "ms_ssim": None if m is None else float(m[i])}
            for i, name in enumerate("RGB")
        }
        s = float(np.mean(s))
        m = None if m is None else float(np.mean(m))
    result.ssim, result.ms_ssim = s, m
    result.note = "; ".join(notes) or None


# ---------------------------------------------------------------------------------------------
# Output


def summarise(results, color):
    scored = [r for r in results if r.error is None]
    multi = [r for r in scored if r.ms_ssim is not None]

    def stats(rs, key):
        if not rs:
            return None
        worst = min(rs, key=lambda r: getattr(r, key))
        return {
            "mean": float(np.mean([getattr(r, key) for r in rs])),
            "min": getattr(worst, key),
            "worst": {"reference": worst.pair.ref_name, "distorted": worst.pair.dist_name},
            "pairs": len(rs),
        }

    return {
        "color": color,
        "pairs": len(results),
        "scored": len(scored),
        "failed": len(results) - len(scored),
        "ssim": stats(scored, "ssim"),
        "ms_ssim": stats(multi, "ms_ssim"),
    }


def summary_line(summary):
    n = summary["pairs"]
    parts = [f"summary: {n} pair{'s' * (n != 1)} on {_COLOR_MODES[summary['color']]}"]
    if summary["ssim"] is None:
        parts.append("no pair scored")
    for key, label in (("ssim", "SSIM"), ("ms_ssim", "MS-SSIM")):
        st = summary[key]
        if st is None:
            if summary["ssim"] is not None:
                parts.append(f"{label} n/a for every pair")
            continue
        w = st["worst"]
        parts.append(f"{label} mean {st['mean']:.4f} over {st['pairs']} pair"
                     f"{'s' * (st['pairs'] != 1)}, min {st['min']:.4f} ({w['reference']} vs "
                     f"{w['distorted']})")
    if summary["failed"]:
        parts.append(f"{summary['failed']} failed")
    return "; ".join(parts)


def _fmt(v, digits=6):
    if v is None:
        return "n/a"
    return f"{v:.{digits}f}"


# The columns of the table: heading, alignment, the cell of a result, and the width of its
# widest cell, where the names of the pairs do not tell it: a size of up to 9999x9999, an SSIM
# from -1 to 1, an MS-SSIM (its negative terms clamped) from 0 to 1.
TABLE_COLUMNS = (
    ("reference", "<", lambda r: r.pair.ref_name, None),
    ("distorted", "<", lambda r: r.pair.dist_name, None),
    ("size", ">", lambda r: f"{r.width}x{r.height}", len("9999x9999")),
    ("SSIM", ">", lambda r: _fmt(r.ssim), len(_fmt(-1.0))),
    ("MS-SSIM", ">", lambda r: _fmt(r.ms_ssim), len(_fmt(1.0))),
)


class TableOutput:
    """The table: a row as each pair is scored (failed pairs are on standard error), then the
    note about MS-SSIM and the summary line. The columns are sized before the first row, from
    the names of the pairs."""

    def __init__(self, console, pairs):
        self.console = console
        named = [Result(p) for p in pairs if p.problem is None]
        self.widths = [
            max(len(head), max(map(len, map(cell, named)), default=0) if widest is None
                else widest)
            for head, _, cell, widest in TABLE_COLUMNS
        ]
        self.rows = 0

    def _line(self, cells):
        return "  ".join(f"{c:{a}{w}}" for c, (_, a, _, _), w in
                         zip(cells, TABLE_COLUMNS, self.widths)).rstrip()

    def row(self, result):
        if result.error is not None:
            return
        if not self.rows:
            self.console.write(self._line([c[0] for c in TABLE_COLUMNS]), sys.stdout)
        self.rows += 1
        self.console.write(self._line([cell(result) for _, _, cell, _ in TABLE_COLUMNS]),
                           sys.stdout)

    def end(self, results, summary):
        small = sum(r.error is None and r.ms_ssim is None for r in results)
        if small:
            self.console.write(
                f"note: MS-SSIM is n/a for {small} pair{'s' * (small != 1)} whose images are "
                f"smaller than {ms_ssim_min_side()} px on a side ({ms_ssim_scales()} scales "
                f"of an {WIN_SIZE}-tap window)", sys.stdout)
        self.console.write(summary_line(summary), sys.stdout)


CSV_FIELDS = ("reference", "distorted", "width", "height", "ssim", "ms_ssim", "note", "error")


class CsvOutput:
    """CSV: the header at once, a row as each pair is scored or fails (the numbers at full
    precision), and the summary line on standard error at the end."""

    def __init__(self, console, pairs):
        self.console = console
        self._write(CSV_FIELDS)

    def _write(self, cells):
        text = io.StringIO()
        csv.writer(text, lineterminator="").writerow(cells)
        self.console.write(text.getvalue(), sys.stdout)

    def row(self, r):
        self._write([
            r.pair.ref_name, r.pair.dist_name,
            "" if r.width is None else r.width, "" if r.height is None else r.height,
            "" if r.ssim is None else repr(r.ssim), "" if r.ms_ssim is None else repr(r.ms_ssim),
            r.note or "", "" if r.error is None else str(r.error),
        ])

    def end(self, results, summary):
        self.console.write(summary_line(summary), sys.stderr)


class JsonOutput:
    """One JSON document of every pair and the summary, written when every pair is done."""

    def __init__(self, console, pairs):
        self.console = console

    def row(self, result):
        pass

    def end(self, results, summary):
        doc = {
            "color": summary["color"],
            "pairs": [
                {
                    "reference": r.pair.ref_name or None,
                    "distorted": r.pair.dist_name or None,
                    "width": r.width,
                    "height": r.height,
                    "data_range": r.data_range,
                    "ssim": r.ssim,
                    "ms_ssim": r.ms_ssim,
                    "channels": r.channels,
                    "note": r.note,
                    "error": None if r.error is None else str(r.error),
                }
                for r in results
            ],
            "summary": summary,
        }
        self.console.write(json.dumps(doc, indent=2, allow_nan=False), sys.stdout)


OUTPUTS = {"table": TableOutput, "csv": CsvOutput, "json": JsonOutput}


def plot_label(pair, folders):
    if folders:
        return pair.dist_name or pair.ref_name
    return f"{pair.ref_name} vs {pair.dist_name}"


def write_whole(path, write):
    """Call write(file) on a new file beside path, then rename it to path: path is never left
    half written, and an existing file stays as it was if writing fails."""
    part = path.with_name(f".{path.name}.{secrets.token_hex(4)}.part")
    fd = os.open(part, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o666)
    try:
        with os.fdopen(fd, "wb") as f:
            write(f)
        os.replace(part, path)
    except BaseException:
        part.unlink(missing_ok=True)
        raise


def plot_figure(results, summary, folders):
    """Per-pair SSIM and MS-SSIM: labelled bars, failed pairs with why they failed; or, for
    many pairs, points over the pair number."""
    from matplotlib.backends.backend_agg import FigureCanvasAgg
    from matplotlib.figure import Figure

    scored = [r for r in results if r.error is None]
    values = [v for r in scored for v in (r.ssim, r.ms_ssim) if v is not None]
    low = min(0.0, min(values) - 0.05)
    title = f"SSIM and MS-SSIM per image pair, on {_COLOR_MODES[summary['color']]}"

    if len(results) <= PLOT_MAX_BARS:
        n = len(results)
        fig = Figure(figsize=(9, 1.6 + 0.42 * n), layout="constrained")
        FigureCanvasAgg(fig)
        ax = fig.add_subplot()
        h = 0.38
        at = [i for i, r in enumerate(results) if r.error is None]
        ssim_v = np.array([r.ssim for r in scored])
        ms_v = np.array([0.0 if r.ms_ssim is None else r.ms_ssim for r in scored])
        ax.barh(np.array(at) - h / 2, ssim_v, height=h, label="SSIM", color="tab:blue")
        ax.barh(np.array(at) + h / 2, ms_v, height=h, label="MS-SSIM", color="tab:orange")
        for i, r in enumerate(results):
            if r.error is not None:
                why = textwrap.shorten(r.error.why, PLOT_WHY_CHARS, placeholder=" ...")
                ax.text(0.005, i, f"failed: {why}", va="center", fontsize=7, color="tab:red")
                continue
            ax.text(max(r.ssim, 0) + 0.005, i - h / 2, f"{r.ssim:.3f}", va="center",
                    fontsize=7)
            text = "n/a (image too small)" if r.ms_ssim is None else f"{r.ms_ssim:.3f}"
            ax.text((r.ms_ssim or 0) + 0.005, i + h / 2, text, va="center", fontsize=7)
        ax.set_yticks(np.arange(n), [plot_label(r.pair, folders) for r in results], fontsize=8)
        ax.set_ylim(n - 0.5, -0.5)  # the first pair of the table on top
        ax.set_xlim(low, 1.12)
        ax.set_xlabel("score (1 = identical to the reference)")
        ax.set_ylabel("distorted image" if folders else "image pair")
        ax.legend(loc="lower left", bbox_to_anchor=(0, 1.0), ncol=2, frameon=False)
        ax.grid(axis="x", alpha=0.3)
    else:
        fig = Figure(figsize=(10, 5), layout="constrained")
        FigureCanvasAgg(fig)
        ax = fig.add_subplot()
        ssim_v = np.array([r.ssim for r in scored])
        ms_v = np.array([np.nan if r.ms_ssim is None else r.ms_ssim for r in scored])
        pos = np.arange(1, len(scored) + 1)
        ax.plot(pos, ssim_v, "o", ms=3, label="SSIM", color="tab:blue")
        ax.plot(pos, ms_v, "s", ms=3, label="MS-SSIM", color="tab:orange")
        worst = int(np.argmin(ssim_v))
        ax.annotate(plot_label(scored[worst].pair, folders), (pos[worst], ssim_v[worst]),
                    xytext=(5, -12), textcoords="offset points", fontsize=8)
        ax.set_ylim(low, 1.05)
        ax.set_xlabel("scored pair number (the order of the table)")
        ax.set_ylabel("score (1 = identical to the reference)")
        ax.legend(loc="lower left")
        ax.grid(alpha=0.3)
        if summary["failed"]:
            title += (f"\n{summary['failed']} failed pair{'s' * (summary['failed'] != 1)} not "
                      "drawn (the reasons are on standard error)")
    fig.suptitle(title, fontsize=10)
    return fig


def write_plot(path, results, summary, folders):
    fig = plot_figure(results, summary, folders)
    kind = path.suffix.lower().lstrip(".")
    write_whole(path, lambda f: fig.savefig(f, format=kind, dpi=110))


# ---------------------------------------------------------------------------------------------
# The command


def _option(name, text, parse, kind, check):
    """An option's value: its text parsed as ``kind`` by ``parse``, then checked by the metrics'
    own check of the argument, whose refusal becomes the command-line error."""
    try:
        value = parse(text)
    except ValueError:
        raise argparse.ArgumentError(None, f"{name} must be {kind}, got {text!r}.") from None
    try:
        return check(value)
    except ValueError as e:
        raise argparse.ArgumentError(None, str(e)) from None


def data_range_arg(text):
    from ._metrics import _finite

    return _option("--data-range", text, float, "a number",
                   lambda v: _finite(v, "--data-range", positive=True))


def threads_arg(text):
    from ._metrics import _threads

    return _option("--threads", text, int, "an integer", lambda v: _threads(v, "--threads"))


def make_parser(prog=None):
    p = argparse.ArgumentParser(
        prog=prog,
        description=(
            "SSIM and MS-SSIM of two images, or of two folders of images paired by name. A "
            "distorted image NAME.ext pairs with the reference of the same name before the "
            "extension (camera.png with camera.jpg), or with the reference whose name it "
            "starts with followed by '_', '-' or '.' (camera_blur.png with camera.png)."
        ),
        epilog=(
            "Colour images are compared on BT.601 luma, Y = 0.299 R + 0.587 G + 0.114 B on "
            "the scale of the samples (data range 255 for 8 bits, 65535 for 16), unless "
            "--color rgb. MS-SSIM needs images of at least 176 px per side; smaller pairs "
            "get SSIM only. Exit status: 0 when every pair was scored, 1 when an input could "
            "not be compared, 2 for a command-line error, 130 when interrupted."
        ),
    )
    p.add_argument("reference", type=Path, help="the reference image, or a folder of them")
    p.add_argument("distorted", type=Path, help="the distorted image, or a folder of them")
    p.add_argument("--format", choices=tuple(OUTPUTS), default="table",
                   help="output on standard output (default: table)")
    p.add_argument("--color", choices=tuple(_COLOR_MODES), default="y",
                   help="compare colour on BT.601 luma Y (default) or per channel R, G, B, "
                        "averaged")
    p.add_argument("--data-range", type=data_range_arg, metavar="L",
                   help="the range of the samples (default: from the bit depth, 255 or 65535)")
    p.add_argument("--plot", type=Path, metavar="FILE.png",
                   help="draw the scores per pair into this image (matplotlib)")
    p.add_argument("--strict", action="store_true",
                   help="stop at the first pair that cannot be compared")
    p.add_argument("--threads", type=threads_arg, metavar="N",
                   help="threads per metric call, from 1 to the CPUs (default: all of them)")
    p.add_argument("--version", action="version",
                   version=f"%(prog)s {importlib.metadata.version('vorlane')}")
    return p


class _Console:
    """Lines on standard output and standard error, each flushed at once, and written above
    the progress bar while there is one."""

    def __init__(self, prog):
        self.prog = prog
        self.bar = None
        self.noted = set()

    def write(self, line, file):
        if self.bar is not None:
            self.bar.write(line, file=file)
        else:
            print(line, file=file)
        file.flush()

    def report(self, message):
        """One problem, on standard error."""
        self.write(f"{self.prog}: {message}", sys.stderr)

    def note(self, message):
        """A note on standard error, once for each message."""
        if message not in self.noted:
            self.noted.add(message)
            self.report(f"note: {message}")


def _progress_bar(total):
    if total < PROGRESS_MIN_PAIRS or not sys.stderr.isatty():
        return None
    try:
        from tqdm import tqdm
    except ImportError:
        return None
    return tqdm(total=total, file=sys.stderr, unit="pair", desc="pairs", leave=False)


def _check_plot_target(path):
    try:
        from matplotlib.backend_bases import FigureCanvasBase
    except ImportError:
        raise InputError(None, "--plot needs matplotlib, which is not installed "
                               "(pip install 'vorlane[cli]')") from None
    kinds = FigureCanvasBase.get_supported_filetypes()
    suffix = path.suffix.lower().lstrip(".")
    if suffix not in kinds:
        raise InputError(path, f"cannot draw a plot of this file type; use one of "
                               f"{', '.join('.' + k for k in sorted(kinds))}")
    folder = path.parent
    if not folder.is_dir():
        raise InputError(path, f"the folder {folder} does not exist")


def _scored_pairs(pairs, load, threads, console, output, strict):
    """Score every pair in order, reading the next pairs while one is scored, and hand each
    result to ``output`` at once. None when ``strict`` stopped at a pair that failed."""
    results = []
    console.bar = _progress_bar(len(pairs))
    pool = ThreadPoolExecutor(max_workers=1, thread_name_prefix="vorlane-ssim-read")
    ahead = collections.deque()
    todo = iter(pairs)

    def refill():
        while len(ahead) < READ_AHEAD:
            pair = next(todo, None)
            if pair is None:
                return
            ahead.append((pair, None if pair.problem else pool.submit(load, pair)))

    try:
        refill()
        while ahead:
            pair, future = ahead.popleft()
            refill()
            result = Result(pair)
            try:
                if pair.problem:
                    raise pair.problem
                prepared = future.result()
                for note in prepared.notes:
                    console.note(note)
                score(result, prepared, threads)
            except InputError as e:
                result.error = e
                console.report(str(e))
                if strict:
                    return None
            results.append(result)
            output.row(result)
            if console.bar is not None:
                console.bar.update()
    finally:
        # Stopped early (--strict, Ctrl-C): the reads not yet begun are dropped.
        pool.shutdown(cancel_futures=True)
        if console.bar is not None:
            console.bar.close()
            console.bar = None
    return results


def run(args, prog):
    console = _Console(prog)
    try:
        from PIL import Image
    except ImportError:
        console.report("reading images needs Pillow, which is not installed "
                       "(pip install 'vorlane[cli]')")
        return 1

    try:
        if args.plot is not None:
            _check_plot_target(args.plot)
        for path in (args.reference, args.distorted):
            if not path.exists():
                raise InputError(path, "no such file or folder")
        folders = args.reference.is_dir()
        if folders != args.distorted.is_dir():
            kind = ("a folder", "a file")
            raise InputError(None, (
                f"{args.reference} is {kind[not folders]} but {args.distorted} is "
                f"{kind[folders]}: give two image files or two folders"))
        if folders:
            pairs = pair_folders(args.reference, args.distorted, image_suffixes(Image),
                                 console.note)
        else:
            pairs = [Pair(str(args.reference), str(args.distorted), args.reference, args.distorted)]
    except InputError as e:
        console.report(str(e))
        return 1

    if args.strict:
        bad = [p for p in pairs if p.problem]
        if bad:
            for p in bad:
                console.report(str(p.problem))
            return 1

    def load(pair):
        return prepare(pair, args.color, args.data_range, Image)

    output = OUTPUTS[args.format](console, pairs)
    results = _scored_pairs(pairs, load, args.threads, console, output, args.strict)
    if results is None:
        return 1
    summary = summarise(results, args.color)
    output.end(results, summary)

    status = 1 if summary["failed"] else 0
    if args.plot is not None:
        if summary["scored"]:
            try:
                write_plot(args.plot, results, summary, folders)
            except OSError as e:
                console.report(f"{args.plot}: cannot write the plot: {_strerror(e)}")
                status = 1
        else:
            console.report(f"{args.plot}: not written, no pair was scored")
    return status


def main(argv=None, prog=None):
    """Run the tool on ``argv`` (default: the command line); returns the exit status."""
    for stream in (sys.stdout, sys.stderr):
        # File names that are not valid in the terminal's encoding are shown escaped.
        if hasattr(stream, "reconfigure"):
            stream.reconfigure(errors="backslashreplace")
    parser = make_parser(prog)
    args = parser.parse_args(argv)
    try:
        return run(args, parser.prog)
    except KeyboardInterrupt:
        print(f"{parser.prog}: interrupted", file=sys.stderr)
        return 130
    except BrokenPipeError:
        # The reader of standard output has gone (for example `| head`): stop quietly, and
        # keep Python from reporting the same broken pipe again when it flushes at exit.
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        return 1
