"""Scoring two videos frame by frame: their frames decoded in batches ahead of the scoring,
each batch scored in one call per plane and metric."""

import contextlib
import itertools

import numpy as np

from ..video import Video, VideoError
from .ahead import ahead
from .errors import InputError, plural
from .images import WIN_SIZE, size_text
from .scoring import VideoScores, ms_ssim_too_small, not_a_number, score_planes

# Frames per batch: each batch of each video is one metric call per plane (4 frames of 1080p
# luma are 33 MB of float32), and up to DECODE_AHEAD further batches per video are decoded
# while one is scored, so a 1080p pair stays within a few hundred MB whatever its length
# (measured: under 450 MB of peak resident memory, --color yuv included). Batches of 8 were
# no faster, and took 100 to 180 MB more.
BATCH_FRAMES = 4
DECODE_AHEAD = 2

# The planes of --color, and their names.
PLANE_NAMES = {"y": "Y", "yuv": "YUV"}


def _open(path, threads):
    try:
        import av  # noqa: F401
    except ImportError:
        raise InputError(path, "reading videos needs PyAV, which is not installed "
                               "(pip install 'vorlane[video]')") from None
    try:
        return Video(path, threads=threads)
    except VideoError as e:
        raise InputError(path, e.why) from None


def _check(pair, ref, dist, color):
    """Refuse videos whose planes cannot be compared sample for sample."""
    for v in (ref, dist):
        try:
            v.check(color)
        except VideoError as e:
            raise InputError(v.path, e.why) from None
    if (ref.width, ref.height) != (dist.width, dist.height):
        raise InputError(pair.dist, (
            f"size {size_text(dist.width, dist.height)} differs from the reference "
            f"{pair.ref}, {size_text(ref.width, ref.height)} (width x height)"))
    if ref.bits != dist.bits:
        raise InputError(pair.dist, (
            f"{dist.bits}-bit samples, but the reference {pair.ref} has {ref.bits}-bit ones: "
            "samples of different bit depths are on different scales, with or without "
            "--data-range"))
    if ref.plane_shapes(color) != dist.plane_shapes(color):
        raise InputError(pair.dist, (
            f"pixel format {dist.pix_fmt}, but the reference {pair.ref} is {ref.pix_fmt}: "
            "their U and V planes differ in size (--color y compares the Y planes alone)"))
    if min(min(h, w) for _, h, w in ref.plane_shapes(color)) < WIN_SIZE:
        raise InputError(pair.ref, (
            f"{size_text(ref.width, ref.height)} {ref.pix_fmt} has a plane smaller than the "
            f"{WIN_SIZE}x{WIN_SIZE} window of SSIM"))


def _batches(v, color, threads):
    """The batches of one video, decoded ahead on a thread of their own (on the caller's
    with one thread), float32 so that the conversion is done there too."""
    def read(_):
        return lambda: v.read_batch(BATCH_FRAMES, color, np.float32)

    workers = 1 if threads > 1 else 0
    jobs = ahead(itertools.repeat(None), read, workers, DECODE_AHEAD, "vorlane-ssim-decode")
    with contextlib.closing(jobs):
        for _, future in jobs:
            batch = future.result()
            if batch is None:
                return
            yield batch


def _count_rest(batches):
    """The frames left in a generator of batches, decoded but not scored."""
    return sum(len(b.planes[0]) for b in batches)


def _merge(per_plane, weights):
    """The pixel-count-weighted mean of the planes' scores, per frame."""
    total = sum(weights)
    return sum(s * (w / total) for s, w in zip(per_plane, weights))


