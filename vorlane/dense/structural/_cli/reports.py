"""What the command writes: the table, CSV or JSON on standard output, the summary, and the
file of every frame's scores; files are written whole or not at all."""

import csv
import io
import json
import math
import os
import secrets
import sys

import numpy as np

from .errors import plural, shown
from .._metrics import ms_ssim_min_side
from .scoring import (METRICS, POOLS, STRUCTURAL, decibels, field_values, ms_ssim_scales_text,
                      record_of, score_fields)

COLOR_MODES = {
    "y": "luma (BT.601 Y)",
    "rgb": "R, G and B (mean of the channels)",
    "yuv": "Y, U and V (weighted by their pixels)",
}


def summarise(results, color, metrics):
    scored = [r for r in results if r.error is None]

    def stats(key):
        rs = [r for r in scored if getattr(r, key) is not None]
        if not rs:
            return None
        worst = min(rs, key=lambda r: getattr(r, key))
        return {
            "mean": float(np.mean([getattr(r, key) for r in rs])),
            "min": getattr(worst, key),
            "worst": {"reference": worst.reference_name, "distorted": worst.distorted_name},
            "pairs": len(rs),
        }

    return {
        "color": color,
        "pairs": len(results),
        "scored": len(scored),
        "failed": len(results) - len(scored),
        **{m: stats(m) for m in metrics},
    }


def summary_line(summary, metrics):
    n = summary["pairs"]
    parts = [f"summary: {plural(n, 'pair')} on {COLOR_MODES[summary['color']]}"]
    if not summary["scored"]:
        parts.append("no pair scored")
    for key in metrics:
        st = summary[key]
        if st is None:
            if summary["scored"]:
                parts.append(f"{METRICS[key]} n/a for every pair")
            continue
        w = st["worst"]
        parts.append(f"{METRICS[key]} mean {st['mean']:.4f} over {plural(st['pairs'], 'pair')}, "
                     f"min {st['min']:.4f} ({w['reference']} vs {w['distorted']})")
    if summary["failed"]:
        parts.append(f"{summary['failed']} failed")
    return "; ".join(parts)


def _fmt(v, digits=6):
    if v is None:
        return "n/a"
    return f"{v:.{digits}f}"


def frame_min(result, metric):
    """The lowest per-frame score of a video pair, or None."""
    if not result.video or metric not in result.scores:
        return None
    values = result.scores[metric]
    return float(values.min()) if len(values) else None


def _video_cell(cell):
    """A cell that only video pairs fill."""
    return lambda r: cell(r) if r.video else ""


def table_columns(metrics, videos):
    """The columns of the table: heading, alignment, the cell of a result, and the width of
    its widest cell, where the names of the pairs do not tell it: a size of up to 9999x9999,
    an SSIM from -1 to 1, an MS-SSIM (its negative terms clamped) from 0 to 1, a PSNR or a
    score in dB of up to three digits before the point. The structural scores have their dB
    beside them. Runs with videos have the frames of each pair, the lowest frame score and
    the worst frame."""
    columns = [
        ("reference", "<", lambda r: r.reference_name, None),
        ("distorted", "<", lambda r: r.distorted_name, None),
        ("size", ">", lambda r: f"{r.width}x{r.height}", len("9999x9999")),
    ]
    if videos:
        columns.append(("frames", ">", _video_cell(lambda r: str(r.frames)), 7))
    for m in metrics:
        widest = len(_fmt(100.0 if m == "psnr" else -1.0))
        columns.append((METRICS[m], ">", lambda r, m=m: _fmt(getattr(r, m)), widest))
        if m in STRUCTURAL:
            columns.append((f"{METRICS[m]}-dB", ">",
                            lambda r, m=m: _fmt(decibels(getattr(r, m))), len(_fmt(100.0))))
        if videos:
            columns.append((f"{METRICS[m]}-min", ">",
                            _video_cell(lambda r, m=m: _fmt(frame_min(r, m))), widest))
    if videos:
        columns.append(("worst-frame", ">", _video_cell(lambda r: str(r.worst())), 7))
    return columns


