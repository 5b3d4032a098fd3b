"""Which frames of two videos meet: by index where their rates agree, by presentation time
where they differ (--pair-by time), or from where damage lost frames on; and where the two
end.

Times are exact (Fractions of pts * time_base), counted from each video's first frame. Paired
by time, a reference frame meets the distorted frame on screen at its time: the latest one
whose time, rounded to the nearest reference frame time (halves up), is not after it, as
ffmpeg's fps filter rounds when it resamples the distorted video to the reference's rate; a
reference frame is past the distorted video's end when the distorted video's end (its last
frame's time plus one frame) rounds to its time or before it.

An offset (--offset) drops the first frames of one video before anything else: its first
frame kept is its time 0 and its frame 0 in the pairing. The window (--start, --frames,
--duration) then picks the reference frames scored; frames before it are still paired,
unscored, so that frames lost there are found as in a whole video.
"""

import collections
import itertools
import math
import re
from fractions import Fraction
from typing import NamedTuple

import numpy as np

from ..video import VideoError
from .errors import InputError, plural

# The ways frames can be paired (--pair-by); without it, by index where the rates agree.
PAIR_BY = ("index", "time")

# Average rates that differ by no more than this fraction of the reference's are the same.
SAME_RATE = Fraction(1, 1000)

# A frame that lasts longer or shorter than the average frame by more than this fraction (and
# one tick of the time base, the rounding of the container's timestamps) varies the rate,
# unless it lasts a whole number of frames: then the frames between were lost.
STEADY = Fraction(1, 100)


class Window(NamedTuple):
    """The frames compared: the distorted video's first ``offset`` frames dropped (a negative
    offset: the reference's), then the reference frames from ``start`` on, ``length`` of
    them. A start or length is a count of frames (int) or seconds (Fraction); times count
    from each video's first frame kept."""
    offset: int = 0
    start: int | Fraction = 0
    length: int | Fraction | None = None
    texts: tuple = ()  # the options as given, for the messages: ('--start 10s', ...)

    def skips(self):
        """The frames the reference and the distorted video drop before pairing."""
        return max(-self.offset, 0), max(self.offset, 0)

    def text(self):
        return " ".join(self.texts)

    def expected(self, declared):
        """The frames scored out of the reference's declared ones, or 0 where unknown."""
        if not self.texts:
            return declared
        return self.length if isinstance(self.length, int) else 0


# A count of frames, or seconds with an 's': '10', '2.5s'.
_AMOUNT = re.compile(r"(?P<count>\d+)|(?P<seconds>\d+(\.\d*)?|\.\d+)s")


def amount(option, text, positive):
    """The value of --start or --duration: a count of frames (int) or seconds (Fraction, exact
    as written), above 0 if ``positive``; ValueError with the message otherwise."""
    m = _AMOUNT.fullmatch(text.strip())
    value = None if m is None else \
        int(m["count"]) if m["count"] is not None else Fraction(m["seconds"])
    if value is None or (positive and value == 0):
        bound = "a positive" if positive else "a"
        raise ValueError(f"{option} takes {bound} count of frames (such as 10) or of seconds "
                         f"(such as 2.5s), got {text!r}.")
    return value


def window_of(offset, start, frames, duration):
    """The Window of the options --offset, --start, --frames and --duration."""
    length = frames if frames is not None else duration
    given = (("--offset", offset), ("--start", start), ("--frames", frames),
             ("--duration", duration))
    texts = tuple(f"{option} {amount_text(value)}" for option, value in given if value)
    return Window(offset, start, length, texts)


def _seconds_or_frames(value, name, positive):
    """A start or length given to the functions: an int counts frames, a float or Fraction
    is seconds (a float as its shortest decimal, as it would be written on the command
    line), a string is the command's ('10', '2.5s')."""
    from .._arguments import _index

    if isinstance(value, str):
        return amount(name, value, positive)
    given = value
    if _index(value) is not None:
        value = _index(value)
    elif not isinstance(value, (float, Fraction)):
        raise TypeError(f"{name} must be an int (frames), a float or Fraction (seconds) or a "
                        f"string such as '2.5s', got {value!r}.")
    if isinstance(value, float):
        value = Fraction(repr(value)) if math.isfinite(value) else None
    if value is None or value < 0 or (positive and value == 0):
        bound = "positive" if positive else "non-negative"
        raise ValueError(f"{name} must be a {bound} count of frames or of seconds, got "
                         f"{given!r}.")
    return value


