"""Decoded video frames as NumPy batches, for SSIM and MS-SSIM per frame.

:func:`frames` decodes a video file with PyAV (the FFmpeg libraries; ``pip install
'vorlane[video]'``) and yields its frames in batches: the Y plane, or the Y, U and V planes,
each as an ``(n, height, width)`` array of the samples as stored (limited-range video is not
expanded), with the bit depth that gives their data range, ``2 ** bits - 1``::

    from vorlane.dense.structural import ssim, video

    for ref, dist in zip(video.frames("ref.mp4"), video.frames("dist.mp4")):
        scores = ssim(ref.planes[0], dist.planes[0], data_range=2 ** ref.bits - 1)

These are the planes that ``vorlane-ssim`` scores, so the scores are the same bits. Each
batch also gives its frames' presentation times and whether each came damaged: decoding goes
on past damage as ffmpeg's does, a packet that fails to decode skipped.
"""

from fractions import Fraction
from typing import NamedTuple

import numpy as np

__all__ = ["Frames", "Video", "VideoError", "frames"]

# The planes that can be asked for: the luma alone, or luma and both chroma planes.
PLANES = {"y": 1, "yuv": 3}


class VideoError(Exception):
    """A file that cannot be read as a video, or a frame that cannot be decoded: ``frame``
    is the number of frames decoded before it (None when the file could not be opened)."""

    def __init__(self, path, why, frame=None):
        super().__init__(f"{path}: {why}")
        self.path, self.why, self.frame = path, why, frame


class Frames(NamedTuple):
    start: int  # the index of the batch's first frame in the video
    planes: tuple  # per plane asked for, an (n, height, width) array
    bits: int  # of each sample: the data range is 2 ** bits - 1
    # Per frame, its presentation time in seconds from the video's first frame, exact
    # (pts * time_base as a Fraction).
    times: tuple = ()
    # Per frame, whether it came damaged: flagged corrupt by the decoder, or decoded from a
    # packet that the demuxer flagged corrupt.
    damaged: tuple = ()


def _reason(error):
    """An FFmpeg error's reason as the middle of a sentence: 'invalid data found when
    processing input'; any other exception (PyAV's own, on a damaged file) with its type,
    which says more than its message alone: 'IndexError: index out of range'."""
    why = getattr(error, "strerror", None)
    if not why:
        return f"{type(error).__name__}: {error}" if str(error) else type(error).__name__
    return why[:1].lower() + why[1:] if why[1:2].islower() else why


def _layout(fmt, planes):
    """Why frames of this pixel format have no separate Y (and U and V) planes, or None."""
    if fmt.is_rgb or fmt.has_palette:
        return f"pixel format {fmt.name} is RGB, not YUV or grey: it has no Y plane"
    comps = [c for c in fmt.components if not c.is_alpha][:planes]
    if len(comps) < planes:
        return f"pixel format {fmt.name} is grey: it has no U and V planes"
    if len({c.plane for c in comps}) < planes:
        return (f"pixel format {fmt.name} interleaves its samples; planar formats (such as "
                "yuv420p) keep each plane apart")
    if len({c.bits for c in comps}) > 1 or comps[0].bits > 16:
        return f"pixel format {fmt.name} has samples of {comps[0].bits} bits"
    return None


def _estimated_frames(container, stream):
    """The frames of a stream whose container gives its duration and rate only."""
    if not container.duration or not stream.average_rate:
        return 0
    return round(container.duration / 1_000_000 * float(stream.average_rate))


