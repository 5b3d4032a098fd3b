"""The plot of a run: the scores of each image pair, or each video pair's scores over its
frames."""

import textwrap

import numpy as np

from .errors import shown
from .reports import COLOR_MODES, write_whole
from .scoring import METRICS

# Up to this many pairs are drawn as labelled bars; more as points over the pair number.
PLOT_MAX_BARS = 60

# Up to this many characters of why a pair failed are written into the plot.
PLOT_WHY_CHARS = 100

# The colour and the marker of each metric (matplotlib's tab:blue and tab:orange).
STYLES = {"ssim": ("tab:blue", "o"), "ms_ssim": ("tab:orange", "s")}

# The worst frames of each video pair that are marked.
WORST_MARKED = 3


def plot_label(pair, folders):
    """The name of a pair in the plots and the maps' titles, as text is shown."""
    if folders:
        return shown(pair.dist_name or pair.ref_name)
    return shown(f"{pair.ref_name} vs {pair.dist_name}")


def _new_figure(size):
    from matplotlib.backends.backend_agg import FigureCanvasAgg
    from matplotlib.figure import Figure

    fig = Figure(figsize=size, layout="constrained")
    FigureCanvasAgg(fig)
    return fig


def plot_figure(results, summary, folders, metrics=tuple(METRICS)):
    """Per-pair scores: labelled bars, failed pairs with why they failed; or, for many
    pairs, points over the pair number."""
    scored = [r for r in results if r.error is None]
    values = [getattr(r, m) for r in scored for m in metrics if getattr(r, m) is not None]
    low = min(0.0, min(values) - 0.05)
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
                why = textwrap.shorten(shown(r.error.why), PLOT_WHY_CHARS, placeholder=" ...")
                ax.text(0.005, i, f"failed: {why}", va="center", fontsize=7, color="tab:red")
                continue
            for m in metrics:
                v = getattr(r, m)
                text = "n/a (image too small)" if v is None else f"{v:.3f}"
                ax.text(max(v or 0, 0) + 0.005, i + offsets[m], text, va="center", fontsize=7)
        ax.set_yticks(np.arange(n), [plot_label(r.pair, folders) for r in results], fontsize=8)
        ax.set_ylim(n - 0.5, -0.5)  # the first pair of the table on top
        ax.set_xlim(low, 1.12)
        ax.set_xlabel("score (1 = identical to the reference)")
        ax.set_ylabel("distorted image" if folders else "image pair")
        ax.legend(loc="lower left", bbox_to_anchor=(0, 1.0), ncol=2, frameon=False)
        ax.grid(axis="x", alpha=0.3)
    else:
        fig = _new_figure((10, 5))
        ax = fig.add_subplot()
        pos = np.arange(1, len(scored) + 1)
        for m in metrics:
            v = np.array([np.nan if getattr(r, m) is None else getattr(r, m) for r in scored])
            colour, marker = STYLES[m]
            ax.plot(pos, v, marker, ms=3, label=METRICS[m], color=colour)
        first = np.array([np.nan if getattr(r, metrics[0]) is None else getattr(r, metrics[0])
                          for r in scored])
        worst = int(np.nanargmin(first))
        ax.annotate(plot_label(scored[worst].pair, folders), (pos[worst], first[worst]),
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


def video_figure(results, summary, folders, metrics=tuple(METRICS)):
    """One panel per video pair with frames scored: each metric over the frame index, its
    worst frames marked and numbered."""
    from matplotlib.ticker import MaxNLocator

    drawn = [r for r in results if r.video is not None and r.video.frames]
    fig = _new_figure((10, 1.2 + 2.6 * len(drawn)))
    axes = fig.subplots(len(drawn), 1, squeeze=False)[:, 0]
    for ax, r in zip(axes, drawn):
        frames = np.arange(r.video.frames)
        for m in metrics:
            if m not in r.video.scores:
                continue
            v = r.video.scores[m]
            colour, marker = STYLES[m]
            ax.plot(frames, v, "-", lw=1, label=METRICS[m], color=colour)
            worst = np.argsort(v, kind="stable")[:WORST_MARKED]
            ax.plot(worst, v[worst], marker, ms=5, mfc="none", color="tab:red")
            for i in worst:
                ax.annotate(str(i), (i, v[i]), xytext=(3, -10), textcoords="offset points",
                            fontsize=7, color="tab:red")
        status = "" if r.error is None else "  (failed; the frames scored before)"
        ax.set_title(plot_label(r.pair, folders) + status, fontsize=9, loc="left")
        ax.xaxis.set_major_locator(MaxNLocator(integer=True))
        ax.set_xlabel("frame")
        ax.set_ylabel("score")
        ax.grid(alpha=0.3)
        ax.legend(loc="lower left", fontsize=8)
    others = len(results) - len(drawn)
    title = (f"{' and '.join(METRICS[m] for m in metrics)} per frame, on "
             f"{COLOR_MODES[summary['color']]}; the {WORST_MARKED} worst frames circled")
    if others:
        title += f"\n{others} other pair{'s' * (others != 1)} (images, failed) not drawn"
    fig.suptitle(title, fontsize=10)
    return fig


def write_plot(path, results, summary, folders, metrics=tuple(METRICS)):
    videos = any(r.video is not None and r.video.frames for r in results)
    fig = (video_figure if videos else plot_figure)(results, summary, folders, metrics)
    kind = path.suffix.lower().lstrip(".")
    write_whole(path, lambda f: fig.savefig(f, format=kind, dpi=110))
