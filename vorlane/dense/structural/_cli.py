"""vorlane-ssim: SSIM and MS-SSIM of two images, or of two folders of images paired by name.

The command line of ``vorlane-ssim`` and of ``python -m vorlane.dense.structural``. Images
are read with Pillow. Colour images are compared on their BT.601 luma by default
(``--color y``) or per channel (``--color rgb``); the scores come from
:func:`vorlane.dense.structural.ssim` and :func:`~vorlane.dense.structural.ms_ssim` with
their defaults (Gaussian window of 11 taps, sigma 1.5, "valid" mode).

Exit status: 0 when every pair was scored, 1 when an input could not be compared (a missing
file, an unreadable image, images of different sizes, ...), 2 for a command-line error.
"""

import argparse
import collections
import csv
import json
import math
import os
import sys
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass
from pathlib import Path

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

# Pillow's pixel formats: the format each is converted to before it is compared, and the bits
# per sample, from which the data range follows (None: the range cannot be told from the file).
_MODES = {
    "1": ("L", 8),
    "L": (None, 8),
    "LA": ("L", 8),
    "La": ("L", 8),
    "P": ("RGB", 8),
    "PA": ("RGB", 8),
    "RGB": (None, 8),
    "RGBA": ("RGB", 8),
    "RGBa": ("RGB", 8),
    "RGBX": ("RGB", 8),
    "CMYK": ("RGB", 8),
    "YCbCr": ("RGB", 8),
    "I;16": (None, 16),
    "I;16L": (None, 16),
    "I;16B": (None, 16),
    "I;16N": (None, 16),
    "I": (None, None),
    "F": (None, None),
}
_UNTOLD_RANGE = {
    "I": "32-bit integer samples",
    "F": "32-bit floating-point samples",
}

_COLOR_MODES = {
    "y": "luma (BT.601 Y)",
    "rgb": "R, G and B (mean of the channels)",
}


class InputError(Exception):
    """An input that cannot be compared; its message is the one line the user sees."""


# ---------------------------------------------------------------------------------------------
# Pairing


@dataclass
class Pair:
    ref_name: str
    dist_name: str
    ref: Path | None = None
    dist: Path | None = None
    problem: str | None = None  # set when the pair cannot be formed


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
    error: str | None = None


def image_suffixes(image_module):
    """The file name suffixes (lower case) of the formats that Pillow can open."""
    image_module.init()
    opens = image_module.OPEN
    return {ext for ext, fmt in image_module.registered_extensions().items() if fmt in opens}


def folder_images(folder, suffixes):
    """The image files of a folder, by name: files whose suffix Pillow opens, not hidden ones."""
    return sorted(
        (p for p in folder.iterdir()
         if p.suffix.lower() in suffixes and not p.name.startswith(".") and p.is_file()),
        key=lambda p: p.name,
    )


# A distorted image pairs with the reference of the same name before the extension, or with
# the reference whose name it starts with, followed by one of these.
_TAG_SEPARATORS = "_-."


def reference_stems(stem):
    """The reference names a distorted image of this stem may pair with, longest first."""
    yield stem
    for i in range(len(stem) - 1, 0, -1):
        if stem[i] in _TAG_SEPARATORS:
            yield stem[:i]