class Video:
    """A video file opened for decoding its first video stream, batch by batch.

    ``width``, ``height``, ``bits`` and ``pix_fmt`` describe its frames as the file declares
    them, and every decoded frame is checked against them. ``frames`` is the count the
    container declares, or else the one its duration and frame rate give (0 when it tells
    neither): a number to show progress by, not the count decoding will find.
    """

    def __init__(self, path, *, threads=None):
        import av

        self.path = path
        self._done = False
        self._error = None
        self._decoded = 0
        self._first_pts = None
        # Packets that failed to decode and were skipped, and the reason of the first.
        self.skipped, self.skip_reason = 0, None
        try:
            self._container = av.open(str(path))
        except Exception as e:  # FFmpeg's errors, and whatever else a damaged file gives
            raise VideoError(path, f"not a video that FFmpeg can read ({_reason(e)})") from None
        try:
            if not self._container.streams.video:
                raise VideoError(path, "holds no video stream")
            stream = self._container.streams.video[0]
            ctx = stream.codec_context
            if ctx is None:  # PyAV's stream of a codec id FFmpeg has no decoder for
                raise VideoError(path, "its video stream is of a codec that FFmpeg does not "
                                       "know")
            ctx.thread_type = "AUTO"
            if threads is not None:
                ctx.thread_count = threads
            if ctx.format is None or not ctx.width:
                raise VideoError(path, "the size or pixel format of its video is unknown")
            self._stream = stream
            self._decode = self._packets_decoded()
        except BaseException:
            self._container.close()
            raise
        self.width, self.height = ctx.width, ctx.height
        self.pix_fmt = ctx.format.name
        self.bits = ctx.format.components[0].bits
        self.frames = stream.frames or _estimated_frames(self._container, stream)
        # The average frame rate the container gives (a Fraction), or None.
        self.rate = stream.average_rate or stream.guessed_rate or None
        self.time_base = stream.time_base
        # The format at the size of the frames, which gives each plane's size.
        self._fmt = av.VideoFormat(ctx.format.name, ctx.width, ctx.height)

    def check(self, planes):
        """Raise VideoError when this video's frames have no such planes."""
        why = _layout(self._fmt, PLANES[planes])
        if why is not None:
            raise VideoError(self.path, why)

    def plane_shapes(self, planes):
        """The (plane index in the frame, height, width) of each of the planes asked for."""
        comps = [c for c in self._fmt.components if not c.is_alpha][:PLANES[planes]]
        return [(c.plane, c.height, c.width) for c in comps]

    def close(self):
        self._container.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def _packets_decoded(self):
        """The stream's frames and whether each came damaged, decoded packet by packet: a
        packet that fails to decode (an FFmpeg error) is skipped and decoding goes on with
        the next, as ffmpeg does, the decoder concealing what was lost in the frames after.
        A demuxer that fails ends the stream there, the frames still in the decoder
        flushed."""
        import av

        corrupt = set()  # the pts of the packets the demuxer flagged corrupt
        packets = self._container.demux(self._stream)
        given, last = 0, None  # the frames given, and the pts of the last
        while True:
            try:
                # At the end, demux gives an empty packet, which flushes the decoder.
                packet = next(packets, None)
                if packet is None:
                    return
            except av.FFmpegError as e:
                self._skip(e)
                packet = None  # the decoder is flushed, and the stream ends
            if packet is not None and packet.is_corrupt and packet.pts is not None:
                corrupt.add(packet.pts)
            try:
                got = self._stream.decode(packet)
            except av.FFmpegError as e:
                if packet is not None and packet.size:
                    self._skip(e)
                    continue
                # PyAV raises while a decoder is flushed without giving the frames it
                # still holds (up to one per frame thread): they are decoded again, after
                # the last one given (which frames without times cannot tell).
                if given and last is None:
                    self._skip(e)
                else:
                    yield from self._decoded_again(last, corrupt)
                return
            for frame in got:
                given, last = given + 1, frame.pts
                yield frame, frame.is_corrupt or frame.pts in corrupt
            if packet is None:
                return

    def _decoded_again(self, after, corrupt):
        """The frames after the one of pts ``after`` (None: all), decoded again on one
        thread, from the key frame at or before it: a packet that fails to decode is
        skipped, as are the frames before the one of pts ``after``."""
        import av

        with av.open(str(self.path)) as container:
            stream = container.streams.video[0]
            stream.codec_context.thread_count = 1
            if after is not None:
                container.seek(after, stream=stream, backward=True)
            for packet in container.demux(stream):
                try:
                    got = packet.decode()
                except av.FFmpegError as e:
                    if after is None or packet.pts is None or packet.pts > after:
                        self._skip(e)
                    continue
                for frame in got:
                    if after is None or frame.pts > after:
                        yield frame, frame.is_corrupt or frame.pts in corrupt

    def _skip(self, error):
        """Count a packet that failed to decode, or a demuxer that failed."""
        self.skipped += 1
        self.skip_reason = self.skip_reason or _reason(error)

    def _next_frame(self):
        """The next decoded frame, its time and whether it came damaged, or None at the end;
        VideoError when it cannot be decoded."""
        try:
            got = next(self._decode, None)
        except Exception as e:  # PyAV's own errors, and whatever else a damaged stream gives
            raise VideoError(self.path, f"cannot decode frame {self._decoded} ({_reason(e)})",
                             self._decoded) from None
        if got is None:
            if not self._decoded and self.skipped:
                raise VideoError(self.path, f"no frame could be decoded ({self.skip_reason})",
                                 0)
            return None
        frame, damaged = got
        if (frame.width, frame.height, frame.format.name) != (self.width, self.height,
                                                             self.pix_fmt):
            raise VideoError(self.path, (
                f"frame {self._decoded} is {frame.width}x{frame.height} {frame.format.name}, "
                f"the video starts as {self.width}x{self.height} {self.pix_fmt}"),
                self._decoded)
        return frame, self._time(frame.pts), damaged

    def _time(self, pts):
        """A frame's presentation time from the first frame's, in seconds, exact; a frame
        without one is taken to follow the frame before at the average rate."""
        if pts is None:
            return Fraction(self._decoded) / self.rate if self.rate else Fraction(
                self._decoded)
        if self._first_pts is None:
            self._first_pts = pts
        return (pts - self._first_pts) * self.time_base

    def read_batch(self, count, planes="y", dtype=None):
        """The next batch of up to ``count`` frames as :class:`Frames`, or None after the last.

        A packet that fails to decode is skipped (``skipped`` counts them); a frame that
        cannot be read (PyAV's own error, or a frame of another size or pixel format) ends
        the batch before it, and the next call raises its :class:`VideoError`. ``dtype`` converts the samples (for example to float32, exactly
        for every bit depth up to 16).
        """
        if self._error is not None:
            raise self._error
        if self._done:
            return None
        shapes = self.plane_shapes(planes)
        stored = np.dtype(f"{'>' if self._fmt.is_big_endian else '<'}u{1 + (self.bits > 8)}")
        out = [np.empty((count, h, w), dtype=stored if dtype is None else dtype)
               for _, h, w in shapes]
        start, n = self._decoded, 0
        times, damaged = [], []
        while n < count:
            try:
                got = self._next_frame()
            except VideoError as e:
                self._error = e
                break
            if got is None:
                self._done = True
                break
            frame, time, hurt = got
            times.append(time)
            damaged.append(hurt)
            for batch, (index, h, w) in zip(out, shapes):
                rows = np.frombuffer(frame.planes[index], stored).reshape(h, -1)
                np.copyto(batch[n], rows[:, :w], casting="unsafe")
            n += 1
            self._decoded += 1
        if n == 0:
            if self._error is not None:
                raise self._error
            return None
        return Frames(start, tuple(a[:n] for a in out), self.bits, tuple(times), tuple(damaged))


