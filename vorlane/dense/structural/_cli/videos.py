"""Scoring two videos frame by frame: their frames decoded in batches ahead of the scoring,
each batch scored in one call per plane and metric (PSNR's squared errors from the same
planes, in the same call of the score workers)."""

import contextlib
import itertools
import math

import numpy as np

from .._metrics import WIN_SIZE
from ..video import Video, VideoError
from .ahead import ahead
from .errors import InputError, plural
from .images import size_text
from .inputs import beside_still, demuxer, open_still_pair, scale_dist
from .maps import nth_frame
from .scoring import VideoScores, in_units, ms_ssim_too_small, not_a_number, score_planes
from .timing import Pairing, Window, damage_note, end_texts, pairing_mode

# Frames decoded at a time, each batch one metric call per plane, and the batches decoded
# ahead per video while the ones before are scored: memory stays bounded whatever the length
# of the videos, and two batches ahead keep the scoring threads fed where one left them
# waiting ("The command-line tool" in docs/benchmark-record.md).
BATCH_FRAMES = 2
DECODE_AHEAD = 2

# Each video's decoder gets a third of the threads (rounded up); the rest score frames: the
# split at which neither the decoders nor the scoring wait on the other for long.
DECODER_SHARE = 1 / 3

# The planes of --color, and their names.
PLANE_NAMES = {"y": "Y", "yuv": "YUV", "rgb": "RGB"}

# What the samples of a video are (Video.kind), in the messages.
KIND_NAMES = {"rgb": "RGB", "yuv": "YUV", "grey": "grey"}


def _open(path, threads, inputs):
    try:
        import av  # noqa: F401
    except ImportError:
        raise InputError(path, "reading videos needs PyAV, which is not installed "
                               "(pip install 'vorlane[video]')") from None
    fmt, options = demuxer(path, inputs)
    try:
        return Video(path, threads=threads, format=fmt, options=options)
    except VideoError as e:
        raise InputError(path, e.why) from None


def open_pair(stack, pair, threads, color):
    """The reference and the distorted video of a pair, open on the stack (one may be a
    still image, converted to the other's pixel format), the distorted scaled to the
    reference's size with --scale; and the notes on these conversions."""
    if pair.still is None:
        ref = stack.enter_context(_open(pair.ref, threads, pair.inputs))
        dist = stack.enter_context(_open(pair.dist, threads, pair.inputs))
        notes = []
    else:
        video = _open(pair.dist if pair.still == "ref" else pair.ref, threads, pair.inputs)
        stack.enter_context(video)
        ref, dist, notes = open_still_pair(pair, video, color)
    return ref, dist, notes + scale_dist(pair, ref, dist)


def frame_planes(pair, index, met, planes, color_range):
    """The planes of reference frame ``index`` and of distorted frame ``met`` of a video
    pair, decoded again from the start as they were scored (a still image converted, the
    distorted scaled), for the map of a frame: as :func:`maps.video_frame` gives them."""
    with contextlib.ExitStack() as stack:
        ref, dist, _ = open_pair(stack, pair, None, planes)
        return (nth_frame(ref, 0 if pair.still == "ref" else index, planes),
                nth_frame(dist, 0 if pair.still == "dist" else met, planes, color_range))


def pair_batches(pair, ref, dist, color, threads, converted):
    """The batches of the reference and of the distorted video, decoded ahead; a still
    image's beside each batch of the video."""
    if pair.still == "ref":
        return beside_still(ref, decoded_batches(dist, color, threads, converted), color)
    if pair.still == "dist":
        b, a = beside_still(dist, decoded_batches(ref, color, threads), color)
        return a, b
    return decoded_batches(ref, color, threads), decoded_batches(dist, color, threads, converted)