def pair_folders(ref_dir, dist_dir, suffixes):
    """The pairs of two folders; pairs that cannot be formed carry their problem."""
    refs = folder_images(ref_dir, suffixes)
    dists = folder_images(dist_dir, suffixes)
    kinds = ", ".join(sorted({".png", ".jpg", ".tif", ".bmp", ".webp"} & suffixes))
    for folder, found in ((ref_dir, refs), (dist_dir, dists)):
        if not found:
            raise InputError(f"{folder}: no images in this folder (files such as {kinds} ...)")

    by_stem = {}
    pairs = []
    for ref in refs:
        first = by_stem.setdefault(ref.stem, ref)
        if first is not ref:
            pairs.append(Pair(ref.name, "", ref=ref, problem=(
                f"{ref}: skipped, {first.name} in the same folder has the same name before "
                "the extension, so distorted images cannot tell the two apart")))
    used = set()
    for dist in dists:
        stems = list(reference_stems(dist.stem))
        ref = next((by_stem[s] for s in stems if s in by_stem), None)
        if ref is None:
            looked = ", ".join(f"{s}.*" for s in stems)
            pairs.append(Pair("", dist.name, dist=dist, problem=(
                f"{dist}: no reference image pairs with it in {ref_dir} (looked for {looked})")))
            continue
        used.add(ref)
        pairs.append(Pair(ref.name, dist.name, ref=ref, dist=dist))
    for ref in by_stem.values():
        if ref not in used:
            s = ref.stem
            pairs.append(Pair(ref.name, "", ref=ref, problem=(
                f"{ref}: no distorted image pairs with it in {dist_dir} (looked for "
                f"{s}.*, {s}_*, {s}-*)")))
    pairs.sort(key=lambda p: (p.ref_name, p.dist_name))
    return pairs


# ---------------------------------------------------------------------------------------------
# Reading


def _read_error(path, error, image_module):
    if isinstance(error, image_module.UnidentifiedImageError):
        why = "not an image that Pillow can read"
    elif isinstance(error, OSError) and error.strerror:
        why = error.strerror.lower() if error.strerror[:1].isupper() else error.strerror
    else:
        why = str(error) or type(error).__name__
    return InputError(f"{path}: cannot read the image: {why}")


def read_image(path, image_module):
    """The samples of an image file: (array, bits, whether colour).

    ``bits`` is the number of bits per sample (8 or 16) or, when the file does not tell the
    range of its samples, a description of them for the message that asks for one.

    The array is (H, W) for grey images and (H, W, 3) for colour ones (alpha is dropped,
    palettes and CMYK become RGB); only the first frame of a multi-frame file is read.
    """
    try:
        with image_module.open(path) as im:
            im.load()
            if im.mode not in _MODES:
                raise InputError(
                    f"{path}: cannot compare images of Pillow's pixel format {im.mode}")
            target, bits = _MODES[im.mode]
            if target is not None:
                im = im.convert(target)
            samples = np.asarray(im)
    except InputError:
        raise
    except (OSError, ValueError, SyntaxError, EOFError, image_module.DecompressionBombError) as e:
        raise _read_error(path, e, image_module) from None
    if bits is None:
        bits = _UNTOLD_RANGE[im.mode]
    return samples, bits, samples.ndim == 3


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


def prepare(pair, color, data_range, image_module):
    """Read the two images of a pair and check that they can be compared."""
    x, bits_x, colour_x = read_image(pair.ref, image_module)
    y, bits_y, colour_y = read_image(pair.dist, image_module)
    if x.shape[:2] != y.shape[:2]:
        raise InputError(
            f"{pair.dist}: size {_size(y)} differs from the reference {pair.ref}, {_size(x)} "
            "(width x height)")
    if data_range is None:
        for path, bits in ((pair.ref, bits_x), (pair.dist, bits_y)):
            if isinstance(bits, str):
                raise InputError(
                    f"{path}: {bits}, whose range cannot be told from the file; pass --data-range")
    if isinstance(bits_x, int) and isinstance(bits_y, int) and bits_x != bits_y:
        raise InputError(
            f"{pair.dist}: {bits_y}-bit samples, but the reference {pair.ref} has "
            f"{bits_x}-bit ones")
    side = min(x.shape[:2])
    if side < WIN_SIZE:
        raise InputError(
            f"{pair.ref}: {_size(x)} is smaller than the {WIN_SIZE}x{WIN_SIZE} window of SSIM")
    if data_range is None:
        data_range = float(2**bits_x - 1)

    per_channel = color == "rgb" and (colour_x or colour_y)
    if per_channel:
        if colour_x != colour_y:
            grey, colour = (pair.ref, pair.dist) if colour_y else (pair.dist, pair.ref)
            raise InputError(
                f"{grey}: grey, but {colour} is colour; --color rgb compares colour with "
                "colour (--color y compares the luma of one with the grey of the other)")
        x, y = np.moveaxis(x, -1, 0), np.moveaxis(y, -1, 0)
    else:
        if colour_x:
            x = luma(x)
        if colour_y:
            y = luma(y)
    return Prepared(x, y, data_range, per_channel)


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
    s = ssim(x, y, data_range=L, num_threads=threads)
    if min(height, width) >= ms_ssim_min_side():
        m = ms_ssim(x, y, data_range=L, num_threads=threads)
    else:
        m = None
        result.note = (
            f"MS-SSIM n/a: it needs at least {ms_ssim_min_side()} px per side "
            f"({ms_ssim_scales()} scales of an {WIN_SIZE}-tap window), the images are "
            f"{width}x{height}")
    if not math.isfinite(float(np.mean(s))):
        result.note = "SSIM is not a number: the images hold NaN or infinite samples"
    if prepared.per_channel:
        result.channels = {
            name: {"ssim": float(s[i]), "ms_ssim": None if m is None else float(m[i])}
            for i, name in enumerate("RGB")
        }
        s = float(np.mean(s))
        m = None if m is None else float(np.mean(m))
    result.ssim, result.ms_ssim = s, m


