"""Scoring two videos frame by frame: their frames decoded in batches ahead of the scoring,
each batch scored in one call per plane and metric (PSNR's squared errors from the same
planes, in the same call of the score workers)."""

import collections
import contextlib
import itertools
import math
from dataclasses import dataclass, field

import numpy as np

from .._metrics import WIN_SIZE
from ..video import Video, VideoError
from .ahead import ahead
from .errors import InputError, plural
from .images import size_text
from .scoring import in_units, record_of, ms_ssim_too_small, not_a_number, pool_frames, score_planes
from .timing import Pairing, damage_note, end_texts, pairing_mode

# Frames decoded at a time, each batch one metric call per plane, and the batches decoded
# ahead per video while the ones before are scored: memory stays bounded whatever the length
# of the videos, and two batches ahead keep the scoring threads fed where one left them
# waiting ("The command-line tool" in docs/benchmark-record.md).
BATCH_FRAMES = 2
DECODE_AHEAD = 2

# Of a pair, each video's decoder gets a third of the threads (rounded up), the rest score
# frames: the split at which neither the decoders nor the scoring wait on the other for long.
DECODER_SHARE = 1 / 3


def thread_split(threads, encodes):
    """(the threads of each video's decoder, the score workers) of a run of one reference
    against ``encodes`` distorted videos on ``threads`` threads; no workers (the caller's
    thread scores) where fewer than two would be left.

    Against several encodes, each of the N + 1 decoders gets 1 / (2N + 1) of the threads
    (rounded up), as a pair's do, and N pairs are scored on the threads but the reference's
    share, 1 / (N + 1): the decoders' frame threads wait on each other much of the time, and
    the score workers take the CPUs they leave ("The command-line tool" in
    docs/benchmark-record.md)."""
    if encodes == 1:
        decoders = math.ceil(threads * DECODER_SHARE)
        workers = threads - 2 * decoders
    else:
        decoders = math.ceil(threads / (2 * encodes + 1))
        workers = threads - math.ceil(threads / (encodes + 1))
    return decoders, workers if workers > 1 else 0

# The planes of --color, and their names.
PLANE_NAMES = {"y": "Y", "yuv": "YUV", "rgb": "RGB"}

# What the samples of a video are (Video.kind), in the messages.
KIND_NAMES = {"rgb": "RGB", "yuv": "YUV", "grey": "grey"}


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
            f"{pair.ref}, {size_text(ref.width, ref.height)} (width x height)"))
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


class _Feed:
    """The reference's batches as one encode's pairing takes them: each batch is put in
    before the pairing is asked for its next frames, and a feed with none left is the
    reference's end, or its failure (a VideoError put in), for that pairing."""

    def __init__(self):
        self.items = collections.deque()

    def __iter__(self):
        return self

    def __next__(self):
        if not self.items:
            raise StopIteration
        item = self.items.popleft()
        if isinstance(item, Exception):
            raise item
        return item


@dataclass
class _Encode:
    """A distorted video of a run, as its frames are paired with the reference's and
    scored."""

    record: object
    pair: object
    video: Video
    pairing: Pairing
    converted: str | None
    per_plane: dict
    feed: _Feed = field(default_factory=_Feed)
    met: object = None  # the pairing's generator of the batches of frames that meet
    frames_scored: int = 0
    ended_at: int | None = None  # the reference frames fed when its pairing ended
    failure: InputError | None = None  # scores that are not a number


