"""The plot of a run: the scores of each image pair, or each video pair's scores over its
frames."""

import textwrap

import numpy as np

from .errors import shown
from .reports import COLOR_MODES, write_whole
from .scoring import METRICS, STRUCTURAL

# Up to this many pairs are drawn as labelled bars; more as points over the pair number.
PLOT_MAX_BARS = 60

# Up to this many characters of why a pair failed are written into the plot.
PLOT_WHY_CHARS = 100

# The colour and the marker of each metric (matplotlib's tab:blue and tab:orange).
STYLES = {"ssim": ("tab:blue", "o"), "ms_ssim": ("tab:orange", "s")}

# The worst frames of each video pair that are marked, per metric.
WORST_MARKED = 3

# Up to this many pairs that a plot does not draw are named, each with why, under its panels;
# the names of the others are on standard error (the failed) and in the table.
PLOT_UNDRAWN_LINES = 12

# Up to this many characters of a pair's name in those lines; a longer name loses its middle.
PLOT_NAME_CHARS = 70

# The height of a line of text at the plots' small font (7 points), in inches.
LINE_INCHES = 0.14

# The labels of the worst frames beside a panel are this many points apart, one line each.
LABEL_STEP = 10


def plot_label(reference_name, distorted_name, folders):
    """The name of a pair in the plots and the maps' titles, as text is shown."""
    if folders:
        return shown(distorted_name or reference_name)
    return shown(f"{reference_name} vs {distorted_name}")


def result_label(result, folders):
    """The plot_label of a record."""
    return plot_label(result.reference_name, result.distorted_name, folders)


def _new_figure(size, layout="constrained", dpi=100):
    """A figure of size (width, height) inches, drawn by Agg: no display is needed."""
    from matplotlib.backends.backend_agg import FigureCanvasAgg
    from matplotlib.figure import Figure

    fig = Figure(figsize=size, layout=layout, dpi=dpi)
    FigureCanvasAgg(fig)
    return fig


def plain_text():
    """A context in which the figures made take their text as it is: a file name with two "$"
    is not a formula, which matplotlib could fail to draw."""
    import matplotlib

    return matplotlib.rc_context({"text.parse_math": False})