def checked_window(offset=0, start=0, frames=None, duration=None):
    """The Window of the functions' options of these names, each checked as the command
    checks its options: TypeError or ValueError for one out of its domain."""
    from .._arguments import integer, positive_int

    if frames is not None and duration is not None:
        raise ValueError("frames and duration each give the length scored: give one of them.")
    return window_of(integer(offset, "offset"), _seconds_or_frames(start, "start", False),
                     None if frames is None else positive_int(frames, "frames"),
                     None if duration is None else _seconds_or_frames(duration, "duration",
                                                                      True))


def amount_text(value):
    return str(value) if isinstance(value, int) else f"{float(value):g}s"


def rate_text(rate):
    """A frame rate as the messages give it: '30', '29.97'."""
    return f"{float(rate):.3f}".rstrip("0").rstrip(".")


def seconds_text(t):
    return f"{float(t):.3f} s"


def pairing_mode(pair, ref, dist, pair_by):
    """How the frames of two open videos pair: 'index', 'time', or 'auto' (by index, by time
    from where either video lost frames on). Without ``pair_by``, videos of different average
    rates are refused."""
    if pair_by is not None:
        return pair_by
    if ref.rate and dist.rate and abs(dist.rate - ref.rate) > SAME_RATE * ref.rate:
        raise InputError(pair.dist, (
            f"{rate_text(dist.rate)} frames per second, but the reference {pair.ref} has "
            f"{rate_text(ref.rate)}: frames of different rates pair by time with --pair-by "
            "time"))
    return "auto"


class _Frame(NamedTuple):
    index: int  # in the pairing: counted from the first frame kept
    number: int  # in the file, as decoded
    time: Fraction
    batch: tuple  # the planes of the batch the frame is in
    at: int  # its place in the batch
    damaged: bool
    lost: int  # frames lost just before it (its time jumped that many frames)
    varies: bool  # its time is not a whole number of frames after the frame before


class _Clock:
    """One video's frames as they are decoded, with what their times show: frames lost,
    a rate that varies, frames that came damaged."""

    def __init__(self, video, batches, grid=False, skip=0):
        self.path = video.path
        self.grid = grid
        self.batches = batches
        self.period = 1 / video.rate if video.rate else None
        self.slack = self.period * STEADY + video.time_base if self.period else None
        self.queue = collections.deque()  # frames read and not yet passed
        self.ended = False
        self.skip = skip  # the first frames dropped (--offset)
        self.decoded = 0  # frames decoded, those dropped too
        self.zero = None  # the time of the first frame kept, time 0 of the pairing
        self.count = 0  # frames kept
        self.last = None  # the time of the last frame read
        self.damaged = []  # the number in the file of each frame that came damaged
        self.losses = []  # (the number of the frame after a gap, the frames lost)
        self.varies = None  # (index kept, time since the frame before) of the first that varies

    def frames(self, batch):
        """The frames of a batch, their times checked against the frames before."""
        out = []
        for at, (time, damaged) in enumerate(zip(batch.times, batch.damaged)):
            number = self.decoded
            self.decoded += 1
            if number < self.skip:
                continue
            if self.grid:
                time = self._on_grid(time)
            if self.zero is None:
                self.zero = time
            time -= self.zero
            lost, varies = self._step(time)
            if damaged:
                self.damaged.append(number)
            if lost:
                self.losses.append((number, lost))
            if varies and self.varies is None:
                self.varies = self.count, time - self.last
            out.append(_Frame(self.count, number, time, batch.planes, at, damaged, lost,
                              varies))
            self.count += 1
            self.last = time
        return out

    def _step(self, time):
        """The frames lost before a frame of this time, and whether it varies the rate."""
        if self.last is None or self.period is None:
            return 0, False
        gap = time - self.last
        frames = round(gap / self.period)
        if frames < 1 or abs(gap - frames * self.period) > self.slack:
            return 0, True
        return frames - 1, False

    def _on_grid(self, time):
        """A time within the container's rounding of a whole number of frames at the average
        rate, as that number of frames: a steady video's times as exact as ffmpeg's fps
        filter takes the frames it puts out to be."""
        if self.period is None:
            return time
        frames = round(time / self.period)
        return frames * self.period if abs(time - frames * self.period) <= self.slack else time

    def read(self):
        """Queue the next batch's frames; False at the end."""
        if self.ended:
            return False
        batch = next(self.batches, None)
        if batch is None:
            self.ended = True
            return False
        self.queue.extend(self.frames(batch))
        return True

    def drain(self, past):
        """Read the rest of the video, keeping only its last frame queued: the frames queued
        or read for which past(frame) holds, counted."""
        count = sum(map(past, self.queue))
        while True:
            kept = min(len(self.queue), 1)
            while len(self.queue) > 1:
                self.queue.popleft()
            if not self.read():
                return count
            count += sum(map(past, itertools.islice(self.queue, kept, None)))

    def end(self):
        """The end of the video: its last frame's time plus one frame."""
        return self.last + (self.period or 0)

    def varied_before(self, index):
        return self.varies is not None and self.varies[0] < index