def _open_encode(stack, pair, record, ref, settings, decoders):
    """Open a distorted video against the open reference and check the two; its _Encode, its
    record filled with what is known before any frame (size, data range, notes)."""
    dist = stack.enter_context(_open(pair.dist, decoders))
    color, metrics = settings.color, settings.metrics
    _check(pair, ref, dist, color)
    converted, notes = dist_range(pair, ref, dist, color)
    notes += matrix_notes(pair, ref, dist, color)
    pairing = Pairing(ref, dist, pairing_mode(pair, ref, dist, settings.pair_by))
    shapes = ref.plane_shapes(color)
    L = float(2 ** ref.bits - 1) if settings.data_range is None else settings.data_range
    record.width, record.height, record.data_range = ref.width, ref.height, L
    record.video, record.notes, record.distorted_range = True, notes, converted
    small = "ms_ssim" in metrics and any(ms_ssim_too_small(w, h) for _, h, w in shapes)
    if small:
        record.not_scored["ms_ssim"] = ms_ssim_too_small(*min((w, h) for _, h, w in shapes))
    names = PLANE_NAMES[color]
    record.planes = {c: {} for c in names} if len(names) > 1 else None
    asked = [m for m in metrics if not (m == "ms_ssim" and small)]
    return _Encode(record, pair, dist, pairing, converted,
                   {m: {c: [] for c in names} for m in asked})


def _collect(enc, color, shapes):
    """Put the frames scored of an encode into its record, per metric and per plane."""
    record, names = enc.record, PLANE_NAMES[color]
    for m, per_plane in enc.per_plane.items():
        parts = [np.concatenate([np.empty(0), *per_plane[c]]) for c in names]
        # R, G and B: their mean, the bits of an RGB image's score. PSNR's parts are mean
        # squared errors, merged as ffmpeg's psnr filter merges them for "All".
        joined = np.mean(parts, axis=0) if color == "rgb" else \
            _merge(parts, [h * w for _, h, w in shapes], m)
        record.scores[m] = in_units(m, joined, record.data_range)
        if m == "psnr":
            record.mse = {"All": joined, **(dict(zip(names, parts))
                                            if record.planes is not None else {})}
        if record.planes is not None:
            for c, part in zip(names, parts):
                record.planes[c][m] = in_units(m, part, record.data_range)
    pairing, frames = enc.pairing, enc.frames_scored
    record.frames = frames
    record.times = np.array(pairing.times[:frames], dtype=np.float64)
    record.distorted_frames = np.array(pairing.dist_frames[:frames], dtype=np.int64)
    record.damaged = np.array(pairing.damaged[:frames], dtype=bool)


def _finish(enc, ref, settings):
    """Raise the InputError of an encode whose frames are all scored, if it fails: a score
    that is not a number, a video that stopped, no frames, damage with ``strict``, or ends
    that differ without ``shortest``; note the damage and the frames dropped."""
    pairing, pair, frames, record = enc.pairing, enc.pair, enc.frames_scored, enc.record
    if enc.failure is not None:
        raise enc.failure
    if pairing.error is not None:
        e = pairing.error
        scored = f"; the {plural(frames, 'frame')} before it are scored" if frames else ""
        raise InputError(e.path, f"{e.why}{scored}")
    damage = damage_note(pairing, (ref, enc.video))
    if not frames:
        raise InputError(pair.dist if pairing.ref_longer else pair.ref, "holds no frames")
    if damage is not None:
        note, damaged = damage
        if settings.strict:
            raise InputError(damaged, f"{note} (--strict fails a damaged pair)")
        record.notes.append(note)
    if pairing.extra:
        longer, failure, dropped = end_texts(pairing, pair, frames)
        if not settings.shortest:
            raise InputError(longer, failure)
        record.notes.insert(0, dropped)


