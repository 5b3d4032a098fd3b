"""The output shapes of other tools: the stats-file and summary lines of ffmpeg's ssim and
psnr filters (--format ffmpeg), and libvmaf's JSON, XML and CSV (--format vmaf-json, ...).
Each pair is written as it is scored; a run of several pairs starts each pair with the line
``# REFERENCE vs DISTORTED``, which a script splits on."""

import csv
import importlib.metadata
import io
import json
import math
import sys
import time
from xml.sax.saxutils import quoteattr

import numpy as np

from ...fidelity import psnr_of_mse
from .reports import shown_doc, summary_line
from .scoring import decibels, pooled

# libvmaf's names of the metrics, and of PSNR's planes (libvmaf has none for R, G and B:
# those are named as its own are).
VMAF_NAMES = {"ssim": "float_ssim", "ms_ssim": "float_ms_ssim"}
VMAF_PSNR_PLANES = {"Y": "psnr_y", "U": "psnr_cb", "V": "psnr_cr",
                    "R": "psnr_r", "G": "psnr_g", "B": "psnr_b"}
VMAF_POOLS = ("min", "max", "mean", "harmonic_mean")


def frame_scores(r):
    """The per-frame scores of a result: {metric: array} and {plane: {metric: array}} (None:
    the pair has no planes of its own); an image pair is one frame."""
    return r.scores, r.planes


def plane_scores(r, metric):
    """{plane letter: per-frame scores} of a metric: the pair's planes, or the score itself
    as Y where the pair has one plane (luma, or a grey image)."""
    scores, planes = frame_scores(r)
    if planes is None:
        return {"Y": scores[metric]}
    return {c: s[metric] for c, s in planes.items()}


def ffmpeg_ssim_lines(r):
    """ffmpeg's ssim filter: a stats line per frame (from n:1), then its summary line, each
    plane's and All's mean over the frames with their dB."""
    scores, _ = frame_scores(r)
    planes = plane_scores(r, "ssim")
    whole = scores["ssim"]
    for i in range(len(whole)):
        cells = " ".join(f"{c}:{s[i]:f}" for c, s in planes.items())
        yield f"n:{i + 1} {cells} All:{whole[i]:f} ({decibels(whole[i]):f})"
    means = {**{c: float(np.mean(s)) for c, s in planes.items()}, "All": float(np.mean(whole))}
    yield "SSIM " + " ".join(f"{c}:{v:f} ({decibels(v):f})" for c, v in means.items())


def ffmpeg_psnr_lines(r):
    """ffmpeg's psnr filter: a stats line per frame (from n:1, with the filter's trailing
    space), then its summary line: each plane's PSNR of its mean MSE over the frames, the
    average's of the frames' mean MSE, and the lowest and highest frame average."""
    scores, _ = frame_scores(r)
    L = r.data_range
    whole = r.mse["All"]
    psnr = {c.lower(): s for c, s in plane_scores(r, "psnr").items()}
    planes = {c: r.mse.get(c.upper(), whole) for c in psnr}
    for i in range(len(whole)):
        mse = " ".join(f"mse_{c}:{m[i]:0.2f}" for c, m in planes.items())
        db = " ".join(f"psnr_{c}:{p[i]:0.2f}" for c, p in psnr.items())
        yield (f"n:{i + 1} mse_avg:{whole[i]:0.2f} {mse} "
               f"psnr_avg:{scores['psnr'][i]:0.2f} {db} ")
    of_mean = {c: float(psnr_of_mse(np.mean(m), L)) for c, m in planes.items()}
    average, low, high = (float(psnr_of_mse(m, L))
                          for m in (np.mean(whole), whole.max(), whole.min()))
    cells = " ".join(f"{c}:{v:f}" for c, v in of_mean.items())
    yield f"PSNR {cells} average:{average:f} min:{low:f} max:{high:f}"


def ffmpeg_text(r, metrics):
    """A pair's lines of --format ffmpeg: per frame the ssim filter's line and the psnr
    filter's, then the summary lines of each."""
    shapes = [list(lines(r)) for m, lines in (("ssim", ffmpeg_ssim_lines),
                                               ("psnr", ffmpeg_psnr_lines))
              if m in metrics and m in r.pooled]
    frames = [line for same_frame in zip(*(s[:-1] for s in shapes)) for line in same_frame]
    return "\n".join([*frames, *(s[-1] for s in shapes)])