def _check(pair, ref, dist, color):
    """Refuse videos whose planes cannot be compared sample for sample."""
    for v in (ref, dist):
        try:
            v.check(color)
        except VideoError as e:
            raise InputError(v.path, e.why) from None
    if color == "y" and (ref.kind == "rgb") != (dist.kind == "rgb"):
        # The luma of RGB samples and a coded Y plane are different quantities.
        raise InputError(pair.dist, (
            f"pixel format {dist.pix_fmt} is {KIND_NAMES[dist.kind]}, but the reference "
            f"{pair.ref} is {KIND_NAMES[ref.kind]} ({ref.pix_fmt}): --color y compares the "
            "luma of RGB video with that of RGB video, and a Y plane with a Y plane; --color "
            "rgb compares the two, the other converted to RGB"))
    if (ref.width, ref.height) != (dist.width, dist.height):
        raise InputError(pair.dist, (
            f"size {size_text(dist.width, dist.height)} differs from the reference "
            f"{pair.ref}, {size_text(ref.width, ref.height)} (width x height; --scale scales "
            "the distorted to the reference's size)"))
    if ref.bits != dist.bits:
        raise InputError(pair.dist, (
            f"{dist.bits}-bit samples, but the reference {pair.ref} has {ref.bits}-bit ones: "
            "samples of different bit depths are on different scales, with or without "
            "--data-range"))
    if [s[1:] for s in ref.plane_shapes(color)] != [s[1:] for s in dist.plane_shapes(color)]:
        raise InputError(pair.dist, (
            f"pixel format {dist.pix_fmt}, but the reference {pair.ref} is {ref.pix_fmt}: "
            "their U and V planes differ in size (--color y compares the Y planes alone)"))
    if min(min(h, w) for _, h, w in ref.plane_shapes(color)) < WIN_SIZE:
        raise InputError(pair.ref, (
            f"{size_text(ref.width, ref.height)} {ref.pix_fmt} has a plane smaller than the "
            f"{WIN_SIZE}x{WIN_SIZE} window of SSIM"))


def dist_range(pair, ref, dist, color):
    """The range the distorted video's Y, U and V are converted to, the reference's, and the
    notes that say so; (None, []) when they are scored as decoded: in the same range, with
    --color rgb (which converts each video with its own range), or for grey or RGB video."""
    if color == "rgb" or ref.kind != "yuv" or dist.kind != "yuv" or \
            ref.color_range == dist.color_range:
        return None, []
    return ref.color_range, [f"{pair.dist}: converted from {dist.color_range} to "
                             f"{ref.color_range} range, the reference's"]


def matrix_notes(pair, ref, dist, color):
    """The note on two YUV videos of different matrices whose planes are compared as coded
    (with --color y or yuv), or none."""
    if color == "rgb" or None in (ref.matrix, dist.matrix) or ref.matrix == dist.matrix:
        return []
    planes = "Y planes" if color == "y" else "Y, U and V"
    return [f"{pair.dist}: {dist.matrix} matrix, the reference's {ref.matrix}: their {planes} "
            "are compared as coded (--color rgb converts each with its own)"]


def decoded_batches(v, color, threads, color_range=None):
    """The batches of one video, decoded ahead on a thread of their own (on the caller's
    with one thread), float32 so that the conversion is done there too, beside the decoding
    rather than in the scoring's path. bench/cli_bench.py times it alone."""
    def read(_):
        return lambda: v.read_batch(BATCH_FRAMES, color, np.float32, color_range)

    workers = 1 if threads > 1 else 0
    jobs = ahead(itertools.repeat(None), read, workers, DECODE_AHEAD, "vorlane-ssim-decode")
    with contextlib.closing(jobs):
        for _, future in jobs:
            batch = future.result()
            if batch is None:
                return
            yield batch


def _merge(per_plane, weights, metric):
    """The pixel-count-weighted mean of the planes' scores, per frame. PSNR's mean squared
    errors are weighted by each plane's share of the pixels, as ffmpeg's psnr filter weights
    them (its printed digits follow); the structural scores are divided once, after their
    sum, so that planes of one score (1, of identical frames) merge to it exactly; one plane
    is its own score, bit for bit."""
    total = sum(weights)
    if metric == "psnr" or len(per_plane) == 1:
        return sum(s * (w / total) for s, w in zip(per_plane, weights))
    return sum(s * w for s, w in zip(per_plane, weights)) / total