def _planes(frames):
    """The planes of frames as one batch: a view into their batch where they are
    consecutive frames of one batch, else a copy."""
    first = frames[0]
    if all(f.batch is first.batch and f.at == first.at + k for k, f in enumerate(frames)):
        return [p[first.at:first.at + len(frames)] for p in first.batch]
    return [np.stack([f.batch[k][f.at] for f in frames]) for k in range(len(first.batch))]


class Pairing:
    """The frames of two videos that meet, of the frames the window picks, a batch of
    (reference planes, distorted planes) at a time, and what is learnt on the way: for each
    reference frame paired, the distorted frame it met and whether either came damaged; the
    reference frame from which they pair by time, if they went over to it; how the two
    ended; an error that stopped the pairing."""

    def __init__(self, ref, dist, mode, window=Window()):
        self.mode = mode
        self.window = window
        # Half a reference frame: a distorted frame's time rounds to the nearest reference
        # frame's.
        self.half = 1 / (2 * ref.rate) if ref.rate else Fraction(0)
        self.anchor = (Fraction(0), Fraction(0))  # reference and distorted times that meet
        # For each reference frame paired: its number in its file, its time in seconds there,
        # the distorted frame it met, and whether either came damaged.
        self.ref_frames, self.times, self.dist_frames, self.damaged = [], [], [], []
        self.first = None  # the reference's first frame in the window
        self.cut = False  # the window ended before the reference did
        self.clocks = None  # the reference's and the distorted video's, once begun
        self.timed_from = None
        self.extra, self.ref_longer, self.error = 0, False, None
        self.ends = None  # paired by time, where each ended, on the reference's clock
        self._videos = ref, dist
        self._met = None  # the last two frames that met

    def common(self, a, b):
        """The frames that meet, from two generators of batches. How they end, and an
        error, are recorded, not raised, so that the frames before are all scored."""
        skips = self.window.skips()
        ref, dist = self.clocks = [_Clock(self._videos[0], a, grid=True, skip=skips[0]),
                                   _Clock(self._videos[1], b, skip=skips[1])]
        try:
            for batch in a:
                frames = ref.frames(batch)
                met, left = self._meet_batch(frames, dist)
                if met:
                    yield _planes([f for f, _ in met]), _planes([d for _, d in met])
                if self.error is not None or self.cut:
                    return
                if left:
                    self.ref_longer = True
                    self.extra = self._in_window_count(
                        itertools.chain(left, (f for g in a for f in ref.frames(g))))
                    self._note_ends(ref, dist)
                    dist.drain(lambda d: False)  # its error, if it stopped at one
                    return
            self._dist_past_end(ref, dist)
        except VideoError as e:
            self.error = e

    def _meet_batch(self, frames, dist):
        """The pairs of reference and distorted frames in the window that the frames of a
        reference batch meet, up to the first past the window's end (``cut`` set), past the
        distorted video's end, or the first that cannot be paired (its error recorded); and
        the reference frames from one past the distorted video's end."""
        met = []
        for k, f in enumerate(frames):
            place = self._place(f)
            if place > 0:
                self.cut = True
                break
            try:
                d = self._meet(f, dist)
            except VideoError as e:
                self.error = e
                break
            if d is None:
                return met, frames[k:]
            self._met = f, d
            if place == 0:
                met.append((f, d))
                self.ref_frames.append(f.number)
                self.times.append(float(f.time + self.clocks[0].zero))
                self.dist_frames.append(d.number)
                self.damaged.append(f.damaged or d.damaged or self._stands_in(f, d, dist))
        return met, []

    def _place(self, f):
        """Where a reference frame is, read in order: before the window (-1), in it (0), or
        past its end (1)."""
        start, length = self.window.start, self.window.length
        if self.first is None:
            if (f.index if isinstance(start, int) else f.time) < start:
                return -1
            self.first = f
        if length is None:
            return 0
        into = f.index - self.first.index if isinstance(length, int) else \
            f.time - self.first.time
        return 0 if into < length else 1

    def count_past(self, batches):
        """Go on counting the reference frames in the window past the distorted video's end
        (``extra``) from more of the reference's batches, read after its pairing ended."""
        self.extra += self._in_window_count(f for g in batches for f in self.clocks[0].frames(g))

    def _in_window_count(self, frames):
        """How many of the reference frames, read in order, are in the window."""
        count = 0
        for f in frames:
            place = self._place(f)
            if place > 0:
                break
            count += place == 0
        return count

    def _meet(self, f, dist):
        """The distorted frame a reference frame meets, or None past the distorted video's
        end."""
        if self.mode != "time":
            while not dist.queue or dist.queue[-1].index < f.index:
                if not dist.read():
                    return None
            # The frame before stays queued: frames may pair by time from it on.
            while dist.queue[0].index < f.index - 1:
                dist.queue.popleft()
            d = dist.queue[f.index - dist.queue[0].index]
            if self.mode == "index" or not (f.lost or d.lost):
                if self.mode == "auto" and f.varies != d.varies:
                    self._refuse_varying(f, d)
                return d
            # Frames were lost: from here on, frames pair by time, counted from the last two
            # that met.
            self.mode, self.timed_from = "time", f.number
            self.anchor = tuple(g.time for g in self._met)
        at = f.time - self.anchor[0] + self.anchor[1]  # on the distorted video's clock
        while not (dist.queue and self._after(dist.queue[-1].time, at)) and dist.read():
            pass
        while len(dist.queue) > 1 and not self._after(dist.queue[1].time, at):
            dist.queue.popleft()
        d = dist.queue[0] if dist.queue else None
        if d is None or self._after(d.time, at):
            return None
        if dist.ended and len(dist.queue) == 1 and not self._covers(dist.end(), at):
            return None
        return d

    def _stands_in(self, f, d, dist):
        """Whether, paired by time, the distorted frame met stands in for a frame lost after
        it, which would be on screen at the reference frame's time."""
        if self.mode != "time" or dist.period is None:
            return False
        following = next((g for g in dist.queue if g.index > d.index), None)
        at = f.time - self.anchor[0] + self.anchor[1]
        return bool(following and following.lost) and not self._after(d.time + dist.period, at)

    def _after(self, t, at):
        """Whether a distorted frame of time t comes on screen after the time ``at``."""
        return t >= at + self.half if self.half else t > at

    def _covers(self, end, at):
        """Whether a video that ends at ``end`` still shows a frame at the reference time
        ``at``: its end rounds to a later reference frame."""
        return at + self.half <= end if self.half else at < end

    def _refuse_varying(self, f, d):
        """Refuse frames paired by index of which one video's rate varies and the other's
        does not (two that vary alike, as two copies of one source do, pair by index)."""
        ref, dist = self.clocks
        varying, steady, index = (dist, ref, d.index) if d.varies else (ref, dist, f.index)
        if steady.varied_before(index):
            return
        role = "the reference" if steady is ref else "the distorted video"
        step = varying.varies[1]
        number = index + varying.skip
        raise VideoError(varying.path, (
            f"frame {number} comes {1000 * float(step):.3g} ms after the one before, not a "
            f"whole number of frames at its average rate of {rate_text(1 / varying.period)} "
            f"per second: a variable frame rate, but {role} {steady.path} keeps a constant "
            "one: such frames pair by time with --pair-by time"), number)

    def _dist_past_end(self, ref, dist):
        """The reference has ended: the distorted video's frames past its end, counted (all
        of it read, so that an error it stops at is found)."""
        if ref.last is None:
            dist.drain(lambda d: False)
            return
        if self.mode != "time":
            self.extra = dist.drain(lambda d: d.index >= ref.count)
            return
        end = ref.end() - self.anchor[0] + self.anchor[1]  # on the distorted video's clock
        # The frames whose times round to the reference's end or later, counted where the
        # distorted video's end rounds past the reference's (its last frame may be one).
        past = dist.drain(lambda d: d.time >= end - self.half)
        if self._covers(dist.end(), end):
            self.extra = past or 1
            self._note_ends(ref, dist)

    def nothing_paired(self, pair):
        """The error of a pair of which no frame was scored: a video without frames, an
        offset that drops them all, a start past an end."""
        ref, dist = self.clocks
        # The distorted video's fault only where the reference reached the window.
        clock, path = (dist, pair.dist) if self.ref_longer and self.first is not None else \
            (ref, pair.ref)
        if not clock.decoded:
            return InputError(path, "holds no frames")
        if not clock.count:
            return InputError(path, f"--offset {self.window.offset} drops all of its "
                                    f"{plural(clock.decoded, 'frame')}")
        kept = f" after --offset {self.window.offset}" if clock.skip else ""
        return InputError(path, (
            f"--start {amount_text(self.window.start)} is past its end: it has "
            f"{plural(clock.count, 'frame')}{kept}, {seconds_text(clock.end())}"))

    def window_notes(self, pair):
        """What the window left out, where it matters: the first frames of each video
        skipped, and a reference that ended before the length asked for."""
        if not self.window.texts or not self.ref_frames:
            return []
        notes = []
        r, d = self.ref_frames[0], self.dist_frames[0]
        if r or d:
            notes.append(f"frames compared from frame {r} of {pair.ref} and frame {d} of "
                         f"{pair.dist} on ({self.window.text()})")
        length, ref = self.window.length, self.clocks[0]
        if length is not None and not (self.cut or self.ref_longer):
            short = len(self.ref_frames) < length if isinstance(length, int) else \
                ref.end() - self.first.time < length
            if short:
                notes.append(f"{pair.ref}: ends after {plural(len(self.ref_frames), 'frame')} "
                             f"of the window, short of the {amount_text(length)} asked")
        return notes

    def scored_spans(self):
        """Of each video, the first and last frame numbers whose damage is told: those of
        the frames scored, where the window leaves frames out, else all."""
        if not self.window.texts or not self.ref_frames:
            return [(0, float("inf"))] * 2
        ends = (self.ref_frames[-1], max(self.dist_frames)) if self.cut else (float("inf"),) * 2
        return list(zip((self.ref_frames[0], min(self.dist_frames)), ends))

    def _note_ends(self, ref, dist):
        """Paired by time, where each video ended, on the reference's clock."""
        if self.mode == "time":
            self.ends = ref.end(), dist.end() - self.anchor[1] + self.anchor[0]