# ---------------------------------------------------------------------------------------------
# Output


def _finite_or_none(v):
    return v if v is not None and math.isfinite(v) else None


def summarise(results, color):
    scored = [r for r in results if r.error is None and _finite_or_none(r.ssim) is not None]
    multi = [r for r in scored if _finite_or_none(r.ms_ssim) is not None]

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
        "failed": sum(r.error is not None for r in results),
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


def write_table(out, results, summary):
    rows = [r for r in results if r.error is None]
    head = ("reference", "distorted", "size", "SSIM", "MS-SSIM")
    cells = [(r.pair.ref_name, r.pair.dist_name, f"{r.width}x{r.height}", _fmt(r.ssim),
              _fmt(r.ms_ssim)) for r in rows]
    widths = [max(len(c) for c in col) for col in zip(head, *cells)]
    align = ("<", "<", ">", ">", ">")

    def line(row):
        return "  ".join(f"{c:{a}{w}}" for c, a, w in zip(row, align, widths)).rstrip()

    if rows:
        print(line(head), file=out)
        for row in cells:
            print(line(row), file=out)
    small = sum(r.ms_ssim is None and r.note is not None for r in rows)
    if small:
        print(f"note: MS-SSIM is n/a for {small} pair{'s' * (small != 1)} whose images are "
              f"smaller than {ms_ssim_min_side()} px on a side ({ms_ssim_scales()} scales of "
              f"an {WIN_SIZE}-tap window)", file=out)
    print(summary_line(summary), file=out)


CSV_FIELDS = ("reference", "distorted", "width", "height", "ssim", "ms_ssim", "note", "error")


def write_csv(out, results):
    w = csv.writer(out, lineterminator="\n")
    w.writerow(CSV_FIELDS)
    for r in results:
        w.writerow([
            r.pair.ref_name, r.pair.dist_name,
            "" if r.width is None else r.width, "" if r.height is None else r.height,
            "" if r.ssim is None else repr(r.ssim), "" if r.ms_ssim is None else repr(r.ms_ssim),
            r.note or "", r.error or "",
        ])


def write_json(out, results, summary):
    def number(v):
        return _finite_or_none(v)

    doc = {
        "color": summary["color"],
        "pairs": [
            {
                "reference": r.pair.ref_name or None,
                "distorted": r.pair.dist_name or None,
                "width": r.width,
                "height": r.height,
                "data_range": r.data_range,
                "ssim": number(r.ssim),
                "ms_ssim": number(r.ms_ssim),
                "channels": r.channels and {
                    c: {k: number(v) for k, v in d.items()} for c, d in r.channels.items()
                },
                "note": r.note,
                "error": r.error,
            }
            for r in results
        ],
        "summary": summary,
    }
    json.dump(doc, out, indent=2, allow_nan=False)
    out.write("\n")


def plot_label(pair, folders):
    return pair.dist_name if folders else f"{pair.ref_name} vs {pair.dist_name}"