def _cut(text, chars):
    """Text of at most ``chars`` characters: a longer one keeps its start and its end (the
    folder and the file's own name) with "..." between."""
    if len(text) <= chars:
        return text
    keep = chars - 3
    return text[:keep // 2] + "..." + text[len(text) - (keep - keep // 2):]


def _why(error):
    """Why a pair failed, as shown, in at most PLOT_WHY_CHARS characters."""
    return textwrap.shorten(shown(error.why), PLOT_WHY_CHARS, placeholder=" ...")


def _scores_text(result, metrics):
    """'SSIM 0.9123, MS-SSIM 0.9501' of a result's scores (those computed)."""
    return ", ".join(f"{METRICS[m]} {getattr(result, m):.4f}" for m in metrics
                     if getattr(result, m) is not None)


def _not_available(metrics):
    """'SSIM and MS-SSIM n/a': of a pair scored on planes too small for the metrics."""
    return " and ".join(METRICS[m] for m in metrics) + " n/a"


def undrawn_lines(results, drawn, folders, metrics):
    """A line for each pair of ``results`` not in ``drawn``: its name, and why it failed or,
    scored, its scores; past PLOT_UNDRAWN_LINES pairs, one line counting the others."""
    lines = []
    drawn = {id(r) for r in drawn}
    undrawn = [r for r in results if id(r) not in drawn]
    for r in undrawn[:PLOT_UNDRAWN_LINES]:
        name = _cut(result_label(r, folders), PLOT_NAME_CHARS)
        what = (f"failed: {_why(r.error)}" if r.error is not None
                else f"scored, {_scores_text(r, metrics) or _not_available(metrics)}")
        lines.append(f"{name}: {what}")
    if len(undrawn) > PLOT_UNDRAWN_LINES:
        lines.append(f"and {len(undrawn) - PLOT_UNDRAWN_LINES} more (the table lists them, and "
                     "standard error says why each failed)")
    return lines


def _stacked(width, heights, lines, top):
    """A figure of panels of these heights (inches) stacked, on one score axis, and under
    them a box of the lines that name the pairs not drawn; ``top`` inches above for the
    title. The figure and its panels."""
    foot = LINE_INCHES * (len(lines) + 1) if lines else 0.0
    fig = _new_figure((width, top + sum(heights) + foot))
    grid = fig.add_gridspec(len(heights) + bool(lines), 1,
                            height_ratios=[*heights, *([foot] if lines else [])])
    axes = []
    for i in range(len(heights)):
        axes.append(fig.add_subplot(grid[i], sharey=axes[0] if axes else None))
    if lines:
        box = fig.add_subplot(grid[-1])
        box.set_axis_off()
        box.text(0.0, 1.0, "not drawn:\n" + "\n".join(lines), transform=box.transAxes,
                 va="top", ha="left", fontsize=7, color="tab:red")
    return fig, axes


def plot_figure(results, summary, folders, metrics=STRUCTURAL):
    """Per-pair scores: labelled bars, failed pairs with why they failed; or, for many
    pairs, points over the pair number."""
    scored = [r for r in results if r.error is None]
    values = [getattr(r, m) for r in scored for m in metrics if getattr(r, m) is not None]
    low = min(0.0, min(values, default=1.0) - 0.05)
    names = " and ".join(METRICS[m] for m in metrics)
    title = f"{names} per image pair, on {COLOR_MODES[summary['color']]}"

    if len(results) <= PLOT_MAX_BARS:
        n = len(results)
        fig = _new_figure((9, 1.6 + 0.42 * n))
        ax = fig.add_subplot()
        h = 0.76 / len(metrics)
        offsets = {m: (k - (len(metrics) - 1) / 2) * h for k, m in enumerate(metrics)}
        at = np.array([i for i, r in enumerate(results) if r.error is None])
        for m in metrics:
            v = np.array([getattr(r, m) or 0.0 for r in scored])
            ax.barh(at + offsets[m], v, height=h, label=METRICS[m], color=STYLES[m][0])
        for i, r in enumerate(results):
            if r.error is not None:
                ax.text(0.005, i, f"failed: {_why(r.error)}", va="center", fontsize=7,
                        color="tab:red")
                continue
            for m in metrics:
                v = getattr(r, m)
                text = "n/a (image too small)" if v is None else f"{v:.3f}"
                ax.text(max(v or 0, 0) + 0.005, i + offsets[m], text, va="center", fontsize=7)
        ax.set_yticks(np.arange(n), [result_label(r, folders) for r in results], fontsize=8)
        ax.set_ylim(n - 0.5, -0.5)  # the first pair of the table on top
        ax.set_xlim(low, 1.12)
        ax.set_xlabel("score (1 = identical to the reference)")
        ax.set_ylabel("distorted image" if folders else "image pair")
        ax.legend(loc="lower left", bbox_to_anchor=(0, 1.0), ncol=2, frameon=False)
        ax.grid(axis="x", alpha=0.3)
    else:
        fig, [ax] = _stacked(10, [4.5], undrawn_lines(results, scored, folders, metrics), 0.5)
        pos = np.arange(1, len(scored) + 1)
        for m in metrics:
            v = np.array([np.nan if getattr(r, m) is None else getattr(r, m) for r in scored])
            colour, marker = STYLES[m]
            ax.plot(pos, v, marker, ms=3, label=METRICS[m], color=colour)
        first = np.array([np.nan if getattr(r, metrics[0]) is None else getattr(r, metrics[0])
                          for r in scored])
        if np.isfinite(first).any():
            worst = int(np.nanargmin(first))
            ax.annotate(result_label(scored[worst], folders), (pos[worst], first[worst]),
                        xytext=(5, -12), textcoords="offset points", fontsize=8)
        ax.set_ylim(low, 1.05)
        ax.set_xlabel("scored pair number (the order of the table)")
        ax.set_ylabel("score (1 = identical to the reference)")
        ax.legend(loc="lower left")
        ax.grid(alpha=0.3)
    fig.suptitle(title, fontsize=10)
    return fig


def has_curves(result):
    """Whether a result is drawn over its frames: a video pair with frames scored, by a
    metric that its frames are large enough for."""
    return result.video and bool(result.frames) and bool(result.scores)


def score_limits(values):
    """The score axis of panels that share it: from a little under the lowest of the values
    (arrays) to a little over 1, so that every panel's curves are on one scale."""
    low = min(float(np.min(v)) for v in values)
    pad = max(0.05 * (1.0 - low), 0.002)
    return low - pad, 1.0 + pad


def worst_frames(scores, metrics):
    """Of each metric of a video pair's panel, its WORST_MARKED lowest frames, the lowest
    first."""
    return {m: np.argsort(scores[m], kind="stable")[:WORST_MARKED] for m in metrics
            if m in scores}


def _mark_worst(ax, numbers, scores, metrics):
    """Circle each metric's worst frames on its curve, with a dotted line down the panel, and
    list the frames by their ``numbers`` in the reference file, one label each, stacked in a
    column right of the panel, in the order of the metrics and from the lowest: labels placed
    beside their points would cover each other where the worst frames are neighbours."""
    worst = worst_frames(scores, metrics)
    marked = []
    for m, frames in worst.items():
        ax.plot(numbers[frames], scores[m][frames], STYLES[m][1], ms=6, mfc="none",
                color="tab:red")
        marked += [int(i) for i in frames if i not in marked]
    labels = ["worst frames:"]
    for i in marked:
        ax.axvline(numbers[i], color="tab:red", lw=0.6, ls=":", alpha=0.6)
        values = ", ".join(f"{METRICS[m]} {scores[m][i]:.4f}" for m in metrics if m in scores)
        labels.append(f"frame {numbers[i]}: {values}")
    for k, text in enumerate(labels):
        ax.annotate(text, (1.0, 1.0), xycoords="axes fraction", xytext=(6, -LABEL_STEP * k),
                    textcoords="offset points", va="top", ha="left", fontsize=7,
                    color="tab:red" if k else "black")


def video_figure(results, summary, folders, metrics=STRUCTURAL):
    """One panel per video pair with frames scored: each metric over the reference frame's
    number in its file, on one score axis for all panels, its worst frames circled and listed beside the panel; the
    pairs not drawn named under the panels."""
    from matplotlib.ticker import MaxNLocator

    drawn = [r for r in results if has_curves(r)]
    lines = undrawn_lines(results, drawn, folders, metrics)
    fig, axes = _stacked(11, [2.6] * len(drawn), lines, 0.6)
    for ax, r in zip(axes, drawn):
        frames = r.reference_frames
        for m in metrics:
            if m in r.scores:
                ax.plot(frames, r.scores[m], "-", lw=1, label=METRICS[m],
                        color=STYLES[m][0])
        _mark_worst(ax, frames, r.scores, metrics)
        status = ("" if r.error is None else
                  f" (failed after {r.frames} frames):\n{_why(r.error)}")
        ax.set_title(_cut(result_label(r, folders), PLOT_NAME_CHARS) + status, fontsize=9,
                     loc="left")
        ax.xaxis.set_major_locator(MaxNLocator(integer=True))
        ax.set_xlabel("frame")
        ax.set_ylabel("score")
        ax.grid(alpha=0.3)
        ax.legend(loc="lower left", bbox_to_anchor=(1.0, 0.0), fontsize=8, frameon=False)
    axes[0].set_ylim(score_limits([v for r in drawn for v in r.scores.values()]))
    title = (f"{' and '.join(METRICS[m] for m in metrics)} per frame, on "
             f"{COLOR_MODES[summary['color']]}, on one score axis; each metric's "
             f"{WORST_MARKED} worst frames circled")
    fig.suptitle(title, fontsize=10)
    return fig


def run_figure(results, summary, folders, metrics=STRUCTURAL):
    """The figure of a run: per frame when a video pair has frames scored, else per pair."""
    with plain_text():
        return (video_figure if any(map(has_curves, results)) else plot_figure)(results, summary, folders, metrics)


def write_plot(path, results, summary, folders, metrics=STRUCTURAL):
    """Draw the run's figure into path, of the file type of its suffix, whole or not at all."""
    fig = run_figure(results, summary, folders, metrics)
    kind = path.suffix.lower().lstrip(".")
    write_whole(path, lambda f: fig.savefig(f, format=kind, dpi=110))