def end_texts(pairing, pair, frames):
    """Of a pair of which one video goes on past the other's end: that video, the failure
    without --shortest, and the note with it."""
    ref_longer, extra = pairing.ref_longer, pairing.extra
    longer, shorter = (pair.ref, pair.dist) if ref_longer else (pair.dist, pair.ref)
    role = "distorted video" if ref_longer else "reference"
    kept = f"the {plural(frames, 'frame')} in common are scored (--shortest takes them as " \
           "the result)"
    scope = f" ({pairing.window.text()})" if pairing.window.texts else ""
    if pairing.ends is None:
        return (longer,
                f"{frames + extra} frames{scope}, but the {role} {shorter} has {frames}: "
                f"{kept}",
                f"{longer}: its last {plural(extra, 'frame')} dropped, past the {frames} of "
                f"the {role} {shorter} (--shortest)")
    ref_end, dist_end = map(seconds_text, pairing.ends)
    if ref_longer:
        past = f"its last {plural(extra, 'frame')}, past the end of the {role} {shorter} " \
               f"at {dist_end}"
        dropped = "dropped"
    else:
        past = f"goes on to {dist_end}, past the end of the {role} {shorter} at {ref_end}"
        dropped = "what it shows after that end dropped"
    return longer, f"{past}: {kept}", f"{longer}: {past}, {dropped} (--shortest)"