def write_plot(path, results, summary, folders):
    """Per-pair SSIM and MS-SSIM: labelled bars, or points over the pair number for many."""
    from matplotlib.backends.backend_agg import FigureCanvasAgg
    from matplotlib.figure import Figure

    rows = [r for r in results if r.error is None]
    n = len(rows)
    ssim_v = np.array([r.ssim for r in rows], dtype=np.float64)
    ms_v = np.array([np.nan if r.ms_ssim is None else r.ms_ssim for r in rows])
    low = min(0.0, float(np.nanmin(np.concatenate([ssim_v, ms_v]))) - 0.05)
    title = f"SSIM and MS-SSIM per image pair, on {_COLOR_MODES[summary['color']]}"

    if n <= PLOT_MAX_BARS:
        fig = Figure(figsize=(9, 1.6 + 0.42 * n), layout="constrained")
        FigureCanvasAgg(fig)
        ax = fig.add_subplot()
        pos = np.arange(n)
        h = 0.38
        ax.barh(pos - h / 2, ssim_v, height=h, label="SSIM", color="tab:blue")
        ax.barh(pos + h / 2, np.nan_to_num(ms_v, nan=0.0), height=h, label="MS-SSIM",
                color="tab:orange")
        for i in range(n):
            ax.text(max(ssim_v[i], 0) + 0.005, pos[i] - h / 2, f"{ssim_v[i]:.3f}", va="center",
                    fontsize=7)
            text = "n/a (image too small)" if np.isnan(ms_v[i]) else f"{ms_v[i]:.3f}"
            ax.text(max(np.nan_to_num(ms_v[i]), 0) + 0.005, pos[i] + h / 2, text,
                    va="center", fontsize=7)
        ax.set_yticks(pos, [plot_label(r.pair, folders) for r in rows], fontsize=8)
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
        pos = np.arange(1, n + 1)
        ax.plot(pos, ssim_v, "o", ms=3, label="SSIM", color="tab:blue")
        ax.plot(pos, ms_v, "s", ms=3, label="MS-SSIM", color="tab:orange")
        worst = int(np.argmin(ssim_v))
        ax.annotate(plot_label(rows[worst].pair, folders), (pos[worst], ssim_v[worst]),
                    xytext=(5, -12), textcoords="offset points", fontsize=8)
        ax.set_ylim(low, 1.05)
        ax.set_xlabel("pair number (the order of the table)")
        ax.set_ylabel("score (1 = identical to the reference)")
        ax.legend(loc="lower left")
        ax.grid(alpha=0.3)
    fig.suptitle(title, fontsize=10)
    fig.savefig(path, dpi=110)


# ---------------------------------------------------------------------------------------------
# The command


def _data_range_arg(text):
    try:
        v = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a number: {text!r}") from None
    if not (math.isfinite(v) and v > 0):
        raise argparse.ArgumentTypeError(f"must be a finite positive number, got {text}")
    return v


def _threads_arg(text):
    try:
        v = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not an integer: {text!r}") from None
    if v < 1:
        raise argparse.ArgumentTypeError(f"must be at least 1, got {v}")
    return v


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
            "not be compared, 2 for a command-line error."
        ),
    )
    p.add_argument("reference", type=Path, help="the reference image, or a folder of them")
    p.add_argument("distorted", type=Path, help="the distorted image, or a folder of them")
    p.add_argument("--format", choices=("table", "csv", "json"), default="table",
                   help="output on standard output (default: table)")
    p.add_argument("--color", choices=tuple(_COLOR_MODES), default="y",
                   help="compare colour on BT.601 luma Y (default) or per channel R, G, B, "
                        "averaged")
    p.add_argument("--data-range", type=_data_range_arg, metavar="L",
                   help="the range of the samples (default: from the bit depth, 255 or 65535)")
    p.add_argument("--plot", type=Path, metavar="FILE.png",
                   help="draw the scores per pair into this image (matplotlib)")
    p.add_argument("--strict", action="store_true",
                   help="stop at the first pair that cannot be compared")
    p.add_argument("--threads", type=_threads_arg, metavar="N",
                   help="threads per metric call (default: all cores)")
    return p