class TableOutput:
    """The table: a row as each pair is scored (failed pairs are on standard error; a video
    pair that failed after some frames has the row of those), then the note about MS-SSIM
    and the summary line. The columns are sized before the first row, from the names of the
    pairs."""

    def __init__(self, console, pairs, metrics, color):
        self.console = console
        self.metrics = metrics
        self.columns = table_columns(metrics, any(p.video for p in pairs))
        named = [record_of(p) for p in pairs if p.problem is None]
        self.widths = [
            max(len(head), max(map(len, map(cell, named)), default=0) if widest is None
                else widest)
            for head, _, cell, widest in self.columns
        ]
        self.rows = 0

    def _line(self, cells):
        return "  ".join(f"{c:{a}{w}}" for c, (_, a, _, _), w in
                         zip(cells, self.columns, self.widths)).rstrip()

    def row(self, result):
        if result.error is not None and not (result.video and result.frames):
            return
        if not self.rows:
            self.console.write(self._line([c[0] for c in self.columns]), sys.stdout)
        self.rows += 1
        self.console.write(self._line([cell(result) for _, _, cell, _ in self.columns]),
                           sys.stdout)

    def end(self, results, summary):
        small = sum(r.error is None and r.ms_ssim is None for r in results)
        if small and "ms_ssim" in self.metrics:
            self.console.write(
                f"note: MS-SSIM is n/a for {small} pair{'s' * (small != 1)} whose images are "
                f"smaller than {ms_ssim_min_side()} px on a side ({ms_ssim_scales_text()})",
                sys.stdout)
        self.console.write(summary_line(summary, self.metrics), sys.stdout)


def _number(v):
    return "" if v is None else repr(float(v))


# The columns of a video pair's frames: the reference frame's number in its file, its
# presentation time there in seconds from the first frame, the distorted frame it met, and
# whether either came damaged (1 or 0).
FRAME_FIELDS = ("frame", "time", "distorted_frame", "damaged")


def csv_fields(metrics, videos, color):
    return ("reference", "distorted", *(FRAME_FIELDS if videos else ()), "width", "height",
            *score_fields(metrics, color), "note", "error")


def frame_cells(r, i):
    """The FRAME_FIELDS of frame i of a video pair."""
    return [int(r.reference_frames[i]), repr(float(r.times[i])), int(r.distorted_frames[i]),
            int(r.damaged[i])]


def pair_fields(r, metrics, color):
    """The score fields of a pair: its scores (pooled as --pool says, for a video pair), in dB
    and per plane."""
    return field_values({m: getattr(r, m) for m in metrics}, r.channels, metrics, color)


def frame_fields(r, i, metrics, color):
    """The score fields of frame i of a video pair."""
    channels = None if r.planes is None else {
        c: {m: s[m][i] for m in s} for c, s in r.planes.items()}
    return field_values({m: s[i] for m, s in r.scores.items()}, channels, metrics, color)


def csv_rows(r, metrics, videos, color):
    """The CSV rows of a result: one for an image pair; for a video pair, one per frame and
    one more, its frame cells empty, with the pair's scores pooled (of the frames scored, if
    any), its note and its error."""
    size = ["" if r.width is None else r.width, "" if r.height is None else r.height]
    tail = [r.note or "", "" if r.error is None else str(r.error)]
    names = [r.reference_name, r.distorted_name]
    blank = [""] * len(FRAME_FIELDS) if videos else []
    for i in range(r.frames if r.video else 0):
        yield [*names, *frame_cells(r, i), *size,
               *map(_number, frame_fields(r, i, metrics, color).values()), *tail]
    yield [*names, *blank, *size, *map(_number, pair_fields(r, metrics, color).values()), *tail]


class CsvOutput:
    """CSV: the header at once, the rows of each pair as it is scored or fails (the numbers
    at full precision, inf where infinite), and the summary line on standard error at the
    end. Runs with videos have the frame columns, empty on the rows of image pairs and of
    the pooled scores of video pairs."""

    def __init__(self, console, pairs, metrics, color):
        self.console = console
        self.metrics = metrics
        self.color = color
        self.videos = any(p.video for p in pairs)
        self._write(csv_fields(metrics, self.videos, color))

    def _write(self, cells):
        text = io.StringIO()
        csv.writer(text, lineterminator="").writerow(cells)
        self.console.write(text.getvalue(), sys.stdout)

    def row(self, r):
        for cells in csv_rows(r, self.metrics, self.videos, self.color):
            self._write(cells)

    def end(self, results, summary):
        self.console.write(summary_line(summary, self.metrics), sys.stderr)


def _floats(d):
    return None if d is None else {k: _floats(v) if isinstance(v, dict) else
                                   (None if v is None else float(v)) for k, v in d.items()}


def frame_records(r, metrics, color):
    """Every frame of a video pair: its index and time, the distorted frame it met, whether
    either came damaged, its score fields, and its scores per plane."""
    for i in range(r.frames):
        rec = {"frame": int(r.reference_frames[i]), "time": float(r.times[i]),
               "distorted_frame": int(r.distorted_frames[i]), "damaged": bool(r.damaged[i]),
               **_floats(frame_fields(r, i, metrics, color))}
        if r.planes is not None:
            rec["channels"] = {c: {m: float(s[m][i]) if m in s else None for m in metrics}
                               for c, s in r.planes.items()}
        yield rec