def _met(ref_batches, encodes):
    """(encode, the frames of a reference batch and of the encode that meet), batch after
    batch of the reference, encode after encode: each reference batch is handed to every
    encode's pairing before it is dropped. A pairing that ends before the reference (a
    shorter encode, one that failed) is left out from there on; the reference is read to
    its end while a pairing needs its length (of a shorter encode, the frames past it)."""
    live, counting, fed = list(encodes), [], 0
    try:
        for batch in ref_batches:
            fed += len(batch.planes[0])
            for enc in list(live):
                if enc.failure is not None:
                    live.remove(enc)
                    continue
                enc.feed.items.append(batch)
                met = next(enc.met, None)
                if met is None:
                    live.remove(enc)
                    enc.ended_at = fed
                    if enc.pairing.ref_longer and enc.pairing.error is None:
                        counting.append(enc)
                else:
                    yield enc, met
            if not live and not counting:
                return
    except VideoError as e:
        for enc in live:  # the pairing records the reference's failure as its own
            enc.feed.items.append(e)
            next(enc.met, None)
        for enc in counting:
            enc.pairing.error = e
        return
    for enc in live:  # the reference has ended: each pairing finds its end
        next(enc.met, None)
    for enc in counting:
        # The pairing counted the reference frames past the encode's end that it was given;
        # the rest of the reference is past it too.
        enc.pairing.extra += fed - enc.ended_at


def score_videos(pairs, settings, threads, progress=None):
    """The records (scoring.Comparison) of video pairs of one reference, each of its batches
    decoded once and scored against every distorted video's frames that it meets before it
    is dropped. Every video has its decoder, running ahead; each pair's frames pair as
    ``settings.pair_by`` says (timing.py), on its own. A pair that fails has the InputError
    in its record's ``error``, with the frames scored before it; the others go on.

    ``progress(total)``, called once the videos are open with the frames to be scored as
    the reference declares them, gives the function that is told of the frames as they are
    scored. ``settings`` has color, metrics, data_range, pool, pair_by, shortest and strict
    as the command's options (``strict``: damage fails a pair).
    """
    records = [record_of(p) for p in pairs]
    decoders, score_workers = thread_split(threads, len(pairs))
    color = settings.color
    with contextlib.ExitStack() as stack:
        try:
            ref = stack.enter_context(_open(pairs[0].ref, decoders))
        except InputError as e:
            for record in records:
                record.error = e
            return records
        encodes = []
        for pair, record in zip(pairs, records):
            try:
                encodes.append(_open_encode(stack, pair, record, ref, settings, decoders))
            except InputError as e:
                record.error = e
        if not encodes:
            return records
        shapes = ref.plane_shapes(color)
        scored = progress(ref.frames * len(encodes)) if progress else lambda n: None
        a = decoded_batches(ref, color, threads)
        stack.callback(a.close)
        for enc in encodes:
            b = decoded_batches(enc.video, color, threads, enc.converted)
            stack.callback(b.close)
            enc.met = enc.pairing.common(enc.feed, b)

        def work(job):
            enc, batch = job
            asked, L = list(enc.per_plane), enc.record.data_range
            return lambda: (len(batch[0][0]),
                            [score_planes(p, q, L, asked, 1) for p, q in zip(*batch)])

        # Each batch of a pair is scored by one call per plane on one thread, batches side by
        # side on score_workers threads: the kernel's passes wait for their slowest thread,
        # which the threads of one call over many CPUs do on a machine that also decodes.
        try:
            jobs = ahead(_met(a, encodes), work, score_workers,
                         score_workers + 2 * len(encodes), "vorlane-ssim-score")
            with contextlib.closing(jobs):
                for (enc, _), future in jobs:
                    if enc.failure is not None:
                        continue
                    try:
                        n, got = future.result()
                    except FloatingPointError:
                        enc.failure = not_a_number(enc.record, enc.record.data_range)
                        continue
                    for c, plane in zip(PLANE_NAMES[color], got):
                        for m in enc.per_plane:
                            enc.per_plane[m][c].append(plane[m])
                    enc.frames_scored += n
                    scored(n)
        finally:
            for enc in encodes:  # the frames scored are kept, also when a pair fails
                _collect(enc, color, shapes)
        for enc in encodes:
            try:
                _finish(enc, ref, settings)
            except InputError as e:
                enc.record.error = e
            if enc.frames_scored:
                pool_frames(enc.record, settings.metrics, settings.pool)
    return records