class _Reporter:
    """One line per problem on standard error, above the progress bar when there is one."""

    def __init__(self, prog):
        self.prog = prog
        self.bar = None

    def __call__(self, message):
        line = f"{self.prog}: {message}"
        if self.bar is not None:
            self.bar.write(line, file=sys.stderr)
        else:
            print(line, file=sys.stderr, flush=True)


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
        raise InputError("--plot needs matplotlib, which is not installed "
                         "(pip install 'vorlane[cli]')") from None
    kinds = FigureCanvasBase.get_supported_filetypes()
    suffix = path.suffix.lower().lstrip(".")
    if suffix not in kinds:
        raise InputError(f"{path}: cannot draw a plot of this file type; use one of "
                         f"{', '.join('.' + k for k in sorted(kinds))}")
    folder = path.parent
    if not folder.is_dir():
        raise InputError(f"{path}: the folder {folder} does not exist")


def _scored_pairs(pairs, color, data_range, threads, image_module, report, strict):
    """Score every pair in order, reading the next pairs while one is scored."""
    results = []
    bar = _progress_bar(len(pairs))
    report.bar = bar

    def load(pair):
        return prepare(pair, color, data_range, image_module)

    with ThreadPoolExecutor(max_workers=1, thread_name_prefix="vorlane-ssim-read") as pool:
        ahead = collections.deque()
        todo = iter(pairs)

        def refill():
            while len(ahead) < READ_AHEAD:
                pair = next(todo, None)
                if pair is None:
                    return
                ahead.append((pair, None if pair.problem else pool.submit(load, pair)))

        refill()
        try:
            while ahead:
                pair, future = ahead.popleft()
                refill()
                result = Result(pair)
                try:
                    if pair.problem:
                        raise InputError(pair.problem)
                    score(result, future.result(), threads)
                except InputError as e:
                    result.error = str(e)
                    report(result.error)
                    if strict:
                        for _, f in ahead:
                            if f is not None:
                                f.cancel()
                        return None
                results.append(result)
                if bar is not None:
                    bar.update()
        finally:
            if bar is not None:
                bar.close()
            report.bar = None
    return results


def run(args, prog):
    report = _Reporter(prog)
    try:
        from PIL import Image
    except ImportError:
        report("reading images needs Pillow, which is not installed (pip install 'vorlane[cli]')")
        return 1

    try:
        if args.plot is not None:
            _check_plot_target(args.plot)
        for path in (args.reference, args.distorted):
            if not path.exists():
                raise InputError(f"{path}: no such file or folder")
        folders = args.reference.is_dir()
        if folders != args.distorted.is_dir():
            kind = ("a folder", "a file")
            raise InputError(
                f"{args.reference} is {kind[not folders]} but {args.distorted} is "
                f"{kind[folders]}: give two image files or two folders")
        if folders:
            pairs = pair_folders(args.reference, args.distorted, image_suffixes(Image))
        else:
            pairs = [Pair(str(args.reference), str(args.distorted), args.reference, args.distorted)]
    except InputError as e:
        report(str(e))
        return 1

    if args.strict:
        bad = [p for p in pairs if p.problem]
        if bad:
            for p in bad:
                report(p.problem)
            return 1
    results = _scored_pairs(pairs, args.color, args.data_range, args.threads, Image, report,
                            args.strict)
    if results is None:
        return 1

    summary = summarise(results, args.color)
    if args.format == "table":
        write_table(sys.stdout, results, summary)
    elif args.format == "csv":
        write_csv(sys.stdout, results)
        print(summary_line(summary), file=sys.stderr)
    else:
        write_json(sys.stdout, results, summary)
    sys.stdout.flush()

    status = 1 if summary["failed"] else 0
    if args.plot is not None:
        if summary["scored"]:
            try:
                write_plot(args.plot, results, summary, folders)
            except OSError as e:
                report(f"{args.plot}: cannot write the plot: {e.strerror or e}")
                status = 1
        else:
            report(f"{args.plot}: not written, no pair was scored")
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