def json_pair(r, metrics, color):
    doc = {
        "reference": r.reference_name or None,
        "distorted": r.distorted_name or None,
        "width": r.width,
        "height": r.height,
        "data_range": r.data_range,
        **_floats(pair_fields(r, metrics, color)),
        "channels": _floats(r.channels),
        "pooled": _floats(r.pooled),
        "note": r.note,
        "error": None if r.error is None else str(r.error),
    }
    if r.video:
        doc["frames"] = r.frames
        doc.update({f"{m}_min": frame_min(r, m) for m in metrics})
        worst = r.worst()  # its number in the reference file, as "frame" is
        doc["worst_frame"] = None if worst is None else int(r.reference_frames[worst])
        doc["per_frame"] = list(frame_records(r, metrics, color))
    return doc


def shown_doc(value):
    """A JSON document with its text as the command shows it (:func:`errors.shown`): json
    would write a name's lone surrogates as such, which no reader can take as text. A
    non-finite number (the PSNR, or dB, of identical planes) is null, as libvmaf writes it:
    JSON has no infinity."""
    if isinstance(value, str):
        return shown(value)
    if isinstance(value, dict):
        return {k: shown_doc(v) for k, v in value.items()}
    if isinstance(value, list):
        return [shown_doc(v) for v in value]
    if isinstance(value, float) and not math.isfinite(value):
        return None
    return value


class JsonOutput:
    """One JSON document of every pair and the summary, written when every pair is done;
    video pairs list every frame's scores."""

    def __init__(self, console, pairs, metrics, color):
        self.console = console
        self.metrics = metrics
        self.color = color

    def row(self, result):
        pass

    def end(self, results, summary):
        doc = {
            "color": summary["color"],
            "pairs": [json_pair(r, self.metrics, self.color) for r in results],
            "summary": summary,
        }
        self.console.write(json.dumps(shown_doc(doc), indent=2, allow_nan=False), sys.stdout)


OUTPUTS = {"table": TableOutput, "csv": CsvOutput, "json": JsonOutput}

# The kinds of --per-frame files.
PER_FRAME_KINDS = (".csv", ".json")


def write_per_frame(path, results, metrics, color):
    """Every frame of every video pair (scored or failed after some frames) into a CSV or
    JSON file, whole or not at all, with each pair's pooled figures: in JSON, beside the list
    of frames; in CSV, a row for each figure after the pair's frames, the figure's name in
    the frame column (a pair without a frame scored has none)."""
    videos = [r for r in results if r.video]
    if path.suffix.lower() == ".json":
        doc = {
            "frames": [{"reference": r.reference_name, "distorted": r.distorted_name, **rec}
                       for r in videos for rec in frame_records(r, metrics, color)],
            "pooled": [{"reference": r.reference_name, "distorted": r.distorted_name,
                        "frames": r.frames, **(r.pooled or {})} for r in videos],
        }
        text = json.dumps(shown_doc(doc), indent=2, allow_nan=False) + "\n"
    else:
        out = io.StringIO()
        w = csv.writer(out, lineterminator="\n")
        fields = score_fields(metrics, color)
        w.writerow(("reference", "distorted", *FRAME_FIELDS, *fields))
        for r in videos:
            names = [r.reference_name, r.distorted_name]
            for i in range(r.frames):
                w.writerow([*names, *frame_cells(r, i),
                            *map(_number, frame_fields(r, i, metrics, color).values())])
            for pool in POOLS if r.pooled else ():
                w.writerow([*names, pool, *[""] * (len(FRAME_FIELDS) - 1),
                            *(_number(r.pooled[f][pool]) if f in r.pooled else ""
                              for f in fields)])
        text = shown(out.getvalue())
    write_whole(path, lambda f: f.write(text.encode()))


def write_whole(path, write):
    """Call write(file) on a new file beside path, then rename it to path: path is never left
    half written, and an existing file stays as it was if writing fails or a signal's
    exception (Ctrl-C, SIGTERM) stops it. The new file is made inside the ``try``, so that
    it is removed also when the exception comes the moment it is made; its random name is no
    other file's."""
    part = path.with_name(f".{path.name}.{secrets.token_hex(4)}.part")
    try:
        fd = os.open(part, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o666)
        with os.fdopen(fd, "wb") as f:
            write(f)
        os.replace(part, path)
    except BaseException:
        part.unlink(missing_ok=True)
        raise