def score_video(result, pair, color, metrics, data_range, shortest, threads, progress,
                pair_by=None, strict=False, window=Window()):
    """Fill in the per-frame scores of a video pair, its frames paired as ``pair_by`` says,
    of the frames ``window`` picks (timing.py). Frames scored before a failure stay in
    ``result.video``; the failure is raised as an InputError, as is damage with ``strict``.
    ``progress(total)``, called once the videos are open with the frames expected, gives the
    function that is told of the frames as they are scored."""
    decoders = math.ceil(threads * DECODER_SHARE)
    # Frames are scored on threads of their own, or, with fewer than two left, on this one.
    score_workers = threads - 2 * decoders if threads - 2 * decoders > 1 else 0
    with contextlib.ExitStack() as stack:
        ref, dist, input_notes = open_pair(stack, pair, decoders, color)
        _check(pair, ref, dist, color)
        converted, file_notes = dist_range(pair, ref, dist, color)
        file_notes = input_notes + file_notes
        file_notes += matrix_notes(pair, ref, dist, color)
        pairing = Pairing(ref, dist, pairing_mode(pair, ref, dist, pair_by), window)
        shapes = ref.plane_shapes(color)
        L = float(2 ** ref.bits - 1) if data_range is None else data_range
        result.width, result.height, result.data_range = ref.width, ref.height, L
        small = "ms_ssim" in metrics and any(ms_ssim_too_small(w, h) for _, h, w in shapes)
        asked = [m for m in metrics if not (m == "ms_ssim" and small)]
        small_notes = [ms_ssim_too_small(*min((w, h) for _, h, w in shapes))] if small else []
        result.note = "; ".join(file_notes + small_notes) or None
        names = PLANE_NAMES[color]
        per_plane = {m: {c: [] for c in names} for m in asked}
        scores = VideoScores(channels={c: {} for c in names} if len(names) > 1 else None,
                             dist_range=converted, notes=file_notes)
        result.video = scores

        def collect():
            for m in asked:
                parts = [np.concatenate([np.empty(0), *per_plane[m][c]]) for c in names]
                # R, G and B: their mean, the bits of an RGB image's score. PSNR's parts are
                # mean squared errors, merged as ffmpeg's psnr filter merges them for "All".
                joined = np.mean(parts, axis=0) if color == "rgb" else \
                    _merge(parts, [h * w for _, h, w in shapes], m)
                scores.scores[m] = in_units(m, joined, L)
                if m == "psnr":
                    result.mse = {"All": joined, **(dict(zip(names, parts))
                                                    if scores.channels is not None else {})}
                if scores.channels is not None:
                    for c, part in zip(names, parts):
                        scores.channels[c][m] = in_units(m, part, L)

        scored = progress(window.expected(ref.frames))
        a, b = pair_batches(pair, ref, dist, color, threads, converted)
        stack.callback(a.close)
        stack.callback(b.close)

        def work(batch):
            return lambda: (len(batch[0][0]),
                            [score_planes(p, q, L, asked, 1) for p, q in zip(*batch)])

        # Each batch is scored by one call per plane on one thread, batches side by side on
        # score_workers threads: the kernel's passes wait for their slowest thread, which the
        # threads of one call over many CPUs do on a machine that also decodes.
        frames = 0
        try:
            jobs = ahead(pairing.common(a, b), work, score_workers, score_workers + 2,
                         "vorlane-ssim-score")
            with contextlib.closing(jobs):
                for _, future in jobs:
                    try:
                        n, got = future.result()
                    except FloatingPointError:
                        raise not_a_number(pair, L) from None
                    for c, plane in zip(names, got):
                        for m in asked:
                            per_plane[m][c].append(plane[m])
                    frames += n
                    scores.frames = frames
                    scored(n)
            if pairing.error is not None:
                e = pairing.error
                scored = f"; the {plural(frames, 'frame')} before it are scored" if frames \
                    else ""
                raise InputError(e.path, f"{e.why}{scored}")
        finally:
            collect()  # the frames scored are kept, also when the pair fails
            scores.ref_frames = np.array(pairing.ref_frames[:frames], dtype=np.int64)
            scores.times = np.array(pairing.times[:frames], dtype=np.float64)
            scores.dist_frames = np.array(pairing.dist_frames[:frames], dtype=np.int64)
            scores.damaged = np.array(pairing.damaged[:frames], dtype=bool)
        damage = damage_note(pairing, (ref, dist))
    if not frames:
        raise pairing.nothing_paired(pair)
    scores.notes += pairing.window_notes(pair)
    try:
        if damage is not None:
            note, damaged = damage
            if strict:
                raise InputError(damaged, f"{note} (--strict fails a damaged pair)")
            scores.notes.append(note)
        if pairing.extra:
            longer, failure, dropped = end_texts(pairing, pair, frames)
            if not shortest:
                raise InputError(longer, failure)
            scores.notes.insert(0, dropped)
    finally:
        # The damage is noted also on a pair that fails for its ends.
        result.note = "; ".join(file_notes + small_notes + scores.notes[len(file_notes):]) or None