def vmaf_columns(r, metrics):
    """{libvmaf metric name: per-frame scores} of a pair, in the order of the metrics asked
    for: SSIM and MS-SSIM as the pair's scores, PSNR per plane."""
    scores, _ = frame_scores(r)
    out = {}
    for m in metrics:
        if m == "psnr" and m in scores:
            out.update({VMAF_PSNR_PLANES[c]: s for c, s in plane_scores(r, m).items()})
        elif m in scores:
            out[VMAF_NAMES[m]] = scores[m]
    return out


def vmaf_pooled(columns):
    """libvmaf's pooled figures of each column, as the command pools them."""
    return {name: {k: pooled(s)[k] for k in VMAF_POOLS} for name, s in columns.items()}


def _vmaf_number(v):
    """A number in libvmaf's XML and CSV: full precision, inf for an infinite one (a PSNR)."""
    return repr(float(v)) if math.isfinite(v) else "inf"


def vmaf_json(r, metrics, fps):
    columns = vmaf_columns(r, metrics)
    frames = len(next(iter(columns.values()), ()))
    doc = {
        "version": vorlane_version(),
        "fps": fps,
        "frames": [{"frameNum": i, "metrics": {n: float(s[i]) for n, s in columns.items()}}
                   for i in range(frames)],
        "pooled_metrics": vmaf_pooled(columns),
        "aggregate_metrics": {},
    }
    return json.dumps(shown_doc(doc), indent=4, allow_nan=False)


def vmaf_xml(r, metrics, fps):
    columns = vmaf_columns(r, metrics)
    frames = len(next(iter(columns.values()), ()))
    lines = [f"<VMAF version={quoteattr(vorlane_version())}>",
             f'  <params qualityWidth="{r.width}" qualityHeight="{r.height}" />',
             f'  <fyi fps="{fps:.2f}" />', "  <frames>"]
    for i in range(frames):
        cells = " ".join(f'{n}="{_vmaf_number(s[i])}"' for n, s in columns.items())
        lines.append(f'    <frame frameNum="{i}" {cells} />')
    lines += ["  </frames>", "  <pooled_metrics>"]
    for name, figures in vmaf_pooled(columns).items():
        cells = " ".join(f'{k}="{_vmaf_number(v)}"' for k, v in figures.items())
        lines.append(f'    <metric name="{name}" {cells} />')
    lines += ["  </pooled_metrics>", "  <aggregate_metrics />", "</VMAF>"]
    return "\n".join(lines)


def vmaf_csv(r, metrics, fps):
    columns = vmaf_columns(r, metrics)
    frames = len(next(iter(columns.values()), ()))
    out = io.StringIO()
    w = csv.writer(out, lineterminator="\n")
    w.writerow(["Frame", *columns])
    for i in range(frames):
        w.writerow([i, *(_vmaf_number(s[i]) for s in columns.values())])
    return out.getvalue().rstrip("\n")


def vorlane_version():
    return f"vorlane {importlib.metadata.version('vorlane')}"


class ForeignOutput:
    """Each pair scored (a video pair that failed after some frames: those frames) in another
    tool's shape, as it is scored; failed pairs are on standard error, and so is the summary
    line at the end. ``fps`` is libvmaf's speed figure: the pair's frames over the time since
    the previous pair was written."""

    def __init__(self, console, pairs, metrics, color, text):
        self.console = console
        self.metrics = metrics
        self.text = text
        self.several = len(pairs) > 1
        self.since = time.monotonic()

    def row(self, r):
        if not r.pooled:
            return
        now = time.monotonic()
        frames = r.frames
        fps = round(frames / max(now - self.since, 1e-9), 2)
        self.since = now
        if self.several:
            self.console.write(f"# {r.reference_name} vs {r.distorted_name}", sys.stdout)
        self.console.write(self.text(r, self.metrics, fps), sys.stdout)

    def end(self, results, summary):
        self.console.write(summary_line(summary, self.metrics), sys.stderr)


def foreign(text):
    """The output class of a shape: text(result, metrics, fps) is a pair's text."""
    return lambda console, pairs, metrics, color: ForeignOutput(console, pairs, metrics,
                                                                color, text)


FOREIGN_OUTPUTS = {
    "ffmpeg": foreign(lambda r, metrics, fps: ffmpeg_text(r, metrics)),
    "vmaf-json": foreign(vmaf_json),
    "vmaf-xml": foreign(vmaf_xml),
    "vmaf-csv": foreign(vmaf_csv),
}