def _ranges(indices):
    """Frame numbers with their runs compacted: '3, 7-9'."""
    runs = []
    for i in indices:
        if runs and runs[-1][1] == i - 1:
            runs[-1][1] = i
        else:
            runs.append([i, i])
    return ", ".join(str(a) if a == b else f"{a}-{b}" for a, b in runs)


def damage_note(pairing, videos):
    """What damage the two videos came with, or None: the frames damaged, the frames lost
    (and the frame from which the pairing went over to their times), the packets skipped;
    with the first video damaged."""
    parts, damaged = [], []
    for clock, v, (lo, hi) in zip(pairing.clocks or (), videos, pairing.scored_spans()):
        hurt = [n for n in clock.damaged if lo <= n <= hi]
        if hurt or clock.losses or v.skipped:
            damaged.append(v.path)
        if hurt:
            parts.append(f"damaged: frame{'s' * (len(hurt) > 1)} {_ranges(hurt)} of "
                         f"{clock.path}")
        if clock.losses:
            where = ", ".join(f"{lost} before {'its frame ' * (k == 0)}{index}"
                              for k, (index, lost) in enumerate(clock.losses))
            parts.append(f"{plural(sum(n for _, n in clock.losses), 'frame')} of "
                         f"{clock.path} lost: {where}")
        if v.skipped:
            parts.append(f"{plural(v.skipped, 'packet')} of {clock.path} skipped, which "
                         f"failed to decode ({v.skip_reason})")
    if pairing.timed_from is not None:
        parts.append("frames paired by presentation time from frame "
                     f"{pairing.timed_from} of the reference on")
    return ("; ".join(parts), damaged[0]) if parts else None