def frames(path, *, planes="y", batch=32, dtype=None, threads=None):
    """Yield the frames of a video file in batches of ``batch`` (the last may be shorter).

    Parameters
    ----------
    path : str or os.PathLike
        Any container and codec the FFmpeg libraries decode; the first video stream is read.
    planes : {"y", "yuv"}
        The Y plane alone, or Y, U and V, each at its own resolution.
    batch : int
        Frames per batch.
    dtype : numpy dtype, optional
        The dtype of the arrays; by default the samples as stored (uint8 up to 8 bits,
        uint16 above).
    threads : int, optional
        The decoder's threads; by default as many as FFmpeg chooses.

    Yields
    ------
    Frames
        ``start``, the index of the first frame of the batch; ``planes``, a tuple of one
        ``(n, height, width)`` array per plane; ``bits``, the bit depth of the samples;
        ``times``, each frame's presentation time in seconds from the first frame's, as an
        exact :class:`fractions.Fraction`; ``damaged``, whether each frame came damaged (the
        decoder flagged it corrupt, or its packet was flagged corrupt by the demuxer).
        Damage is decoded past as ffmpeg does: a packet that fails to decode is skipped,
        so its frame is missing (its time shows the gap).

    Raises
    ------
    VideoError
        If the file is not a video, its frames have no such planes, no frame of it can be
        decoded, or a frame cannot be read (after the batches before it were yielded).
    """
    if planes not in PLANES:
        raise ValueError(f"planes must be one of {tuple(PLANES)}, got {planes!r}.")
    with Video(path, threads=threads) as video:
        video.check(planes)
        while (got := video.read_batch(batch, planes, dtype)) is not None:
            yield got