def score_video(result, pair, color, metrics, data_range, shortest, threads, progress):
    """Fill in the per-frame scores of a video pair. Frames scored before a failure stay in
    ``result.video``; the failure is raised as an InputError. ``progress(total)``, called
    once the videos are open with the frames the reference declares, gives the function
    that is told of the frames as they are scored."""
    if color not in PLANE_NAMES:
        raise InputError(pair.dist, f"--color {color} compares images; videos are compared "
                                    "with --color y or yuv")
    # The threads are shared out: a third (rounded up) to each video's decoder, the rest to
    # the metric calls. The kernel's passes wait for their slowest thread, so its threads
    # must not compete with the decoders' for the CPUs; on 15 CPUs, 5 + 5 + 5 was measured
    # the fastest split for SSIM alone (decoding is the bottleneck), and as fast as any other
    # for both metrics.
    decoder_threads = -(-threads // 3)
    score_threads = max(1, threads - 2 * decoder_threads)
    with contextlib.ExitStack() as stack:
        ref = stack.enter_context(_open(pair.ref, decoder_threads))
        dist = stack.enter_context(_open(pair.dist, decoder_threads))
        _check(pair, ref, dist, color)
        shapes = ref.plane_shapes(color)
        L = float(2 ** ref.bits - 1) if data_range is None else data_range
        result.width, result.height, result.data_range = ref.width, ref.height, L
        small = "ms_ssim" in metrics and any(ms_ssim_too_small(w, h) for _, h, w in shapes)
        asked = [m for m in metrics if not (m == "ms_ssim" and small)]
        if small:
            result.note = ms_ssim_too_small(*min((w, h) for _, h, w in shapes))
        names = "YUV"[:len(shapes)]
        per_plane = {m: {c: [] for c in names} for m in asked}
        scores = VideoScores(channels={c: {} for c in names} if len(names) > 1 else None)
        result.video = scores

        def collect():
            for m in asked:
                parts = [np.concatenate(per_plane[m][c]) if per_plane[m][c] else np.empty(0)
                         for c in names]
                scores.scores[m] = _merge(parts, [h * w for _, h, w in shapes])
                if scores.channels is not None:
                    for c, part in zip(names, parts):
                        scores.channels[c][m] = part

        scored = progress(ref.frames)
        a = _batches(ref, color, threads)
        b = _batches(dist, color, threads)
        stack.callback(a.close)
        stack.callback(b.close)
        frames = extra = 0
        try:
            while True:
                x, y = next(a, None), next(b, None)
                nx, ny = (0 if f is None else len(f.planes[0]) for f in (x, y))
                n = min(nx, ny)
                for c, p, q in zip(names, x.planes if n else (), y.planes if n else ()):
                    try:
                        got = score_planes(p[:n], q[:n], L, asked, score_threads)
                    except FloatingPointError:
                        raise not_a_number(pair, L) from None
                    for m in asked:
                        per_plane[m][c].append(got[m])
                frames += n
                scores.frames = frames
                scored(n)
                if nx != ny:
                    # The shorter video ended, or stopped at a frame it cannot decode (its
                    # next batch raises that).
                    ref_longer = nx > ny
                    next(b if ref_longer else a, None)
                    extra = abs(nx - ny) + _count_rest(a if ref_longer else b)
                    break
                if not n:
                    break
        except VideoError as e:
            raise InputError(e.path, f"{e.why}; the {plural(frames, 'frame')} before it are "
                                     "scored") from None
        finally:
            collect()  # the frames scored are kept, also when the pair fails
    if extra:
        longer, shorter = (pair.ref, pair.dist) if ref_longer else (pair.dist, pair.ref)
    if not frames:
        raise InputError(shorter if extra else pair.ref, "holds no frames")
    if extra:
        role = "distorted video" if ref_longer else "reference"
        if not shortest:
            raise InputError(longer, (
                f"{frames + extra} frames, but the {role} {shorter} has {frames}: the "
                f"{plural(frames, 'frame')} in common are scored (--shortest takes them as "
                "the result)"))
        scores.dropped = extra
        dropped = (f"{longer}: its last {plural(extra, 'frame')} dropped, past the {frames} "
                   f"of the {role} {shorter} (--shortest)")
        result.note = "; ".join(filter(None, (result.note, dropped)))
